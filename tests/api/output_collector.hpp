#ifndef VELMORA_TESTS_API_OUTPUT_COLLECTOR_HPP
#define VELMORA_TESTS_API_OUTPUT_COLLECTOR_HPP

// Keeps every output an engine delivers, as a caller that holds on to them
// does, and waits for a count without guessing a time. Declare it before the
// engine it listens to: the engine's threads may deliver until the engine is
// destroyed, and the collector must still be there then.

#include <velmora/vio.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_test {

class OutputCollector {
public:
    velmora::Vio::OutputCallback callback() {
        return [this](std::shared_ptr<const velmora::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return outputs.size() >= count; });
    }
    std::vector<std::shared_ptr<const velmora::VioOutput>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return outputs;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const velmora::VioOutput>> outputs;
};

} // namespace velmora_test

#endif
