// External absolute poses: what the state keeps, how the filter is aligned to
// the first and updated by later ones, and the pose constraints made for key
// frames, against the test's own rotations, slerp and compositions.

#include "codegen/parameters.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/vio_adapter.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_external_pose_state {

namespace {

using geometry_test::TrailFilter;
using odometry::ExternalPoseConstraint;
using odometry::ExternalPoseState;
using Sample = odometry::SampleSync::PoseSample;

constexpr int kTrail = 5;

Sample sampleAt(double time, const Eigen::Vector3d &position = Eigen::Vector3d::Zero(),
    const Eigen::Vector4d &orientation = Eigen::Vector4d(1, 0, 0, 0), double positionStd = 0.1) {
    Sample s;
    s.time = time;
    s.position = position;
    s.orientation = orientation;
    s.positionCovariance = positionStd * positionStd * Eigen::Matrix3d::Identity();
    s.orientationVariance = 1e-4;
    return s;
}

// Takes the oldest sample until none is left (a later one of equal time
// wins over an earlier one); their positions' x.
std::vector<double> drain(ExternalPoseState &state) {
    std::vector<double> xs;
    while (std::unique_ptr<Sample> s = state.takeNearestSample(0.0)) xs.push_back(s->position.x());
    return xs;
}

// Yaw of a rotation: atan2(M10 - M01, M00 + M11).
double yawOf(const Eigen::Matrix3d &M) {
    return std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
}

Eigen::Matrix3d rotationAbout(const Eigen::Vector3d &axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// w, x, y, z of a rotation matrix.
Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// IMU-to-world [R(q)^T | p] of a world-to-IMU q.
Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Matrix3d &worldToImu) {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = worldToImu.transpose();
    M.topRightCorner<3, 1>() = p;
    return M;
}

Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    return imuToWorld(p, ekf_test::rotation(q));
}

struct StoreCase {
    const char *name;
    std::function<void(odometry::Parameters &)> configure;
    std::vector<Sample> added;
    // Places in `added` of the samples drained oldest first (of two with
    // one time only the later shows).
    std::vector<double> kept;
};

// Which samples are stored (without a filter: storing only).
TEST(ExternalPoseState, KeepsTheNewestTenInTimeOrder) {
    Sample uncertain = sampleAt(2.0);
    // Horizontal uncertainty (30^2 + 30^2)^(1/4) = 6.5 m, above the default 6.
    uncertain.positionCovariance = Eigen::Vector3d(30, 30, 1).asDiagonal();
    Sample verticalOnly = sampleAt(2.0);
    // (25^2 + 25^2)^(1/4) = 5.95 m: the vertical variance does not count.
    verticalOnly.positionCovariance = Eigen::Vector3d(25, 25, 1e6).asDiagonal();
    std::vector<Sample> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back(sampleAt(1.0 + i));
    const std::vector<StoreCase> cases = {
        {"an equal time is stored, an older one refused", {},
            {sampleAt(1.0), sampleAt(2.0), sampleAt(2.0), sampleAt(1.5), sampleAt(3.0)}, {0, 2, 4}},
        {"the eleventh pushes the oldest out", {}, eleven, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"too uncertain is ignored", {}, {sampleAt(1.0), uncertain, verticalOnly}, {0, 2}},
        {"no uncertainty limit at 0", [](odometry::Parameters &p) { p.odometry.externalPoseMaxUncertainty = 0; },
            {sampleAt(1.0), uncertain}, {0, 1}},
    };
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        if (c.configure) c.configure(parameters);
        odometry::TrackStore store(parameters);
        const std::unique_ptr<ExternalPoseState> state = ExternalPoseState::create(parameters);
        // Each sample's x is its place in the list.
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            Sample s = c.added[i];
            s.position.x() = double(i);
            state->addSample(s, nullptr, store);
        }
        EXPECT_FALSE(state->isAligned());
        EXPECT_EQ(drain(*state), c.kept);
    }
}

TEST(ExternalPoseState, TakesTheNearestSampleAndEverythingOlder) {
    odometry::Parameters parameters;
    odometry::TrackStore store(parameters);
    const std::unique_ptr<ExternalPoseState> state = ExternalPoseState::create(parameters);
    EXPECT_EQ(state->takeNearestSample(1.0), nullptr);
    for (double t : {1.0, 2.0, 3.0}) state->addSample(sampleAt(t, Eigen::Vector3d(t, 0, 0)), nullptr, store);
    const std::unique_ptr<Sample> nearest = state->takeNearestSample(2.4);
    ASSERT_NE(nearest, nullptr);
    EXPECT_EQ(nearest->time, 2.0);
    EXPECT_EQ(nearest->position, Eigen::Vector3d(2.0, 0, 0));
    EXPECT_EQ(drain(*state), std::vector<double>{3.0}); // its x

    for (double t : {4.0, 5.0}) state->addSample(sampleAt(t), nullptr, store);
    state->reset();
    EXPECT_EQ(state->takeNearestSample(4.0), nullptr);
}

// A filter with a full trail of known poses and a window at times 0.1 k
// (entry 0 newest), tilted so that roll and pitch are not trivial.
struct AlignmentScene {
    AlignmentScene() : trail(kTrail), store(trail.parameters) {
        geometry_test::fillLookingTrail(trail);
        for (int k = 0; k <= kTrail; ++k) store.addFrame(k, 0.1 * k);
        const double s = trail.parameters.odometry.covarianceScale * trail.parameters.odometry.covarianceScale;
        std::mt19937 rng(3);
        trail.ekf->setCovariance(ekf_test::randomCovariance(trail.ekf->getStateSize(), rng, 1e-3 * s));
    }
    double entryTime(int entry) const { return 0.1 * (kTrail - entry); }
    ExternalPoseState &state() {
        if (!external) external = ExternalPoseState::create(trail.parameters);
        return *external;
    }
    void add(const Sample &s) { state().addSample(s, trail.ekf.get(), store); }

    TrailFilter trail;
    odometry::TrackStore store;
    std::unique_ptr<ExternalPoseState> external;
};

// The first sample moves the filter pose of the nearest window entry to the
// sample's position and heading, keeping its roll and pitch (the world's up
// seen from the IMU does not change); every other pose keeps its relation
// to it.
TEST(ExternalPoseState, TheFirstSampleAlignsPositionAndHeading) {
    struct Case {
        const char *name;
        int entry;
        double timeOffset;
        double tiltError; // radians of roll the sample has and the filter not
    };
    const Case cases[] = {
        {"the current pose", 0, 0.02, 0.0},
        {"a trail pose", 3, -0.03, 0.0},
        {"a sample tilted differently", 2, 0.0, 0.1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AlignmentScene scene;
        const int i = c.entry - 1;
        const Eigen::Matrix3d worldToImuBefore = ekf_test::rotation(scene.trail.ekf->getTrailOrientation(i));
        const int other = c.entry == 0 ? 2 : 0;
        const Eigen::Matrix4d relativeBefore =
            poseMatrix(scene.trail.position(c.entry), scene.trail.orientation(c.entry)).inverse() *
            poseMatrix(scene.trail.position(other), scene.trail.orientation(other));

        // The sample: the filter's device attitude turned by 40 degrees about
        // the vertical (and optionally tilted), somewhere else.
        const Eigen::Matrix3d deviceToWorld = rotationAbout(Eigen::Vector3d::UnitZ(), 0.7) *
            worldToImuBefore.transpose() * rotationAbout(Eigen::Vector3d::UnitX(), c.tiltError);
        const Eigen::Vector3d position(3.0, -2.0, 1.5);
        scene.add(sampleAt(scene.entryTime(c.entry) + c.timeOffset, position, quaternionOf(deviceToWorld)));
        ASSERT_TRUE(scene.state().isAligned());

        EXPECT_LT((scene.trail.ekf->getTrailPosition(i) - position).norm(), 1e-12);
        const Eigen::Matrix3d worldToImu = ekf_test::rotation(scene.trail.ekf->getTrailOrientation(i));
        EXPECT_LT((worldToImu * Eigen::Vector3d::UnitZ() - worldToImuBefore * Eigen::Vector3d::UnitZ()).norm(), 1e-12);
        // The heading: no yaw left between the sample's attitude and the
        // filter's, and none at all without a tilt difference.
        EXPECT_NEAR(yawOf(deviceToWorld * worldToImu), 0.0, 1e-12);
        if (c.tiltError == 0) {
            EXPECT_LT((deviceToWorld * worldToImu - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        }
        const Eigen::Matrix4d relativeAfter =
            poseMatrix(scene.trail.position(c.entry), scene.trail.orientation(c.entry)).inverse() *
            poseMatrix(scene.trail.position(other), scene.trail.orientation(other));
        EXPECT_LT((relativeAfter - relativeBefore).norm(), 1e-12);
    }
}

// After the alignment a sample updates the position of its entry's pose:
// the textbook update with H selecting that position and the sample's
// covariance times externalPoseNoiseScale^2 (the motion from the entry's
// time to the sample's taken out with its uncertainty). With externalPoseAlwaysReset it
// resets again.
TEST(ExternalPoseState, LaterSamplesUpdateThePositionOrResetAgain) {
    for (const bool alwaysReset : {false, true}) {
        SCOPED_TRACE(alwaysReset);
        AlignmentScene scene;
        odometry::VioParameters &o = scene.trail.parameters.odometry;
        o.externalPoseAlwaysReset = alwaysReset;
        o.externalPoseNoiseScale = 0.5f;
        // Aligned at window entry 4 without a turn; later samples must not
        // be older.
        const Eigen::Matrix3d worldToImu = ekf_test::rotation(scene.trail.orientation(4));
        scene.add(sampleAt(scene.entryTime(4), Eigen::Vector3d(1, 2, 3), quaternionOf(worldToImu.transpose())));
        ASSERT_TRUE(scene.state().isAligned());

        const int entry = 2;
        const Eigen::Vector3d measured = scene.trail.position(entry) + Eigen::Vector3d(0.05, -0.03, 0.02);
        const Eigen::Matrix3d turned =
            rotationAbout(Eigen::Vector3d::UnitZ(), 0.2) * ekf_test::rotation(scene.trail.orientation(entry)).transpose();
        Sample second = sampleAt(scene.entryTime(entry) + 0.01, measured, quaternionOf(turned));
        second.positionCovariance << 0.04, 0.01, 0, 0.01, 0.09, 0.005, 0, 0.005, 0.01;

        const double s = o.covarianceScale * o.covarianceScale;
        const odometry::EkfStateLayout &layout = scene.trail.ekf->getStateLayout();
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, layout.size());
        H.block<3, 3>(0, layout.trailPositionIndex(entry - 1)).setIdentity();
        // The sample is 0.01 s younger than its entry: the motion in between
        // is the current velocity's, and so is its uncertainty.
        const int vel = layout.index(odometry::EkfVariable::VEL);
        const Eigen::Vector3d motion = 0.01 * scene.trail.ekf->getState().segment<3>(vel);
        const Eigen::Matrix3d motionCovariance = 1e-4 * scene.trail.ekf->getCovariance().block<3, 3>(vel, vel);
        ekf_test::Estimate expected = ekf_test::textbookUpdate(
            {scene.trail.ekf->getState(), scene.trail.ekf->getCovariance()},
            measured - motion - scene.trail.position(entry), H,
            0.25 * s * second.positionCovariance + motionCovariance, o.useJosephForm);
        // The filter renormalises its current orientation after an update.
        ekf_test::normalizeAt(expected.x, expected.P, layout.trailOrientationIndex(-1));
        scene.add(second);

        if (alwaysReset) {
            EXPECT_LT((scene.trail.position(entry) - measured).norm(), 1e-12);
            const Eigen::Matrix3d now = ekf_test::rotation(scene.trail.orientation(entry));
            EXPECT_NEAR(yawOf(turned * now), 0.0, 1e-12);
        } else {
            EXPECT_LT((scene.trail.ekf->getState() - expected.x).cwiseAbs().maxCoeff(), 1e-9);
            EXPECT_LT(ekf_test::relativeError(scene.trail.ekf->getCovariance(), expected.P), 1e-9);
        }
    }
}

struct FilterCase {
    const char *name;
    std::function<void(odometry::Parameters &)> configure;
    // Builds the store; the sample goes to window entry `entry`.
    bool emptyStore;
    int entry;
    bool aligns;
};

// When a sample reaches the filter.
TEST(ExternalPoseState, WhichSamplesReachTheFilter) {
    const std::vector<FilterCase> cases = {
        {"an empty track store means the current pose", {}, true, 0, true},
        {"the oldest window entry is left alone", {}, false, kTrail, false},
        {"updates off: only stored", [](odometry::Parameters &p) { p.odometry.externalPoseUpdateFilter = false; },
            false, 1, false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        TrailFilter trail(kTrail);
        geometry_test::fillLookingTrail(trail);
        if (c.configure) c.configure(trail.parameters);
        odometry::TrackStore store(trail.parameters);
        if (!c.emptyStore) {
            for (int k = 0; k <= kTrail; ++k) store.addFrame(k, 0.1 * k);
        }
        const std::unique_ptr<ExternalPoseState> state = ExternalPoseState::create(trail.parameters);
        const Eigen::VectorXd before = trail.ekf->getState();
        const Eigen::Vector3d position(5, 6, 7);
        state->addSample(sampleAt(0.1 * (kTrail - c.entry), position), trail.ekf.get(), store);
        EXPECT_EQ(state->isAligned(), c.aligns);
        if (c.aligns) {
            EXPECT_LT((trail.position(c.entry) - position).norm(), 1e-12);
        } else {
            EXPECT_EQ(trail.ekf->getState(), before);
        }
        // Stored unless it was refused for the oldest entry.
        EXPECT_EQ(drain(*state).size(), c.entry == kTrail ? 0u : 1u);
    }
}

// With resetExternalPoseOnVps, samples after the alignment are ignored until
// a reset.
TEST(ExternalPoseState, AlignedOnceUntilResetWithResetOnVps) {
    AlignmentScene scene;
    scene.trail.parameters.odometry.resetExternalPoseOnVps = true;
    scene.add(sampleAt(scene.entryTime(0), Eigen::Vector3d(1, 1, 1)));
    ASSERT_TRUE(scene.state().isAligned());
    const Eigen::VectorXd aligned = scene.trail.ekf->getState();
    scene.add(sampleAt(scene.entryTime(0), Eigen::Vector3d(2, 2, 2)));
    EXPECT_EQ(scene.trail.ekf->getState(), aligned);
    EXPECT_EQ(drain(scene.state()), std::vector<double>{1.0});

    scene.state().reset();
    EXPECT_FALSE(scene.state().isAligned());
    scene.add(sampleAt(scene.entryTime(0), Eigen::Vector3d(2, 2, 2)));
    EXPECT_TRUE(scene.state().isAligned());
    EXPECT_LT((scene.trail.position(0) - Eigen::Vector3d(2, 2, 2)).norm(), 1e-12);
}

// --------------------------------------------------------------- constraints

// A trail given by the test: index -1 the current pose, then past frames.
class TrailAdapter : public odometry::VioAdapter {
public:
    struct Pose {
        double time;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation; // world-to-IMU, w first
    };
    std::vector<Pose> poses; // [0] is index -1

    bool isTracking() const override { return true; }
    Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &) const override { return unused(); }
    Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &) const override { return unused(); }
    Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &) const override { return unused(); }
    Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &) const override { return unused(); }
    bool getFeaturePoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    int getPastFrameCount() const override { return int(poses.size()) - 1; }
    Eigen::Vector3d getTrailPosition(int i) const override { return at(i).position; }
    Eigen::Vector4d getTrailOrientation(int i) const override { return at(i).orientation; }
    double getTrailTime(int i) const override { return at(i).time; }
    int getFrameId(int i) const override { return i; }
    int findTrailIndex(double) const override { return -1; }

private:
    const Pose &at(int i) const { return poses.at(std::size_t(i + 1)); }
    static Eigen::Matrix4d unused() { throw std::logic_error("not used by the constraint"); }
};

TrailAdapter movingTrail() {
    TrailAdapter adapter;
    // Times 2.0 (current), 1.8, 1.5, 1.1, 0.6: uneven steps, turning.
    const double times[] = {2.0, 1.8, 1.5, 1.1, 0.6};
    for (int k = 0; k < 5; ++k) {
        const double t = times[k];
        const Eigen::Matrix3d worldToImu = rotationAbout(Eigen::Vector3d(0.2, -0.1, 1.0), 0.6 * t) *
            rotationAbout(Eigen::Vector3d::UnitX(), 0.1 * std::sin(3 * t));
        adapter.poses.push_back({t, Eigen::Vector3d(1.5 * t, 0.4 * t * t, 0.1 * t), quaternionOf(worldToImu)});
    }
    return adapter;
}

// The test's own slerp: a rotated towards b by the fraction h of their
// relative rotation's angle.
Eigen::Matrix3d slerpRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double h) {
    const Eigen::Matrix3d A = ekf_test::rotation(a);
    const Eigen::AngleAxisd relative(A.transpose() * ekf_test::rotation(b));
    return A * Eigen::AngleAxisd(h * relative.angle(), relative.axis()).toRotationMatrix();
}


struct ConstraintCase {
    const char *name;
    double time;
    bool useTrailTime;
    // Expected bracket (older trail index; -2: none) and interpolation
    // times: h = (x - olderTime) / (newerTime - olderTime).
    int older;
    double newerTime;
};

// The sample's pose carried from its time to the bracket's newer pose along
// the trail, and without useTrailTime moved to the first camera; written
// out with 4 x 4 matrices.
TEST(ExternalPoseConstraint, CarriesThePoseAlongTheTrail) {
    const std::vector<ConstraintCase> cases = {
        {"trail times, newest bracket", 1.9, true, 0, 2.0},
        {"trail times, older bracket", 1.3, true, 2, 1.5},
        {"trail times, at the newer member", 1.5, true, 2, 1.5},
        {"current time, newest bracket", 1.9, false, 0, 2.0},
        {"current time, older bracket", 1.3, false, 2, 2.0},
        {"at the current time", 2.0, false, 0, 2.0},
    };
    const TrailAdapter adapter = movingTrail();
    odometry::Parameters parameters;
    parameters.odometry.externalPoseNoiseScale = 0.5f;
    geometry_test::RigCameraSpec cameraSpec;
    cameraSpec.imuToCamera = geometry_test::transform(
        rotationAbout(Eigen::Vector3d(1, 2, 0.5), 0.4), Eigen::Vector3d(0.05, -0.02, 0.1));
    const geometry_test::CameraRig rig({cameraSpec}, parameters);

    const Eigen::Matrix3d deviceToWorld = rotationAbout(Eigen::Vector3d(0.3, 0.1, 1), 1.1);
    for (const ConstraintCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sample sample = sampleAt(c.time, Eigen::Vector3d(4, -1, 2), quaternionOf(deviceToWorld));
        sample.positionCovariance << 0.04, 0.01, 0, 0.01, 0.09, 0.005, 0, 0.005, 0.01;
        sample.orientationVariance = 0.003;
        const ExternalPoseConstraint constraint =
            odometry::makeExternalPoseConstraint(sample, adapter, c.useTrailTime, false, rig.frames(), parameters);
        ASSERT_TRUE(constraint.valid);
        EXPECT_EQ(constraint.time, c.newerTime);
        EXPECT_TRUE(constraint.hasOrientation);
        EXPECT_EQ(constraint.transform, Eigen::Matrix4f::Identity());

        const TrailAdapter::Pose &older = adapter.poses[std::size_t(c.older + 1)];
        const TrailAdapter::Pose &newer = adapter.poses[std::size_t(c.older)];
        const double h = (c.time - older.time) / (c.newerTime - older.time);
        const Eigen::Vector3d p = older.position + h * (newer.position - older.position);
        const Eigen::Matrix3d q = slerpRotation(older.orientation, newer.orientation, h);
        const Eigen::Matrix4d relative =
            imuToWorld(newer.position, ekf_test::rotation(newer.orientation)).inverse() * imuToWorld(p, q);
        Eigen::Matrix4d external = Eigen::Matrix4d::Identity();
        external.topLeftCorner<3, 3>() = deviceToWorld;
        external.topRightCorner<3, 1>() = sample.position;
        const Eigen::Matrix4d cameraToImu =
            c.useTrailTime ? Eigen::Matrix4d(Eigen::Matrix4d::Identity()) : Eigen::Matrix4d(cameraSpec.imuToCamera.inverse());
        const Eigen::Matrix4d expected = external * relative.inverse() * cameraToImu;

        EXPECT_LT((constraint.position - expected.topRightCorner<3, 1>()).norm(), 1e-12);
        EXPECT_LT((constraint.orientation.toRotationMatrix() - expected.topLeftCorner<3, 3>()).norm(), 1e-12);
        EXPECT_LT((constraint.positionCovariance - 0.25 * sample.positionCovariance).norm(), 1e-15);
        EXPECT_EQ(Eigen::Matrix3d(constraint.orientationCovariance),
            Eigen::Matrix3d(Eigen::Vector3d::Constant(0.25 * 0.003).asDiagonal()));
    }
}

// Without orientation (a GNSS-derived sample, or the orientation constraint
// switched off): the sample's position as it is, with the scaled covariance,
// and an unconstrained orientation.
TEST(ExternalPoseConstraint, PositionOnly) {
    const TrailAdapter adapter = movingTrail();
    for (const bool fromGnss : {true, false}) {
        SCOPED_TRACE(fromGnss);
        odometry::Parameters parameters;
        parameters.odometry.gnssNoiseScale = 3.0;
        parameters.odometry.externalPoseNoiseScale = 0.5f;
        parameters.odometry.externalPoseOrientationConstraint = fromGnss;
        Sample sample = sampleAt(1.3, Eigen::Vector3d(4, -1, 2), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5), 0.2);
        const ExternalPoseConstraint constraint =
            odometry::makeExternalPoseConstraint(sample, adapter, false, fromGnss, {}, parameters);
        ASSERT_TRUE(constraint.valid);
        EXPECT_EQ(constraint.time, 2.0);
        EXPECT_FALSE(constraint.hasOrientation);
        EXPECT_EQ(constraint.position, sample.position);
        const double scale = fromGnss ? 9.0 : 0.25;
        EXPECT_LT((constraint.positionCovariance - scale * sample.positionCovariance).norm(), 1e-15);
        EXPECT_EQ(constraint.orientation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
        const double inf = std::numeric_limits<double>::infinity();
        EXPECT_EQ(Eigen::Matrix3d(constraint.orientationCovariance),
            Eigen::Matrix3d(Eigen::Vector3d::Constant(inf).asDiagonal()));
    }
}

// Times the trail does not bracket give no constraint.
TEST(ExternalPoseConstraint, NoBracketNoConstraint) {
    const TrailAdapter adapter = movingTrail();
    odometry::Parameters parameters;
    const geometry_test::CameraRig rig({geometry_test::RigCameraSpec()}, parameters);
    struct Case {
        const char *name;
        double time;
        bool useTrailTime;
    };
    const Case cases[] = {
        {"after the current pose", 2.01, false},
        {"after the current pose, trail times", 2.01, true},
        {"at the oldest past frame", 0.6, true},
        {"before every past frame", 0.2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExternalPoseConstraint constraint = odometry::makeExternalPoseConstraint(
            sampleAt(c.time), adapter, c.useTrailTime, false, rig.frames(), parameters);
        EXPECT_FALSE(constraint.valid);
    }
    TrailAdapter currentOnly;
    currentOnly.poses.push_back(adapter.poses.front());
    EXPECT_FALSE(odometry::makeExternalPoseConstraint(sampleAt(1.9), currentOnly, true, false, rig.frames(),
        parameters).valid);
}

} // namespace

} // namespace test_external_pose_state
