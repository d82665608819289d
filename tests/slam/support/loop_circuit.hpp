#ifndef VELMORA_TESTS_SLAM_SUPPORT_LOOP_CIRCUIT_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_LOOP_CIRCUIT_HPP

// Key frames along the synthetic loop (a 12 m circuit through the rendered
// room, synthetic/loop_trajectory.hpp) for loop-closure runs: stereo images
// rendered every 0.1 s for 32 s, which is past the end of the first lap
// (about 27 s: 1 s at rest, a 2 s start, 24 s of walking), every fourth one
// a key frame (0.4 s, 0.2 m at walking speed), and an odometry that drifts
// from the truth.
//
// Both live in the z-up world of odometry and the map. Free of GoogleTest.

#include "core/util/point_cloud.hpp"
#include "odometry/slam_records.hpp"
#include "support/scene_renderer.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace velmora_test {

class RigFrameSets;

struct CircuitFrame {
    double time = 0;
    // The IMU in the renderer's room (y down).
    Eigen::Matrix4d imuToRoom = Eigen::Matrix4d::Identity();
    // Camera 0 into the z-up world: the truth.
    Eigen::Matrix4d trueCameraToWorld = Eigen::Matrix4d::Identity();
    // One per rig camera.
    std::vector<cv::Mat> images;
};

// Rendered frames per key frame.
constexpr int kFramesPerKeyFrame = 4;

// 640x480 pinhole pair, 400 px focal length, 0.12 m baseline.
const std::vector<RigCamera> &circuitRig();
// The room the circuit runs through (y down, as the frames' imuToRoom).
const SceneRenderer &circuitRenderer();
// Every rendered frame, on first use (on a few threads), then shared.
const std::vector<CircuitFrame> &renderedCircuit();
std::size_t circuitKeyFrameCount();
// Rendered frame k * kFramesPerKeyFrame.
const CircuitFrame &circuitKeyFrame(int k);

// What a depth camera in place of camera 0 sees at key frame k, without
// rendering images: the true pose and the depth view of every `step`-th
// pixel (icp_scenes.hpp: camera coordinates, normals, noise of noiseStd
// metres, seeded by k).
struct CircuitDepthView {
    double time = 0;
    // Camera 0 into the z-up world: the truth.
    Eigen::Matrix4d trueCameraToWorld = Eigen::Matrix4d::Identity();
    util::PointCloud cloud;
};
CircuitDepthView circuitDepthView(int k, int step = 8, double noiseStd = 0.003);

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation);
Eigen::Matrix3d yawRotation(double angle);

// Odometry along the circuit: each step's true motion turned by the yaw
// drift so far and moved by the position drift, in a fixed horizontal
// direction (drifts per metre travelled; yaw in radians).
class DriftingOdometry {
public:
    DriftingOdometry(double positionDriftPerMetre, double yawDriftPerMetre);
    // The odometry camera pose for the next key frame's true pose.
    Eigen::Matrix4d next(const Eigen::Matrix4d &trueCameraToWorld);

private:
    double positionDriftPerMetre;
    double yawDriftPerMetre;
    bool started = false;
    double yawDrift = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d lastTruePosition = Eigen::Vector3d::Zero();
};

// What the odometry claims per 0.2 m step: 6 mm of position and 0.05
// degrees of orientation standard deviation, three times the drift the
// tests inject. The orientation block is s I with s the Frobenius norm of
// the orientation covariance, as the filter hands it over.
Eigen::Matrix<double, 3, 6> circuitStepUncertainty();

// The candidate of key frame k: its frame set (made from its first
// `cameras` images when not given), the tracker's features with the
// distance of the surface each one sees, and a trail of its odometry pose
// and, when k > 0, the previous key frame's.
std::shared_ptr<slam::Slam::Input> circuitCandidate(RigFrameSets &frameSets, std::size_t cameras, int k,
    const Eigen::Matrix4d &odometry, const Eigen::Matrix4d *previousOdometry,
    std::shared_ptr<tracker::FrameSet> frameSet = nullptr, const std::vector<tracker::Feature> &features = {});

} // namespace velmora_test

#endif
