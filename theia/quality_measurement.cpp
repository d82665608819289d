/*
 * Turns a model's per-datum errors into one cost and a list of inlier indices, by which the sample
 * consensus loop ranks candidates and reports the winner's support.
 */
#include "theia/quality_measurement.hpp"

namespace theia {

double InlierSupport::computeCost(const std::vector<double> &errors, std::vector<std::int32_t> &inliers) {
    inliers.reserve(errors.size());
    std::size_t numInliers = 0;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] < errorThreshold_) {
            inliers.push_back(static_cast<std::int32_t>(i));
            ++numInliers;
        }
    }
    return static_cast<double>(errors.size() - numInliers);
}

double MLEQualityMeasurement::computeCost(const std::vector<double> &errors, std::vector<std::int32_t> &inliers) {
    inliers.reserve(errors.size());
    double cost = 0.0;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] < errorThreshold_) {
            inliers.push_back(static_cast<std::int32_t>(i));
            cost += errors[i];
        } else {
            // NaN errors land here too, keeping the sum a number; with threshold 4, errors 1 and 9
            // cost 1 + 4 = 5.
            cost += errorThreshold_;
        }
    }
    return cost;
}

} // namespace theia
