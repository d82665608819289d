#ifndef VELMORA_CORE_UTIL_RANDOM_HPP
#define VELMORA_CORE_UTIL_RANDOM_HPP

#include <random>

namespace util {

// The calling thread's 32-bit Mersenne Twister. Every thread starts from the
// default seed 5489 on first use; the robust estimators reseed the calling
// thread's generator when they create their random source. Draws built on it
// are coded by hand (modulo, two-word doubles) rather than with the standard
// distributions, whose outputs differ between standard libraries.
std::mt19937 &threadRandomGenerator();

} // namespace util

#endif
