/*
 * Keeps one generator per thread, so draws need no locking.
 */
#include "core/util/random.hpp"

namespace util {

std::mt19937 &threadRandomGenerator() {
    thread_local std::mt19937 generator(5489u);
    return generator;
}

} // namespace util
