#ifndef VELMORA_THEIA_SAMPLER_HPP
#define VELMORA_THEIA_SAMPLER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "theia/random.hpp"
#include "theia/robust_estimation.hpp"

namespace theia {

// Draws minimal samples as index lists into the data of one estimate call.
class Sampler {
public:
    // Shares the options' random source, or makes a clock-seeded one.
    Sampler(const RobustEstimationOptions &options, std::int32_t minNumSamples);
    virtual ~Sampler() = default;

    // Prepares for numData data; false (with a debug note, see util::logDebug) when
    // the data cannot be sampled.
    virtual bool initialize(std::int32_t numData) = 0;
    // Appends one sample's indices.
    virtual bool sample(std::vector<std::int32_t> &subset) = 0;

    std::int32_t minNumSamples() const { return minNumSamples_; }

protected:
    std::shared_ptr<RandomNumberGenerator> rng_;
    std::int32_t minNumSamples_;
};

// Uniform samples without repetition, by a partial Fisher-Yates shuffle of an
// index permutation that carries over between samples of one call.
class RandomSampler : public Sampler {
public:
    using Sampler::Sampler;
    bool initialize(std::int32_t numData) override;
    bool sample(std::vector<std::int32_t> &subset) override;

private:
    std::vector<std::int32_t> permutation_;
};

// PROSAC: samples from a growing prefix of data ordered best first.
class ProsacSampler : public Sampler {
public:
    using Sampler::Sampler;
    bool initialize(std::int32_t numData) override;
    bool sample(std::vector<std::int32_t> &subset) override;

private:
    std::int32_t numData_ = 0;
    // Number of samples after which PROSAC behaves like RANSAC.
    std::int32_t ransacConvergenceIterations_ = 20000;
    // 1-based number of the next sample.
    std::int32_t kthSample_ = 1;
    std::vector<std::int32_t> drawn_;
};

// Every pair (i, j), i < j, in lexicographic order, wrapping around. Always
// yields two indices, so it serves only estimators whose minimal sample has at
// most two data.
class ExhaustiveSampler : public Sampler {
public:
    using Sampler::Sampler;
    bool initialize(std::int32_t numData) override;
    bool sample(std::vector<std::int32_t> &subset) override;

private:
    std::int32_t numData_ = 0;
    std::int32_t i_ = 0;
    std::int32_t j_ = 1;
};

} // namespace theia

#endif
