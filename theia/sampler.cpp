#include "theia/sampler.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/logging.hpp"

namespace theia {

namespace {

// Too few data is an ordinary outcome of a frame with few tracks: a note for
// developers, not a warning.
void writeComplaint(const char *sampler, std::int32_t needed, std::int32_t numData) {
    util::logDebug("%s needs at least %d data for one sample but was given %d", sampler, needed, numData);
}

// Draws count distinct indices from 0 .. upper, redrawing repeats.
void drawDistinct(RandomNumberGenerator &rng, std::int32_t count, std::int32_t upper,
    std::vector<std::int32_t> &drawn, std::vector<std::int32_t> &subset) {
    drawn.clear();
    while (static_cast<std::int32_t>(drawn.size()) < count) {
        const std::int32_t index = rng.randomInt(0, upper);
        if (std::find(drawn.begin(), drawn.end(), index) != drawn.end()) continue;
        drawn.push_back(index);
        subset.push_back(index);
    }
}

} // namespace

Sampler::Sampler(const RobustEstimationOptions &options, std::int32_t minNumSamples)
    : rng_(options.rng ? options.rng : std::make_shared<RandomNumberGenerator>()),
      minNumSamples_(minNumSamples) {}

bool RandomSampler::initialize(std::int32_t numData) {
    // With fewer data than a sample needs, randomInt(i, n - 1) would get an
    // inverted range.
    if (numData < minNumSamples_) {
        writeComplaint("Random sampler", minNumSamples_, numData);
        return false;
    }
    permutation_.resize(numData);
    for (std::int32_t i = 0; i < numData; ++i) permutation_[i] = i;
    return true;
}

bool RandomSampler::sample(std::vector<std::int32_t> &subset) {
    const std::int32_t n = static_cast<std::int32_t>(permutation_.size());
    for (std::int32_t i = 0; i < minNumSamples_; ++i) {
        const std::int32_t k = rng_->randomInt(i, n - 1);
        std::swap(permutation_[i], permutation_[k]);
        subset.push_back(permutation_[i]);
    }
    return true;
}

bool ProsacSampler::initialize(std::int32_t numData) {
    if (numData < minNumSamples_) {
        writeComplaint("PROSAC sampler", minNumSamples_, numData);
        return false;
    }
    numData_ = numData;
    ransacConvergenceIterations_ = 20000;
    kthSample_ = 1;
    return true;
}

bool ProsacSampler::sample(std::vector<std::int32_t> &subset) {
    const std::int32_t m = minNumSamples_;
    // Expected number of samples drawn from the first n data among T_N.
    double tN = ransacConvergenceIterations_;
    for (std::int32_t i = 0; i < m; ++i) tN = tN * (m - i) / static_cast<double>(numData_ - i);

    std::int32_t n = m;
    double tPrimeN = 1.0;
    // The growth schedule is recomputed from the first sample every time.
    for (std::int32_t i = 1; i <= kthSample_; ++i) {
        if (i > tPrimeN && n < numData_) {
            const double tNext = tN * (n + 1) / static_cast<double>(n + 1 - m);
            tPrimeN += std::ceil(tNext - tN);
            tN = tNext;
            ++n;
        }
    }

    if (kthSample_ > tPrimeN) {
        drawDistinct(*rng_, m, n - 1, drawn_, subset);
    } else {
        // The newest datum n - 1 joins m - 1 data from the prefix before it.
        drawDistinct(*rng_, m - 1, n - 2, drawn_, subset);
        subset.push_back(n - 1);
    }
    if (static_cast<std::int32_t>(subset.size()) != m) return false;
    ++kthSample_;
    return true;
}

bool ExhaustiveSampler::initialize(std::int32_t numData) {
    if (minNumSamples_ > 2) {
        // Checked at every estimate; the driver warned once when it was made.
        util::logDebug("Exhaustive sampler draws pairs and cannot serve a minimal sample of %d data", minNumSamples_);
        return false;
    }
    if (numData < 2) {
        writeComplaint("Exhaustive sampler", 2, numData);
        return false;
    }
    numData_ = numData;
    // A reused sampler continues where it stopped, unless the new data are
    // too few for that pair.
    if (j_ >= numData_ || i_ >= numData_ - 1) {
        i_ = 0;
        j_ = 1;
    }
    return true;
}

bool ExhaustiveSampler::sample(std::vector<std::int32_t> &subset) {
    subset.push_back(i_);
    subset.push_back(j_);
    ++j_;
    if (j_ >= numData_) {
        ++i_;
        if (i_ >= numData_ - 1) i_ = 0;
        j_ = i_ + 1;
    }
    return true;
}

} // namespace theia
