#ifndef VELMORA_SLAM_FEATURES_MAP_POINT_CREATOR_HPP
#define VELMORA_SLAM_FEATURES_MAP_POINT_CREATOR_HPP

// Adds the visual structure of a new key frame to the map: ORB key points of
// the key frame's first image become map points (stereo or depth
// triangulation with two cameras, two-view triangulation against the previous
// key frame's key points with one), key points outside the stereo overlap may
// be matched to existing map points, tracked map points may take the
// descriptors of key points that coincide with them, and the key frame's
// single-view map points may be re-associated with existing map points by
// reprojection search.
//
// Runs once per key frame on the SLAM thread, after the key frame and its
// tracked-feature map points are in the map. Per-point failures (pixel
// conversions, triangulation, matching) drop that point silently. Without ORB
// (a frame set that carries descriptors of its own, or orbFeatureCount 0)
// nothing is detected or created.

#include "core/util/se3.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
struct Feature;
} // namespace tracker

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class MapPointCreator {
public:
    // Odometry track id -> map-point id, and a table keyed by map-point id.
    using IdTable = absl::flat_hash_map<int, int>;

    // The counter is the pipeline's next-map-point id, shared with the
    // key-frame creator and the triangulator. The first frame set sizes the
    // detector (a frame set without tracking frames throws std::out_of_range)
    // and tells whether ORB runs at all. The counter, the parameters and the
    // publisher (may be null) must outlive the creator.
    static std::unique_ptr<MapPointCreator> create(unsigned int *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);

    virtual ~MapPointCreator();

    // New map points for keyFrame (the pending key frame) from the frame
    // set's first image. features may be null. camera is the map's first
    // camera, secondCameraId the map camera of the second tracking frame.
    // trackToMapPoint maps odometry tracks to their map points (descriptor
    // attachment); excluded holds map points, by id, that re-association
    // leaves alone. relativePose carries the previous key frame's coordinates
    // into this one's (two-view triangulation). Returns the number of map
    // points made by triangulation plus the number of non-stereo matches.
    virtual std::size_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> *features, const Camera &camera, float focalLength, int secondCameraId,
        const IdTable &trackToMapPoint, const IdTable &excluded, bool searchSingleViewPoints,
        const util::SE3 &relativePose, bool mergeSingleViewPoints) = 0;

    // Forwards to the reprojection search's check, which never applies.
    virtual bool reservedCheck(const Map &map, const KeyFrame &keyFrame, const Camera &camera) = 0;

    // Matches the key frame's single-view map points (observed by fewer than
    // two key frames, first key point in `camera`) to the map points around
    // `other` (null: the key frame's previous, else the key frame itself).
    // Without merge the key frame's observation moves to the found point;
    // with merge the single-view point takes the found point's position and
    // observations and the found point is removed. With useExclusion the
    // excluded map points are skipped. Returns the number re-associated. An
    // observation without key points throws std::out_of_range.
    virtual std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *other,
        const tracker::FrameSet &frameSet, const IdTable &excluded, const Camera &camera, bool useExclusion,
        bool merge) = 0;
};

} // namespace slam

#endif
