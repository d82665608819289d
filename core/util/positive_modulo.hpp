#ifndef VELMORA_CORE_UTIL_POSITIVE_MODULO_HPP
#define VELMORA_CORE_UTIL_POSITIVE_MODULO_HPP

namespace util {

// Remainder in [0, b) for positive b, where C++'s % truncates toward zero and
// gives negative remainders for negative a (image rotation steps, wrapping
// indices in the visualisation).
inline int positiveModulo(int a, int b) {
    const int r = a % b;
    return r < 0 ? r + b : r;
}

} // namespace util

#endif
