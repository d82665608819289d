#ifndef VELMORA_TESTS_SLAM_SUPPORT_ROOM_CLIP_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_ROOM_CLIP_HPP

// Key-frame candidates for the SLAM pipeline from rendered stereo (or mono)
// frames of the synthetic room, with the true camera trail as odometry: one
// candidate every `stride` frames, each with the tracker's features and the
// distance of the surface every feature sees.
//
// The renderer's room has y down; odometry's world, and SLAM's map with its
// gravity and tilt checks, have z up. Free of GoogleTest (the benchmark
// uses it too).

#include "codegen/parameters.hpp"
#include "odometry/slam_records.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {
class SyncSlam;
}

namespace velmora_test {

struct RoomClip {
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    static constexpr double kFocal = 450.0;

    odometry::Parameters parameters;
    std::vector<RigCamera> rig;
    SceneRenderer renderer;
    std::vector<TrajectoryPose> trajectory;
    std::unique_ptr<RigFrameSets> frameSets;
    int stride = 4;

    // SLAM on, stereo or mono, then `configure`; `frames` frames of the
    // room's hand-held trajectory (or of `options` when given).
    explicit RoomClip(bool stereo, const std::function<void(odometry::Parameters &)> &configure = {},
        int frames = 60, const TrajectoryOptions *options = nullptr, const SceneOptions &scene = SceneOptions());

    // The IMU's true pose at the frame in the z-up odometry world.
    Eigen::Matrix4d imuToOdometryWorld(int frame) const;
    // The true world-to-camera matrix of camera 0 at the frame, as a trail
    // pose carries it.
    Eigen::Matrix4d worldToCamera(int frame) const;

    // The candidate at the frame from its frame set (rendered when not
    // given) and the tracker's features: the trail holds the true poses of
    // this and up to two strides of older frames.
    std::shared_ptr<slam::Slam::Input> candidate(int frame, std::shared_ptr<tracker::FrameSet> frameSet = nullptr,
        const std::vector<tracker::Feature> &features = {}) const;
    std::shared_ptr<tracker::FrameSet> render(int frame) const;

    // Tracks every frame from `first` on and returns the candidates of
    // every stride-th frame.
    std::vector<std::shared_ptr<slam::Slam::Input>> candidates(int first = 0) const;
    // Processes candidates(); returns the results.
    std::vector<slam::Slam::Result> run(slam::SyncSlam &pipeline) const;
};

} // namespace velmora_test

#endif
