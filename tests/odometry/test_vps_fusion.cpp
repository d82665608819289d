// Visual-positioning fusion: rays of one camera matched to known world points
// correct the filter pose of the window entry nearest to the sample's time.

#include "codegen/parameters.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_jacobian.hpp"
#include "odometry/visual/visual_update.hpp"
#include "support/log_capture.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"
#include "tracker/frame/frame.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace test_vps_fusion {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::SampleSync;
using odometry::VisualUpdate;

// Pixel offsets and noise figures are divided by this to get normalized image units, so 1 px is 1
// / 400 = 0.0025. It has to equal the focal length of the rig's cameras, or the noise levels the
// tests compute would no longer be those the fusion uses.
constexpr double kFocal = 400; // the rig's default
// Highest entry number, not the number of entries: entries run from 0 to kTrail, which makes seven
// poses.
constexpr int kTrail = 6;
// The chi-square 95 % quantile of two degrees of freedom, -2 ln 0.05.
const double kChiSquare2 = -2.0 * std::log(0.05);

std::vector<RigCameraSpec> stereoRig() {
    RigCameraSpec first;
    RigCameraSpec second;
    // Turned a little and moved sideways, so that picking the wrong camera
    // shows.
    second.imuToCamera = geometry_test::transform(
        geometry_test::axisAngle(Eigen::Vector3d::UnitY(), 0.1), Eigen::Vector3d(-0.1, 0.02, 0.0));
    return {first, second};
}

velmora::Vector3d toApi(const Eigen::Vector3d &v) {
    return {v.x(), v.y(), v.z()};
}

// A filter whose trail holds known poses, a full window at times 0.1 k
// (entry 0 newest at 0.1 kTrail), a stereo rig and the fusion.
struct VpsScene {
    explicit VpsScene(int cameras = 2) : trail(kTrail), rig(rigFor(cameras), trail.parameters), store(trail.parameters) {
        geometry_test::fillLookingTrail(trail);
        // The bound is inclusive: frames 0 to 6 get times 0.0 to 0.6, one per trail entry.
        // Stopping at k < kTrail would leave the newest entry without a frame.
        for (int k = 0; k <= kTrail; ++k) store.addFrame(k, 0.1 * k);
    }

    static std::vector<RigCameraSpec> rigFor(int cameras) {
        std::vector<RigCameraSpec> specs = stereoRig();
        // One camera keeps only the first spec, which makes camera index 1 invalid. A count above
        // two would append default-constructed specs.
        specs.resize(static_cast<std::size_t>(cameras));
        return specs;
    }

    odometry::Parameters &parameters() { return trail.parameters; }
    odometry::EKF &ekf() { return *trail.ekf; }
    // Frames count upwards in time while entries count backwards, hence the subtraction: entry 0
    // gives 0.6, entry 2 gives 0.4 and entry kTrail gives 0.0.
    double entryTime(int entry) const { return 0.1 * (kTrail - entry); }

    VisualUpdate &fusion() {
        // Created on first use, so parameters a test changes after building the scene are already
        // set when create() receives them. The object is then kept for the life of the scene,
        // which lets a test see what carries over from one call to the next, such as a warning
        // given once.
        if (!update) update = VisualUpdate::create(trail.parameters);
        return *update;
    }

    geometry_test::EntryCamera camera(int entry, int cameraIndex) const {
        // The pose is read from the trail at the time of the call. The same call therefore gives
        // the predicted camera before a fusion and the corrected one after it, and a value needed
        // from before must be taken before fuse().
        return geometry_test::entryCamera(trail, entry, rig.spec(std::size_t(cameraIndex)).imuToCamera);
    }

    // A match whose ray is the direction of X from the camera of the entry as
    // the filter holds it, moved by `pixels`.
    velmora::CameraRayTo3DMatch matchFor(const Eigen::Vector3d &X, int entry, int cameraIndex,
        const Eigen::Vector2d &pixels = Eigen::Vector2d::Zero()) const {
        const Eigen::Vector2d n = geometry_test::project(camera(entry, cameraIndex), X) + pixels / kFocal;
        // The factor 2.5 leaves the ray neither of unit length nor with z = 1. Only the direction
        // carries the measurement, so a result agrees with the tests only if the ray is divided by
        // its z.
        return {toApi(2.5 * Eigen::Vector3d(n.x(), n.y(), 1.0)), toApi(X)};
    }

    // The world point `distance` metres ahead of the entry's camera along
    // normalized (x, y).
    Eigen::Vector3d ahead(int entry, int cameraIndex, double distance, double x, double y) const {
        const geometry_test::EntryCamera c = camera(entry, cameraIndex);
        // M turns world directions into the camera frame, so its transpose takes the camera
        // direction back to the world, starting at the centre c. Because of the normalization, the
        // distance is measured along the ray and the depth is smaller off axis: (0.6, 0.4) at 2 m
        // lies about 1.62 m deep. A negative distance puts the point behind the camera.
        return c.c + c.M.transpose() * (distance * Eigen::Vector3d(x, y, 1.0).normalized());
    }

    // Covariance std^2 s I.
    void setCovariance(double std) {
        // The filter holds its covariance multiplied by the square of covarianceScale. Variances
        // given in plain units have to be multiplied by s on the way in, and a covariance read
        // back has to be divided by s before it is compared with unscaled noise.
        const double s = parameters().odometry.covarianceScale * parameters().odometry.covarianceScale;
        const Eigen::Index n = ekf().getStateSize();
        ekf().setCovariance(std * std * s * Eigen::MatrixXd::Identity(n, n));
    }

    int fuse(const SampleSync::VpsSample &sample, odometry::FrameVisualization *visualization = nullptr) {
        return fusion().fuseVps(ekf(), store, rig.frames(), sample, visualization);
    }

    // Members are initialised in declaration order, and the rig and the store are built from
    // trail.parameters, so the trail has to stay ahead of them.
    TrailFilter trail;
    CameraRig rig;
    odometry::TrackStore store;
    std::unique_ptr<VisualUpdate> update;
};

double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    // The state stores quaternions as w, x, y, z, the order this Eigen constructor takes. The
    // angular distance is the same for q and -q, so a flipped sign does not count as an error.
    const Eigen::Quaterniond p(a(0), a(1), a(2), a(3));
    const Eigen::Quaterniond q(b(0), b(1), b(2), b(3));
    return p.normalized().angularDistance(q.normalized());
}

// Rays from the true camera to true world points with 1 px noise; the filter
// starts from a pose perturbed within the covariance it states. The fusion
// must bring both the position and the orientation closer to the truth.
TEST(VpsFusion, MatchesFromTheTruthPullAPerturbedPoseTowardsIt) {
    constexpr int kRuns = 50;
    int pulled = 0;
    for (int run = 0; run < kRuns; ++run) {
        VpsScene scene;
        // Seeding by run number gives each run its own points, noise and perturbation while
        // keeping a failing run repeatable.
        std::mt19937 rng(1000 + run);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        // The camera alternates with period 2 and the entry below cycles with period 3, so six
        // consecutive runs go through the six camera and entry pairs.
        scene.parameters().odometry.vpsCameraIndex = run % 2;
        const int camera = run % 2;
        const int entry = run % 3;

        // Truth: the filled trail. Points 2 to 8 m ahead of the true camera.
        const Eigen::Vector3d truePosition = scene.trail.position(entry);
        const Eigen::Vector4d trueOrientation = scene.trail.orientation(entry);
        SampleSync::VpsSample sample;
        // Entries are 0.1 s apart, so an offset of 0.01 s leaves this entry the nearest. For entry
        // 0 the sample is then slightly newer than the whole window.
        sample.time = scene.entryTime(entry) + 0.01;
        for (int i = 0; i < 20; ++i) {
            const Eigen::Vector3d X =
                scene.ahead(entry, camera, 2.0 + 3.0 * (uniform(rng) + 1.0), 0.6 * uniform(rng), 0.4 * uniform(rng));
            // The matches are made while the trail still holds the true pose. Moved below setPose,
            // they would be measurements of the perturbed pose and the test would lose its truth.
            sample.matches.push_back(scene.matchFor(X, entry, camera, Eigen::Vector2d(normal(rng), normal(rng))));
        }

        // 5 cm and about 1 degree of stated uncertainty, and a perturbation
        // drawn from it.
        const double s =
            scene.parameters().odometry.covarianceScale * scene.parameters().odometry.covarianceScale;
        const odometry::EkfStateLayout &layout = scene.ekf().getStateLayout();
        // A standard deviation of 1e-4 outside the chosen pose nearly fixes the rest of the state,
        // so the correction has to go into the position and orientation of the entry under test.
        Eigen::MatrixXd P = 1e-8 * s * Eigen::MatrixXd::Identity(layout.size(), layout.size());
        // The layout counts trail poses from -1, the current pose, so window entry e has trail
        // index e - 1. setPose below takes the same shifted index, whereas position() and
        // orientation() of the trail take the entry itself.
        const int p0 = layout.trailPositionIndex(entry - 1);
        const int q0 = layout.trailOrientationIndex(entry - 1);
        P.block<3, 3>(p0, p0) = 0.05 * 0.05 * s * Eigen::Matrix3d::Identity();
        // A deviation of 0.008 in a quaternion component turns the pose by about twice that angle:
        // 0.016 rad, or 0.92 degrees.
        P.block<4, 4>(q0, q0) = 0.008 * 0.008 * s * Eigen::Matrix4d::Identity();
        scene.ekf().setCovariance(P);
        const Eigen::Vector3d perturbedPosition =
            truePosition + 0.05 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
        const Eigen::Vector4d perturbedOrientation =
            (trueOrientation + 0.008 * Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)))
                .normalized();
        scene.trail.setPose(entry - 1, perturbedPosition, perturbedOrientation);
        const double positionBefore = (perturbedPosition - truePosition).norm();
        const double angleBefore = angleBetween(perturbedOrientation, trueOrientation);

        EXPECT_EQ(scene.fuse(sample), odometry::VPS_APPLIED) << run;
        const double positionAfter = (scene.trail.position(entry) - truePosition).norm();
        const double angleAfter = angleBetween(scene.trail.orientation(entry), trueOrientation);
        // A run counts only if both errors shrink. Position and orientation can partly stand in
        // for each other in the image, so one alone could improve at the expense of the other.
        if (positionAfter < positionBefore && angleAfter < angleBefore) ++pulled;
    }
    // Five runs may fail, because a perturbation drawn close to zero can leave less error than the
    // pixel noise puts back.
    EXPECT_GE(pulled, 45);
}

// One match applied is the textbook Kalman update with the reprojection
// Jacobian of the match (the point fixed, the entry's camera pose free) and
// the update noise; then every orientation is renormalised.
TEST(VpsFusion, OneMatchIsTheTextbookUpdate) {
    // Entry 0 is the current pose and entry 3 a past one in the trail, so the Jacobian has to land
    // in different state columns.
    for (const int entry : {0, 3}) {
        SCOPED_TRACE(entry);
        VpsScene scene;
        scene.parameters().odometry.vpsCameraIndex = 1;
        scene.parameters().odometry.vpsUpdateNoiseStd = 0.7;
        std::mt19937 rng(7);
        const double s =
            scene.parameters().odometry.covarianceScale * scene.parameters().odometry.covarianceScale;
        const Eigen::Index n = scene.ekf().getStateSize();
        // A full random covariance correlates the observed pose with the other states. The gain
        // then moves the whole state, and a wrong column or cross term shows up in the comparison.
        scene.ekf().setCovariance(ekf_test::randomCovariance(int(n), rng, 1e-4 * s));

        const Eigen::Vector3d X = scene.ahead(entry, 1, 4.0, 0.2, -0.1);
        SampleSync::VpsSample sample;
        sample.time = scene.entryTime(entry);
        sample.matches = {scene.matchFor(X, entry, 1, Eigen::Vector2d(1.5, -2.0))};

        // The measurement model written out: h(x) = the test's own
        // projection of X with the entry's camera; its Jacobian by central
        // differences must agree with the visual Jacobian used below.
        const auto model = [&] {
            const Eigen::Vector2d h = geometry_test::project(scene.camera(entry, 1), X);
            return Eigen::VectorXd(h);
        };
        // The model reads the camera from the same trail that stateDerivative shifts, so each
        // evaluation sees the shifted state. This checks the Jacobian independently before the
        // expected update is built on it.
        const Eigen::MatrixXd numeric = geometry_test::stateDerivative(scene.trail, model, 1e-6);
        std::vector<odometry::ObservationPair> pairs = {{entry, 1}};
        std::vector<odometry::CameraPoseRecord> records;
        odometry::computeCameraPoses(scene.ekf(), scene.rig.frames(), pairs, records);
        odometry::TriangulationResult point;
        point.point = X;
        const std::vector<Eigen::Vector2d> velocities = {Eigen::Vector2d::Zero()};
        Eigen::MatrixXd compact;
        Eigen::VectorXd predicted;
        ASSERT_EQ(odometry::visualJacobian({point, velocities, records, pairs, int(n), 2, true, -1, false}, compact,
                      predicted, scene.ekf().getStateLayout()),
            0);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, n);
        // The Jacobian comes back only as wide as it needs to be. Padding it with zeros to n
        // columns states that the remaining states have no influence on the projection.
        H.leftCols(compact.cols()) = compact;
        EXPECT_LT(geometry_test::worstColumnError(H, numeric), 1e-6);
        EXPECT_LT((predicted - model()).norm(), 1e-14);

        const Eigen::Vector3d ray(
            sample.matches[0].ray.x, sample.matches[0].ray.y, sample.matches[0].ray.z);
        // Division by z undoes the 2.5 scaling of matchFor and gives the measured point on the
        // plane z = 1, the units of the prediction.
        const Eigen::Vector2d z = ray.head<2>() / ray.z();
        // The 0.7 px set above as vpsUpdateNoiseStd becomes 0.7 / 400 = 0.00175 in normalized
        // units. It enters R squared and multiplied by s, because the covariance it is added to
        // carries the factor s as well.
        const double noise = 0.7 / kFocal;
        // The expectation is taken from the filter's state and covariance before fuse() changes
        // them, so this has to stay above the call.
        ekf_test::Estimate expected = ekf_test::textbookUpdate({scene.ekf().getState(), scene.ekf().getCovariance()},
            z - predicted, H, noise * noise * s * Eigen::Matrix2d::Identity(),
            scene.parameters().odometry.useJosephForm);
        const odometry::EkfStateLayout &layout = scene.ekf().getStateLayout();
        // Indices -1 to kTrail - 1 cover the seven orientations of the window. normalizeAt
        // receives P along with x, since rescaling a quaternion changes its covariance too.
        for (int i = -1; i < kTrail; ++i) ekf_test::normalizeAt(expected.x, expected.P, layout.trailOrientationIndex(i));

        odometry::FrameVisualization visualization;
        EXPECT_EQ(scene.fuse(sample, &visualization), odometry::VPS_APPLIED);
        EXPECT_EQ(visualization.vpsFlags, std::vector<int>{odometry::VPS_MATCH_APPLIED});
        EXPECT_LT((scene.ekf().getState() - expected.x).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_LT(ekf_test::relativeError(scene.ekf().getCovariance(), expected.P), 1e-9);
    }
}

// Many matches, outliers among them: each one gated against the covariance
// its predecessors left (a rejection widening the gate), linearised at the
// state they left, applied as the textbook update and followed by every
// orientation renormalised. The reference runs on a second filter that only
// supplies camera poses for the Jacobians.
TEST(VpsFusion, ManyMatchesAreTextbookUpdatesInTurn) {
    VpsScene scene;
    VpsScene reference;
    const int entry = 2;
    const int camera = 1;
    for (VpsScene *s : {&scene, &reference}) s->parameters().odometry.vpsCameraIndex = camera;
    std::mt19937 rng(23);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const odometry::VioParameters &p = scene.parameters().odometry;
    const double s = p.covarianceScale * p.covarianceScale;
    const Eigen::Index n = scene.ekf().getStateSize();
    const Eigen::MatrixXd P0 = ekf_test::randomCovariance(int(n), rng, 1e-5 * s);
    scene.ekf().setCovariance(P0);

    SampleSync::VpsSample sample;
    sample.time = scene.entryTime(entry) + 0.02;
    for (int i = 0; i < 40; ++i) {
        const Eigen::Vector3d X = scene.ahead(entry, camera, 2.0 + 3.0 * (uniform(rng) + 1.0), 0.6 * uniform(rng),
            0.4 * uniform(rng));
        // Every eighth match 200 px off: rejected.
        const double off = i % 8 == 7 ? 200.0 : 1.0;
        // Indices 7, 15, 23, 31 and 39 get the large offset. It is multiplied by a random draw, so
        // an outlier may still land inside the gate; the check on the expected flags below
        // therefore asks for three rejections, not five.
        sample.matches.push_back(scene.matchFor(X, entry, camera, off * Eigen::Vector2d(normal(rng), normal(rng))));
    }

    ekf_test::Estimate x{scene.ekf().getState(), P0};
    const odometry::EkfStateLayout &layout = scene.ekf().getStateLayout();
    // Two noise levels are at work. The gate's starts at vpsNoiseStd and grows with rejections,
    // while the one used for applying a match stays constant.
    double gateStd = p.vpsNoiseStd / kFocal;
    const double applyStd = p.vpsUpdateNoiseStd / kFocal;
    std::vector<int> expectedFlags;
    for (const velmora::CameraRayTo3DMatch &match : sample.matches) {
        // Puts the current estimate into the second filter, so the camera poses and the Jacobian
        // below belong to the state the previous match left. The filter under test must not be
        // touched before its own fuse() call.
        reference.ekf().setState(x.x);
        std::vector<odometry::ObservationPair> pairs = {{entry, camera}};
        std::vector<odometry::CameraPoseRecord> records;
        odometry::computeCameraPoses(reference.ekf(), reference.rig.frames(), pairs, records);
        odometry::TriangulationResult point;
        point.point = Eigen::Vector3d(match.point.x, match.point.y, match.point.z);
        const std::vector<Eigen::Vector2d> velocities = {Eigen::Vector2d::Zero()};
        Eigen::MatrixXd compact;
        Eigen::VectorXd predicted;
        ASSERT_EQ(odometry::visualJacobian({point, velocities, records, pairs, int(n), 2, true, -1, false}, compact,
                      predicted, layout),
            0);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, n);
        H.leftCols(compact.cols()) = compact;
        const Eigen::Vector2d r = Eigen::Vector2d(match.ray.x / match.ray.z, match.ray.y / match.ray.z) - predicted;
        // The gate works in unscaled units: P is divided by s and the gate variance carries no s.
        // The update further down keeps P scaled and multiplies its noise by s instead.
        const Eigen::Matrix2d S1 = H * (x.P / s) * H.transpose() + gateStd * gateStd * Eigen::Matrix2d::Identity();
        // The bound is -2 ln 0.05, about 5.99. The residual is weighed by its own predicted
        // spread, so a larger covariance lets a larger residual pass.
        if (r.dot(S1.inverse() * r) > kChiSquare2) {
            expectedFlags.push_back(odometry::VPS_MATCH_REJECTED);
            // The wider gate counts from the next match on, not for the one just refused. A
            // rejected match leaves x and P as they were.
            gateStd *= p.vpsGateGrowth;
            continue;
        }
        expectedFlags.push_back(odometry::VPS_MATCH_APPLIED);
        x = ekf_test::textbookUpdate(x, r, H, applyStd * applyStd * s * Eigen::Matrix2d::Identity(), p.useJosephForm);
        for (int i = -1; i < kTrail; ++i) ekf_test::normalizeAt(x.x, x.P, layout.trailOrientationIndex(i));
    }
    // Without this, a change of seed or parameters could leave the sequence free of outliers, and
    // the growing gate would no longer be exercised.
    ASSERT_GE(std::count(expectedFlags.begin(), expectedFlags.end(), odometry::VPS_MATCH_REJECTED), 3);

    odometry::FrameVisualization visualization;
    EXPECT_EQ(scene.fuse(sample, &visualization), odometry::VPS_APPLIED);
    EXPECT_EQ(visualization.vpsFlags, expectedFlags);
    EXPECT_LT((scene.ekf().getState() - x.x).cwiseAbs().maxCoeff(), 1e-9);
    const Eigen::MatrixXd &P = scene.ekf().getCovariance();
    EXPECT_LT(ekf_test::relativeError(P, x.P), 1e-9);
    // Exact equality on purpose: the covariance has to be symmetric to the last bit, not merely
    // within rounding.
    EXPECT_EQ(P, Eigen::MatrixXd(P.transpose()));
    // Rounding can push an eigenvalue that should be zero slightly below it. If the strict check
    // fails, a smallest eigenvalue above -1e-12 of the largest variance is still accepted.
    EXPECT_TRUE(scene.ekf().isPositiveSemiDefinite() ||
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues().minCoeff() >
            -1e-12 * P.diagonal().maxCoeff());
}

struct OutcomeCase {
    const char *name;
    std::function<void(VpsScene &, SampleSync::VpsSample &)> setup;
    int result;
    // One flag per match, in the order of the sample: 0 applied, 1 failed Jacobian, 2 rejected by
    // the gate, 3 ray not pointing forward. It stays empty when the sample is discarded as a
    // whole.
    std::vector<int> flags;
    bool stateChanges;
    std::string warning; // empty: no warning
};

// What becomes of a sample and its matches.
TEST(VpsFusion, Outcomes) {
    const auto forwardMatches = [](VpsScene &scene, SampleSync::VpsSample &sample, int entry, int count) {
        for (int i = 0; i < count; ++i) {
            // Each point lies 1 m farther out and in another direction than the last. The (2, 1)
            // px offset gives a non-zero residual, without which an applied match would leave the
            // state unchanged.
            sample.matches.push_back(
                scene.matchFor(scene.ahead(entry, 0, 3.0 + i, 0.1 * i, -0.05 * i), entry, 0, Eigen::Vector2d(2, 1)));
        }
    };
    // The result code alone does not tell whether the filter moved: the sample without matches
    // expects VPS_APPLIED with an unchanged state and a warning. That is why each case states the
    // flags, the state change and the warning separately.
    const std::vector<OutcomeCase> cases = {
        {"0.2 s from the nearest entry is fused",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                // Entry kTrail is the oldest, at 0.0 s, so the sample lies at -0.2 s, exactly on
                // the accepted limit.
                sample.time = scene.entryTime(kTrail) - 0.2;
                forwardMatches(scene, sample, kTrail, 2);
            },
            odometry::VPS_APPLIED, {0, 0}, true, ""},
        {"0.2001 s is too old; age from the newest entry, difference from the nearest",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                // The sample lies at -0.2001 s. Its age from the newest entry at 0.6 s is 0.8001
                // s, printed as 0.80, and its distance to the oldest entry is 0.2001 s, printed as
                // 0.20010.
                sample.time = scene.entryTime(kTrail) - 0.2001;
                forwardMatches(scene, sample, kTrail, 2);
            },
            odometry::VPS_TOO_OLD, {}, false,
            "Velmora WARN: Discarding too old VPS sample (age 0.80s, diff to frame 0.20010s).\n"},
        {"no matches",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) { sample.time = scene.entryTime(2) + 0.03; },
            odometry::VPS_APPLIED, {}, false,
            "Velmora WARN: Discarding VPS sample that has no points (age 0.17s, diff to frame 0.03000s).\n"},
        {"backward rays are not used",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                sample.time = scene.entryTime(1);
                forwardMatches(scene, sample, 1, 1);
                // A ray with z = 0 goes in front and one with z = -1 behind the usable match.
                // Neither can be projected by dividing by z, and the flags 3, 0, 3 show that
                // skipped matches keep their place in the list.
                sample.matches.insert(sample.matches.begin(), velmora::CameraRayTo3DMatch{{0.1, 0.0, 0.0}, {1.0, 2.0, 3.0}});
                sample.matches.push_back({{0.1, 0.2, -1.0}, {1.0, 2.0, 3.0}});
            },
            odometry::VPS_APPLIED, {3, 0, 3}, true, ""},
        {"only backward rays: none applied",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                sample.time = scene.entryTime(1);
                sample.matches.push_back({{0.1, 0.2, -1.0}, {1.0, 2.0, 3.0}});
            },
            odometry::VPS_NONE_APPLIED, {3}, false, ""},
        {"a point behind the camera fails its Jacobian",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                sample.time = scene.entryTime(0);
                const Eigen::Vector3d behind = scene.ahead(0, 0, -3.0, 0.1, 0.1);
                // The ray itself points forward, so the match passes the ray check and it is the
                // position of the point that makes it fail.
                sample.matches.push_back({{0.1, 0.1, 1.0}, toApi(behind)});
            },
            odometry::VPS_NONE_APPLIED, {1}, false, ""},
        {"a far outlier is rejected, the next match applied",
            [&](VpsScene &scene, SampleSync::VpsSample &sample) {
                sample.time = scene.entryTime(0);
                // At 300 px the residual is 15 times the 20 px gate noise, so the statistic is
                // near 225 against a bound of about 5.99.
                sample.matches.push_back(
                    scene.matchFor(scene.ahead(0, 0, 3.0, 0.0, 0.0), 0, 0, Eigen::Vector2d(300, 0)));
                forwardMatches(scene, sample, 0, 1);
            },
            odometry::VPS_APPLIED, {2, 0}, true, ""},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        VpsScene scene;
        scene.setCovariance(1e-3);
        SampleSync::VpsSample sample;
        c.setup(scene, sample);
        const Eigen::VectorXd before = scene.ekf().getState();
        odometry::FrameVisualization visualization;
        int result = -1;
        const velmora_test::CapturedOutput log =
            velmora_test::captureOutput([&] { result = scene.fuse(sample, &visualization); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log.err, c.warning);
        EXPECT_EQ(visualization.vpsFlags, c.flags);
        // Compared exactly, so a sample that applies nothing must leave every state component
        // unchanged to the bit.
        EXPECT_EQ(scene.ekf().getState() != before, c.stateChanges);
    }
}

// vpsCameraIndex naming no tracking frame disables the fusion: a warning on
// the first call only, result 3 on every call, the filter untouched.
TEST(VpsFusion, AnInvalidCameraIndexIsWarnedOnce) {
    // With a single camera the only valid index is 0; 1 is just past the end and -1 just below the
    // start.
    for (const int index : {1, -1}) {
        SCOPED_TRACE(index);
        VpsScene scene(1);
        scene.setCovariance(1e-3);
        scene.parameters().odometry.vpsCameraIndex = index;
        SampleSync::VpsSample sample;
        sample.time = scene.entryTime(0);
        sample.matches.push_back(scene.matchFor(scene.ahead(0, 0, 3.0, 0, 0), 0, 0, Eigen::Vector2d(2, 1)));
        const Eigen::VectorXd before = scene.ekf().getState();
        std::string warnings;
        for (int call = 0; call < 3; ++call) {
            int result = -1;
            // Output of the three calls is joined, so the comparison below holds only if two of
            // them print nothing. The calls share one fusion object, because the scene keeps it
            // after the first.
            warnings += velmora_test::captureOutput([&] { result = scene.fuse(sample); }).err;
            EXPECT_EQ(result, odometry::VPS_INVALID_CAMERA);
        }
        EXPECT_EQ(warnings, "Velmora WARN: -vpsCameraIndex is not valid, VPS fusion is disabled.\n");
        EXPECT_EQ(scene.ekf().getState(), before);
    }
}

// Each rejection widens the gate by vpsGateGrowth: a match whose residual
// lies between the gates after two and after three rejections is refused
// after two outliers and taken after three. With a negligible covariance
// the gate statistic is |r|^2 / sigma^2.
TEST(VpsFusion, TheGateGrowsWithEveryRejection) {
    const double growth = 1.03;
    const double sigma0 = 20.0 / kFocal;
    // |r|^2 / sigma0^2 = q 1.03^5: above q 1.03^4 and below q 1.03^6.
    const double residual = sigma0 * std::sqrt(kChiSquare2) * std::pow(growth, 2.5);
    for (const int outliers : {2, 3}) {
        SCOPED_TRACE(outliers);
        VpsScene scene;
        // The covariance has to be negligible here: a share of it in the gate statistic would
        // shift the narrow margin between the two gates.
        scene.setCovariance(1e-9);
        // The expected outcome is worked out for a growth of 1.03, so a changed default stops the
        // test here instead of giving a puzzling flag mismatch.
        ASSERT_EQ(scene.parameters().odometry.vpsGateGrowth, growth);
        SampleSync::VpsSample sample;
        sample.time = scene.entryTime(0);
        for (int i = 0; i < outliers; ++i) {
            // Offsets of 400, 800 and 1200 px are 1, 2 and 3 in normalized units, far outside a
            // gate of about 0.12 even after it has grown.
            sample.matches.push_back(
                scene.matchFor(scene.ahead(0, 0, 3.0, 0.1 * i, 0.0), 0, 0, Eigen::Vector2d(400 * (i + 1), 0)));
        }
        sample.matches.push_back(
            scene.matchFor(scene.ahead(0, 0, 5.0, -0.1, 0.1), 0, 0, Eigen::Vector2d(residual * kFocal, 0)));
        odometry::FrameVisualization visualization;
        scene.fuse(sample, &visualization);
        std::vector<int> expected(std::size_t(outliers), odometry::VPS_MATCH_REJECTED);
        expected.push_back(outliers == 3 ? odometry::VPS_MATCH_APPLIED : odometry::VPS_MATCH_REJECTED);
        EXPECT_EQ(visualization.vpsFlags, expected);
    }
}

// The visualisation's lists, one entry per match: the ray's pixel, and the
// point's pixel in the VPS camera before and after the update.
TEST(VpsFusion, FillsTheVisualization) {
    VpsScene scene;
    scene.setCovariance(1e-2);
    scene.parameters().odometry.vpsCameraIndex = 1;
    const int entry = 2;
    SampleSync::VpsSample sample;
    // The sample lies at 0.36 s, 0.04 s from entry 2 and 0.06 s from entry 3, so entry 2 is still
    // the nearest.
    sample.time = scene.entryTime(entry) - 0.04;
    const std::vector<Eigen::Vector3d> points = {scene.ahead(entry, 1, 3.0, 0.1, 0.2),
        scene.ahead(entry, 1, 6.0, -0.3, 0.1), scene.ahead(entry, 1, 4.0, 0.0, -0.2)};
    for (const Eigen::Vector3d &X : points) sample.matches.push_back(scene.matchFor(X, entry, 1, Eigen::Vector2d(6, -4)));
    // A point behind the camera has no pixel; its ray still has one.
    sample.matches.push_back({{0.0, 0.0, 1.0}, toApi(scene.ahead(entry, 1, -2.0, 0.0, 0.0))});
    // A backward ray has no pixel; its point has.
    sample.matches.push_back({{0.0, 0.0, -1.0}, toApi(points[0])});

    const auto pixel = [](const Eigen::Vector2d &n) {
        // For example, the normalized point (0.1, 0.2) becomes the pixel (359.5, 319.5).
        return Eigen::Vector2d(kFocal * n.x() + 319.5, kFocal * n.y() + 239.5);
    };
    const auto expectPixel = [](const tracker::Feature::Point &got, const Eigen::Vector2d &want, const char *what) {
        EXPECT_NEAR(got.x, want.x(), 1e-3) << what;
        EXPECT_NEAR(got.y, want.y(), 1e-3) << what;
    };
    // Has to be filled before fuse(), since the camera is read from the filter. The value computed
    // for the point behind the camera is not used below.
    std::vector<Eigen::Vector2d> before;
    for (const velmora::CameraRayTo3DMatch &m : sample.matches) {
        before.push_back(pixel(geometry_test::project(
            scene.camera(entry, 1), Eigen::Vector3d(m.point.x, m.point.y, m.point.z))));
    }

    odometry::FrameVisualization visualization;
    // Starts at a value other than the expected 1, so the check below proves that the fusion
    // writes the field.
    visualization.vpsCamera = 7;
    ASSERT_EQ(scene.fuse(sample, &visualization), odometry::VPS_APPLIED);

    EXPECT_EQ(visualization.vpsCamera, 1u);
    EXPECT_EQ(visualization.vpsFlags, (std::vector<int>{0, 0, 0, 1, 3}));
    ASSERT_EQ(visualization.vpsProjected.size(), 5u);
    ASSERT_EQ(visualization.vpsFirst.size(), 5u);
    ASSERT_EQ(visualization.vpsSecond.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const velmora::Vector3d &r = sample.matches[i].ray;
        // The pixel (-1, -1) stands for a missing one, here for a ray that does not point forward.
        const Eigen::Vector2d rayPixel = r.z > 0 ? pixel(Eigen::Vector2d(r.x / r.z, r.y / r.z)) : Eigen::Vector2d(-1, -1);
        expectPixel(visualization.vpsProjected[i], rayPixel, "ray");
        // Index 3 is the point behind the camera. Match 4 has only a backward ray, so its point is
        // still expected in both the before and the after list.
        const bool visible = i != 3;
        expectPixel(visualization.vpsFirst[i], visible ? before[i] : Eigen::Vector2d(-1, -1), "before");
        const Eigen::Vector3d X(sample.matches[i].point.x, sample.matches[i].point.y, sample.matches[i].point.z);
        const Eigen::Vector2d after =
            visible ? pixel(geometry_test::project(scene.camera(entry, 1), X)) : Eigen::Vector2d(-1, -1);
        expectPixel(visualization.vpsSecond[i], after, "after");
    }
    // The update moved the predictions towards the rays.
    for (std::size_t i = 0; i < 3; ++i) {
        const Eigen::Vector2d ray(visualization.vpsProjected[i].x, visualization.vpsProjected[i].y);
        const Eigen::Vector2d first(visualization.vpsFirst[i].x, visualization.vpsFirst[i].y);
        const Eigen::Vector2d second(visualization.vpsSecond[i].x, visualization.vpsSecond[i].y);
        // Only the three applied matches are checked. Each prediction has to lose more than half
        // of its distance to the ray, so lists holding the same pixels before and after would
        // fail.
        EXPECT_LT((second - ray).norm(), 0.5 * (first - ray).norm()) << i;
    }
}

} // namespace

} // namespace test_vps_fusion
