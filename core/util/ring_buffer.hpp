#ifndef VELMORA_CORE_UTIL_RING_BUFFER_HPP
#define VELMORA_CORE_UTIL_RING_BUFFER_HPP

#include <cstddef>
#include <vector>

namespace util {

// The newest `capacity` values of a stream of timestamps, for estimating the
// stream's rate. No lock: used under its owner's lock.
struct RingBuffer {
    std::vector<double> storage;
    std::size_t writePosition = 0;
    std::size_t count = 0;
    std::size_t capacity = 0;

    explicit RingBuffer(std::size_t capacity);

    // A buffer of capacity 0 keeps nothing.
    void push(double value);
    // Events per second over the kept timestamps: (count - 1) / (newest -
    // oldest); 0 with fewer than two values or a non-increasing span.
    float estimateRate() const;
};

} // namespace util

#endif
