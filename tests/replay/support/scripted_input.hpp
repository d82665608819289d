#ifndef VELMORA_TESTS_REPLAY_SUPPORT_SCRIPTED_INPUT_HPP
#define VELMORA_TESTS_REPLAY_SUPPORT_SCRIPTED_INPUT_HPP

// An input that hands out given records, as upstream of the filters under
// test.

#include "odometry/input_record.hpp"

#include <utility>
#include <vector>

namespace velmora_test {

// Hands out the records in order, then ends; `reset` starts again and is
// counted.
class ScriptedInput : public odometry::InputFilter {
public:
    explicit ScriptedInput(std::vector<odometry::InputRecord> records) : records_(std::move(records)) {}

    bool next(odometry::InputRecord &record) override {
        if (position_ >= records_.size()) return false;
        record = records_[position_++];
        return true;
    }

    void reset() override {
        position_ = 0;
        ++resets;
    }

    int resets = 0;

private:
    std::vector<odometry::InputRecord> records_;
    std::size_t position_ = 0;
};

} // namespace velmora_test

#endif
