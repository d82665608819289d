/*
 * Draws integers and doubles from the calling thread's shared Mersenne Twister. Since construction
 * reseeds that generator, creating another object on the same thread restarts the sequence for
 * those already in use. Results depend on the order and number of draws, so changing either alters
 * every later sample of a seeded run.
 */
#include "theia/random.hpp"

#include <chrono>
#include <cmath>

#include "core/util/logging.hpp"
#include "core/util/random.hpp"

namespace theia {

RandomNumberGenerator::RandomNumberGenerator() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto ticks =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    util::threadRandomGenerator().seed(static_cast<std::uint32_t>(ticks));
}

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) {
    util::threadRandomGenerator().seed(seed);
}

std::int32_t RandomNumberGenerator::randomInt(std::int32_t lower, std::int32_t upper) {
    // An inverted range would wrap to a huge modulus and give indices outside
    // the caller's data.
    VELMORA_ASSERT(lower <= upper);
    const std::uint32_t g = static_cast<std::uint32_t>(util::threadRandomGenerator()());
    // The full int32 range has 2^32 values, which wraps the modulus to 0.
    const std::uint32_t range = static_cast<std::uint32_t>(upper) - static_cast<std::uint32_t>(lower) + 1u;
    // Unsigned wraparound makes negative bounds work: for -2 to 2 the range is 5, and an output of
    // 13 gives offset 3 and result 1.
    const std::uint32_t offset = range == 0 ? g : g % range;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(lower) + offset);
}

double canonicalDouble() {
    return canonicalDouble(util::threadRandomGenerator());
}

double canonicalDouble(std::mt19937 &generator) {
    const double a = static_cast<double>(static_cast<std::uint32_t>(generator()));
    const double b = static_cast<double>(static_cast<std::uint32_t>(generator()));
    const double value = (a + b * 4294967296.0) / 18446744073709551616.0;
    return value >= 1.0 ? std::nextafter(1.0, 0.0) : value;
}

Eigen::Vector4d RandomNumberGenerator::randomVector4() {
    // Each draw has its own statement because C++ leaves the evaluation order of constructor
    // arguments unspecified, which could reorder the values between compilers.
    const double u1 = canonicalDouble();
    const double u2 = canonicalDouble();
    const double u3 = canonicalDouble();
    const double u4 = canonicalDouble();
    return Eigen::Vector4d(2.0 * u4 - 1.0, 2.0 * u3 - 1.0, 2.0 * u2 - 1.0, 2.0 * u1 - 1.0);
}

} // namespace theia
