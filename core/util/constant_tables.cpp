#include "core/util/constant_tables.hpp"

#include "core/util/logging.hpp"

#include <cmath>

namespace util {
namespace {

// The quantiles are computed rather than stored, in 80-bit long double so
// that the rounding to double dominates the error: the upper regularised
// incomplete gamma function Q(a, x) by its continued fraction (x > a + 1,
// where the 95% quantiles of every k >= 1 lie) or as 1 - P(a, x) from its
// series, and the root of Q(k/2, x/2) = 0.05 by safeguarded Newton steps.
using Real = long double;

// log of the common prefactor x^a e^-x / Gamma(a).
Real logPrefactor(Real a, Real x) {
    return a * std::log(x) - x - std::lgamma(a);
}

Real upperGammaRegularized(Real a, Real x) {
    if (x <= 0) return 1;
    const Real tiny = 1e-4000L;
    const Real eps = 1e-21L;
    if (x < a + 1) {
        Real term = 1 / a, sum = term;
        for (int n = 1; n < 10000; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * eps) break;
        }
        return 1 - sum * std::exp(logPrefactor(a, x));
    }
    // Modified Lentz evaluation of the continued fraction for Q.
    Real b = x + 1 - a;
    Real c = 1 / tiny;
    Real d = 1 / b;
    Real h = d;
    for (int i = 1; i < 10000; ++i) {
        const Real an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const Real delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) < eps) break;
    }
    return std::exp(logPrefactor(a, x)) * h;
}

double chiSquareQuantile(int k, Real probability) {
    const Real a = Real(k) / 2;
    const Real tail = 1 - probability;
    // Wilson-Hilferty start: within a few percent for every k.
    const Real z = 1.6448536269514722L;
    const Real v = 2 / (9 * Real(k));
    Real x = k * std::pow(1 - v + z * std::sqrt(v), 3);
    // Q(a, x/2) falls with x: keep a bracket so that no step leaves it.
    Real lo = 0, hi = 0;
    for (Real t = x; ; t *= 2) {
        if (upperGammaRegularized(a, t / 2) < tail) { hi = t; break; }
        lo = t;
    }
    for (int i = 0; i < 200; ++i) {
        const Real f = upperGammaRegularized(a, x / 2) - tail;
        if (f > 0) lo = x; else hi = x;
        // dQ(a, x/2)/dx = -density of chi-square(k) at x.
        const Real density = std::exp(logPrefactor(a, x / 2)) / x;
        Real next = x + f / density;
        if (!(next > lo && next < hi)) next = (lo + hi) / 2;
        if (std::fabs(next - x) <= x * 1e-19L || hi - lo <= x * 1e-19L) { x = next; break; }
        x = next;
    }
    return double(x);
}

std::array<double, CHI_SQUARE_MAX_DEGREES_OF_FREEDOM + 1> buildChiSquareTable() {
    std::array<double, CHI_SQUARE_MAX_DEGREES_OF_FREEDOM + 1> table{};
    table[0] = 0.0;
    for (int k = 1; k <= CHI_SQUARE_MAX_DEGREES_OF_FREEDOM; ++k) table[k] = chiSquareQuantile(k, 0.95L);
    return table;
}

const std::array<double, CHI_SQUARE_MAX_DEGREES_OF_FREEDOM + 1> &chiSquareTable() {
    static const auto table = buildChiSquareTable();
    return table;
}

// Builds every table while the library loads, before any thread of ours runs;
// the function-local statics also serve readers in other static initialisers.
[[maybe_unused]] const bool tablesBuilt = (chiSquareTable(), freakLayoutCodes(), true);

} // namespace

double chiSquareQuantile95(int degreesOfFreedom) {
    if (degreesOfFreedom < 0 || degreesOfFreedom > CHI_SQUARE_MAX_DEGREES_OF_FREEDOM) {
        fatal("chi-square quantile requested for %d degrees of freedom; the table covers 0 to %d",
            degreesOfFreedom, CHI_SQUARE_MAX_DEGREES_OF_FREEDOM);
    }
    return chiSquareTable()[std::size_t(degreesOfFreedom)];
}

const std::map<std::string, std::uint32_t> &freakLayoutCodes() {
    static const std::map<std::string, std::uint32_t> codes = {{"64Bfffffii", 0}, {"64BfffBB", 1}};
    return codes;
}

} // namespace util
