#ifndef VELMORA_SLAM_PIPELINE_MAP_CULLING_HPP
#define VELMORA_SLAM_PIPELINE_MAP_CULLING_HPP

// Keeps the SLAM map small: drops map points that too few key frames support
// and, past a configured number of key frames, the oldest key frame.
//
// Right after a key frame is processed, its points without descriptors go
// when only that key frame sees them (they cannot be matched again); a few
// key frames later (mapCullingKeyFrameAge) the points with descriptors go
// when they have not gained minMapPointObservations observers by then.
//
// Used on the SLAM thread only; nothing is locked.

#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;
struct KeyFrame;

class MapCulling {
public:
    // The parameters are referenced and must outlive the culling.
    static std::unique_ptr<MapCulling> create(const odometry::SlamParameters &parameters);

    virtual ~MapCulling();
    // Removes the map points of the key frame (stored or pending) that fewer
    // than 2 key frames observe and that have no descriptors.
    virtual void cullKeyFramePoints(Map &map, const KeyFrame &keyFrame) = 0;
    // Steps over the mapCullingKeyFrameAge newest stored key frames and
    // removes those map points of the next older one that fewer than
    // minMapPointObservations key frames observe and that have descriptors;
    // false at once, changing nothing, when the map is not that long. Then,
    // when maxKeyFrames is not 0 and the map holds more key frames, removes
    // the oldest (smallest id) and returns true.
    virtual bool cullMap(Map &map) = 0;
};

} // namespace slam

#endif
