/*
 * Tests the adapter that joins the filter's pose trail with the track store's window to answer for
 * camera poses, trail lookups and the world points of tracks. The fixture builds both sides,
 * writes observations into the store by projecting known world points, and compares the answers
 * with geometry worked out by the test helpers. The adapter works on the same filter and store
 * that the tests go on changing. For points the order of calls counts: observations go in first,
 * then update builds records for each camera, and only then can getFeaturePoint be asked, since it
 * throws for a camera without records.
 */
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <functional>
#include <stdexcept>

namespace test_ekf_vio_adapter {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::TrackObservation;

constexpr int kTrail = 5;

// The two cameras differ in both rotation and offset, so a point worked out with the wrong
// camera's extrinsics misses the expected one.
std::vector<RigCameraSpec> stereoRig() {
    RigCameraSpec first, second;
    first.imuToCamera =
        geometry_test::transform(geometry_test::axisAngle({0.2, 1, 0.1}, 0.03), Eigen::Vector3d(0.05, -0.02, 0.01));
    second.imuToCamera =
        geometry_test::transform(geometry_test::axisAngle({1, -0.3, 0.2}, 0.05), Eigen::Vector3d(-0.06, 0.0, 0.02));
    return {first, second};
}

// A filter whose trail holds looking poses, a window of kTrail + 1 entries
// (ids 10 .. 10 + kTrail, entry 0 the newest, times 0.1 s apart) and the
// adapter over both.
struct Fixture {
    Fixture() : trail(kTrail), rig(stereoRig(), trail.parameters), store(trail.parameters) {
        geometry_test::fillLookingTrail(trail);
        // The frame added last becomes entry 0: id 15 at 1.5 s, down to id 10 at 1.0 s in entry 5.
        // Entry 0 goes with the current pose and entry i + 1 with trail pose i.
        for (int k = 0; k <= kTrail; ++k) store.addFrame(10 + k, 1.0 + 0.1 * k);
        adapter = odometry::EKFVioAdapter::create(*trail.ekf, store, trail.parameters);
    }

    Eigen::Matrix4d imuToCamera(int camera) const { return rig.spec(std::size_t(camera)).imuToCamera; }

    // The track seen at world point X by a camera in the given entries; with
    // storedIn >= 0 that entry's observation carries X as its point.
    void observe(int trackId, const Eigen::Vector3d &X, const std::vector<int> &entries, int storedIn = -1,
        int camera = 0) {
        for (int e : entries) {
            const auto c = geometry_test::entryCamera(trail, e, imuToCamera(camera));
            TrackObservation o;
            // The first slot is used whichever camera saw the track; the index in it tells which
            // extrinsics and records apply.
            o.cameraIndex[0] = camera;
            o.camera[0].normalized = geometry_test::project(c, X);
            o.camera[0].rawNormalized = o.camera[0].normalized;
            if (e == storedIn) {
                const Eigen::Vector3d P = c.M * (X - c.c);
                // The stored point is kept as (x/z, y/z, 1/z) in the observing camera's frame, so
                // a camera point (0.4, 0, 4) becomes (0.1, 0, 0.25).
                o.stereoPoint = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
            }
            store.frame(std::size_t(e)).observations[trackId] = o;
        }
    }

    // The world point a unit step ahead of entry e's camera 0, `distance`
    // metres away.
    Eigen::Vector3d pointAhead(int e, double distance, const Eigen::Vector3d &direction = {0.1, -0.05, 1.0}) const {
        const auto c = geometry_test::entryCamera(trail, e, imuToCamera(0));
        // M turns world directions into camera ones, so its transpose turns this one back. Because
        // the direction is normalised, the distance runs along the ray and is not the depth: 4 m
        // along the default direction is a depth of about 3.98 m.
        return c.c + c.M.transpose() * (distance * direction.normalized());
    }

    // Members are built in this order and destroyed in reverse: the others are made from trail or
    // its parameters, so it has to come first.
    TrailFilter trail;
    CameraRig rig;
    odometry::TrackStore store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
};

// IMU-to-world [R(q)^T p] with the tests' own rotation formula.
Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = ekf_test::rotation(q).transpose();
    T.block<3, 1>(0, 3) = p;
    return T;
}

TEST(EKFVioAdapterTest, PoseMatricesComposeTheFilterPoseWithTheCameraExtrinsics) {
    Fixture f;
    f.trail.setPose(-1, Eigen::Vector3d(0.3, -1.2, 2.0), geometry_test::quaternion({0.3, -0.5, 1.0}, 0.7));
    const Eigen::Matrix4d A = f.imuToCamera(1);
    struct Pose {
        const char *name;
        int trailIndex;
        // The matrix functions give camera to world, the pose functions the inverse.
        std::function<Eigen::Matrix4d(const Eigen::Matrix4d &)> matrix, pose;
    };
    const std::vector<Pose> poses = {
        {"current", -1, [&](const Eigen::Matrix4d &m) { return f.adapter->getCurrentCameraMatrix(m); },
            [&](const Eigen::Matrix4d &m) { return f.adapter->getCurrentCameraPose(m); }},
        {"trail 0", 0, [&](const Eigen::Matrix4d &m) { return f.adapter->getTrailCameraMatrix(m); },
            [&](const Eigen::Matrix4d &m) { return f.adapter->getTrailCameraPose(m); }},
    };
    for (const Pose &pose : poses) {
        SCOPED_TRACE(pose.name);
        // The helper's position and orientation count window entries from 0, while setPose and the
        // adapter count trail poses from -1 for the current one, hence the + 1.
        const Eigen::Matrix4d imu = imuToWorld(f.trail.position(pose.trailIndex + 1),
            f.trail.orientation(pose.trailIndex + 1));
        const Eigen::Matrix4d cameraToWorld = imu * A.inverse();
        EXPECT_TRUE(pose.matrix(A).isApprox(cameraToWorld, 1e-13));
        EXPECT_TRUE(pose.pose(A).isApprox(cameraToWorld.inverse(), 1e-12));
        // A camera point maps to the world and back.
        const Eigen::Vector4d X(0.2, -0.4, 3.0, 1.0);
        EXPECT_TRUE((pose.pose(A) * (pose.matrix(A) * X)).isApprox(X, 1e-12));
    }

    // A filter not yet initialised (all-zero orientation): the world-to-camera
    // pose is the identity, the camera matrix is still the composition.
    f.trail.setPose(-1, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero());
    // The all-zero quaternion gives a zero rotation block, as written out below. Such a matrix is
    // singular, so there is no inverse to return as the pose.
    EXPECT_EQ(f.adapter->getCurrentCameraPose(A), Eigen::Matrix4d::Identity());
    Eigen::Matrix4d zeroRotation = Eigen::Matrix4d::Identity();
    zeroRotation.topLeftCorner<3, 3>().setZero();
    zeroRotation.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    EXPECT_TRUE(f.adapter->getCurrentCameraMatrix(A).isApprox(zeroRotation * A.inverse(), 1e-13));
}

TEST(EKFVioAdapterTest, TrailAndWindowQueries) {
    Fixture f;
    EXPECT_TRUE(f.adapter->isTracking());
    EXPECT_EQ(f.adapter->getPastFrameCount(), kTrail);
    // Past frame i is window entry i + 1 (ids count down from the newest).
    EXPECT_EQ(f.adapter->getFrameId(0), 10 + kTrail - 1);
    EXPECT_EQ(f.adapter->getFrameId(kTrail - 1), 10);
    EXPECT_THROW(f.adapter->getFrameId(kTrail), std::out_of_range);
    EXPECT_EQ(f.adapter->getTrailPosition(2), f.trail.position(3));
    EXPECT_EQ(f.adapter->getTrailOrientation(-1), f.trail.orientation(0));

    // Entry times 1.5 (entry 0), 1.4, ... : 1.35 lies between entries 1 and 2
    // and goes to the newer one.
    EXPECT_EQ(f.adapter->findTrailIndex(1.35), 0);
    // 1.26 lies between entry 3 at 1.2 and entry 2 at 1.3; the newer one is trail index 1. Times
    // outside the window end at its edges: -1, the current pose, for a later time and the oldest
    // trail pose for an earlier one.
    EXPECT_EQ(f.adapter->findTrailIndex(1.26), 1);
    EXPECT_EQ(f.adapter->findTrailIndex(9.0), -1);
    EXPECT_EQ(f.adapter->findTrailIndex(-9.0), kTrail - 1);

    TrailFilter other(kTrail);
    odometry::TrackStore empty(other.parameters);
    const auto emptyAdapter = odometry::EKFVioAdapter::create(*other.ekf, empty, other.parameters);
    EXPECT_EQ(emptyAdapter->findTrailIndex(1.0), -1);
}

struct FeaturePointCase {
    const char *name;
    // Builds the track (id 7) in the fixture.
    std::function<void(Fixture &, Eigen::Vector3d &expected)> setup;
    bool allowTriangulation;
    // minTriangulated applies to triangulated points alone: the "no limits" case accepts a stored
    // point at 0.1 m although this limit is 0.25. The other two apply to both kinds of point, and
    // a maxDistance of 0 means no upper limit.
    double minTriangulated, minDistance, maxDistance;
    bool found;
};

class FeaturePointTest : public ::testing::TestWithParam<FeaturePointCase> {};

TEST_P(FeaturePointTest, FollowsTheStoredPointAndTriangulationRules) {
    const FeaturePointCase &c = GetParam();
    Fixture f;
    Eigen::Vector3d expected = Eigen::Vector3d::Constant(-99);
    c.setup(f, expected);
    // The records are built from what the store holds at this moment, so the setup has to come
    // before it.
    f.adapter->update(f.rig.frames());
    const Eigen::Vector3d untouched(5, 6, 7);
    Eigen::Vector3d point = untouched;
    EXPECT_EQ(f.adapter->getFeaturePoint(7, c.allowTriangulation, c.minTriangulated, c.minDistance, c.maxDistance,
                  point),
        c.found);
    if (c.found) {
        EXPECT_LT((point - expected).norm(), 1e-9) << point.transpose() << " vs " << expected.transpose();
    } else {
        // A failed lookup must leave the caller's point exactly as it was.
        EXPECT_EQ(point, untouched);
    }
}

// Point of a track at X seen in entries 0..3; stored in entry `stored`.
std::function<void(Fixture &, Eigen::Vector3d &)> storedAt(int stored, double distance, int camera = 0) {
    return [=](Fixture &f, Eigen::Vector3d &expected) {
        // The distance is measured from camera 0 of the entry, even when camera 1 makes the
        // observations, so it is only approximate for the second camera.
        expected = f.pointAhead(stored, distance);
        f.observe(7, expected, {0, 1, 2, 3}, stored, camera);
    };
}

std::function<void(Fixture &, Eigen::Vector3d &)> triangulable(double distance) {
    return [=](Fixture &f, Eigen::Vector3d &expected) {
        expected = f.pointAhead(0, distance);
        // No entry carries a stored point, so any point found for this track must come from
        // triangulation.
        f.observe(7, expected, {0, 1, 2, 3, 4});
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, FeaturePointTest,
    ::testing::Values(
        FeaturePointCase{"stored point of entry 1", storedAt(1, 4.0), false, 0.25, 0.25, 1e6, true},
        FeaturePointCase{"stored point in the second camera", storedAt(2, 3.0, 1), false, 0.25, 0.25, 1e6, true},
        FeaturePointCase{"stored point preferred to triangulation", storedAt(1, 4.0), true, 0.25, 0.25, 1e6, true},
        // Entry 0 without the track is skipped; entry 1 without it ends the
        // search.
        FeaturePointCase{"stored point behind a gap",
            [](Fixture &f, Eigen::Vector3d &) { f.observe(7, f.pointAhead(3, 4.0), {0, 2, 3}, 3); }, false, 0.25, 0.25,
            1e6, false},
        FeaturePointCase{"stored point too near, triangulation not tried instead",
            [](Fixture &f, Eigen::Vector3d &) {
                // Four views of a point at 4 m could be triangulated within the limits, so getting
                // no point shows that a rejected stored point ends the search. The inverse depth 5
                // set below means 0.2 m, under the minimum of 0.25.
                f.observe(7, f.pointAhead(0, 4.0), {0, 1, 2, 3});
                // Entry 1 claims a point 0.2 m from its camera.
                TrackObservation &o = f.store.frame(1).observations[7];
                o.stereoPoint = Eigen::Vector3d(0.0, 0.0, 5.0);
            },
            true, 0.25, 0.25, 1e6, false},
        FeaturePointCase{"stored point beyond the maximum", storedAt(1, 4.0), false, 0.25, 0.25, 3.9, false},
        FeaturePointCase{"no limits", storedAt(1, 0.1), false, 0.25, 0.0, 0.0, true},
        FeaturePointCase{"no stored point, triangulation not allowed", triangulable(4.0), false, 0.25, 0.25, 1e6,
            false},
        FeaturePointCase{"triangulated", triangulable(4.0), true, 0.25, 0.25, 1e6, true},
        FeaturePointCase{"triangulated nearer than the triangulation minimum", triangulable(2.0), true, 2.5, 0.0, 0.0,
            false},
        FeaturePointCase{"triangulated below the distance minimum", triangulable(2.0), true, 0.25, 2.5, 0.0, false},
        FeaturePointCase{"one observation cannot be triangulated",
            [](Fixture &f, Eigen::Vector3d &) { f.observe(7, f.pointAhead(0, 4.0), {0}); }, true, 0.25, 0.25, 1e6,
            false},
        FeaturePointCase{"triangulated at depth exactly 0",
            [](Fixture &f, Eigen::Vector3d &) {
                // Entries 0 and 2 share one camera centre: the two views give
                // the point (0, 0, 0) of the first camera.
                f.trail.setPose(1, f.trail.position(0), f.trail.orientation(0));
                // All three limits are 0 in this case, so the point at depth 0 has to be refused
                // without the help of a positive limit.
                f.observe(7, f.pointAhead(0, 4.0), {0, 1, 2});
            },
            true, 0.0, 0.0, 0.0, false}),
    [](const ::testing::TestParamInfo<FeaturePointCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) {
            // GoogleTest accepts only letters, digits and underscores in parameter names, and they
            // must stay unique after the replacement. The cast is needed because isalnum is
            // undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(EKFVioAdapterTest, RecordsDescribeTheWindowOfTheLastUpdate) {
    Fixture f;
    const Eigen::Vector3d X = f.pointAhead(2, 3.0);
    f.observe(7, X, {0, 1, 2, 3}, 2, 1);
    Eigen::Vector3d point;

    // Before any update there are no records: the camera has none.
    EXPECT_THROW(f.adapter->getFeaturePoint(7, false, 0.25, 0.25, 1e6, point), std::out_of_range);

    f.adapter->update(f.rig.frames());
    ASSERT_TRUE(f.adapter->getFeaturePoint(7, false, 0.25, 0.25, 1e6, point));
    EXPECT_LT((point - X).norm(), 1e-9);

    // One frame: the second camera's records are gone.
    const std::vector<tracker::Frame *> firstOnly = {f.rig.frames()[0]};
    // The store still holds the track and its point; only the records have changed. The
    // observation names camera 1, which a one-frame update does not cover, so the lookup throws
    // instead of reporting no point.
    f.adapter->update(firstOnly);
    EXPECT_THROW(f.adapter->getFeaturePoint(7, false, 0.25, 0.25, 1e6, point), std::out_of_range);

}

TEST(EKFVioAdapterTest, EntriesBeyondTheRecordsGiveNoPoint) {
    TrailFilter trail(kTrail);
    geometry_test::fillLookingTrail(trail);
    CameraRig rig(stereoRig(), trail.parameters);
    odometry::TrackStore store(trail.parameters);
    store.addFrame(1, 0.0);
    store.addFrame(2, 0.1);
    const auto adapter = odometry::EKFVioAdapter::create(*trail.ekf, store, trail.parameters);
    adapter->update(rig.frames());
    // The window grows to four entries; the records still cover two.
    store.addFrame(3, 0.2);
    store.addFrame(4, 0.3);
    TrackObservation o;
    o.cameraIndex[0] = 0;
    // The track runs without a gap through entries 0 to 2, but its point sits in entry 2, just
    // past the two entries the records cover. The lookup must return false there, and the same
    // query succeeds once update has seen the longer window.
    for (std::size_t e = 0; e < 3; ++e) store.frame(e).observations[9] = o;
    store.frame(2).observations[9].stereoPoint = Eigen::Vector3d(0.1, 0.0, 0.25);
    Eigen::Vector3d point;
    EXPECT_FALSE(adapter->getFeaturePoint(9, false, 0.25, 0.25, 1e6, point));
    adapter->update(rig.frames());
    ASSERT_TRUE(adapter->getFeaturePoint(9, false, 0.25, 0.25, 1e6, point));
    const auto camera = geometry_test::entryCamera(trail, 2, rig.spec(0).imuToCamera);
    // The inverse depth 0.25 gives a depth of 4, and 0.1 times 4 gives the 0.4.
    EXPECT_LT((point - (camera.c + camera.M.transpose() * Eigen::Vector3d(0.4, 0.0, 4.0))).norm(), 1e-9);
}

TEST(EKFVioAdapterTest, ConfiguredLimitsAndStereoNeverTriangulate) {
    Fixture f;
    const Eigen::Vector3d X = f.pointAhead(0, 4.0);
    // The track has no stored point, so the results below depend on whether triangulation is
    // allowed. Either useStereo or a true fourth argument is enough to rule it out.
    f.observe(7, X, {0, 1, 2, 3, 4});
    f.adapter->update(f.rig.frames());
    Eigen::Vector3d point;
    using odometry::VioAdapter;
    f.trail.parameters.tracker.useStereo = true;
    EXPECT_FALSE(VioAdapter::getFeaturePointWithinLimits(*f.adapter, 7, f.trail.parameters, false, point));
    f.trail.parameters.tracker.useStereo = false;
    EXPECT_FALSE(VioAdapter::getFeaturePointWithinLimits(*f.adapter, 7, f.trail.parameters, true, point));
    ASSERT_TRUE(VioAdapter::getFeaturePointWithinLimits(*f.adapter, 7, f.trail.parameters, false, point));
    EXPECT_LT((point - X).norm(), 1e-9);
    // The same track at 4 m now lies beyond the maximum. The limit is read from the parameters at
    // each call, so no new update is needed.
    f.trail.parameters.odometry.maxTriangulationDistance = 3.0;
    EXPECT_FALSE(VioAdapter::getFeaturePointWithinLimits(*f.adapter, 7, f.trail.parameters, false, point));
}

} // namespace

} // namespace test_ekf_vio_adapter
