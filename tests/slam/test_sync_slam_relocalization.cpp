// A second pass over a saved map: the room clip's map, saved at shutdown,
// loaded with fixedMap while odometry runs in a frame of its own (turned and
// shifted against the map). The pipeline starts lost, the single-shot
// localizer places the first candidate on the truth, the state turns true and
// the map does not grow; three tracking failures in a row (blank frames) make
// it lost again, and a good frame relocalises it. The debug stream shows the
// recognised pose and the discarded key frame.

#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/support/recording_debug_publisher.hpp"
#include "slam/support/room_clip.hpp"
#include "support/rendered_frame_sets.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_sync_slam_relocalization {

namespace {

using slam::Slam;
using velmora_test::RecordedCall;

// Odometry's world against the map's: 40 degrees about the vertical and
// (1, -2, 0.3) m.
Eigen::Matrix4d mapToOdometry() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(40.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, -2.0, 0.3);
    return m;
}

void moveToOdometryFrame(Slam::Input &input) {
    for (Slam::Input::TrailPose &pose : input.poseTrail) pose.worldToCamera = pose.worldToCamera * mapToOdometry().inverse();
}

Eigen::Vector3d cameraPosition(const Eigen::Matrix4d &worldToCamera) {
    return worldToCamera.inverse().topRightCorner<3, 1>();
}

struct SecondPass {
    std::size_t loadedKeyFrames = 0;
    // The candidates: `good` ones, three blank ones, then three more good
    // ones.
    std::vector<std::shared_ptr<Slam::Input>> inputs;
    std::size_t good = 0;
    std::vector<Slam::Result> results;
    std::vector<std::vector<RecordedCall>> updates;
};

const SecondPass &secondPass() {
    static const SecondPass pass = [] {
        SecondPass out;
        const std::string folder = std::filesystem::temp_directory_path() /
                                   ("velmora-relocalization-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const std::string mapFile = folder + "/map.bin";
        {
            velmora_test::RoomClip first(true, [&](odometry::Parameters &p) { p.slam.mapSavePath = mapFile; });
            auto pipeline = slam::SyncSlam::create(first.parameters, *first.candidate(0), nullptr, nullptr);
            first.run(*pipeline);
        }
        auto map = slam::Map::create();
        slam::loadMap(*map, mapFile);
        out.loadedKeyFrames = map->keyFrameCount();

        velmora_test::RoomClip second(true, [&](odometry::Parameters &p) {
            p.slam.fixedMap = true;
            p.slam.mapLoadPath = mapFile;
        });
        // Frames between the first pass's key frames.
        std::vector<std::shared_ptr<Slam::Input>> good = second.candidates(2);
        out.good = 5;
        out.inputs.assign(good.begin(), good.begin() + out.good);
        const cv::Mat blank(velmora_test::RoomClip::kHeight, velmora_test::RoomClip::kWidth, CV_8UC1, cv::Scalar(128));
        for (int i = 0; i < 3; ++i) {
            // Blank frames on the truth's trail between the good ones.
            const int frame = 2 + 4 * static_cast<int>(out.good) + i;
            auto input = second.candidate(frame, second.frameSets->make({blank, blank}, second.trajectory[frame].time, frame));
            out.inputs.push_back(input);
        }
        for (std::size_t k = out.good + 1; k <= out.good + 3; ++k) out.inputs.push_back(good.at(k));
        for (auto &input : out.inputs) moveToOdometryFrame(*input);

        velmora_test::RecordingDebugPublisher publisher;
        auto pipeline = slam::SyncSlam::create(second.parameters, *out.inputs[0], nullptr, &publisher);
        for (const auto &input : out.inputs) pipeline->process(*input, out.results.emplace_back());
        pipeline.reset();
        out.updates = publisher.mapUpdates();
        std::filesystem::remove_all(folder);
        return out;
    }();
    return pass;
}

// Map truth: the first pass ran on the true trail, so the map's frame is the
// truth's.
Eigen::Vector3d truePosition(const Slam::Input &input) {
    return cameraPosition(input.poseTrail[0].worldToCamera * mapToOdometry());
}

std::vector<int> keyFrameIds(const std::vector<RecordedCall> &update, const std::string &flags = "") {
    std::vector<int> ids;
    for (const RecordedCall &call : update) {
        if (call.name == "publishKeyFrame" && call.integer(0) >= 0 && (flags.empty() || call.arguments[3] == flags)) {
            ids.push_back(call.integer(0));
        }
    }
    return ids;
}

TEST(SyncSlamRelocalization, TheFirstCandidateIsPlacedOnTheSavedMap) {
    const SecondPass &pass = secondPass();
    ASSERT_EQ(pass.results.size(), pass.inputs.size());
    ASSERT_GT(pass.loadedKeyFrames, 3u);
    const Slam::Result &first = pass.results[0];
    EXPECT_TRUE(first.state);
    ASSERT_FALSE(first.keyFrames.empty());
    const Eigen::Vector3d placed = cameraPosition(first.keyFrames[0].pose);
    const Eigen::Vector3d truth = truePosition(*pass.inputs[0]);
    EXPECT_LT((placed - truth).norm(), 0.05) << "placed at " << placed.transpose() << ", truth " << truth.transpose();
    // Odometry alone would have put it metres away.
    EXPECT_GT((cameraPosition(pass.inputs[0]->poseTrail[0].worldToCamera) - truth).norm(), 1.0);

    // The good candidates that follow stay on the truth, and the map never
    // holds more than the loaded key frames and the newest one.
    for (std::size_t k = 0; k < pass.good; ++k) {
        SCOPED_TRACE("candidate " + std::to_string(k));
        EXPECT_TRUE(pass.results[k].state);
        // The first has no predecessor: it was placed while lost.
        if (k > 0) {
            EXPECT_GT(pass.results[k].keyFrames.size(), 1u) << "tracked";
        }
        EXPECT_LT((cameraPosition(pass.results[k].keyFrames[0].pose) - truePosition(*pass.inputs[k])).norm(), 0.05);
    }
    for (const auto &update : pass.updates) EXPECT_LE(keyFrameIds(update).size(), pass.loadedKeyFrames + 1);
}

TEST(SyncSlamRelocalization, ThreeTrackingFailuresMakeItLostUntilAGoodFrame) {
    const SecondPass &pass = secondPass();
    ASSERT_EQ(pass.updates.size(), pass.inputs.size());
    for (std::size_t k = pass.good; k < pass.good + 3; ++k) {
        SCOPED_TRACE("blank candidate " + std::to_string(k - pass.good));
        const Slam::Result &result = pass.results[k];
        // Untracked: only the candidate's own entry, with its frame number.
        ASSERT_EQ(result.keyFrames.size(), 1u);
        EXPECT_EQ(result.keyFrames[0].frameId, pass.inputs[k]->frameNumber);
    }
    // The first two blank key frames are committed (each replacing its
    // predecessor); the third is discarded, and its predecessor goes too.
    const std::vector<int> before = keyFrameIds(pass.updates[pass.good + 1]);
    const std::vector<int> lost = keyFrameIds(pass.updates[pass.good + 2]);
    EXPECT_EQ(lost.size(), pass.loadedKeyFrames + 1) << "the loaded key frames and the discarded one";
    EXPECT_EQ(keyFrameIds(pass.updates[pass.good + 2], "00000000100").size(), 1u);
    EXPECT_EQ(lost.back(), keyFrameIds(pass.updates[pass.good + 2], "00000000100").at(0)) << "published last";
    EXPECT_EQ(std::count(lost.begin(), lost.end(), before.back()), 0) << "the previous blank key frame is gone";

    // Lost: re-recognition finds nothing (every map key frame is younger
    // than its minimum age), so the third good frame in a row goes to the
    // single-shot localizer, which places it on the truth.
    const std::size_t relocalized = pass.good + 5;
    ASSERT_EQ(pass.results.size(), relocalized + 1);
    EXPECT_TRUE(pass.results[relocalized].state);
    EXPECT_LT((cameraPosition(pass.results[relocalized].keyFrames[0].pose) - truePosition(*pass.inputs[relocalized])).norm(),
        0.05);
    EXPECT_EQ(keyFrameIds(pass.updates[relocalized], "00000000100").size(), 0u) << "committed";
}

TEST(SlamDebugPublishing, ARelocalisationShowsTheRecognisedPose) {
    const SecondPass &pass = secondPass();
    ASSERT_FALSE(pass.updates.empty());
    const std::vector<RecordedCall> &update = pass.updates[0];
    ASSERT_GE(update.size(), 4u);
    // The odometry pose (moved onto the map by the localizer), the
    // re-recognition, the link to the recognised key frame, then the
    // recognised pose with every flag.
    EXPECT_EQ(update[0].arguments[3], "00000010000");
    EXPECT_EQ(update[1].name, "publishReRecognition");
    EXPECT_EQ(update[2].name, "publishKeyFrameLink");
    EXPECT_EQ(update[2].integer(2), 2);
    EXPECT_EQ(update[3].integer(0), -2);
    EXPECT_EQ(update[3].arguments[3], "11111111111");
    const std::vector<double> m = update[3].numbers(2);
    EXPECT_LT((Eigen::Vector3d(m[12], m[13], m[14]) - truePosition(*pass.inputs[0])).norm(), 0.05);
}

} // namespace

} // namespace test_sync_slam_relocalization
