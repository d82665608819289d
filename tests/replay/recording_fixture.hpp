#ifndef VELMORA_TESTS_REPLAY_RECORDING_FIXTURE_HPP
#define VELMORA_TESTS_REPLAY_RECORDING_FIXTURE_HPP

// Small recording folders written by the tests, and reading them back.

#include "odometry/input_record.hpp"
#include "replay/input_jsonl.hpp"

#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora_test {

inline void writeTextFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fresh folder below the test's scratch folder holding data.jsonl.
inline std::string writeRecording(const std::string &name, const std::string &dataJsonl) {
    const std::string folder = scratchFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    writeTextFile(folder + "/data.jsonl", dataJsonl);
    return folder;
}

// Every record up to the end of the input, with what the reader wrote to
// standard error.
struct ReadBack {
    std::vector<odometry::InputRecord> records;
    std::string warnings;
};

inline ReadBack readAll(odometry::InputFilter &input) {
    ReadBack result;
    result.warnings = captureOutput([&] {
        odometry::InputRecord record;
        while (input.next(record)) result.records.push_back(record);
    }).err;
    return result;
}

inline ReadBack readRecording(const std::string &folder, const odometry::Parameters *parameters = nullptr) {
    return readAll(*createInputJSONL(folder, parameters));
}

// Little-endian binary records, assembled field by field at given offsets.
class BinaryRecord {
public:
    explicit BinaryRecord(std::size_t size) : bytes_(size, 0) {}

    template <class T>
    BinaryRecord &put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
        return *this;
    }

    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace velmora_test

#endif
