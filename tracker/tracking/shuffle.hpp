#ifndef VELMORA_TRACKER_TRACKING_SHUFFLE_HPP
#define VELMORA_TRACKER_TRACKING_SHUFFLE_HPP

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

// Hand-coded Fisher-Yates shuffle (one engine output per step, plain modulo)
// so that a seeded run gives the same order with any standard library.
template <class T>
void shuffleWithEngine(std::vector<T> &list, std::mt19937 &engine) {
    for (std::size_t m = list.size(); m >= 2; --m) {
        const std::size_t k = static_cast<std::uint32_t>(engine()) % m;
        std::swap(list[m - 1], list[k]);
    }
}

} // namespace tracker

#endif
