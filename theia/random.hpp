#ifndef VELMORA_THEIA_RANDOM_HPP
#define VELMORA_THEIA_RANDOM_HPP

#include <cstdint>
#include <random>

#include <Eigen/Core>

namespace theia {

// A handle on the calling thread's MT19937 (util::threadRandomGenerator). It
// holds no state: every object on one thread draws from the same sequence, and
// drivers on different threads never disturb each other. Constructing one
// reseeds the constructing thread's generator.
//
// Draws are coded by hand (modulo, two-word doubles) so that a seeded run gives
// the same samples with any standard library.
class RandomNumberGenerator {
public:
    // Seeds from the system clock in 100 ns ticks, truncated to 32 bits.
    RandomNumberGenerator();
    explicit RandomNumberGenerator(std::uint32_t seed);

    // lower + (g mod (upper - lower + 1)) in unsigned 32-bit arithmetic, g the
    // next generator output. upper must not be below lower.
    std::int32_t randomInt(std::int32_t lower, std::int32_t upper);

    // Four values in [-1, 1). Four canonical doubles u1..u4 are drawn in
    // order and stored last first: (2u4 - 1, 2u3 - 1, 2u2 - 1, 2u1 - 1).
    Eigen::Vector4d randomVector4();
};

// The standard library's canonical 53-bit double in [0, 1) from two outputs
// a, b: (a + b 2^32) / 2^64, kept below 1 when the sum rounds up to 2^64.
// Without an argument it draws from the calling thread's generator.
double canonicalDouble(std::mt19937 &generator);
double canonicalDouble();

} // namespace theia

#endif
