/*
 * Turns matches into weights of 0 or 1 per reading point. One filter ranks the matches by distance
 * and keeps a share of the closest, the other compares the normals of each matched pair.
 * computeWeights multiplies the results, so a match has to pass each filter in the list to keep
 * its weight.
 */
#include "slam/registration/outlier_filters.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace slam {
namespace registration {

OutlierFilter::~OutlierFilter() = default;

namespace {

class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(float ratio) : ratio(ratio) {}

    Weights compute(const DataPoints &, const DataPoints &, const Matches &matches) const override {
        Weights weights(matches.ids.size(), 0.0f);
        std::vector<std::pair<float, std::size_t>> matched;
        matched.reserve(matches.ids.size());
        for (std::size_t i = 0; i < matches.ids.size(); ++i) {
            if (matches.ids[i] >= 0) matched.emplace_back(matches.squaredDistances[i], i);
        }
        const double wanted = std::floor(static_cast<double>(ratio) * static_cast<double>(matched.size()));
        // The clamp bounds ratios below 0 or above 1. For example, ratio 0.75 with 5 matches gives
        // 3.75, floored to 3 kept.
        const std::size_t keep = static_cast<std::size_t>(std::clamp(wanted, 0.0, static_cast<double>(matched.size())));
        if (keep == 0) return weights;
        // Partitions without a full sort: the keep smallest pairs end up in front, in no
        // particular order. Pairs compare by distance and then by index, which makes the choice
        // among equal distances repeatable. keep - 1 needs the early return for zero above.
        std::nth_element(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(keep - 1), matched.end());
        for (std::size_t j = 0; j < keep; ++j) weights[matched[j].second] = 1.0f;
        return weights;
    }

private:
    float ratio;
};

class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    // The cosine falls as the angle grows, so the largest angle becomes the smallest cosine: pi/3
    // gives 0.5. Limits between pi/2 and pi give a negative bound, which an absolute cosine never
    // falls below.
    explicit SurfaceNormalOutlierFilter(float maxAngle) : minCosine(std::cos(maxAngle)) {}

    Weights compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) const override {
        VELMORA_ASSERT(reading.hasNormals && reference.hasNormals);
        Weights weights(matches.ids.size(), 0.0f);
        for (std::size_t i = 0; i < matches.ids.size(); ++i) {
            const int id = matches.ids[i];
            if (id < 0) continue;
            const Eigen::Vector3f a = reading.normals.col(static_cast<Eigen::Index>(i));
            const Eigen::Vector3f b = reference.normals.col(id);
            const float cosine = std::abs(a.dot(b)) / (a.norm() * b.norm());
            // Written so that NaN (and a zero normal) keeps the match.
            weights[i] = cosine < minCosine ? 0.0f : 1.0f;
        }
        return weights;
    }

private:
    float minCosine;
};

} // namespace

std::shared_ptr<const OutlierFilter> createTrimmedDistOutlierFilter(float ratio) {
    return std::make_shared<TrimmedDistOutlierFilter>(ratio);
}

std::shared_ptr<const OutlierFilter> createSurfaceNormalOutlierFilter(float maxAngle) {
    return std::make_shared<SurfaceNormalOutlierFilter>(maxAngle);
}

Weights computeWeights(const std::vector<std::shared_ptr<const OutlierFilter>> &filters, const DataPoints &reading,
    const DataPoints &reference, const Matches &matches) {
    // With no filters in the list, these starting weights are the result: 1 for a match, 0
    // otherwise.
    Weights weights(matches.ids.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = matches.ids[i] >= 0 ? 1.0f : 0.0f;
    for (const auto &filter : filters) {
        // Each filter gets the full set of matches, not the survivors of earlier filters, so the
        // trimmed share does not depend on the filters' order.
        const Weights w = filter->compute(reading, reference, matches);
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] *= w[i];
    }
    return weights;
}

} // namespace registration
} // namespace slam
