#ifndef VELMORA_TESTS_SLAM_SUPPORT_LOOP_SCENE_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_LOOP_SCENE_HPP

// Small hand-made SLAM maps for the re-recognition and loop-closure tests: a
// pinhole stereo pair (camera 1 0.1 m to the right of camera 0), key frames
// placed by hand, and map points on a wall in front of them whose key points
// are exact projections under the key frames' true poses. A map point gets
// one 32-byte descriptor drawn from a seed, with the viewing direction of
// the key frame that described it; a current key frame's point can copy the
// descriptor of an old point, so that the two match exactly.
//
// The map frame has z up, as SLAM's gravity priors and tilt checks assume;
// cameras look horizontally, along +y when not turned. Deterministic; free
// of GoogleTest (the benchmark uses it too).

#include "slam/map/map.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora_test {

class LoopScene {
public:
    static constexpr double kFocal = 400.0;
    static constexpr double kCentreX = 320.0;
    static constexpr double kCentreY = 240.0;
    static constexpr double kBaseline = 0.1;

    explicit LoopScene(std::uint32_t seed = 1);

    slam::Map &map() { return *mapStore; }

    // Pose of camera 0 (key frame into map) at a position, looking along +y
    // turned by yaw (radians, about the vertical z axis) and tilted down by
    // pitch (radians).
    static util::SE3 poseAt(const Eigen::Vector3d &position, double yaw = 0.0, double pitch = 0.0);

    // A stored key frame whose pose and odometry pose are `pose`; linked to
    // `previousId` (when not -1) by an odometry link carrying the true
    // relative pose of the two truePose arguments, with a small uncertainty.
    slam::KeyFrame &addKeyFrame(int id, double time, const util::SE3 &pose, int previousId = -1,
        const util::SE3 *truePose = nullptr);
    // The same as the map's pending key frame.
    slam::KeyFrame &beginKeyFrame(int id, double time, const util::SE3 &pose, int previousId = -1,
        const util::SE3 *truePose = nullptr);

    // Points near the wall y = wallDistance of the map (0.3 m deep), spread
    // over a square of the given half size around (centreX, centreZ);
    // returns their positions in order.
    std::vector<Eigen::Vector3d> wall(int count, double wallDistance, double halfSize, double centreX = 0.0,
        double centreZ = 0.0);

    // A stored map point at the position with a fresh descriptor (seeded by
    // the id) described from the given key frame.
    slam::MapPoint &addPoint(int id, const Eigen::Vector3d &position, int describedBy);
    // A map point (pending when a key frame is pending and `pending` is
    // set) with the descriptor of `copyFrom`.
    slam::MapPoint &addPointLike(int id, const Eigen::Vector3d &position, int copyFrom, int describedBy, bool pending);
    // An observation by the key frame (the pending one included) of where
    // the point at `truePosition` projects under `truePose` into the camera
    // (the first key point; with bothCameras camera 1 adds its own), with
    // the distance as depth. False when the point does not project.
    bool observe(int keyFrameId, int mapPointId, const util::SE3 &truePose, const Eigen::Vector3d &truePosition,
        int cameraId = 0, bool bothCameras = false);

    // The descriptor bytes of a map point's first descriptor.
    std::vector<std::uint8_t> descriptorOf(int mapPointId) const;

private:
    void linkTo(slam::KeyFrame &keyFrame, int previousId, const util::SE3 *truePose);
    void describe(int mapPointId, const std::uint8_t *bytes, int describedBy);

    std::unique_ptr<slam::Map> mapStore;
    std::uint32_t seed;
    // True poses of the key frames added with one, by id.
    std::vector<std::pair<int, util::SE3>> truePoses;
};

} // namespace velmora_test

#endif
