/*
 * Overwrites the oldest value once full and derives a rate from the stored span.
 */
#include "core/util/ring_buffer.hpp"

namespace util {

RingBuffer::RingBuffer(std::size_t capacity) : storage(capacity, 0.0), capacity(capacity) {}

void RingBuffer::push(double value) {
    if (capacity == 0) return;
    storage[writePosition] = value;
    writePosition = (writePosition + 1) % capacity;
    if (count < capacity) ++count;
}

float RingBuffer::estimateRate() const {
    if (count < 2) return 0;
    const double newest = storage[writePosition == 0 ? capacity - 1 : writePosition - 1];
    // Until the buffer is full the oldest value is at index 0; afterwards it is the one push
    // overwrites next.
    const double oldest = count < capacity ? storage[0] : storage[writePosition];
    const double span = newest - oldest;
    if (span <= 0) return 0;
    // Three values bound two intervals: 0, 0.5 and 1 give 2 / 1 = 2.
    return static_cast<float>(static_cast<double>(count - 1) / span);
}

} // namespace util
