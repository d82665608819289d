// Mapping output end to end: the stereo sample recording (velmora-make-sample's
// room, shorter and smaller) replayed into an engine with a mapper callback. The
// callback runs on the output thread, every updated id is a key frame of
// the map or one that left it for good, the final map lies on the true
// camera path, arrives once and last before the engine is gone, and every
// delivered picture undistorts to its own size and format. A callback that
// throws stops nothing.

#include "sample/sample_recording.hpp"

#include "evaluation/trajectory_error.hpp"
#include "replay/reference_tracks.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "tools/small_samples.hpp"

#include <velmora/mapping.hpp>
#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <Eigen/Geometry>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_mapper_output_sample {

namespace {

using velmora::mapping::MapperOutput;

sample::SampleOptions sampleOptions() {
    sample::SampleOptions options = velmora_test::quarterSizeSample(5.0);
    // Lossless pictures: the same run on every machine.
    options.png = true;
    return options;
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// The true poses of camera 0 (camera to world): the recording's IMU truth
// times the inverse of its calibrated IMU-to-camera matrix.
std::vector<velmora::Pose> trueCameraPoses(const std::string &folder) {
    std::ifstream calibrationFile(folder + "/calibration.json");
    const nlohmann::json calibration = nlohmann::json::parse(calibrationFile);
    Eigen::Matrix4d imuToCamera;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) imuToCamera(r, c) = calibration["cameras"][0]["imuToCamera"][r][c];
    }
    const odometry::PoseTracks tracks = readPoseTracks(folder + "/data.jsonl");
    if (!tracks.count(1)) return {};
    std::vector<velmora::Pose> poses = tracks.at(1); // the ground truth
    for (velmora::Pose &pose : poses) {
        const velmora::Quaternion &q = pose.orientation;
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
        imuToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
        const Eigen::Matrix4d cameraToWorld = imuToWorld * imuToCamera.inverse();
        pose.position = {cameraToWorld(0, 3), cameraToWorld(1, 3), cameraToWorld(2, 3)};
    }
    return poses;
}

TEST(MapperOutputSample, StereoRecordingThroughTheEngine) {
    VELMORA_REQUIRE_FFMPEG(); // the recorder encodes with it, also for a PNG sample
    const std::string folder = velmora_test::scratchFolder() + "/sample";
    ASSERT_TRUE(sample::writeSampleRecording(folder, sampleOptions()));

    std::mutex mutex;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
    std::set<std::string> callbackThreads;
    std::set<std::thread::id> callbackThreadIds;
    bool replayReturned = false;
    int lateOutputs = 0;
    {
        // SLAM on a worker of its own, so that its thread differs from the
        // replay's and from the output thread.
        const velmora::Vio::Builder vio = velmora::Vio::builder()
                                              .setConfigurationYAML("slamThread: true\n")
                                              .setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
                                                  std::lock_guard<std::mutex> lock(mutex);
                                                  lateOutputs += replayReturned;
                                                  callbackThreads.insert(threadName());
                                                  callbackThreadIds.insert(std::this_thread::get_id());
                                                  outputs.push_back(std::move(output));
                                              });
        std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, vio).build();
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        // The engine has been released: nothing may arrive from here on.
        std::lock_guard<std::mutex> lock(mutex);
        replayReturned = true;
    }
    EXPECT_EQ(lateOutputs, 0);
    EXPECT_EQ(callbackThreads, std::set<std::string>{"allOutput"});
    EXPECT_EQ(callbackThreadIds.size(), 1u);
    ASSERT_GT(outputs.size(), 5u);

    // The final output once, last.
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i) EXPECT_FALSE(outputs[i]->finalMap) << i;
    const MapperOutput &last = *outputs.back();
    ASSERT_TRUE(last.finalMap);
    ASSERT_GE(last.map->keyFrames.size(), 4u);

    // Every updated id is a key frame of that output's map or one that has
    // left the map for good (ids are never used again).
    std::set<std::int64_t> gone;
    for (const auto &output : outputs) {
        for (const auto &[id, keyFrame] : output->map->keyFrames) EXPECT_FALSE(gone.count(id)) << id << " came back";
        for (std::int64_t id : output->updatedKeyFrames) {
            if (!output->map->keyFrames.count(id)) gone.insert(id);
        }
        EXPECT_TRUE(std::is_sorted(output->updatedKeyFrames.rbegin(), output->updatedKeyFrames.rend()));
    }

    // Each key frame's pictures come in the first output holding it, which
    // the callback kept; they undistort to their own size and format.
    std::set<std::int64_t> pictured;
    for (const auto &output : outputs) {
        for (const auto &[id, keyFrame] : output->map->keyFrames) {
            const velmora::mapping::FrameSet &frames = *keyFrame->frameSet;
            const bool first = pictured.insert(id).second;
            EXPECT_EQ(frames.primaryFrame->image != nullptr, first) << id;
            if (!frames.primaryFrame->image) continue;
            ASSERT_NE(frames.secondaryFrame, nullptr);
            EXPECT_NE(frames.secondaryFrame->image, nullptr);
            const std::shared_ptr<velmora::mapping::Frame> undistorted =
                frames.getUndistortedFrame(frames.primaryFrame);
            ASSERT_NE(undistorted->image, nullptr);
            EXPECT_EQ(undistorted->image->getWidth(), frames.primaryFrame->image->getWidth());
            EXPECT_EQ(undistorted->image->getHeight(), frames.primaryFrame->image->getHeight());
            EXPECT_EQ(undistorted->image->getColorFormat(), frames.primaryFrame->image->getColorFormat());
        }
    }

    // The final map's key frames on the true camera path, after the best
    // rotation about the vertical and translation.
    const std::vector<velmora::Pose> truth = trueCameraPoses(folder);
    std::vector<Eigen::Vector3d> estimated, expected;
    for (const auto &[id, keyFrame] : last.map->keyFrames) {
        const velmora::Pose &pose = keyFrame->frameSet->primaryFrame->cameraPose.pose;
        Eigen::Vector3d position;
        ASSERT_TRUE(evaluation::interpolatePosition(truth, pose.time, position)) << pose.time;
        estimated.emplace_back(pose.position.x, pose.position.y, pose.position.z);
        expected.push_back(position);
    }
    const evaluation::Alignment alignment = evaluation::alignPositionAndYaw(estimated, expected);
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        const double error = (alignment.rotation * estimated[i] + alignment.translation - expected[i]).norm();
        EXPECT_LT(error, 0.05) << "key frame " << i << " of " << estimated.size();
    }

    // A callback that throws: each failure is logged, delivery goes on, and
    // the engine's shutdown still sees its final output delivered.
    std::vector<bool> finalFlags;
    const std::string log = velmora_test::captureOutput([&] {
        const velmora::Vio::Builder vio =
            velmora::Vio::builder().setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
                std::lock_guard<std::mutex> lock(mutex);
                finalFlags.push_back(output->finalMap);
                throw std::runtime_error("the caller's mapping failure");
            });
        std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, vio).build();
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
    }).err;
    ASSERT_GT(finalFlags.size(), 5u);
    EXPECT_TRUE(finalFlags.back());
    std::size_t failures = 0;
    for (std::size_t at = log.find("the caller's mapping failure"); at != std::string::npos;
         at = log.find("the caller's mapping failure", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, finalFlags.size());
}

} // namespace

} // namespace test_mapper_output_sample
