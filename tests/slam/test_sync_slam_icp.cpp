// The SLAM pipeline with ICP and multi-way registration, on rendered stereo
// frames of the synthetic room whose key-frame candidates carry the clouds a
// depth sensor sees (handed over as the input's point cloud) and an odometry
// trail that drifts: the links refined by ICP must not leave the key frames
// farther from the truth than without ICP; alignments that disagree with an
// odometry sure of itself, and candidates without clouds, leave the run as
// without ICP; and at shutdown multi-way registration runs before the map is
// saved, as a registration run by hand on the saved map.

#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/multiway_registration.hpp"
#include "slam/support/icp_scenes.hpp"
#include "slam/support/recording_debug_publisher.hpp"
#include "slam/support/room_clip.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_sync_slam_icp {

namespace {

using slam::Slam;

// The room clip's candidates, each given the depth view of camera 0 at its
// frame (camera coordinates with normals) and a trail whose poses drift from
// the truth: 2 % of the distance travelled in position along a fixed
// horizontal direction and 2 degrees of yaw per metre, about the start.
// Made once: runs differ only in their parameters.
struct Candidates {
    std::unique_ptr<velmora_test::RoomClip> clip;
    std::vector<std::shared_ptr<Slam::Input>> inputs;
};

constexpr int kFrames = 80;

const Candidates &candidates() {
    static const Candidates *made = [] {
        auto *out = new Candidates;
        // A walk of 4 s along the loop circuit, where the depth sensor sees
        // the room's walls, floor and panels, with a half-size stereo rig.
        velmora_test::TrajectoryOptions walk;
        walk.kind = velmora_test::TrajectoryKind::LOOP;
        out->clip = std::make_unique<velmora_test::RoomClip>(true, nullptr, kFrames, &walk, velmora_test::makeLoopScene(1));
        velmora_test::RoomClip &clip = *out->clip;
        clip.rig = velmora_test::makePinholeRig(320, 240, 225.0, 0.2);
        clip.frameSets = std::make_unique<velmora_test::RigFrameSets>(clip.rig, clip.parameters);
        out->inputs = clip.candidates();

        // Odometry pose (camera into the z-up world) of every frame.
        std::vector<Eigen::Matrix4d> odometry;
        const Eigen::Vector3d start = clip.worldToCamera(0).inverse().topRightCorner<3, 1>();
        Eigen::Vector3d previous = start;
        double travelled = 0;
        for (int frame = 0; frame < int(clip.trajectory.size()); ++frame) {
            const Eigen::Matrix4d truth = clip.worldToCamera(frame).inverse();
            const Eigen::Vector3d position = truth.topRightCorner<3, 1>();
            travelled += (position - previous).norm();
            previous = position;
            const Eigen::Matrix3d turn =
                Eigen::AngleAxisd(2.0 * M_PI / 180.0 * travelled, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            Eigen::Matrix4d drift = Eigen::Matrix4d::Identity();
            drift.topLeftCorner<3, 3>() = turn;
            drift.topRightCorner<3, 1>() = start - turn * start + 0.02 * travelled * Eigen::Vector3d(0.6, 0.8, 0.0);
            odometry.push_back(drift * truth);
        }
        for (const std::shared_ptr<Slam::Input> &input : out->inputs) {
            for (Slam::Input::TrailPose &pose : input->poseTrail) {
                pose.worldToCamera = odometry[std::size_t(pose.frameId)].inverse();
            }
            const int frame = input->frameNumber;
            input->pointCloud = velmora_test::depthView(clip.renderer, clip.rig[0],
                clip.trajectory[std::size_t(frame)].imuToWorld, 8, 0.003, static_cast<std::uint32_t>(frame + 1));
        }
        return out;
    }();
    return *made;
}

// The candidates' point clouds come with the input (as from a depth sensor),
// with their normals.
odometry::Parameters withClouds(const std::function<void(odometry::Parameters &)> &configure) {
    odometry::Parameters parameters = candidates().clip->parameters;
    parameters.odometry.useLidar = true;
    parameters.tracker.pointCloudNormalsEnabled = true;
    if (configure) configure(parameters);
    return parameters;
}

// uncertaintyScale multiplies the odometry's motion uncertainty.
std::vector<Slam::Result> runPipeline(const odometry::Parameters &parameters, bool clouds,
    slam::DebugPublisher *publisher = nullptr, double uncertaintyScale = 1.0) {
    const std::vector<std::shared_ptr<Slam::Input>> &inputs = candidates().inputs;
    std::unique_ptr<slam::SyncSlam> pipeline = slam::SyncSlam::create(parameters, *inputs.front(), nullptr, publisher);
    std::vector<Slam::Result> results;
    for (const std::shared_ptr<Slam::Input> &input : inputs) {
        Slam::Input copy = *input;
        if (!clouds) copy.pointCloud = util::PointCloud();
        for (Slam::Input::TrailPose &pose : copy.poseTrail) pose.motionUncertainty *= uncertaintyScale;
        pipeline->process(copy, results.emplace_back());
    }
    pipeline->shutdown();
    return results;
}

// Position error of the newest key frame of each result against the truth.
std::vector<double> positionErrors(const std::vector<Slam::Result> &results) {
    std::vector<double> errors;
    for (const Slam::Result &result : results) {
        const Slam::Result::KeyFrame &newest = result.keyFrames.at(0);
        const Eigen::Vector3d truth = candidates().clip->worldToCamera(newest.frameId).inverse().topRightCorner<3, 1>();
        errors.push_back((newest.pose.inverse().topRightCorner<3, 1>() - truth).norm());
    }
    return errors;
}

double rms(const std::vector<double> &values) {
    double sum = 0;
    for (const double v : values) sum += v * v;
    return std::sqrt(sum / double(values.size()));
}

TEST(SyncSlamIcp, RefinedLinksKeepTheKeyFramesNearerTheTruth) {
    const std::vector<Slam::Result> plainResults = runPipeline(withClouds({}), true);
    velmora_test::RecordingDebugPublisher publisher;
    const std::vector<Slam::Result> icpResults =
        runPipeline(withClouds([](odometry::Parameters &p) { p.slam.icpEnabled = true; }), true, &publisher);
    std::size_t refined = 0;
    for (const Slam::Result &result : icpResults) refined += result.icpUpdated;
    for (const Slam::Result &result : plainResults) EXPECT_FALSE(result.icpUpdated);
    const std::vector<double> plainErrors = positionErrors(plainResults);
    const std::vector<double> icpErrors = positionErrors(icpResults);
    std::printf("%zu of %zu key frames refined by ICP; newest key frame position error RMS %.4f m without ICP, "
                "%.4f m with; last %.4f m and %.4f m\n",
        refined, icpResults.size(), rms(plainErrors), rms(icpErrors), plainErrors.back(), icpErrors.back());
    // Along the first metre the trail sees too little structure to fix the
    // translation (the conditioning test refuses it); then every link is
    // refined.
    EXPECT_GE(refined, icpResults.size() / 3);
    EXPECT_LE(rms(icpErrors), rms(plainErrors));
    // Each alignment to a predecessor is published once with its outcome.
    const auto updates = publisher.mapUpdates();
    ASSERT_EQ(updates.size(), icpResults.size());
    for (std::size_t k = 0; k < updates.size(); ++k) {
        int published = 0;
        for (const velmora_test::RecordedCall &call : updates[k]) {
            if (call.name != "publishOdometryIcp") continue;
            ++published;
            EXPECT_EQ(call.integer(0), int(icpResults[k].icpUpdated)) << "candidate " << k;
        }
        EXPECT_EQ(published, k > 0 ? 1 : 0) << "candidate " << k;
    }
    EXPECT_LE(icpErrors.back(), plainErrors.back());
}

// An odometry that claims to know every step to a tenth of a millimetre
// (while it drifts by millimetres) keeps its links: the alignments disagree
// with it and are not used, so the run is the run without ICP.
// ICP changed nothing: no result says it updated, and every key frame
// stands where the run without ICP put it.
void expectIcpChangedNothing(
    const std::vector<Slam::Result> &plainResults, const std::vector<Slam::Result> &icpResults) {
    ASSERT_EQ(plainResults.size(), icpResults.size());
    for (std::size_t k = 0; k < plainResults.size(); ++k) {
        SCOPED_TRACE("candidate " + std::to_string(k));
        EXPECT_FALSE(icpResults[k].icpUpdated);
        ASSERT_EQ(icpResults[k].keyFrames.size(), plainResults[k].keyFrames.size());
        for (std::size_t i = 0; i < plainResults[k].keyFrames.size(); ++i) {
            EXPECT_EQ(icpResults[k].keyFrames[i].pose, plainResults[k].keyFrames[i].pose);
        }
    }
}

TEST(SyncSlamIcp, AlignmentsThatDisagreeWithTheOdometryAreNotUsed) {
    const double scale = 1e-4;
    const std::vector<Slam::Result> plainResults = runPipeline(withClouds({}), true, nullptr, scale);
    const std::vector<Slam::Result> icpResults =
        runPipeline(withClouds([](odometry::Parameters &p) { p.slam.icpEnabled = true; }), true, nullptr, scale);
    expectIcpChangedNothing(plainResults, icpResults);
}

TEST(SyncSlamIcp, KeyFramesWithoutCloudsAreProcessedAsWithoutIcp) {
    const std::vector<Slam::Result> plainResults = runPipeline(withClouds({}), false);
    const std::vector<Slam::Result> icpResults = runPipeline(withClouds([](odometry::Parameters &p) {
        p.slam.icpEnabled = true;
        p.slam.icpProximityDetection = true;
    }), false);
    expectIcpChangedNothing(plainResults, icpResults);
}

// (from, to) of every loop-closure link.
std::set<std::pair<int, int>> loopClosureLinksOf(const slam::Map &map) {
    std::set<std::pair<int, int>> links;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        for (const auto &[other, link] : map.getLoopClosureLinks(id)) links.emplace(id, other);
    }
    return links;
}

// A scratch folder removed with the test.
struct Folder {
    std::filesystem::path path;
    Folder() {
        path = std::filesystem::temp_directory_path() /
               ("velmora-sync-slam-icp-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

TEST(SyncSlamIcp, ShutdownRunsMultiwayRegistrationBeforeTheSave) {
    Folder folder;
    // Short segments, so that the walk's key frames make several; segments
    // this short are less well conditioned than the default ones.
    const auto configure = [&](bool multiway, const std::string &name) {
        return [multiway, name, &folder](odometry::Parameters &p) {
            p.slam.multiwayGroupSize = 2;
            p.slam.multiwayMinEigenRatio = 0.1f;
            p.slam.finalMultiwayRegistration = multiway;
            p.slam.mapSavePath = folder.file(name);
        };
    };
    auto saved = [&](bool multiway, const std::string &name) {
        runPipeline(withClouds(configure(multiway, name)), true);
        auto map = slam::Map::create();
        slam::loadMap(*map, folder.file(name));
        return map;
    };
    auto plain = saved(false, "plain.bin");
    auto registered = saved(true, "registered.bin");
    EXPECT_TRUE(loopClosureLinksOf(*plain).empty());
    EXPECT_FALSE(loopClosureLinksOf(*registered).empty());

    // The reference: the plain map registered by hand.
    odometry::Parameters parameters;
    parameters.slam.multiwayGroupSize = 2;
    parameters.slam.multiwayMinEigenRatio = 0.1f;
    ASSERT_TRUE(slam::MultiwayRegistration::create(parameters)->run(*plain));
    EXPECT_EQ(loopClosureLinksOf(*plain), loopClosureLinksOf(*registered));
    ASSERT_EQ(plain->keyFrameCount(), registered->keyFrameCount());
    double largest = 0.0;
    for (const auto &[id, keyFrame] : registered->keyFrames()) {
        largest = std::max(largest, (keyFrame.pose.t - plain->getKeyFrame(id, false).pose.t).norm());
    }
    EXPECT_LT(largest, 1e-6);
}

} // namespace

} // namespace test_sync_slam_icp
