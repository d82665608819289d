/*
 * Accumulates named numeric samples, each registry under its own mutex, and keeps the process-wide
 * registries in replaceable slots. A sample updates its name's latest value and its sum and count;
 * with per-iteration recording it also joins the sample list and the current iteration's sum.
 * Starting an iteration opens a fresh sum for the names known so far.
 */
#include "core/util/timing_stats.hpp"

#include "core/util/logging.hpp"

#include <array>
#include <stdexcept>

namespace util {
namespace {

// Returns a reference into the map, valid only while the caller holds the registry's lock; the
// callers copy it into their return value before the lock is released.
template <class Map>
const typename Map::mapped_type &lookUp(const Map &map, const std::string &sampleName) {
    auto it = map.find(sampleName);
    if (it == map.end()) throw std::out_of_range("no timing samples named `" + sampleName + "`");
    return it->second;
}

// Must equal the number of SharedTimingStats enumerators, whose values index both the slots and
// the names table.
constexpr size_t kSharedCount = 5;

// Slots are read and replaced with the atomic shared-pointer operations, so a
// thread still feeding a registry that a new replay replaces keeps it alive.
std::array<std::shared_ptr<TimingStats>, kSharedCount> &sharedSlots() {
    static std::array<std::shared_ptr<TimingStats>, kSharedCount> slots;
    return slots;
}

size_t slotIndex(SharedTimingStats which) {
    size_t index = size_t(which);
    VELMORA_ASSERT(index < kSharedCount);
    return index;
}

} // namespace

TimingStats::TimingStats(const std::string &name, bool perIteration)
    : perIteration(perIteration), registryName(name) {}

void TimingStats::add(const std::string &sampleName, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    latestValues[sampleName] = value;
    std::pair<double, double> &total = totals[sampleName];
    total.first += value;
    total.second += 1;
    if (!perIteration) return;
    allSamples[sampleName].push_back(value);
    // The first sample of a name creates a vector holding one zero, so back() exists; later calls
    // leave the vector as it is. Adding 2 and 3, beginning an iteration and adding 4 gives {5, 4}.
    auto inserted = perIterationTotals.try_emplace(sampleName, 1, 0.0);
    inserted.first->second.back() += value;
}

void TimingStats::beginIteration() {
    std::lock_guard<std::mutex> lock(mutex);
    iterations += 1;
    if (!perIteration) return;
    // A name without samples in the new iteration keeps this zero, so its vector still advances.
    for (auto &entry : perIterationTotals) entry.second.push_back(0.0);
}

double TimingStats::iterationCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return iterations;
}

double TimingStats::latest(const std::string &sampleName) const {
    std::lock_guard<std::mutex> lock(mutex);
    return lookUp(latestValues, sampleName);
}

std::pair<double, double> TimingStats::total(const std::string &sampleName) const {
    std::lock_guard<std::mutex> lock(mutex);
    return lookUp(totals, sampleName);
}

std::vector<double> TimingStats::samples(const std::string &sampleName) const {
    std::lock_guard<std::mutex> lock(mutex);
    return lookUp(allSamples, sampleName);
}

std::vector<double> TimingStats::iterationTotals(const std::string &sampleName) const {
    std::lock_guard<std::mutex> lock(mutex);
    return lookUp(perIterationTotals, sampleName);
}

const char *sharedTimingStatsName(SharedTimingStats which) {
    static const char *const names[kSharedCount] = {
        "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure"};
    return names[slotIndex(which)];
}

std::shared_ptr<TimingStats> sharedTimingStats(SharedTimingStats which) {
    return std::atomic_load(&sharedSlots()[slotIndex(which)]);
}

void createSharedTimingStats(bool perIteration) {
    // Each slot is swapped atomically but the set is not, so a concurrent reader may briefly meet
    // both new and earlier registries.
    for (size_t i = 0; i < kSharedCount; ++i) {
        auto which = SharedTimingStats(i);
        std::atomic_store(&sharedSlots()[i], std::make_shared<TimingStats>(sharedTimingStatsName(which), perIteration));
    }
}

} // namespace util
