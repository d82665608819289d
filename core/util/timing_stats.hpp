#ifndef VELMORA_CORE_UTIL_TIMING_STATS_HPP
#define VELMORA_CORE_UTIL_TIMING_STATS_HPP

// A developer instrument: a named registry that accumulates numeric samples
// (durations, latencies) by sample name and counts iterations of a processing
// loop. With per-iteration recording it also keeps every sample and the sum
// of each name's samples per iteration.
//
// Registries exist only when a replay switches timing statistics on; every
// feeding site holds a possibly empty pointer and skips when it is empty.
// `add` and `beginIteration` may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {

class TimingStats {
public:
    TimingStats(const std::string &name, bool perIteration);

    void add(const std::string &sampleName, double value);

    // With per-iteration recording, every name already present gets a new
    // zero iteration total; a name first added later starts at the iteration
    // current then, so all vectors end at the current iteration.
    void beginIteration();

    // Read-back, for tests and developer reports; each returns a copy taken
    // under the lock. The per-name lookups throw std::out_of_range for a name
    // never added (or, for the per-iteration ones, without that recording).
    const std::string &name() const { return registryName; }
    bool recordsPerIteration() const { return perIteration; }
    double iterationCount() const;
    double latest(const std::string &sampleName) const;
    // (sum, count).
    std::pair<double, double> total(const std::string &sampleName) const;
    std::vector<double> samples(const std::string &sampleName) const;
    std::vector<double> iterationTotals(const std::string &sampleName) const;

private:
    std::unordered_map<std::string, double> latestValues;
    std::unordered_map<std::string, std::pair<double, double>> totals;
    std::unordered_map<std::string, std::vector<double>> allSamples;
    std::unordered_map<std::string, std::vector<double>> perIterationTotals;
    double iterations = 0;
    mutable std::mutex mutex;
    const bool perIteration;
    const std::string registryName;
};

// The process-wide registries, fed by the engine's threads.
enum class SharedTimingStats { VioFunctions, VioTotal, Slam, Reconstruction, AutoExposure };

// Names: "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure".
const char *sharedTimingStatsName(SharedTimingStats which);

// Empty unless `createSharedTimingStats` ran. The returned reference keeps
// the registry alive even if it is replaced meanwhile.
std::shared_ptr<TimingStats> sharedTimingStats(SharedTimingStats which);

// Creates all five, replacing (and so releasing) any earlier ones.
void createSharedTimingStats(bool perIteration);

// Runs work; when the shared registry exists, adds its wall time in seconds
// under sampleName.
template <typename Work>
void timeInSharedStats(SharedTimingStats which, const char *sampleName, Work &&work) {
    const std::shared_ptr<TimingStats> timing = sharedTimingStats(which);
    const auto start = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    work();
    if (timing) timing->add(sampleName, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

} // namespace util

#endif
