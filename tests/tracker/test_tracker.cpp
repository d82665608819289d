/*
 * Runs the whole tracker over short rendered mono and stereo clips and checks the features it
 * reports. Both clips are rendered once; a helper pushes one of them frame set by frame set
 * through a new tracker, and most tests compare the collected outputs with the scene's true
 * geometry, with another run or with limits set in the parameters. Order matters: the tracker
 * builds on preceding frame sets, and the first two outputs stay empty. The observer and
 * visualization tests drive the tracker themselves, since they need extra hooks.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker_control_output.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/track_observer.hpp"
#include "tracker/tracking/tracker.hpp"

namespace test_tracker {

namespace {

using tracker::Feature;
using velmora_test::RenderedFrameSet;
using velmora_test::RigFrameSets;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
constexpr int kFrames = 24;

// Small rendered clips shared by the tests of this file (rendering is the
// slow part).
const std::vector<RenderedFrameSet> &clip(bool stereo) {
    static const auto make = [](bool withSecond) {
        velmora_test::TrajectoryOptions options;
        options.frameCount = kFrames;
        velmora_test::SceneOptions scene;
        scene.imageNoiseStd = 1.0;
        return velmora_test::SceneRenderer(scene).renderSequence(
            velmora_test::makePinholeRig(kWidth, kHeight, kFocal, withSecond ? 0.1 : 0.0),
            velmora_test::makeTrajectory(options));
    };
    // Function-local statics are built on the first call, both clips at once whichever is asked
    // for; later calls just return a reference to the stored one.
    static const std::vector<RenderedFrameSet> mono = make(false);
    static const std::vector<RenderedFrameSet> stereoClip = make(true);
    return stereo ? stereoClip : mono;
}

// Odometry's predicted camera-to-world poses of the first camera for each
// frame set (previous, current), or none.
using PosePredictions = std::vector<std::array<Eigen::Matrix4d, 2>>;

// Every frame set's output of one tracker run over a clip.
std::vector<std::vector<Feature>> runTracker(const odometry::Parameters &parameters, bool stereo,
    const std::vector<std::pair<int, int>> &removals = {}, const PosePredictions *predictions = nullptr) {
    RigFrameSets frameSets(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, stereo ? 0.1 : 0.0), parameters);
    auto tracker = tracker::Tracker::create(parameters);
    std::vector<std::vector<Feature>> outputs;
    for (const RenderedFrameSet &rendered : clip(stereo)) {
        // The number of outputs so far is the index of the current frame set, so a removal {6, 5}
        // is applied just before frame set 6 is tracked and shows in its output.
        const int frameNumber = static_cast<int>(outputs.size());
        for (const auto &removal : removals) {
            if (removal.first == frameNumber) tracker->removeTrack(removal.second);
        }
        odometry::TrackerControlOutput output;
        tracker::TrackerInput input = frameSets.input(frameSets.make(rendered.images, rendered.time, frameNumber));
        // Passes a pointer to the caller's two matrices, previous then current, so predictions has
        // to live through the track call. at() throws if there are fewer entries than frame sets.
        if (predictions) input.predictedPoses = predictions->at(static_cast<std::size_t>(frameNumber)).data();
        tracker->track(input, output);
        outputs.push_back(output.features);
    }
    return outputs;
}

double averageLiveTracks(const std::vector<std::vector<Feature>> &outputs) {
    double total = 0;
    int counted = 0;
    // From the third frame set on: the first two cannot report tracks.
    for (std::size_t k = 2; k < outputs.size(); ++k, ++counted) {
        total += static_cast<double>(
            std::count_if(outputs[k].begin(), outputs[k].end(), [](const Feature &f) { return f.isAlive(); }));
    }
    return total / counted;
}

// Pixel error of the reported positions against the true projection of the
// scene point each track started on.
double medianTrackError(const std::vector<std::vector<Feature>> &outputs, bool stereo) {
    // Used for geometry queries only, so the clip's noise setting is left out.
    const velmora_test::SceneRenderer renderer{velmora_test::SceneOptions()};
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, stereo ? 0.1 : 0.0);
    std::map<int, Eigen::Vector3d> origins;
    std::vector<double> errors;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Eigen::Matrix4d pose = clip(stereo)[k].imuToWorld;
        for (const Feature &f : outputs[k]) {
            const Eigen::Vector2d pixel(f.point[0].x, f.point[0].y);
            // The first sighting defines the true point: its pixel is cast onto the scene and the
            // hit is stored under the id. Without a hit nothing is stored and the next sighting
            // tries again. No error is taken here, since it would be zero by construction.
            if (!origins.count(f.id)) {
                Eigen::Vector3d world;
                if (renderer.pixelToWorld(rig[0], pose, pixel, world)) origins[f.id] = world;
                continue;
            }
            Eigen::Vector2d expected;
            // Sightings for which the renderer reports no visible projection are left out of the
            // median.
            if (!renderer.projectVisible(rig[0], pose, origins[f.id], expected)) continue;
            errors.push_back((expected - pixel).norm());
        }
    }
    EXPECT_GT(errors.size(), 1000u);
    // A partial sort is enough for the median: it puts the middle sample in its place, for example
    // index 500 of 1001.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
}

TEST(TrackerTest, KeepsManyAccurateTracksOnRenderedMonoAndStereoClips) {
    for (bool stereo : {false, true}) {
        const odometry::Parameters parameters;
        const auto outputs = runTracker(parameters, stereo);
        EXPECT_GE(averageLiveTracks(outputs), 150.0) << "stereo " << stereo;
        EXPECT_LT(medianTrackError(outputs, stereo), 1.0) << "stereo " << stereo;
        if (stereo) {
            std::size_t total = 0;
            std::vector<double> rowErrors;
            for (std::size_t k = 2; k < outputs.size(); ++k) {
                for (const Feature &f : outputs[k]) {
                    ++total;
                    if (!f.isStereo()) continue;
                    // Rectified rig: the match lies on the same row.
                    rowErrors.push_back(std::abs(f.point[1].y - f.point[0].y));
                    EXPECT_EQ(f.cameraIndex[1], 1);
                }
            }
            // rowErrors has one entry per stereo sighting, so this asks that more than half of the
            // features counted carry a second-camera match.
            EXPECT_GT(rowErrors.size(), total / 2);
            std::sort(rowErrors.begin(), rowErrors.end());
            // Rendered images are exact: apart from rare mismatches inside the
            // epipolar band, the matches lie on their row.
            EXPECT_LT(rowErrors[rowErrors.size() / 2], 0.05);
            // Multiplying before dividing keeps the rank exact in integers: 1000 samples give
            // index 980, so up to 19 of them may exceed the bound.
            EXPECT_LT(rowErrors[rowErrors.size() * 98 / 100], 0.5);
        }
    }
}

// The predicted poses of the tracker's input reach the upright stereo stage:
// true poses keep the stereo tracks, poses with a wrong tilt (which no turn
// about the vertical can explain) reject most of them (those left lie in a
// depth band that a shift along the vertical happens to fit).
TEST(TrackerTest, PredictedPosesDriveTheUprightStereoStage) {
    odometry::Parameters parameters;
    // The other two RANSAC stages are off, so that a drop in stereo tracks can be put down to the
    // upright stage.
    parameters.tracker.stereoPoseRansacEnabled = false;
    parameters.tracker.monoRansacEnabled = false;
    parameters.tracker.uprightRansacEnabled = true;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.1);
    Eigen::Matrix4d zUpFromRoom = Eigen::Matrix4d::Identity();
    // Maps (x, y, z) to (x, z, -y), a proper rotation that turns the room's -y direction into +z.
    zUpFromRoom.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    Eigen::Matrix4d tilt = Eigen::Matrix4d::Identity();
    tilt.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()).toRotationMatrix();
    PosePredictions truth, tilted;
    for (std::size_t k = 0; k < clip(true).size(); ++k) {
        const auto pose = [&](std::size_t j) {
            return Eigen::Matrix4d(zUpFromRoom * velmora_test::cameraToWorld(rig[0], clip(true)[j].imuToWorld));
        };
        // Frame set 0 has no predecessor and takes itself; k - 1 would wrap round in the unsigned
        // type.
        const Eigen::Matrix4d previous = pose(k == 0 ? 0 : k - 1);
        truth.push_back({previous, pose(k)});
        // Multiplying on the right turns the camera by 0.5 rad, about 29 degrees, around its own x
        // axis and leaves its position as it was. The previous pose stays true, so the two poses
        // contradict each other.
        tilted.push_back({previous, Eigen::Matrix4d(pose(k) * tilt)});
    }
    const auto countStereo = [](const std::vector<std::vector<Feature>> &outputs) {
        std::size_t count = 0;
        for (const auto &output : outputs) {
            count += std::count_if(output.begin(), output.end(), [](const Feature &f) { return f.isStereo(); });
        }
        return count;
    };
    const std::size_t unchecked = countStereo(runTracker(parameters, true));
    const std::size_t withTruth = countStereo(runTracker(parameters, true, {}, &truth));
    const std::size_t withTilt = countStereo(runTracker(parameters, true, {}, &tilted));
    EXPECT_GT(unchecked, 2000u);
    // For 3000 stereo sightings in the run without predictions, true poses have to keep at least
    // 2700 and tilted ones fewer than 1000.
    EXPECT_GE(withTruth, unchecked * 9 / 10);
    EXPECT_LT(withTilt, unchecked / 3);
}

TEST(TrackerTest, TwoRunsGiveIdenticalTracks) {
    const odometry::Parameters parameters;
    const auto first = runTracker(parameters, true);
    const auto second = runTracker(parameters, true);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        // Sizes are asserted, not just expected, because the loop indexes both lists. The
        // positions below are compared exactly, without tolerance, so processing whose result
        // varied between runs would show.
        ASSERT_EQ(first[k].size(), second[k].size()) << k;
        for (std::size_t i = 0; i < first[k].size(); ++i) {
            const Feature &a = first[k][i];
            const Feature &b = second[k][i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.cameraIndex, b.cameraIndex);
            EXPECT_EQ(a.age, b.age);
            EXPECT_EQ(a.point[0].x, b.point[0].x);
            EXPECT_EQ(a.point[0].y, b.point[0].y);
            EXPECT_EQ(a.point[1].x, b.point[1].x);
        }
    }
}

TEST(TrackerTest, LifecycleIdsAgesAndRemoval) {
    odometry::Parameters parameters;
    // Track 5 is removed before frame set 6.
    const auto outputs = runTracker(parameters, false, {{6, 5}});
    EXPECT_TRUE(outputs[0].empty());
    EXPECT_TRUE(outputs[1].empty());
    ASSERT_FALSE(outputs[2].empty());
    for (const Feature &f : outputs[2]) {
        EXPECT_EQ(f.age, 1u);
        EXPECT_EQ(f.frameNumber, 2);
        EXPECT_GE(f.id, 1);
        EXPECT_LE(static_cast<int>(outputs[2].size()), parameters.tracker.maxTracks);
    }
    const auto has = [](const std::vector<Feature> &list, int id) {
        return std::any_of(list.begin(), list.end(), [&](const Feature &f) { return f.id == id; });
    };
    // Makes sure id 5 was still reported just before its removal, so that its absence from frame
    // set 6 on means something.
    ASSERT_TRUE(has(outputs[5], 5));
    for (std::size_t k = 6; k < outputs.size(); ++k) EXPECT_FALSE(has(outputs[k], 5));
    // Ages grow by one per frame set up to the camera trail length; ids are
    // never reused.
    std::map<int, std::uint64_t> lastAge;
    for (const auto &output : outputs) {
        for (const Feature &f : output) {
            const auto it = lastAge.find(f.id);
            if (it != lastAge.end()) {
                // A reused id would come back with age 1 and fail this, as would a track that aged
                // by two. Once the trail length is reached, the age stays there.
                EXPECT_EQ(f.age, std::min<std::uint64_t>(it->second + 1, parameters.odometry.cameraTrailLength));
            }
            lastAge[f.id] = f.age;
            EXPECT_LE(f.age, static_cast<std::uint64_t>(parameters.odometry.cameraTrailLength));
        }
    }
}

TEST(TrackerTest, ExclusionAreasAndTrackingAreaRemoveTracks) {
    odometry::Parameters parameters;
    // Four numbers make up one rectangle in fractions of the image; here the first four cover all
    // of it. The fifth value completes no rectangle, and the outputs still have to be empty.
    parameters.tracker.trackExclusionAreas = {0.0, 0.0, 1.0, 1.0, 0.5};
    for (const auto &output : runTracker(parameters, false)) EXPECT_TRUE(output.empty());

    parameters.tracker.trackExclusionAreas = {0.0, 0.0, 0.5, 1.0};
    // A ratio of 0.8 keeps the central 80 percent of both sides, x from 64 to 576 and y from 48 to
    // 432; with the left half excluded, tracks remain for x from about 320 to 576.
    parameters.tracker.trackingAreaRatio = 0.8;
    const auto outputs = runTracker(parameters, false);
    std::size_t count = 0;
    for (const auto &output : outputs) {
        for (const Feature &f : output) {
            ++count;
            EXPECT_GT(f.point[0].x, 0.5f * kWidth - 1);
            EXPECT_LT(f.point[0].x, 0.9f * kWidth);
            EXPECT_GE(f.point[0].y, 0.1f * kHeight);
            EXPECT_LT(f.point[0].y, 0.9f * kHeight);
        }
    }
    // Without this the loop above would also pass on empty outputs.
    EXPECT_GT(count, 0u);
}

class CountingObserver : public tracker::TrackObserver {
public:
    void onFeatureTracks(const std::vector<Feature> &tracks) override { calls.push_back(tracks.size()); }
    std::vector<std::size_t> calls;
};

TEST(TrackerTest, ObserverIsCalledOnlyWhenEnabled) {
    for (bool enabled : {false, true}) {
        odometry::Parameters parameters;
        parameters.tracker.trackerDebugObserver = enabled;
        RigFrameSets frameSets(velmora_test::makePinholeRig(kWidth, kHeight, kFocal), parameters);
        auto tracker = tracker::Tracker::create(parameters);
        CountingObserver observer;
        // The tracker is given a bare pointer, so the observer has to outlive the last track call.
        tracker->setObserver(&observer);
        // Three frame sets give two with a predecessor, hence 2 * 2 = 4 calls when enabled.
        for (int k = 0; k < 3; ++k) {
            odometry::TrackerControlOutput output;
            const auto &rendered = clip(false)[k];
            tracker->track(frameSets.input(frameSets.make(rendered.images, rendered.time, k)), output);
        }
        // Two calls (tracks, then new detections) per frame set with a
        // predecessor.
        EXPECT_EQ(observer.calls.size(), enabled ? 4u : 0u);
    }
}

TEST(TrackerTest, FillsTheFrameVisualizationWhenAsked) {
    odometry::Parameters parameters;
    parameters.tracker.trackStatistics = true;
    parameters.tracker.opticalFlowVisualization = 1;
    RigFrameSets frameSets(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.1), parameters);
    auto tracker = tracker::Tracker::create(parameters);
    odometry::FrameVisualization visualization;
    odometry::TrackerControlOutput output;
    for (int k = 0; k < kFrames; ++k) {
        const auto &rendered = clip(true)[k];
        // A new object per frame set keeps older entries out, so the checks after the loop compare
        // the tracks of the last frame set with the output of that same set.
        visualization = odometry::FrameVisualization();
        tracker::TrackerInput input = frameSets.input(frameSets.make(rendered.images, rendered.time, k));
        input.visualization = &visualization;
        output.features.clear();
        tracker->track(input, output);
    }
    ASSERT_EQ(visualization.predictions.size(), 2u);
    // Temporal predictions of every track propagated in camera 0.
    EXPECT_GE(visualization.predictions[0].size(), output.features.size() / 2);
    EXPECT_EQ(visualization.currentTracks.size(), visualization.previousTracks.size());
    EXPECT_GE(visualization.currentTracks.size(), output.features.size());
    ASSERT_NE(visualization.trackStatistics, nullptr);
    const auto &statistics = *visualization.trackStatistics;
    EXPECT_EQ(statistics.allOrigin.cols(), 15);
    // Tracks leave the view as the camera turns: losses are recorded, at
    // their origins and where they ended.
    EXPECT_GT(statistics.allLost.sum(), 0.0);
    // A loss adds one and the same weight at the origin and at the end point, so both sums agree
    // even for tracks lost outside the image.
    EXPECT_DOUBLE_EQ(statistics.allLost.sum(), statistics.allOrigin.sum());
    EXPECT_GT(statistics.recentLost.sum(), 0.0);
}

} // namespace

} // namespace test_tracker
