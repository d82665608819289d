#ifndef VELMORA_ODOMETRY_SYNC_NEAREST_SAMPLE_HPP
#define VELMORA_ODOMETRY_SYNC_NEAREST_SAMPLE_HPP

// Picks, from a time-ordered queue of outside measurements (absolute poses,
// GNSS fixes), the one nearest to a key-frame time, consuming it together
// with everything older: a later key frame never wants an older sample.

#include <cmath>
#include <deque>
#include <optional>

namespace odometry {

// `samples` is ordered oldest first; each element has a `double time` member.
// Returns the sample nearest to t and removes it and every older sample;
// newer samples stay. Distances are compared in single precision, so samples
// whose distances differ only below float resolution count as equally near;
// on equal distances the newer sample wins.
template <class Sample>
std::optional<Sample> takeNearestSample(std::deque<Sample> &samples, double t) {
    if (samples.empty()) return std::nullopt;
    Sample best = std::move(samples.front());
    samples.pop_front();
    float distance = static_cast<float>(std::abs(t - best.time));
    while (!samples.empty()) {
        const float next = static_cast<float>(std::abs(t - samples.front().time));
        if (next > distance) break;
        best = std::move(samples.front());
        samples.pop_front();
        distance = next;
    }
    return best;
}

} // namespace odometry

#endif
