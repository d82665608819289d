#include "codegen/parameters.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace test_ekf_init {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;

constexpr double kFocal = 400;
constexpr int kWidth = 640, kHeight = 480;
constexpr double kBaseline = 0.12;

// IMU pose: position in the world and world-to-IMU quaternion (w, x, y, z).
struct Pose {
    Eigen::Vector3d p;
    Eigen::Vector4d q;
};

Pose pose(const Eigen::Vector3d &p, const Eigen::Vector3d &axis, double angle) {
    return {p, geometry_test::quaternion(axis, angle)};
}

// Camera-to-world of camera `imuToCamera` at an IMU pose, written out from
// the test's own rotation formula.
Eigen::Matrix4d cameraToWorld(const Pose &pose, const Eigen::Matrix4d &imuToCamera) {
    const Eigen::Matrix4d imuToWorld = geometry_test::transform(ekf_test::rotation(pose.q).transpose(), pose.p);
    return imuToWorld * imuToCamera.inverse();
}

class Recorder : public odometry::DebugObserver {
public:
    void publishInitializationPose(const std::array<float, 16> &m) override { poses.push_back(m); }
    void publishInitializationPoints(const std::vector<Eigen::Vector3f> &p) override { points.push_back(p); }
    std::vector<std::array<float, 16>> poses;
    std::vector<std::vector<Eigen::Vector3f>> points;
};

// Landmarks 2-6 m ahead of a stereo pair (or one camera), a track store fed
// the way the back end feeds it, and a filter whose trail poses the test
// writes: each frame's pose becomes trail pose e - 1 of the window entry e
// that holds the frame.
struct InitScene {
    explicit InitScene(int trailLength = 20, bool stereo = true) : trail(trailLength) {
        RigCameraSpec first, second;
        first.focalLength = second.focalLength = kFocal;
        first.width = second.width = kWidth;
        first.height = second.height = kHeight;
        second.imuToCamera(0, 3) = -kBaseline;
        std::vector<RigCameraSpec> specs = {first};
        if (stereo) specs.push_back(second);
        rig = std::make_unique<CameraRig>(specs, trail.parameters);
        store = std::make_unique<odometry::TrackStore>(trail.parameters);
        store->addFrame(0, 0.0);
        for (int i = 0; i < 60; ++i) {
            // A spread of points in front of the start pose, well inside the
            // image; the grid keeps them distinct.
            const double x = -1.2 + 0.4 * (i % 7) + 0.03 * (i % 3);
            const double y = -0.8 + 0.35 * ((i / 7) % 5);
            const double z = 2.0 + 0.5 * (i % 9);
            landmarks.emplace_back(x, y, z);
        }
        init = odometry::EkfInit::create(trail.parameters);
    }

    // One frame: the filter holds `filterPose` as its current pose (the true
    // pose is `truePose`); `visible` lists the landmark (= track) ids seen by
    // both cameras with a stereo point.
    bool frame(const Pose &truePose, const Pose &filterPose, const std::vector<int> &visible) {
        const int id = nextId++;
        framePoses[id] = filterPose;
        store->frame(0).id = id;
        store->frame(0).time = 0.1 * id;
        store->frame(0).observations.clear();
        features.clear();
        const Eigen::Matrix4d worldToCamera0 = cameraToWorld(truePose, rig->spec(0).imuToCamera).inverse();
        for (int track : visible) {
            const Eigen::Vector3d P = (worldToCamera0 * landmarks.at(track).homogeneous()).head<3>();
            odometry::TrackObservation o;
            o.cameraIndex = {0, rig->frames().size() > 1 ? 1 : -1};
            o.camera[0].pixel = Eigen::Vector2d(kFocal * P.x() / P.z() + 0.5 * (kWidth - 1),
                kFocal * P.y() / P.z() + 0.5 * (kHeight - 1));
            o.stereoPoint = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
            o.hasStereoPoint = true;
            store->frame(0).observations[track] = o;
            tracker::Feature feature;
            feature.id = track;
            feature.cameraIndex = {0, 1};
            feature.status = {tracker::TRACK_VALID, tracker::TRACK_VALID};
            features.push_back(feature);
        }
        trail.setPose(-1, filterPose.p, filterPose.q);
        for (std::size_t e = 1; e < store->size(); ++e) {
            const Pose &held = framePoses.at(store->frame(e).id);
            trail.setPose(static_cast<int>(e) - 1, held.p, held.q);
        }
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->frameNumber = id;
        // Overlaps are read from the rig's configured frames; the frame set
        // gives the frame number.
        const bool ok = init->initialize(*trail.ekf, *store, rig->camera(0), features, rig->frames(), *frameSet);
        store->addFrame(id, 0.1 * id);
        return ok;
    }

    std::vector<int> tracks(int first, int count) const {
        std::vector<int> ids;
        for (int i = first; i < first + count; ++i) ids.push_back(i);
        return ids;
    }

    geometry_test::TrailFilter trail;
    std::unique_ptr<CameraRig> rig;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EkfInit> init;
    std::vector<Eigen::Vector3d> landmarks;
    std::vector<tracker::Feature> features;
    std::map<int, Pose> framePoses;
    int nextId = 0;
};

const Pose kStart = pose(Eigen::Vector3d(0.1, -0.05, 0.2), Eigen::Vector3d(0.2, 1, 0.1), 0.05);

// A pose a little further along: the device moves 0.1 m and turns 1 degree
// per frame.
Pose along(int k) {
    return pose(kStart.p + k * Eigen::Vector3d(0.1, 0.02, -0.03), Eigen::Vector3d(0.2, 1, 0.1), 0.05 + k * 0.0175);
}

TEST(EkfInit, CreatedOnlyForStereoTriangulation) {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTriangulation = false;
    EXPECT_EQ(odometry::EkfInit::create(parameters), nullptr);
}

TEST(EkfInitDeathTest, NeedsStereo) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    EXPECT_DEATH(odometry::EkfInit::create(parameters), "^Velmora ERROR: EkfInit requires -useStereo.\n$");
}

TEST(EkfInit, CamerasWithoutOverlapFinishAtOnce) {
    InitScene scene(20, false);
    const Eigen::VectorXd before = scene.trail.ekf->getState();
    EXPECT_FALSE(scene.init->isInitialized());
    EXPECT_TRUE(scene.frame(kStart, kStart, scene.tracks(0, 30)));
    EXPECT_TRUE(scene.init->isInitialized());
    // Nothing was measured: the filter holds what the test wrote.
    Eigen::VectorXd expected = before;
    expected.head<3>() = kStart.p;
    expected.segment<4>(6) = kStart.q;
    EXPECT_EQ(scene.trail.ekf->getState(), expected);
}

// The first frame with 20 or more stereo points becomes the reference; a
// frame with fewer captures nothing.
TEST(EkfInit, ReferenceNeedsTwentyPoints) {
    const struct {
        int points;
        bool measuredNext; // whether the frame after it is a measurement
    } cases[] = {{19, false}, {20, true}, {45, true}};
    for (const auto &c : cases) {
        InitScene scene;
        EXPECT_FALSE(scene.frame(kStart, kStart, scene.tracks(0, c.points))) << c.points;
        EXPECT_EQ(scene.frame(along(1), along(1), scene.tracks(0, 45)), c.measuredNext) << c.points;
    }
}

// A measurement puts the filter on the solved pose, relative to the
// reference frame's trail pose: with the reference at its true pose, a
// current estimate 8 cm and 3 degrees off moves to the truth.
TEST(EkfInit, MeasurementMovesTheFilterToTheSolvedPose) {
    InitScene scene;
    Recorder recorder;
    scene.init->setDebugAPI(&recorder);
    ASSERT_FALSE(scene.frame(kStart, kStart, scene.tracks(0, 40)));
    const Pose truth = along(1);
    Pose wrong = truth;
    wrong.p += Eigen::Vector3d(0.05, -0.04, 0.05);
    wrong.q = (Eigen::Quaterniond(truth.q(0), truth.q(1), truth.q(2), truth.q(3)) *
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 0.3, -0.2).normalized())))
                  .coeffs();
    wrong.q = Eigen::Vector4d(wrong.q(3), wrong.q(0), wrong.q(1), wrong.q(2));
    // The start of the filter (the reference pose, in the trail) knows its
    // pose exactly; give the current pose room to move (variances 0.01,
    // scaled as the filter holds them). The measurement is relative to the
    // reference pose, so only the current pose can take it up.
    Eigen::MatrixXd P = scene.trail.ekf->copyCovariance();
    const double s = scene.trail.parameters.odometry.covarianceScale * scene.trail.parameters.odometry.covarianceScale;
    for (int i = 0; i < 10; ++i) P(i, i) += 0.01 * s;
    for (int i = scene.trail.ekf->getStateLayout().trailPositionIndex(0); i < P.rows(); ++i) {
        P.row(i).setZero();
        P.col(i).setZero();
        P(i, i) = 1e-12 * s;
    }
    scene.trail.ekf->setCovariance(P);
    ASSERT_TRUE(scene.frame(truth, wrong, scene.tracks(5, 30)));
    const odometry::EKF &ekf = *scene.trail.ekf;
    EXPECT_LT((ekf.getPosition() - truth.p).norm(), 1e-3);
    // Angle between the orientations.
    const Eigen::Matrix3d dR = ekf_test::rotation(ekf.getOrientation()) * ekf_test::rotation(truth.q).transpose();
    EXPECT_LT(std::acos(std::min(1.0, (dR.trace() - 1) / 2)), 1e-3);

    // The observer saw the camera-to-world matrix of the solved pose and,
    // at the next measurement, the reference points matched before.
    ASSERT_EQ(recorder.poses.size(), 1u);
    const Eigen::Matrix4d expected = cameraToWorld(truth, scene.rig->spec(0).imuToCamera);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(recorder.poses[0][4 * r + c], expected(r, c), 1e-4);
    }
    ASSERT_TRUE(scene.frame(along(2), along(2), scene.tracks(0, 40)));
    ASSERT_EQ(recorder.points.size(), 2u);
    EXPECT_TRUE(recorder.points[0].empty());
    ASSERT_EQ(recorder.points[1].size(), 30u);
    for (const Eigen::Vector3f &X : recorder.points[1]) {
        double nearest = 1e9;
        for (const Eigen::Vector3d &L : scene.landmarks) nearest = std::min(nearest, (X.cast<double>() - L).norm());
        EXPECT_LT(nearest, 1e-5);
    }
}

// Finished after cameraTrailLength / 2 measurements.
TEST(EkfInit, FinishesAfterHalfATrailOfMeasurements) {
    for (int trailLength : {20, 21, 6}) {
        InitScene scene(trailLength);
        ASSERT_FALSE(scene.frame(kStart, kStart, scene.tracks(0, 40)));
        for (int k = 1; k <= trailLength / 2; ++k) {
            EXPECT_FALSE(scene.init->isInitialized()) << trailLength << " " << k;
            ASSERT_TRUE(scene.frame(along(k), along(k), scene.tracks(0, 40))) << trailLength << " " << k;
        }
        EXPECT_TRUE(scene.init->isInitialized()) << trailLength;
    }
}

// Fewer than 3 correspondences give up the reference and restart the count;
// a failed pose search (below ekfInitMinCorrespondences) only skips the
// frame; a reference frame that left the window is captured anew, keeping
// the count.
TEST(EkfInit, RestartsAndSkips) {
    const struct {
        const char *name;
        int matching;           // reference tracks seen in the disturbing frame
        bool dropReference;     // the reference frame leaves the window first
        bool recaptures;        // the frame after it captures a new reference
        int measurementsToFinish; // further measurements until finished
    } cases[] = {
        {"2 correspondences restart the count", 2, false, true, 10},
        {"3 correspondences (too few for the solver) only skip", 3, false, false, 7},
        {"9 correspondences (below the solver's 10) only skip", 9, false, false, 7},
        {"a lost reference frame is captured anew, count kept", 40, true, true, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InitScene scene;
        ASSERT_FALSE(scene.frame(kStart, kStart, scene.tracks(0, 40)));
        int k = 1;
        for (; k <= 3; ++k) ASSERT_TRUE(scene.frame(along(k), along(k), scene.tracks(0, 40)));
        if (c.dropReference) {
            ASSERT_EQ(scene.store->findFrameIndex(0), 4);
            ASSERT_TRUE(scene.store->removeFrameIfFree(4));
        }
        // Reference tracks 0 .. matching - 1 plus new tracks 40 .. 59.
        std::vector<int> seen = scene.tracks(0, c.matching);
        for (int id : scene.tracks(40, 20)) seen.push_back(id);
        if (c.matching >= 40) seen = scene.tracks(0, 40);
        EXPECT_FALSE(scene.frame(along(k), along(k), seen));
        ++k;
        // The next frame either captures (returns false) or measures.
        EXPECT_EQ(scene.frame(along(k), along(k), scene.tracks(0, 40)), !c.recaptures);
        int remaining = c.measurementsToFinish - (c.recaptures ? 0 : 1);
        ++k;
        for (; remaining > 0; --remaining, ++k) {
            EXPECT_FALSE(scene.init->isInitialized()) << remaining;
            ASSERT_TRUE(scene.frame(along(k), along(k), scene.tracks(0, 40)));
        }
        EXPECT_TRUE(scene.init->isInitialized());
    }
}

} // namespace

} // namespace test_ekf_init
