/*
 * Supplies loop-closure runs with views and odometry along one fixed walk through a synthetic
 * room. IMU poses in the renderer's y-down room drive both the images and the depth views, and the
 * same poses, turned into the z-up world, serve as the truth. The rig, renderer, trajectory and
 * rendered frames are function-local statics, built on first use and then shared. DriftingOdometry
 * distorts the true poses, and circuitCandidate() joins a key frame, its features and odometry
 * poses into one SLAM input.
 */
#include "slam/support/loop_circuit.hpp"

#include "slam/support/icp_scenes.hpp"

#include "support/render_cache.hpp"
#include "support/rendered_frame_sets.hpp"
#include "synthetic/imu_simulator.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora_test {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;
constexpr double kBaseline = 0.12;
constexpr double kFrameInterval = 0.1;
constexpr double kDuration = 32.0;

} // namespace

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = translation;
    return m;
}

Eigen::Matrix3d yawRotation(double angle) {
    return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

const std::vector<RigCamera> &circuitRig() {
    static const std::vector<RigCamera> cameras = makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    return cameras;
}

const SceneRenderer &circuitRenderer() {
    static const SceneRenderer renderer(makeLoopScene(1));
    return renderer;
}

namespace {

const Trajectory &circuitTrajectory() {
    static const Trajectory trajectory = [] {
        TrajectoryOptions options;
        options.kind = TrajectoryKind::LOOP;
        options.startAtRest = true;
        return Trajectory(options);
    }();
    return trajectory;
}

// Only the world side changes: the rotation multiplies from the left, so the camera keeps its own
// axes, and the two worlds share their origin.
Eigen::Matrix4d zUpCameraToWorld(const Eigen::Matrix4d &imuToRoom) {
    const Eigen::Matrix3d toMap = roomToZUpWorld();
    const Eigen::Matrix4d camera = cameraToWorld(circuitRig()[0], imuToRoom);
    return poseMatrix(toMap * camera.topLeftCorner<3, 3>(), toMap * camera.topRightCorner<3, 1>());
}

} // namespace

CircuitDepthView circuitDepthView(int k, int step, double noiseStd) {
    CircuitDepthView view;
    // The integers multiply first, so this is the same double as the rendered frame's time (k = 3
    // gives 12 * 0.1 in both) and the trajectory yields the same pose.
    view.time = k * kFramesPerKeyFrame * kFrameInterval;
    const Eigen::Matrix4d imuToRoom = circuitTrajectory().pose(view.time).imuToWorld;
    view.trueCameraToWorld = zUpCameraToWorld(imuToRoom);
    view.cloud = depthView(circuitRenderer(), circuitRig()[0], imuToRoom, step, noiseStd, static_cast<std::uint32_t>(k + 1));
    return view;
}

const std::vector<CircuitFrame> &renderedCircuit() {
    static const std::vector<CircuitFrame> frames = [] {
        const Trajectory &trajectory = circuitTrajectory();
        const int count = static_cast<int>(std::lround(kDuration / kFrameInterval)) + 1;
        std::vector<CircuitFrame> out(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k) {
            CircuitFrame &frame = out[static_cast<std::size_t>(k)];
            frame.time = k * kFrameInterval;
            frame.imuToRoom = trajectory.pose(frame.time).imuToWorld;
            frame.trueCameraToWorld = zUpCameraToWorld(frame.imuToRoom);
        }
        // Needs the poses filled in above. It only reads out and returns fresh images, so several
        // threads can run it at once.
        const auto renderFrame = [&out](int k) {
            std::vector<cv::Mat> images;
            for (const RigCamera &c : circuitRig()) {
                images.push_back(circuitRenderer().render(c, out[static_cast<std::size_t>(k)].imuToRoom));
            }
            return images;
        };
        const auto renderAll = [&] {
            // hardware_concurrency() may return 0 when the count is unknown; the outer max turns
            // that into one thread.
            const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
            return renderFramesOnThreads(count, static_cast<int>(threads), renderFrame);
        };
        // The pictures follow from this file's constants and the renderer
        // alone, both part of the cache's code digest: a fixed key.
        ClipFrames images = RenderCache::forTests().frames("slam loop circuit\n", count, renderAll, renderFrame);
        for (std::size_t k = 0; k < out.size(); ++k) out[k].images = std::move(images[k]);
        return out;
    }();
    return frames;
}

std::size_t circuitKeyFrameCount() {
    // As many as renderedCircuit() has frames, without rendering them.
    const std::size_t frames = static_cast<std::size_t>(std::lround(kDuration / kFrameInterval)) + 1;
    // Key frames are frames 0, 4, ..., 320: 321 frames give 320 / 4 + 1 = 81 key frames, so the
    // last valid k is 80.
    return (frames - 1) / kFramesPerKeyFrame + 1;
}

const CircuitFrame &circuitKeyFrame(int k) {
    return renderedCircuit().at(static_cast<std::size_t>(k) * kFramesPerKeyFrame);
}

DriftingOdometry::DriftingOdometry(double positionDriftPerMetre, double yawDriftPerMetre)
    : positionDriftPerMetre(positionDriftPerMetre), yawDriftPerMetre(yawDriftPerMetre) {}

// Stateful: call it once per key frame, in order. The first call returns the true pose; later ones
// add the true step since the previous call, turned and shifted, to the drifted position. Standing
// still adds no drift. With 0.01 rad and 0.01 m per metre, a 0.2 m step adds 0.002 rad and 2 mm.
Eigen::Matrix4d DriftingOdometry::next(const Eigen::Matrix4d &trueCameraToWorld) {
    const Eigen::Vector3d truePosition = trueCameraToWorld.topRightCorner<3, 1>();
    // Unit length (0.36 + 0.64 = 1), so positionDriftPerMetre is the whole offset per metre; z = 0
    // leaves the height true.
    const Eigen::Vector3d driftDirection(0.6, 0.8, 0.0);
    if (!started) {
        position = truePosition;
        started = true;
    } else {
        const Eigen::Vector3d step = truePosition - lastTruePosition;
        yawDrift += yawDriftPerMetre * step.norm();
        position += yawRotation(yawDrift) * step + positionDriftPerMetre * step.norm() * driftDirection;
    }
    lastTruePosition = truePosition;
    return poseMatrix(yawRotation(yawDrift) * trueCameraToWorld.topLeftCorner<3, 3>(), position);
}

Eigen::Matrix<double, 3, 6> circuitStepUncertainty() {
    const double positionStd = 0.006;
    const double orientationStd = 0.05 * M_PI / 180.0;
    Eigen::Matrix<double, 3, 6> uncertainty = Eigen::Matrix<double, 3, 6>::Zero();
    uncertainty.leftCols<3>() = std::sqrt(3.0) * orientationStd * orientationStd * Eigen::Matrix3d::Identity();
    uncertainty.rightCols<3>() = positionStd * positionStd * Eigen::Matrix3d::Identity();
    return uncertainty;
}

std::shared_ptr<slam::Slam::Input> circuitCandidate(RigFrameSets &frameSets, std::size_t cameras, int k,
    const Eigen::Matrix4d &odometry, const Eigen::Matrix4d *previousOdometry,
    std::shared_ptr<tracker::FrameSet> frameSet, const std::vector<tracker::Feature> &features) {
    const CircuitFrame &frame = circuitKeyFrame(k);
    auto input = std::make_shared<slam::Slam::Input>();
    if (!frameSet) {
        const std::vector<cv::Mat> images(frame.images.begin(), frame.images.begin() + cameras);
        frameSet = frameSets.make(images, frame.time, k);
    }
    input->frameSet = frameSet;
    input->frameNumber = k;
    // In room coordinates, because the surface points below are found from the room pose, not from
    // the z-up odometry pose.
    const Eigen::Vector3d centre = cameraToWorld(circuitRig()[0], frame.imuToRoom).topRightCorner<3, 1>();
    for (tracker::Feature feature : features) {
        Eigen::Vector3d world;
        // Stays -1 for a feature that is not alive or whose pixel yields no surface point;
        // otherwise it becomes the distance along the ray, not the z coordinate.
        feature.depth = -1.0f;
        if (feature.isAlive() && circuitRenderer().pixelToWorld(circuitRig()[0], frame.imuToRoom,
                                     Eigen::Vector2d(feature.point[0].x, feature.point[0].y), world)) {
            feature.depth = static_cast<float>((world - centre).norm());
        }
        input->features.push_back(feature);
    }
    slam::Slam::Input::TrailPose newest;
    newest.worldToCamera = odometry.inverse();
    newest.time = frame.time;
    newest.frameId = k;
    newest.motionUncertainty = circuitStepUncertainty();
    input->poseTrail.push_back(newest);
    // The trail runs newest first. Key frame 0 has no predecessor, so a previous pose passed with
    // it is ignored.
    if (k > 0 && previousOdometry) {
        slam::Slam::Input::TrailPose older;
        older.worldToCamera = previousOdometry->inverse();
        older.time = circuitKeyFrame(k - 1).time;
        older.frameId = k - 1;
        input->poseTrail.push_back(older);
    }
    return input;
}

} // namespace velmora_test
