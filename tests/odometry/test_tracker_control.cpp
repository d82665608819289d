#include "codegen/parameters.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/tracker_control.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace test_tracker_control {

namespace {

using odometry::TrackerControl;
using odometry::TrackRays;
using velmora_test::RigCamera;

// The rigs here share this image size and focal length. A rig made without a baseline is used with
// one image per frame set, and one made with kBaseline with two.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
constexpr double kBaseline = 0.1;

// IMU-to-world of a pose in the filter's convention: R(q) maps world into the
// IMU frame, so IMU-to-world is [R(q)^T p] (Eigen's rotation matrix of a
// w-first quaternion is R(q)).
Eigen::Matrix4d imuToWorldOf(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // Quaterniond's constructor takes w first, which matches the order of q. The transpose turns
    // world-to-IMU into IMU-to-world.
    T.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
    T.block<3, 1>(0, 3) = p;
    return T;
}

// Undoes the rotation part of imuToWorldOf: the transpose gives world-to-IMU again, and the result
// is written w first. The sign is whatever Eigen picks, since q and -q are the same rotation.
Eigen::Vector4d orientationOf(const Eigen::Matrix4d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.topLeftCorner<3, 3>().transpose()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// An estimator with two IMU poses (current and trail 0) and known points.
class StubAdapter : public odometry::VioAdapter {
public:
    bool isTracking() const override { return tracking; }
    // Camera-to-world: camera to IMU first, then IMU to world. The two Pose getters below return
    // the inverse, world-to-camera, so mixing up the two kinds gives a wrong projection rather
    // than an error.
    Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        return current * imuToCamera.inverse();
    }
    Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        return previous * imuToCamera.inverse();
    }
    Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return imuToCamera * current.inverse();
    }
    Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return imuToCamera * previous.inverse();
    }
    // Notes the arguments of the call before the lookup, so that requests for unknown tracks are
    // recorded too. On a miss it returns false and leaves point as it was.
    bool getFeaturePoint(int trackId, bool allowTriangulation, double minTriangulatedDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &point) const override {
        calls.push_back({trackId, allowTriangulation, minTriangulatedDistance, minDistance, maxDistance});
        const auto it = points.find(trackId);
        if (it == points.end()) return false;
        point = it->second;
        return true;
    }
    // One past frame, to go with the single trail pose in previous. The trail getters below return
    // fixed values whatever the index, so a test must not rest on them.
    int getPastFrameCount() const override { return 1; }
    Eigen::Vector3d getTrailPosition(int) const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d getTrailOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
    double getTrailTime(int) const override { return 0; }
    int getFrameId(int) const override { return 0; }
    int findTrailIndex(double) const override { return -1; }

    struct Call {
        int trackId;
        bool allowTriangulation;
        double minTriangulated, minDistance, maxDistance;
    };
    // Tests change these fields between calls, and the getters read them afresh each time. Both
    // poses are IMU-to-world.
    bool tracking = true;
    Eigen::Matrix4d current = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
    std::map<int, Eigen::Vector3d> points;
    // Mutable because getFeaturePoint is const and still has to record. The list grows until a
    // test clears it.
    mutable std::vector<Call> calls;
};

// A tracker that reports what the test scripts and records what it is given.
class ScriptedTracker : public tracker::Tracker {
public:
    // Records the input first and runs the script last. Without a script the output is left
    // exactly as the caller passed it in, which lets a test see what state apply hands over.
    void track(const tracker::TrackerInput &input, odometry::TrackerControlOutput &output) override {
        hadPoses.push_back(input.predictedPoses != nullptr);
        // The two matrices are copied, as the pointer may not outlive the call. When no poses come
        // in, poses keeps its former content, so read hadPoses first.
        if (input.predictedPoses) poses = {input.predictedPoses[0], input.predictedPoses[1]};
        hadOverlaps = input.overlaps;
        if (script) script(input, output);
    }
    void removeTrack(int id) override { removed.push_back(id); }
    void setObserver(tracker::TrackObserver *o) override { observer = o; }

    std::function<void(const tracker::TrackerInput &, odometry::TrackerControlOutput &)> script;
    std::vector<bool> hadPoses;
    std::array<Eigen::Matrix4d, 2> poses;
    // Kept as a pointer so that a test can compare identity, not just content. It is valid only as
    // long as the vector's owner lives.
    const std::vector<tracker::OverlapRect> *hadOverlaps = nullptr;
    std::vector<int> removed;
    tracker::TrackObserver *observer = nullptr;
};

// Passes a factory that makes a ScriptedTracker and writes its address to the caller's variable.
// The control owns the tracker; the pointer is just a view of it and stays null until the factory
// runs. The lambda holds a reference to that variable, so the variable must still exist when the
// first frame set is applied.
std::unique_ptr<TrackerControl> scriptedControl(const odometry::Parameters &parameters, ScriptedTracker *&tracker) {
    return TrackerControl::create(parameters, [&tracker](const odometry::Parameters &) {
        auto made = std::make_unique<ScriptedTracker>();
        tracker = made.get();
        return made;
    });
}

std::vector<cv::Mat> blankImages(std::size_t count) {
    // Copies of a cv::Mat share their pixels, so the images are one buffer seen count times.
    // Writing to one would change the others.
    return std::vector<cv::Mat>(count, cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
}

// ------------------------------------------------------------ still-view test

// n rays spread over the view, as unit vectors of camera 0.
TrackRays spreadRays(int n, int cameras = 1) {
    // Camera 0 gets the rays; further cameras get empty maps. Ray i depends on i alone, so
    // spreadRays(31) equals the first 31 entries of spreadRays(40), and sets of different size
    // match by id without any change of direction.
    TrackRays rays(static_cast<std::size_t>(cameras));
    for (int i = 0; i < n; ++i) {
        // A hundred rays to a row. For example i = 137 gives x = -0.5 + 0.37 = -0.13 and y = -0.3
        // + 0.02 = -0.28 before normalising.
        const float x = -0.5f + 0.01f * static_cast<float>(i % 100);
        const float y = -0.3f + 0.02f * static_cast<float>(i / 100);
        rays[0][i] = Eigen::Vector3f(x, y, 1.0f).normalized();
    }
    return rays;
}

// The first `count` rays turned by `degrees` about the y axis.
TrackRays turned(TrackRays rays, int count, double degrees) {
    // A ray with a y component moves by a little less than the given angle. Ray 50 is (0, -0.3,
    // 1), whose distance from the y axis is 1 / sqrt(1.09) = 0.958 of its length, so 0.21 degrees
    // moves it by just 0.201. Changing the y values in spreadRays can therefore tip the cases
    // close to the limit.
    const Eigen::Matrix3f R = Eigen::AngleAxisf(static_cast<float>(degrees * M_PI / 180.0), Eigen::Vector3f::UnitY())
                                  .toRotationMatrix();
    for (int i = 0; i < count; ++i) rays[0][i] = R * rays[0][i];
    return rays;
}

// One comparison of two ray sets; still is the result expected from isViewUnchanged, and name is
// printed when it differs.
struct StillCase {
    const char *name;
    TrackRays reference;
    TrackRays current;
    bool still;
};

// Pins two limits. The number of matched rays must exceed 0.15 times maxTracks, so 30 is too few
// and 31 enough. Of the matched rays, 90 in 100 unchanged will do and 89 will not. Reference
// tracks that are gone from the current view do not count against it, as the case with 31 of 40
// shows.
TEST(TrackerControlRayTest, StillViewNeedsEnoughMatchedAndUnchangedRays) {
    const odometry::Parameters parameters;
    TrackRays otherCamera(2);
    // The same 40 ids and directions as the reference has, but under camera 1. Matching by id
    // without regard to the camera would find 40 unchanged rays here.
    otherCamera[1] = spreadRays(40)[0];
    const std::vector<StillCase> cases = {
        {"no reference", {}, spreadRays(50), false},
        // 200 x 0.15 in single precision is 30.000002.
        {"30 matched, unchanged", spreadRays(30), spreadRays(30), false},
        {"31 matched, unchanged", spreadRays(31), spreadRays(31), true},
        {"31 of 40 in the reference", spreadRays(40), spreadRays(31), true},
        {"100 matched, 11 turned", spreadRays(100), turned(spreadRays(100), 11, 0.3), false},
        {"100 matched, 10 turned", spreadRays(100), turned(spreadRays(100), 10, 0.3), true},
        {"turned within the angle", spreadRays(100), turned(spreadRays(100), 100, 0.19), true},
        {"turned just past the angle", spreadRays(100), turned(spreadRays(100), 100, 0.21), false},
        {"tracks match per camera only", spreadRays(40, 2), otherCamera, false},
        {"more cameras than the reference", spreadRays(40), spreadRays(40, 2), false},
        {"nothing matched", spreadRays(0), spreadRays(40), false},
    };
    for (const StillCase &c : cases) {
        EXPECT_EQ(odometry::isViewUnchanged(c.reference, c.current, parameters), c.still) << c.name;
    }

    odometry::Parameters fewer;
    // The needed count follows maxTracks: halving it from 200 moves the step from between 30 and
    // 31 to between 15 and 16.
    fewer.tracker.maxTracks = 100; // bound 15.000001
    EXPECT_FALSE(odometry::isViewUnchanged(spreadRays(15), spreadRays(15), fewer));
    EXPECT_TRUE(odometry::isViewUnchanged(spreadRays(16), spreadRays(16), fewer));
}

// Features of camera 0 at a grid of pixels; the first `shifted` moved 3 px
// right (about 0.4 degrees at this focal length).
std::vector<tracker::Feature> gridFeatures(int n, int shifted = 0) {
    std::vector<tracker::Feature> features;
    // Twenty features to a row, 25 px apart, with rows 40 px apart: feature 23 lies at (115, 80).
    // With n = 100 the last one is at (515, 200), inside the image even when shifted.
    for (int i = 0; i < n; ++i) {
        tracker::Feature f;
        f.id = 100 + i;
        // Slot 0 is the observation in camera 0. Slot 1 is unused, with camera -1 and no
        // observation.
        f.cameraIndex = {0, -1};
        f.status = {tracker::TRACK_VALID, tracker::TRACK_NO_OBSERVATION};
        // Away from the image centre 3 px is a smaller angle. At (40, 40) it is still about 0.27
        // degrees, more than the turn of at most 0.203 degrees that the ray test above already
        // counts as a change, so each shifted feature counts as moved.
        f.point[0] = {40.0f + 25.0f * static_cast<float>(i % 20) + (i < shifted ? 3.0f : 0.0f),
            40.0f + 40.0f * static_cast<float>(i / 20)};
        features.push_back(f);
    }
    return features;
}

// tracks is how many features the last frame set reports, and shifted how many of them have moved
// since the reference.
struct MovedCase {
    const char *name;
    int tracks;
    int shifted;
    bool moved;
};

// Applies three frame sets per case: one to have the tracker made, one whose 100 features become
// the reference, and one to be judged against it. It reaches the same count and share limits as
// the ray test, but from pixels through the frame's camera.
TEST(TrackerControlTest, RendererFrameSetsJudgeMovementFromTheTrackedRays) {
    const std::vector<MovedCase> cases = {
        {"30 unchanged", 30, 0, true},
        {"31 unchanged", 31, 0, false},
        {"89 of 100 unchanged", 100, 11, true},
        {"90 of 100 unchanged", 100, 10, false},
    };
    for (const MovedCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal);
        velmora_test::RigFrameSets frameSets(rig, parameters);
        ScriptedTracker *tracker = nullptr;
        auto control = scriptedControl(parameters, tracker);
        StubAdapter adapter;
        TrackerControl::Output out;
        // No script can be set before this call, as the tracker is still null. It yields no
        // features, so the next frame set finds nothing to match and must report movement.
        control->apply(adapter, frameSets.make(blankImages(1), 0.0, 0), out);
        tracker->script = [](const tracker::TrackerInput &, odometry::TrackerControlOutput &o) {
            o.features = gridFeatures(100);
        };
        control->apply(adapter, frameSets.make(blankImages(1), 0.1, 1), out);
        EXPECT_TRUE(out.moved);
        // Captures c by reference, which holds because the script runs within this iteration.
        tracker->script = [&](const tracker::TrackerInput &, odometry::TrackerControlOutput &o) {
            o.features = gridFeatures(100, c.shifted);
            // Cuts from the end, while the shifted features stand at the front. The shifted ones
            // therefore survive the cut and the number of moved tracks stays c.shifted.
            o.features.resize(static_cast<std::size_t>(c.tracks));
        };
        control->apply(adapter, frameSets.make(blankImages(1), 0.2, 2), out);
        EXPECT_EQ(out.moved, c.moved);
        EXPECT_NEAR(out.frameInterval, 0.1, 1e-12);
    }
}

// Feeds a camera index outside the frame set and then a frame set with more cameras than the
// reference. Per-camera tables must be neither indexed past their end nor compared across
// different camera counts. The second half follows the time since the new reference.
TEST(TrackerControlTest, ForeignCameraIndicesAndNewCamerasDoNotThrow) {
    odometry::Parameters parameters;
    const auto monoRig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal);
    const auto stereoRig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    velmora_test::RigFrameSets mono(monoRig, parameters);
    velmora_test::RigFrameSets stereo(stereoRig, parameters);
    ScriptedTracker *tracker = nullptr;
    auto control = scriptedControl(parameters, tracker);
    StubAdapter adapter;
    TrackerControl::Output out;

    control->apply(adapter, mono.make(blankImages(1), 0.0, 0), out);
    tracker->script = [](const tracker::TrackerInput &, odometry::TrackerControlOutput &o) {
        o.features = gridFeatures(40);
        // A feature of a camera the frame set does not have is left out of
        // the test.
        tracker::Feature foreign = o.features.front();
        foreign.id = 1;
        // Neither the mono nor the stereo frame set has a camera 5, so this feature is foreign in
        // every call that runs the script.
        foreign.cameraIndex[0] = 5;
        o.features.push_back(foreign);
    };
    control->apply(adapter, mono.make(blankImages(1), 0.1, 1), out);
    EXPECT_TRUE(out.moved);
    EXPECT_NO_THROW(control->apply(adapter, mono.make(blankImages(1), 0.2, 2), out));
    // The 40 features of camera 0 are unchanged and more than the 30 the limit asks to exceed, so
    // the view counts as still in spite of the foreign one.
    EXPECT_FALSE(out.moved);
    // A frame set with a camera the reference does not have: a new reference.
    EXPECT_NO_THROW(control->apply(adapter, stereo.make(blankImages(2), 0.3, 3), out));
    EXPECT_TRUE(out.moved);
    control->apply(adapter, stereo.make(blankImages(2), 0.4, 4), out);
    EXPECT_FALSE(out.moved);
    // Just 0.1 s since the reference at 0.3 s. Unmoved and stationary are separate answers: the
    // first compares views, the second also needs the duration.
    EXPECT_FALSE(out.stationary);
    control->apply(adapter, stereo.make(blankImages(2), 0.5, 5), out);
    EXPECT_FALSE(out.moved);
    // 0.5 - 0.3 in double lies below 0.2f widened to double.
    EXPECT_FALSE(out.stationary);
    control->apply(adapter, stereo.make(blankImages(2), 0.55, 6), out);
    // 0.55 - 0.3 = 0.25 s, clear of the limit and of its rounding.
    EXPECT_TRUE(out.stationary);
}

// Runs the real tracker on one unchanging view and follows the outputs through start-up: no
// tracks, then a reference, then unmoved, and at last stationary.
TEST(TrackerControlTest, StillRenderedCameraIsStationaryFromTheDurationOn) {
    odometry::Parameters parameters;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    const velmora_test::SceneRenderer renderer;
    const Eigen::Matrix4d pose = velmora_test::makeTrajectory().front().imuToWorld;
    std::vector<cv::Mat> images;
    // Rendered once and used for all twelve frame sets, so the pixels do not differ at all between
    // them.
    for (const RigCamera &camera : rig) images.push_back(renderer.render(camera, pose));
    velmora_test::RigFrameSets frameSets(rig, parameters);
    auto control = TrackerControl::create(parameters);
    StubAdapter adapter;
    // The stub's poses have nothing to do with the rendered scene. Without tracking, predictions
    // over time leave the points in place, which is right for a camera at rest.
    adapter.tracking = false;
    TrackerControl::Output out;
    // The tracker reports its first tracks in the third frame set (it
    // detects in the second); that frame set takes the reference.
    constexpr int kFirstTracks = 2;
    constexpr double kInterval = 0.03;
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        const double t = kInterval * k;
        control->apply(adapter, frameSets.make(images, t, k), out);
        EXPECT_EQ(out.features.empty(), k < kFirstTracks);
        // The first two frame sets have no rays and the third has no earlier ones to match, so all
        // three report movement.
        EXPECT_EQ(out.moved, k <= kFirstTracks);
        // Reference at 0.06 s: still for 0.2 s from 0.27 s on.
        EXPECT_EQ(out.stationary, k >= 9);
        // The first frame set has no predecessor, so its interval is 0.
        EXPECT_NEAR(out.frameInterval, k == 0 ? 0.0 : kInterval, 1e-12);
        if (k == kFirstTracks) {
            EXPECT_GT(out.features.size(), 100u);
        }
    }
}

// ------------------------------------------------------------ prediction hook

class PredictionHookTest : public ::testing::Test {
protected:
    // Sets up one stereo frame set and two estimator poses that differ in both position and
    // rotation, so that using the wrong pose shifts the projected pixels.
    PredictionHookTest()
        : rig(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline)), frameSets(rig, parameters) {
        frameSet = frameSets.make(blankImages(2), 0.0, 0);
        frameSet->getTrackingFrames(frames);
        adapter.previous = imuToWorldOf(Eigen::Vector3d(0.1, 0.2, -0.3), Eigen::Vector4d(1, 0, 0, 0));
        // The quaternion holds half the angle, so this is a turn of 0.1 rad about the y axis
        // against the previous pose.
        adapter.current = imuToWorldOf(Eigen::Vector3d(0.15, 0.18, -0.2),
            Eigen::Vector4d(std::cos(0.05), 0.0, std::sin(0.05), 0.0));
    }

    // Calls the hook for points of frame `from`, seen at pose fromIndex, to be found in frame `to`
    // at pose toIndex. Index 0 means the current pose and 1 the previous one.
    std::vector<tracker::Feature::Point> run(const std::vector<tracker::Feature::Point> &points,
        const std::vector<int> &ids, int from, int to, int fromIndex, int toIndex) {
        // Made anew in each run, so a parameter changed by the test between two runs is sure to be
        // seen.
        const auto hook = odometry::makeFeaturePredictionHook(adapter, parameters);
        // Starts with one bogus entry. The hook has to replace the content: appending would give a
        // size of 3 for two points, which the callers' size checks catch.
        std::vector<tracker::Feature::Point> out = {{-7, -7}};
        hook(points, ids, *frames[std::size_t(from)], *frames[std::size_t(to)], fromIndex, toIndex, out);
        return out;
    }

    // Pinhole pixel of a camera-frame point, written out here.
    static Eigen::Vector2d pinhole(const Eigen::Vector3d &P) {
        // The principal point is (319.5, 239.5), the middle of the image when pixel centres lie at
        // whole numbers.
        return Eigen::Vector2d(kFocal * P.x() / P.z() + 0.5 * (kWidth - 1), kFocal * P.y() / P.z() + 0.5 * (kHeight - 1));
    }
    // The camera-frame point `depth` metres along the pixel's ray.
    static Eigen::Vector3d alongRay(const tracker::Feature::Point &p, double depth) {
        const Eigen::Vector3d ray((p.x - 0.5 * (kWidth - 1)) / kFocal, (p.y - 0.5 * (kHeight - 1)) / kFocal, 1.0);
        // Depth is the distance along the ray and not z. For pixel (500, 60) the ray has length
        // 1.169 before normalising, so a depth of 3 puts the point at z = 2.57.
        return depth * ray.normalized();
    }
    static Eigen::Vector3d apply(const Eigen::Matrix4d &T, const Eigen::Vector3d &X) {
        return T.topLeftCorner<3, 3>() * X + T.block<3, 1>(0, 3);
    }
    static void expectPixel(const tracker::Feature::Point &p, const Eigen::Vector2d &expected) {
        // Feature points are stored in single precision, hence a tolerance far wider than that of
        // the double computation.
        EXPECT_NEAR(p.x, expected.x(), 1e-3);
        EXPECT_NEAR(p.y, expected.y(), 1e-3);
    }

    // Members are built in this order, and the constructor hands parameters and rig to frameSets,
    // so those two must stay above it.
    odometry::Parameters parameters;
    std::vector<RigCamera> rig;
    velmora_test::RigFrameSets frameSets;
    std::shared_ptr<tracker::FrameSet> frameSet;
    // Bare pointers filled in from frameSet, which is held as a member beside them. Position 0 is
    // camera 0 and position 1 is camera 1.
    std::vector<tracker::Frame *> frames;
    StubAdapter adapter;
};

// Without an estimate there is no pose to go by. Between cameras at the same time the rig's
// geometry and an assumed depth are enough; between different times nothing is known and the pixel
// itself is the prediction.
TEST_F(PredictionHookTest, BeforeTrackingStereoPartnersLieAtThePredictionDepth) {
    adapter.tracking = false;
    const std::vector<tracker::Feature::Point> points = {{100.5f, 200.25f}, {500.0f, 60.0f}};
    const std::vector<int> ids = {1, 2};
    const auto stereo = run(points, ids, 0, 1, 0, 0);
    ASSERT_EQ(stereo.size(), 2u);
    // Camera 0 to IMU to camera 1. The IMU's place in the world cancels out, so no pose is needed.
    const Eigen::Matrix4d firstToSecond = rig[1].imuToCamera * rig[0].imuToCamera.inverse();
    for (std::size_t i = 0; i < points.size(); ++i) {
        expectPixel(stereo[i], pinhole(apply(firstToSecond, alongRay(points[i], 3.0))));
    }
    parameters.tracker.predictionDepth = 1.5;
    expectPixel(run(points, ids, 0, 1, 0, 0)[0], pinhole(apply(firstToSecond, alongRay(points[0], 1.5))));

    // Over time the points stay where they are.
    for (const auto &[from, to, fromIndex, toIndex] :
        std::vector<std::array<int, 4>>{{0, 0, 1, 0}, {1, 1, 1, 0}, {0, 1, 1, 0}}) {
        // The third combination changes camera as well as time, and the points still stay put: the
        // step in time decides, not the pair of cameras.
        const auto temporal = run(points, ids, from, to, fromIndex, toIndex);
        ASSERT_EQ(temporal.size(), 2u);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Compared exactly, since the pixels are passed on as they are and not projected,
            // which could round them.
            EXPECT_EQ(temporal[i].x, points[i].x);
            EXPECT_EQ(temporal[i].y, points[i].y);
        }
    }
    // The estimator must not be asked for points before it tracks.
    EXPECT_TRUE(adapter.calls.empty());
}

// Compares the hook with a projection worked out by hand in three directions: forward in time,
// across to the other camera, and backward in time. Track 1 has a point in the estimator and track
// 2 has none, so both ways of finding a 3D point are covered each time.
TEST_F(PredictionHookTest, WhileTrackingPointsAreProjectedWithTheEstimatedPoses) {
    const Eigen::Vector3d known(0.4, -0.2, 4.0);
    adapter.points[1] = known;
    const std::vector<tracker::Feature::Point> points = {{300.0f, 250.0f}, {120.0f, 80.0f}};
    const std::vector<int> ids = {1, 2};
    const Eigen::Matrix4d &A = rig[0].imuToCamera;
    const Eigen::Matrix4d &B = rig[1].imuToCamera;
    struct Direction {
        int fromIndex, toIndex, to;
        Eigen::Matrix4d fromImu, toImu;
    };
    for (const Direction &d : {Direction{1, 0, 0, adapter.previous, adapter.current},
             Direction{0, 0, 1, adapter.current, adapter.current}, Direction{0, 1, 0, adapter.current, adapter.previous}}) {
        // Shows fromIndex and toIndex as two digits: 10 is forward in time, 0 is stereo and 1 is
        // backward.
        SCOPED_TRACE(d.fromIndex * 10 + d.toIndex);
        const Eigen::Matrix4d targetImuToCamera = d.to == 0 ? A : B;
        // World to IMU at the target time, then IMU to the target camera.
        const Eigen::Matrix4d worldToTarget = targetImuToCamera * d.toImu.inverse();
        const auto out = run(points, ids, 0, d.to, d.fromIndex, d.toIndex);
        ASSERT_EQ(out.size(), 2u);
        // Track 1 has a point; track 2 is placed along its ray.
        expectPixel(out[0], pinhole(apply(worldToTarget, known)));
        // The ray belongs to camera 0 at the source time, so the point goes to the world by the
        // source pose before the target pose is applied. Taking the target pose for both would
        // cancel the motion.
        const Eigen::Vector3d placed = apply(d.fromImu * A.inverse(), alongRay(points[1], 3.0));
        expectPixel(out[1], pinhole(apply(worldToTarget, placed)));
    }
    // Stereo configurations do not triangulate; no distance limits.
    ASSERT_FALSE(adapter.calls.empty());
    for (const auto &call : adapter.calls) {
        EXPECT_FALSE(call.allowTriangulation);
        EXPECT_EQ(call.minTriangulated, 3.0);
        EXPECT_EQ(call.minDistance, -1.0);
        EXPECT_EQ(call.maxDistance, -1.0);
    }
    // Cleared so that entry 0 below comes from the run without stereo.
    adapter.calls.clear();
    parameters.tracker.useStereo = false;
    run(points, ids, 0, 0, 1, 0);
    EXPECT_TRUE(adapter.calls.at(0).allowTriangulation);

    // A point behind the target camera keeps its pixel.
    adapter.points[1] = apply(adapter.current * A.inverse(), Eigen::Vector3d(0.0, 0.0, -2.0));
    const auto behind = run(points, ids, 0, 0, 1, 0);
    EXPECT_EQ(behind[0].x, points[0].x);
    EXPECT_EQ(behind[0].y, points[0].y);
}

// With the filter at the true poses of a rendered stereo clip (noise-free),
// the hook puts tracks with a stored (stereo) point within 1 px of where the
// tracker then finds them: over time in camera 0, and into camera 1 of the
// same frame set. The back end's order per frame: entry 0 takes the frame's
// id and time, the adapter's records are rebuilt, tracking, intake, then the
// window and the trail move on.
TEST(TrackerControlTest, PredictionsFromTheFilterLandOnTheTrackedPixels) {
    for (const int mode : {1, 2}) { // opticalFlowVisualization: temporal, stereo
        SCOPED_TRACE(mode);
        odometry::Parameters parameters;
        parameters.tracker.opticalFlowVisualization = mode;
        const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
        velmora_test::TrajectoryOptions options;
        options.frameCount = 10;
        const auto trajectory = velmora_test::makeTrajectory(options);
        const auto clip = velmora_test::SceneRenderer().renderSequence(rig, trajectory);
        velmora_test::RigFrameSets frameSets(rig, parameters);

        auto ekf = odometry::EKF::create(parameters);
        odometry::TrackStore store(parameters);
        // Entry 0 must exist before the loop writes to it. Its id and time are overwritten for
        // each frame.
        store.addFrame(0, 0.0);
        auto adapter = odometry::EKFVioAdapter::create(*ekf, store, parameters);
        auto control = TrackerControl::create(parameters);
        TrackerControl::Output out;
        std::vector<tracker::Frame *> frames;
        std::vector<odometry::TrackCandidate> candidates;
        std::vector<double> errors;
        for (std::size_t k = 0; k < clip.size(); ++k) {
            const double t = clip[k].time;
            Eigen::VectorXd x = ekf->getState();
            // Elements 0 to 2 of the state are the position and 6 to 9 the orientation, w first.
            // The rest of the state stays as the filter has it.
            x.segment<3>(0) = clip[k].imuToWorld.block<3, 1>(0, 3);
            x.segment<4>(6) = orientationOf(clip[k].imuToWorld);
            ekf->setState(x);
            ekf->setTime(t);
            store.frame(0).id = int(k);
            store.frame(0).time = t;

            auto frameSet = frameSets.make(clip[k].images, t, int(k));
            odometry::FrameVisualization visualization;
            frameSet->getTrackingFrames(frames);
            // Must come after the state and entry 0 are set and before apply, because the hook
            // projects with the poses held in the adapter.
            adapter->update(frames);
            control->apply(*adapter, frameSet, &visualization, out);

            // Slot 0 holds the pixel in camera 0 and slot 1 the partner in camera 1. The same
            // number picks the predictions that belong to this mode.
            const std::size_t slot = mode == 1 ? 0 : 1;
            for (const tracker::Feature &f : out.features) {
                std::size_t entry;
                int camera;
                Eigen::Vector3d point;
                if (f.cameraIndex[0] != 0 || !tracker::isValidTrackStatus(f.status[slot])) continue;
                // Looks up the point before this frame's observations are stored below, so it is
                // one that was already there when the prediction was made. New tracks have none
                // and are skipped.
                if (!store.findStoredPoint(f.id, entry, camera, point)) continue;
                const auto &map = visualization.predictions.at(slot);
                const auto it = map.find(f.id);
                if (it == map.end()) continue;
                errors.push_back(std::hypot(it->second.x - f.point[slot].x, it->second.y - f.point[slot].y));
            }

            double focalLength = 0;
            // Comes after the errors are collected. Storing first could give a track a point that
            // the prediction never had.
            odometry::storeFrameObservations(store, out.features, focalLength, candidates, frames, parameters, nullptr);
            const int removed = store.addFrame(int(k), t);
            // Entry 0 of the store is the current frame and is not part of the trail, so store
            // entry n goes with trail pose n - 1. Both windows must drop the same frame or their
            // indices drift apart.
            ekf->removeTrailPose(removed - 1);
        }
        // About 1300 predictions, median 0.03 px. The handful beyond 1 px
        // (8 and 3 when written) follow a wrong stereo point of the previous
        // frame or a tracked pixel off its true place (checked against the
        // renderer's geometry), not the hook.
        ASSERT_GT(errors.size(), 1000u);
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors[errors.size() / 2], 0.1);
        // With 1300 errors this is sorted entry 1287, which leaves 12 larger ones free to exceed 1
        // px.
        EXPECT_LT(errors[errors.size() * 99 / 100], 1.0);
    }
}

// ------------------------------------------------------------ wiring

TEST(TrackerControlTest, UprightRansacGetsThePreviousAndCurrentCameraMatrices) {
    // The poses must be handed over when the option is on and be null when it is off.
    for (const bool upright : {false, true}) {
        odometry::Parameters parameters;
        parameters.tracker.uprightRansacEnabled = upright;
        const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
        velmora_test::RigFrameSets frameSets(rig, parameters);
        ScriptedTracker *tracker = nullptr;
        auto control = scriptedControl(parameters, tracker);
        StubAdapter adapter;
        // Turns of 0.4 and 0.6 rad about the x axis. As the two poses differ, swapping previous
        // and current would fail the checks below.
        adapter.previous = imuToWorldOf(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(std::cos(0.2), std::sin(0.2), 0, 0));
        adapter.current = imuToWorldOf(Eigen::Vector3d(1.1, 2, 3), Eigen::Vector4d(std::cos(0.3), std::sin(0.3), 0, 0));
        TrackerControl::Output out;
        control->apply(adapter, frameSets.make(blankImages(2), 0.0, 0), out);
        // Comparing the whole vector also checks that track was called exactly once.
        ASSERT_EQ(tracker->hadPoses, std::vector<bool>{upright});
        if (upright) {
            const Eigen::Matrix4d cameraToImu = rig[0].imuToCamera.inverse();
            EXPECT_TRUE(tracker->poses[0].isApprox(adapter.previous * cameraToImu, 1e-12));
            EXPECT_TRUE(tracker->poses[1].isApprox(adapter.current * cameraToImu, 1e-12));
        }
    }
}

// Follows what passes through the control on its way to others: the observer, the rig's overlaps,
// the features added to a visualisation, and the removal of tracks, each before and after the
// tracker is made.
TEST(TrackerControlTest, OverlapsTracksRemovalAndObserverReachTheirUsers) {
    odometry::Parameters parameters;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    velmora_test::RigFrameSets frameSets(rig, parameters);
    ScriptedTracker *tracker = nullptr;
    auto control = scriptedControl(parameters, tracker);
    struct Observer : odometry::DebugObserver {
    } observer, other;
    control->removeTrack(3); // no tracker yet: nothing to tell
    // Set while there is no tracker, so the control has to remember it and pass it on once the
    // tracker is made.
    control->setDebugAPI(&observer);
    StubAdapter adapter;
    TrackerControl::Output out;
    // Leftovers of an earlier frame set. The tracker has no script yet and writes nothing, so the
    // empty output checked after apply is the work of the control.
    out.features = gridFeatures(5);
    out.descriptors.descriptorSize = 32;
    out.descriptors.descriptors.assign(4, 1);

    auto first = frameSets.make(blankImages(2), 0.0, 0);
    odometry::FrameVisualization firstVisualization;
    control->apply(adapter, first, &firstVisualization, out);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->observer, &observer);
    // The tracker results are cleared before tracking.
    EXPECT_TRUE(out.features.empty());
    EXPECT_EQ(out.descriptors.descriptorSize, 0u);
    EXPECT_TRUE(out.descriptors.descriptors.empty());

    // The rig's overlaps, numbered by tracking-frame position, shared with
    // every visualisation and handed to the tracker.
    ASSERT_NE(firstVisualization.overlapAreas, nullptr);
    // The same vector and not an equal copy.
    EXPECT_EQ(tracker->hadOverlaps, firstVisualization.overlapAreas.get());
    ASSERT_EQ(firstVisualization.overlapAreas->size(), frameSets.overlaps().size());
    for (std::size_t i = 0; i < frameSets.overlaps().size(); ++i) {
        const tracker::OverlapRect &a = (*firstVisualization.overlapAreas)[i];
        const tracker::OverlapRect &b = frameSets.overlaps()[i];
        EXPECT_EQ(a.camera, b.camera);
        EXPECT_EQ(a.otherCamera, b.otherCamera);
        EXPECT_EQ(a.xMin, b.xMin);
        EXPECT_EQ(a.yMax, b.yMax);
    }
    tracker->script = [](const tracker::TrackerInput &, odometry::TrackerControlOutput &o) {
        o.features = gridFeatures(3);
    };
    auto second = frameSets.make(blankImages(2), 0.05, 1);
    odometry::FrameVisualization secondVisualization;
    // One feature is there beforehand. Three more must be added behind it, giving four with the
    // first new one at index 1.
    secondVisualization.features = gridFeatures(1);
    control->apply(adapter, second, &secondVisualization, out);
    EXPECT_EQ(secondVisualization.overlapAreas, firstVisualization.overlapAreas);
    ASSERT_EQ(secondVisualization.features.size(), 4u);
    EXPECT_EQ(secondVisualization.features[1].id, out.features[0].id);

    control->removeTrack(7);
    // Just 7: the removal of track 3 asked for before the tracker existed was not kept for later.
    EXPECT_EQ(tracker->removed, std::vector<int>{7});
    control->setDebugAPI(&other);
    // With a tracker in place the new observer reaches it at once, without another apply.
    EXPECT_EQ(tracker->observer, &other);
}

// A frame set whose frames carry ORB features goes to the descriptor
// tracker, which reports its tracks with their descriptors; the optical-flow
// tracker is never made.
TEST(TrackerControlTest, DescriptorFrameSetsGoToTheDescriptorTracker) {
    odometry::Parameters parameters;
    parameters.tracker.trackerDebugObserver = true;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal);
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->setDescriptorFrames({0}, tracker::FRAME_DESCRIPTORS_ORB);
    // Builds a frame set with three features, moved right by shift. The config is shared between
    // the frame sets made here.
    const auto makeFrameSet = [&](double time, int number, float shift) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->reset(time, number, config);
        frameSet->frameNumber = number;
        frameSet->resizeFrames(1);
        tracker::Frame &frame = *frameSet->frames[0];
        frame.camera = rig[0].camera;
        frame.setWidth(kWidth);
        frame.setHeight(kHeight);
        for (int i = 0; i < 3; ++i) {
            tracker::OrbDescriptorFeature orb;
            // The bytes depend on i and b alone, so a feature has the same descriptor in every
            // frame set. Going from one i to the next adds 37 to each byte modulo 256, so no two
            // of the three features agree in any byte and they cannot be confused.
            for (int b = 0; b < 32; ++b) orb.descriptor[b] = static_cast<std::uint8_t>(37 * i + 11 * b + 5);
            orb.x = 100.0f + 150.0f * float(i) + shift;
            orb.y = 200.0f;
            frame.orbFeatures.push_back(orb);
        }
        config->configure(*frameSet, {rig[0].imuToCamera}, {}, parameters);
        return frameSet;
    };
    struct Observer : odometry::DebugObserver {
        void onFeatureTracks(const std::vector<tracker::Feature> &tracks) override { reported += tracks.size(); }
        std::size_t reported = 0;
    } observer;
    bool flowTrackerMade = false;
    auto control = TrackerControl::create(parameters, [&](const odometry::Parameters &p) {
        // Raised if the control ever asks for an optical-flow tracker. A real one is still
        // returned, so that the test would run on to the final check.
        flowTrackerMade = true;
        return tracker::Tracker::create(p);
    });
    control->setDebugAPI(&observer);
    StubAdapter adapter;
    TrackerControl::Output out;

    auto first = makeFrameSet(0.0, 0, 0.0f);
    ASSERT_EQ(first->getDescriptorKind(), tracker::FRAME_DESCRIPTORS_ORB);
    odometry::FrameVisualization visualization;
    control->apply(adapter, first, &visualization, out);
    ASSERT_EQ(out.features.size(), 3u);
    EXPECT_EQ(out.descriptors.descriptorSize, 32u);
    EXPECT_EQ(out.descriptors.keyPoints.size(), 3u);
    EXPECT_EQ(out.descriptors.views.size(), 3u);
    EXPECT_EQ(visualization.features.size(), 3u);
    EXPECT_GT(observer.reported, 0u);
    // The first tracks have nothing to be compared with.
    EXPECT_TRUE(out.moved);
    std::vector<int> ids;
    for (const auto &f : out.features) ids.push_back(f.id);

    // The same features a pixel further: the same tracks.
    control->apply(adapter, makeFrameSet(0.05, 1, 1.0f), out);
    ASSERT_EQ(out.features.size(), 3u);
    // The ids must agree position by position, so the order of the tracks is checked as well.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out.features[i].id, ids[i]);
    EXPECT_NEAR(out.frameInterval, 0.05, 1e-12);
    control->removeTrack(ids[0]);
    // Checked last, so that it covers both apply calls and removeTrack.
    EXPECT_FALSE(flowTrackerMade);
}

} // namespace

} // namespace test_tracker_control
