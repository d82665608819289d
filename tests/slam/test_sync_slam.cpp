// The SLAM pipeline end to end on rendered stereo and mono frames of the
// synthetic room with the true camera trail as odometry: set-up refusals and
// map loading, the per-key-frame results, the shutdown's files (reloaded and
// checked) and its final adjustment rounds against an adjuster run by hand.

#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/support/room_clip.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_sync_slam {

namespace {

using slam::Slam;

// Guards the set-up tests: an output that arrives is a test failure, while the answer to
// hasMapperOutputCallback() is fixed by the constructor argument.
class Sink : public slam::MapperOutputSink {
public:
    explicit Sink(bool callback) : callback(callback) {}
    bool hasMapperOutputCallback() const override { return callback; }
    void deliverMapperOutput(std::shared_ptr<const velmora::mapping::MapperOutput>, std::function<void()>) override {
        // ADD_FAILURE records the failure without throwing or ending the test, so control returns
        // to the caller; the function passed as second argument is never invoked.
        ADD_FAILURE() << "no mapping output expected";
    }

private:
    bool callback;
};

// A scratch folder removed with the test.
struct Folder {
    std::filesystem::path path;
    Folder() {
        // The process id keeps test processes running at the same time apart, and the test name
        // keeps tests within one process apart. current_test_info() is null outside a running
        // test, so a Folder has to be constructed inside a test body.
        path = std::filesystem::temp_directory_path() /
               ("velmora-sync-slam-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, so entries() starts from
        // zero; an absent path is no error for remove_all.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
    std::size_t entries() const {
        // A default-constructed directory_iterator is the end position. The count covers direct
        // children only: a subfolder counts as one, whatever it holds.
        return std::distance(std::filesystem::directory_iterator(path), std::filesystem::directory_iterator());
    }
};

// The room clip with SLAM's own factory defaults for the sink and publisher.
struct Clip : velmora_test::RoomClip {
    using RoomClip::RoomClip;

    std::unique_ptr<slam::SyncSlam> create(Sink *sink = nullptr) const {
        // The first candidate doubles as the sample input for set-up. The sink goes in as a raw
        // pointer, so it stays owned by the test.
        return slam::SyncSlam::create(parameters, *candidate(0), sink, nullptr);
    }

    // Tracks every frame and processes every stride-th as a candidate;
    // returns the results.
    std::vector<Slam::Result> run(slam::SyncSlam &pipeline) const {
        std::vector<Slam::Result> results;
        for (const std::shared_ptr<Slam::Input> &input : candidates()) {
            // emplace_back() adds an empty result and hands process() a reference to fill in. The
            // reference is used only during that call, so growth of the vector in a later round
            // cannot leave it dangling. Results stay in candidate order, which lets tests read
            // results[0] as the first key frame and back() as the newest.
            EXPECT_TRUE(pipeline.process(*input, results.emplace_back()));
        }
        return results;
    }
};

TEST(SyncSlamSetup, RefusesWhatThisBuildCannotRun) {
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> configure;
        const char *text;
    };
    const Case cases[] = {
        {"icp without normals", [](auto &p) { p.slam.icpEnabled = true; },
            "Point to plane error minimizer requires normals"},
        {"landmarks without april tags", [](auto &p) { p.slam.useLandmarks = true; },
            "useLandmarks requires: -aprilTagEnabled"},
        {"april tags without a size", [](auto &p) { p.slam.aprilTagEnabled = true; },
            "Invalid aprilTagSize: -1.000000"},
        {"load without fixed map", [](auto &p) { p.slam.mapLoadPath = "absent.bin"; },
            "mapLoadPath requires: -fixedMap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(true, c.configure, 1);
        Sink sink(false);
        // Caught by hand rather than with EXPECT_THROW because the message is checked too. An
        // exception of another type leaves the loop and fails the whole test, skipping the
        // remaining cases.
        try {
            clip.create(&sink);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &error) {
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
    }
}

TEST(SyncSlamSetup, MapFileErrorsAreThrown) {
    Folder folder;
    Clip missing(true, [&](auto &p) {
        // Needed to get as far as the file: a load path without fixedMap is refused with
        // std::invalid_argument, which is not a std::runtime_error.
        p.slam.fixedMap = true;
        p.slam.mapLoadPath = folder.file("missing.bin");
    }, 1);
    EXPECT_THROW(missing.create(), std::runtime_error);

    // Key frames without map points.
    auto map = slam::Map::create();
    map->addKeyFrame(3);
    slam::saveMap(*map, folder.file("broken.bin"));
    Clip broken(true, [&](auto &p) {
        p.slam.fixedMap = true;
        p.slam.mapLoadPath = folder.file("broken.bin");
    }, 1);
    try {
        broken.create();
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error &error) {
        // rfind with position 0 can match only at the start, so this demands a prefix, not just an
        // occurrence somewhere in the message.
        EXPECT_EQ(std::string(error.what()).rfind("x:842", 0), 0u) << error.what();
    }
}

TEST(SyncSlamShutdown, DefaultsWriteNothing) {
    Folder folder;
    Clip clip(true, {}, 9);
    auto pipeline = clip.create();
    clip.run(*pipeline);
    pipeline->shutdown();
    pipeline.reset();
    EXPECT_EQ(folder.entries(), 0u);
}

TEST(SyncSlamShutdown, SavesAReloadableMapAndTheKeyFrameTrajectory) {
    Folder folder;
    Clip clip(true, [&](auto &p) {
        p.slam.mapSavePath = folder.file("map.bin");
        p.slam.keyFrameTrajectoryPath = folder.file("trajectory.jsonl");
    });
    auto pipeline = clip.create();
    const std::vector<Slam::Result> results = clip.run(*pipeline);
    // No shutdown() comes first, so the files read below must have been written by the pipeline's
    // destruction.
    pipeline.reset();

    auto map = slam::Map::create();
    slam::loadMap(*map, folder.file("map.bin"));
    ASSERT_GT(map->keyFrameCount(), 2u);
    EXPECT_GT(map->mapPointCount(), 100u);
    slam::MapSearch::create()->fullConsistencyCheck(*map);
    std::ifstream trajectory(folder.file("trajectory.jsonl"));
    std::size_t lines = 0;
    for (std::string line; std::getline(trajectory, line);) ++lines;
    EXPECT_EQ(lines, map->keyFrameCount());
}

TEST(SyncSlamShutdown, FinalAdjustmentRoundsComeBeforeTheSave) {
    Folder folder;
    // Runs the same clip from scratch and returns the map read back from disk. Only the number of
    // rounds and the file name differ between calls, so a difference between the maps comes from
    // the rounds, provided that runs are repeatable.
    auto saved = [&](int rounds, const std::string &name) {
        Clip clip(true, [&](auto &p) {
            p.slam.mapSavePath = folder.file(name);
            p.slam.finalGlobalBundleAdjustment = true;
            p.slam.finalOptimizationRounds = rounds;
        });
        auto pipeline = clip.create();
        clip.run(*pipeline);
        pipeline->shutdown();
        auto map = slam::Map::create();
        slam::loadMap(*map, folder.file(name));
        return map;
    };
    auto unadjusted = saved(0, "plain.bin");
    auto adjusted = saved(2, "adjusted.bin");
    // The reference: the unadjusted map adjusted twice by an adjuster of its own.
    odometry::Parameters parameters;
    auto adjuster = slam::BundleAdjuster::create(parameters);
    // Changes the map in place: from here on "unadjusted" holds the twice-adjusted reference. The
    // adjuster has default parameters, so the match also depends on the clip not altering settings
    // that steer the adjustment.
    for (int round = 0; round < 2; ++round) adjuster->globalBundleAdjustment(*unadjusted);
    ASSERT_EQ(unadjusted->keyFrameCount(), adjusted->keyFrameCount());
    double largest = 0.0;
    for (const auto &[id, keyFrame] : adjusted->keyFrames()) {
        // Pairs key frames by id and keeps the largest translation difference; rotations are not
        // compared.
        largest = std::max(largest, (keyFrame.pose.t - unadjusted->getKeyFrame(id, false).pose.t).norm());
    }
    // Had the map been saved before the rounds, adjusted.bin would hold the plain positions and
    // this distance would be the whole shift made by the adjustment.
    EXPECT_LT(largest, 1e-6);
}

TEST(SyncSlamShutdown, AFileThatCannotBeWrittenIsReportedAfterTheOtherSteps) {
    Folder folder;
    Clip clip(true, [&](auto &p) {
        // Nothing creates missing-folder, so opening the map file for writing fails while the
        // trajectory's path beside it stays writable.
        p.slam.mapSavePath = folder.file("missing-folder/map.bin");
        p.slam.keyFrameTrajectoryPath = folder.file("trajectory.jsonl");
    }, 9);
    auto pipeline = clip.create();
    clip.run(*pipeline);
    try {
        pipeline->shutdown();
        ADD_FAILURE() << "not reported";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("missing-folder/map.bin"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(std::filesystem::exists(folder.file("trajectory.jsonl")));
    // The map path is still unwritable, so a second call that repeated the save would throw again.
    EXPECT_NO_THROW(pipeline->shutdown()) << "runs once";
}

TEST(SyncSlamPipeline, TracksTheRoomClip) {
    for (bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        Clip clip(stereo);
        auto pipeline = clip.create();
        const std::vector<Slam::Result> results = clip.run(*pipeline);
        // The first key frame has nothing to track against: only its own entry.
        ASSERT_EQ(results[0].keyFrames.size(), 1u);
        EXPECT_EQ(results[0].keyFrames[0].frameId, 0);
        const Slam::Result &last = results.back();
        EXPECT_TRUE(last.state);
        EXPECT_GT(last.keyFrames.size(), 1u);
        EXPECT_LE(last.keyFrames.size(), 5u);
        EXPECT_GT(last.mapPoints.size(), 20u);
        // Newest first, at the true camera pose (map = odometry world here).
        const int frame = int(clip.trajectory.size() - 1) / clip.stride * clip.stride;
        // The integer division in frame rounds down to the last candidate: with 41 poses and a
        // stride of 15, 40 / 15 * 15 gives 30, not 40.
        EXPECT_EQ(last.keyFrames[0].frameId, frame);
        // Key-frame poses map world to camera, hence the inverse: world to IMU first, then IMU to
        // camera. The translation compared below is therefore not the camera's position; it also
        // shifts with an error in rotation, more so the farther the camera is from the world's
        // origin.
        const Eigen::Matrix4d truth = clip.rig[0].imuToCamera * clip.imuToOdometryWorld(frame).inverse();
        // Mono places the map points only from the tracks' distances.
        EXPECT_LT((last.keyFrames[0].pose.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm(),
            stereo ? 0.05 : 0.1);
    }
}

} // namespace

} // namespace test_sync_slam
