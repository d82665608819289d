#ifndef VELMORA_SLAM_REGISTRATION_OUTLIER_FILTERS_HPP
#define VELMORA_SLAM_REGISTRATION_OUTLIER_FILTERS_HPP

// Weights of the matches between a reading and a reference cloud. Each
// filter gives one weight per reading point (0 or 1); the weights of a list
// of filters multiply. An unmatched point weighs 0 in every filter.

#include "slam/registration/data_points.hpp"
#include "slam/registration/kd_tree_matcher.hpp"

#include <memory>
#include <vector>

namespace slam {
namespace registration {

using Weights = std::vector<float>;

class OutlierFilter {
public:
    virtual ~OutlierFilter();
    virtual Weights compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) const = 0;
};

// Keeps the floor(ratio * m) matched points of smallest distance, m being
// the number of matched points (equal distances: the lower reading index
// first). Unmatched points count in no quantile, so the share of kept
// points of the whole reading never exceeds the ratio.
std::shared_ptr<const OutlierFilter> createTrimmedDistOutlierFilter(float ratio);

// Refuses matches whose two normals differ by more than maxAngle radians.
// The normals are taken as lines (the absolute cosine), so normals of either
// sign agree. Both clouds need normals (a broken invariant otherwise); a NaN
// normal refuses nothing.
std::shared_ptr<const OutlierFilter> createSurfaceNormalOutlierFilter(float maxAngle);

Weights computeWeights(const std::vector<std::shared_ptr<const OutlierFilter>> &filters, const DataPoints &reading,
    const DataPoints &reference, const Matches &matches);

} // namespace registration
} // namespace slam

#endif
