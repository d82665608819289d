#ifndef VELMORA_THEIA_QUALITY_MEASUREMENT_HPP
#define VELMORA_THEIA_QUALITY_MEASUREMENT_HPP

#include <cstdint>
#include <vector>

namespace theia {

// Scores a model from its per-datum errors; lower is better. A datum is an
// inlier when its error is strictly below the threshold (NaN never is).
class QualityMeasurement {
public:
    explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
    virtual ~QualityMeasurement() = default;

    virtual bool initialize() { return true; }
    // Appends the inlier indices in ascending order and returns the cost.
    virtual double computeCost(const std::vector<double> &errors, std::vector<std::int32_t> &inliers) = 0;

protected:
    double errorThreshold_;
};

// Cost: the number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &errors, std::vector<std::int32_t> &inliers) override;
};

// Cost: the sum of the errors, each capped at the threshold.
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &errors, std::vector<std::int32_t> &inliers) override;
};

} // namespace theia

#endif
