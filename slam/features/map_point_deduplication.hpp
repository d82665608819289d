#ifndef VELMORA_SLAM_FEATURES_MAP_POINT_DEDUPLICATION_HPP
#define VELMORA_SLAM_FEATURES_MAP_POINT_DEDUPLICATION_HPP

// Merges map points that a relocalisation or loop closure found to be the
// same place seen twice: the current key frame's point is kept, the older
// one is folded into it and removed. One thread (the SLAM stage's).

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;

class Deduplicator {
public:
    virtual ~Deduplicator();

    // Each match pairs queryIdx, the map point to keep (pending points
    // included), with trainIdx, the older map point merged into it. Every key
    // frame that observes the older point and not yet the kept one gets an
    // observation of the kept point copied from its observation of the older
    // one (depth and key points); key frames that already observe the kept
    // point keep their observations as they are. Afterwards every older point
    // is gone from the map, with its remaining observations and descriptors.
    // A pair naming one point twice is skipped: merging a point into itself
    // would delete it. Ids the map does not hold throw std::out_of_range from
    // the map's lookups.
    virtual void deduplicate(Map &map, const std::vector<cv::DMatch> &matches) = 0;

    // Nothing of the record is kept.
    static std::unique_ptr<Deduplicator> create(const odometry::SlamParameters &parameters);
};

} // namespace slam

#endif
