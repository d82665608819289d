#ifndef VELMORA_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP
#define VELMORA_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP

// Hypothesise-and-verify drivers. Ransac, Prosac and ExhaustiveRansac share one
// loop and differ only in the sampler that draws the minimal samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/util/logging.hpp"
#include "theia/quality_measurement.hpp"
#include "theia/robust_estimation.hpp"
#include "theia/sampler.hpp"

namespace theia {

template <class ModelEstimator>
class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    // Both references are kept: options and estimator must outlive the driver.
    SampleConsensusEstimator(const RobustEstimationOptions &options, const ModelEstimator &estimator)
        : options_(options), estimator_(estimator) {}

    virtual bool initialize() { return true; }
    virtual ~SampleConsensusEstimator() = default;

    // Runs the loop over data and writes the best sampled model. Returns false
    // when the sampler refuses the data or when no sample produced a model;
    // the caller's model is then left as it was.
    virtual bool estimate(const std::vector<Datum> &data, Model &bestModel, RobustEstimationSummary &summary);

protected:
    std::int32_t minimalSampleSize() const { return static_cast<std::int32_t>(estimator_.minimalSampleSize()); }

    void installQualityMeasurement() {
        if (options_.useMle) {
            qualityMeasurement_ = std::make_unique<MLEQualityMeasurement>(options_.errorThreshold);
        } else {
            qualityMeasurement_ = std::make_unique<InlierSupport>(options_.errorThreshold);
        }
    }

    std::unique_ptr<Sampler> sampler_;
    std::unique_ptr<QualityMeasurement> qualityMeasurement_;
    const RobustEstimationOptions &options_;
    const ModelEstimator &estimator_;

private:
    std::int32_t computeMaxIterations(double minSampleSize, double inlierRatio, double logFailureProbability) const;

    std::vector<std::int32_t> sampleIndices_;
    std::vector<Model> candidates_;
    std::vector<std::int32_t> inliers_;
    std::vector<Datum> sampleData_;
    std::vector<double> errors_;
    std::vector<double> finalErrors_;
};

template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        this->sampler_ = std::make_unique<RandomSampler>(this->options_, this->minimalSampleSize());
        this->installQualityMeasurement();
        return this->qualityMeasurement_->initialize();
    }
};

template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        this->sampler_ = std::make_unique<ProsacSampler>(this->options_, this->minimalSampleSize());
        this->installQualityMeasurement();
        return this->qualityMeasurement_->initialize();
    }
};

template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        this->sampler_ = std::make_unique<ExhaustiveSampler>(this->options_, this->minimalSampleSize());
        this->installQualityMeasurement();
        // The pair sampler cannot feed a larger minimal sample; its own
        // initialize refuses every estimate as well.
        if (this->minimalSampleSize() > 2) {
            util::logWarn("Exhaustive RANSAC samples pairs of data and cannot serve an estimator "
                          "whose minimal sample has %d data",
                this->minimalSampleSize());
            return false;
        }
        return this->qualityMeasurement_->initialize();
    }
};

// The driver for a sampling method (1 PROSAC, 3 exhaustive, otherwise RANSAC),
// initialised. A failed initialisation is a warning (standard error) and the
// driver is still returned; its estimate then fails.
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> createSampleConsensusEstimator(
    SamplingMethod method, const RobustEstimationOptions &options, const ModelEstimator &estimator) {
    std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> driver;
    if (method == kSamplingProsac) {
        driver = std::make_unique<Prosac<ModelEstimator>>(options, estimator);
    } else if (method == kSamplingExhaustive) {
        driver = std::make_unique<ExhaustiveRansac<ModelEstimator>>(options, estimator);
    } else {
        driver = std::make_unique<Ransac<ModelEstimator>>(options, estimator);
    }
    if (!driver->initialize()) {
        util::logWarn("Could not initialize ransac estimator for estimating two view reconstructions");
    }
    return driver;
}

template <class ModelEstimator>
std::int32_t SampleConsensusEstimator<ModelEstimator>::computeMaxIterations(
    double minSampleSize, double inlierRatio, double logFailureProbability) const {
    if (inlierRatio == 1.0) return options_.minIterations;
    const double sampleSize = options_.useSampleSizePlusOne ? minSampleSize + 1.0 : minSampleSize;
    // With w^s = 0 the denominator is -epsilon and the bound is large but
    // finite; the clamp below brings it to maxIterations.
    const double numIterations = logFailureProbability /
        (std::log(1.0 - std::pow(inlierRatio, sampleSize)) - std::numeric_limits<double>::epsilon());
    const double clamped = std::max(static_cast<double>(options_.minIterations),
        std::min(static_cast<double>(options_.maxIterations), numIterations));
    return static_cast<std::int32_t>(clamped);
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::estimate(
    const std::vector<Datum> &data, Model &bestModel, RobustEstimationSummary &summary) {
    summary.inliers.clear();
    if (!sampler_ || !qualityMeasurement_) return false;
    const std::int32_t numData = static_cast<std::int32_t>(data.size());
    if (!sampler_->initialize(numData)) return false;

    summary.numInputData = numData;
    const double s = estimator_.minimalSampleSize();
    const double logFailure = std::log(options_.failureProbability);

    std::int32_t budget = options_.maxIterations;
    if (options_.minInlierRatio > 0.0) {
        budget = std::min(budget, computeMaxIterations(s, options_.minInlierRatio, logFailure));
    }

    summary.numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();
    bool modelFound = false;
    if (budget > 0) {
        do {
            sampleIndices_.clear();
            if (sampler_->sample(sampleIndices_)) {
                sampleData_.resize(sampleIndices_.size());
                for (std::size_t i = 0; i < sampleIndices_.size(); ++i) sampleData_[i] = data[sampleIndices_[i]];
                candidates_.clear();
                if (estimator_.solveMinimal(sampleData_, candidates_)) {
                    for (const Model &candidate : candidates_) {
                        estimator_.computeErrors(data, candidate, errors_);
                        inliers_.clear();
                        const double cost = qualityMeasurement_->computeCost(errors_, inliers_);
                        // Equal cost keeps the earlier model.
                        if (cost < bestCost) {
                            bestModel = candidate;
                            modelFound = true;
                            const double inlierRatio = static_cast<double>(inliers_.size()) / numData;
                            if (inlierRatio >= s / numData) {
                                budget = std::min(budget, computeMaxIterations(s, inlierRatio, logFailure));
                            }
                            bestCost = cost;
                        }
                    }
                }
            }
            ++summary.numIterations;
        } while (summary.numIterations < budget);
    }

    // Scoring an incoming model that no sample produced would report a pose
    // the data never supported.
    if (!modelFound) {
        summary.confidence = 0.0;
        return false;
    }

    estimator_.computeErrors(data, bestModel, finalErrors_);
    qualityMeasurement_->computeCost(finalErrors_, summary.inliers);
    const double inlierRatio = static_cast<double>(summary.inliers.size()) / numData;
    summary.confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, s), summary.numIterations);
    return true;
}

} // namespace theia

#endif
