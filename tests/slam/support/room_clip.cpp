/*
 * Renders the frames of a synthetic trajectory, tracks them and packs every stride-th one into a
 * SLAM input with exact poses and depths. The constructor fixes parameters, cameras and
 * trajectory; candidates() then drives render(), the tracker and candidate() in frame order, and
 * run() feeds the inputs to a pipeline. Rendering and surface lookup stay in the trajectory's own
 * world, while trail poses go through imuToOdometryWorld().
 */
#include "slam/support/room_clip.hpp"

#include "slam/pipeline/sync_slam.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/tracker.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace velmora_test {

RoomClip::RoomClip(bool stereo, const std::function<void(odometry::Parameters &)> &configure, int frames,
    const TrajectoryOptions *options, const SceneOptions &scene)
    : renderer(scene) {
    parameters.slam.useSlam = true;
    parameters.tracker.useStereo = stereo;
    // Runs after the defaults, so it can override them, and before the frame sets are built from
    // the parameters.
    if (configure) configure(parameters);
    rig = makePinholeRig(kWidth, kHeight, kFocal, 0.2);
    if (!stereo) rig.resize(1);
    TrajectoryOptions trajectoryOptions = options ? *options : TrajectoryOptions();
    trajectoryOptions.frameCount = frames;
    trajectory = makeTrajectory(trajectoryOptions);
    frameSets = std::make_unique<RigFrameSets>(rig, parameters);
}

Eigen::Matrix4d RoomClip::imuToOdometryWorld(int frame) const {
    Eigen::Matrix4d zUp = Eigen::Matrix4d::Identity();
    // A turn of -90 degrees about x takes y, which points down, to -z, and z to y.
    zUp.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    return zUp * trajectory.at(frame).imuToWorld;
}

Eigen::Matrix4d RoomClip::worldToCamera(int frame) const {
    return rig[0].imuToCamera * imuToOdometryWorld(frame).inverse();
}

std::shared_ptr<slam::Slam::Input> RoomClip::candidate(int frame, std::shared_ptr<tracker::FrameSet> frameSet,
    const std::vector<tracker::Feature> &features) const {
    if (!frameSet) frameSet = render(frame);
    auto input = std::make_shared<slam::Slam::Input>();
    input->frameSet = frameSet;
    input->frameNumber = frame;
    const Eigen::Vector3d centre = cameraToWorld(rig[0], trajectory[frame].imuToWorld).topRightCorner<3, 1>();
    for (tracker::Feature feature : features) {
        Eigen::Vector3d world;
        // The -1 stays on features that are not alive or whose pixel gets no world point. The loop
        // variable is a copy, so the caller's features keep their depths.
        feature.depth = -1.0f;
        if (feature.isAlive() && renderer.pixelToWorld(rig[0], trajectory[frame].imuToWorld,
                                     Eigen::Vector2d(feature.point[0].x, feature.point[0].y), world)) {
            feature.depth = static_cast<float>((world - centre).norm());
        }
        input->features.push_back(feature);
    }
    // With stride 4, frame 10 gets poses 10 down to 2, and frame 3 gets 3 down to 0.
    const int oldest = std::max(0, frame - 2 * stride);
    for (int j = frame; j >= oldest; --j) {
        slam::Slam::Input::TrailPose pose;
        pose.worldToCamera = worldToCamera(j);
        // The oldest pose has no older neighbour in the trail, so its uncertainty is left as
        // constructed.
        if (j > oldest) {
            pose.motionUncertainty.leftCols<3>() = 1e-4 * Eigen::Matrix3d::Identity();
            pose.motionUncertainty.rightCols<3>() = 1e-4 * Eigen::Matrix3d::Identity();
        }
        pose.time = trajectory[j].time;
        pose.frameId = j;
        input->poseTrail.push_back(pose);
    }
    return input;
}

std::shared_ptr<tracker::FrameSet> RoomClip::render(int frame) const {
    std::vector<cv::Mat> images;
    for (const auto &camera : rig) images.push_back(renderer.render(camera, trajectory.at(frame).imuToWorld));
    return frameSets->make(images, trajectory[frame].time, frame);
}

std::vector<std::shared_ptr<slam::Slam::Input>> RoomClip::candidates(int first) const {
    std::unique_ptr<tracker::Tracker> tracker = tracker::Tracker::create(parameters);
    std::vector<std::shared_ptr<slam::Slam::Input>> out;
    for (int frame = first; frame < int(trajectory.size()); ++frame) {
        const std::shared_ptr<tracker::FrameSet> frameSet = render(frame);
        odometry::TrackerControlOutput output;
        tracker->track(frameSets->input(frameSet), output);
        // The skip comes after tracking, so the tracker sees consecutive frames whatever the
        // stride. Starting at 2 with stride 4, the candidates are frames 2, 6, 10 and so on.
        if ((frame - first) % stride != 0) continue;
        out.push_back(candidate(frame, frameSet, output.features));
    }
    return out;
}

std::vector<slam::Slam::Result> RoomClip::run(slam::SyncSlam &pipeline) const {
    std::vector<slam::Slam::Result> results;
    for (const std::shared_ptr<slam::Slam::Input> &input : candidates()) pipeline.process(*input, results.emplace_back());
    return results;
}

} // namespace velmora_test
