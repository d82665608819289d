/*
 * Checks the analytic camera pose records and the measurement Jacobian of tracked image points
 * against central differences of separately computed projections. A Scene supplies a filter with a
 * filled pose trail and a two-camera rig. Observation pairs (window entry, camera) go through
 * computeCameraPoses to give records, and visualJacobian turns the records and a point into a
 * prediction and H. The numeric side perturbs the filter state itself, so the records and H must
 * be taken at the unperturbed state. The remaining tests cover the compact width, the depth
 * failure codes and out-of-range input.
 */
#include "odometry/visual/camera_pose.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/visual_jacobian.hpp"
#include "support/visual_geometry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_visual_jacobian {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::CameraPoseRecord;
using odometry::ObservationPair;

// Entry 0 is the current pose and entries 1 to 6 are the trail, so 6 is the last valid entry and 7
// the first invalid one.
constexpr int kTrail = 6;
// Central-difference step, used for state components and also, in seconds, for the time shift.
constexpr double kStep = 1e-6;

// The two rotations stay small and different in either mode; only the camera offsets are switched
// off.
std::vector<RigCameraSpec> stereoRig(bool withTranslation) {
    RigCameraSpec first, second;
    const Eigen::Vector3d t0 = withTranslation ? Eigen::Vector3d(0.05, -0.02, 0.01) : Eigen::Vector3d::Zero();
    const Eigen::Vector3d t1 = withTranslation ? Eigen::Vector3d(-0.06, 0.004, 0.02) : Eigen::Vector3d::Zero();
    first.imuToCamera = geometry_test::transform(geometry_test::axisAngle({0.2, 1, 0.1}, 0.03), t0);
    second.imuToCamera = geometry_test::transform(geometry_test::axisAngle({1, -0.3, 0.2}, 0.05), t1);
    return {first, second};
}

// A filter with a trail of looking poses and extra vectors, and a rig.
struct Scene {
    explicit Scene(bool withTranslation) : trail(kTrail, true, 2), rig(stereoRig(withTranslation), trail.parameters) {
        // The trail must be filled before the state is copied below, since writing back an older
        // copy would undo the poses.
        geometry_test::fillLookingTrail(trail);
        // The extra vectors hold points in view.
        Eigen::VectorXd x = trail.ekf->getState();
        x.segment<3>(trail.ekf->getExtraVectorIndex(0)) = Eigen::Vector3d(0.1, -0.1, 3.5);
        x.segment<3>(trail.ekf->getExtraVectorIndex(1)) = Eigen::Vector3d(-0.4, 0.3, 5.0);
        trail.ekf->setState(x);
    }
    const odometry::EkfStateLayout &layout() const { return trail.ekf->getStateLayout(); }
    Eigen::Matrix4d imuToCamera(std::int64_t camera) const { return rig.spec(std::size_t(camera)).imuToCamera; }

    // Must stay declared before `rig`: members are constructed in declaration order, and the rig
    // is built from this member's parameters.
    TrailFilter trail;
    CameraRig rig;
};

TEST(CameraPoseTest, RecordsMatchTheFilterPosesAndCameraExtrinsics) {
    Scene scene(true);
    // Covers the current pose in both cameras, a middle trail entry and the oldest entry, 6.
    const std::vector<ObservationPair> pairs = {{0, 0}, {0, 1}, {3, 1}, {kTrail, 0}};
    std::vector<CameraPoseRecord> records(9); // shrinks to the pair count
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), pairs, records);
    ASSERT_EQ(records.size(), pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const Eigen::Matrix4d T = scene.imuToCamera(pairs[k].camera);
        const auto expected = geometry_test::entryCamera(scene.trail, int(pairs[k].frame), T);
        EXPECT_TRUE(records[k].worldToCamera.isApprox(expected.M, 1e-14));
        EXPECT_TRUE(records[k].cameraCentre.isApprox(expected.c, 1e-14));
        // Compared exactly, without a tolerance: the translation has to be the extrinsic's own
        // column, not a recomputed value.
        EXPECT_EQ(records[k].imuToCameraTranslation, Eigen::Vector3d(T.block<3, 1>(0, 3)));
        EXPECT_FALSE(records[k].hasStereoPoint);

        // dM/dq_j by central differences of the independent formula.
        const int index = scene.layout().trailOrientationIndex(int(pairs[k].frame) - 1);
        // Entry e has its orientation at trail index e - 1, so entry 0 gives -1 (the current pose)
        // and entry 6 gives 5. The four quaternion components are stepped as independent numbers,
        // and this loop does not renormalise them.
        for (int j = 0; j < 4; ++j) {
            const Eigen::VectorXd x0 = scene.trail.ekf->getState();
            Eigen::VectorXd x = x0;
            x(index + j) += kStep;
            scene.trail.ekf->setState(x);
            const Eigen::Matrix3d plus = geometry_test::entryCamera(scene.trail, int(pairs[k].frame), T).M;
            // Starts again from x0 rather than subtracting two steps, so the rounding of the first
            // step does not carry over.
            x(index + j) = x0(index + j) - kStep;
            scene.trail.ekf->setState(x);
            const Eigen::Matrix3d minus = geometry_test::entryCamera(scene.trail, int(pairs[k].frame), T).M;
            // Puts the state back, as the next component, the single-pair check below and the
            // later pairs all assume the original poses.
            scene.trail.ekf->setState(x0);
            EXPECT_LT((records[k].worldToCameraDerivatives[j] - (plus - minus) / (2 * kStep)).norm(), 1e-8);
        }

        Eigen::Vector3d centre;
        Eigen::Matrix3d rotation;
        odometry::cameraPoseRecord(*scene.trail.ekf, scene.rig.frames(), pairs[k], centre, rotation);
        EXPECT_TRUE(rotation.isApprox(expected.M, 1e-14));
        EXPECT_TRUE(centre.isApprox(expected.c, 1e-14));
    }

    // A camera without a tracking frame, an entry beyond the trail.
    EXPECT_THROW(odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), {{0, 2}}, records),
        std::out_of_range);
    EXPECT_THROW(odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), {{kTrail + 1, 0}}, records),
        std::out_of_range);
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    EXPECT_THROW(odometry::cameraPoseRecord(*scene.trail.ekf, scene.rig.frames(), {-1, 0}, centre, rotation),
        std::out_of_range);
}

struct JacobianCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters
    // GoogleTest accepts there.
    const char *name;
    bool compact;
    bool timeShift;
    // -1: a fixed world point; 0/1: the point is that extra vector;
    // 2: the point triangulated (Gauss-Newton) with derivatives.
    int point;
    bool withTranslation;
};

class VisualJacobianTest : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(VisualJacobianTest, ColumnsMatchCentralDifferencesThroughTheFilterState) {
    const JacobianCase &c = GetParam();
    Scene scene(c.withTranslation);
    // Entry 0 twice (both cameras), older entries in either camera.
    const std::vector<ObservationPair> pairs = {{0, 0}, {0, 1}, {2, 0}, {3, 1}, {5, 0}};
    const std::size_t n = pairs.size();
    const Eigen::Vector3d fixedPoint(0.35, -0.2, 4.2);
    // -1 means that the point is not part of the state, so H gets no extra vector columns.
    const int extraIndex = c.point == 0 || c.point == 1 ? scene.trail.ekf->getExtraVectorIndex(c.point) : -1;
    std::vector<Eigen::Vector2d> velocities;
    // Each observation gets its own velocity, from (0.02, 0) for the first to (0.10, -0.06) for
    // the fifth, so that mixed-up rows would show.
    for (std::size_t k = 0; k < n; ++k) velocities.emplace_back(0.02 * (k + 1), -0.015 * k);

    // Noise-free observations of the fixed point (the triangulated case
    // triangulates them).
    std::vector<Eigen::Vector2d> observed;
    for (const ObservationPair &p : pairs) {
        // Projected once at the unperturbed state and then held fixed. When a pose is perturbed
        // later, the triangulated point moves while its measurements do not, which is the
        // dependence the point's derivatives describe.
        observed.push_back(geometry_test::project(
            geometry_test::entryCamera(scene.trail, int(p.frame), scene.imuToCamera(p.camera)), fixedPoint));
    }
    odometry::TriangulationWorkspace workspace(scene.trail.parameters);
    std::vector<CameraPoseRecord> records;
    odometry::TriangulationResult result;

    // The point (and its derivatives) at the filter's current state, with
    // the observations shifted by `shift` seconds of time shift.
    const auto pointAt = [&](double shift, bool derivatives) -> Eigen::Vector3d {
        // Read from the filter at each call, so perturbing the extra vector's own state columns
        // moves the prediction.
        if (c.point == 0 || c.point == 1) return scene.trail.ekf->getExtraVector(c.point);
        if (c.point == -1) return fixedPoint;
        std::vector<Eigen::Vector2d> z = observed;
        // A shift of 0.001 s moves the fifth observation by (0.0001, -0.00006).
        for (std::size_t k = 0; k < n; ++k) z[k] += shift * velocities[k];
        std::vector<CameraPoseRecord> poses;
        // The poses are recomputed here because the caller may have perturbed the state; `records`
        // would be stale.
        odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), pairs, poses);
        odometry::TriangulationInput input{pairs, z, velocities, poses, 2, false, derivatives, derivatives};
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion cannot be used in a
        // lambda that returns a value. The call also overwrites the shared `result`.
        EXPECT_EQ(odometry::triangulateTrackGaussNewton(workspace, input, result, nullptr), 0);
        return result.point;
    };
    // Independent predictions of every observation.
    const auto predictedAt = [&](double shift) -> Eigen::VectorXd {
        const Eigen::Vector3d X = pointAt(shift, false);
        Eigen::VectorXd out(2 * n);
        for (std::size_t k = 0; k < n; ++k) {
            out.segment<2>(2 * k) = geometry_test::project(
                geometry_test::entryCamera(scene.trail, int(pairs[k].frame), scene.imuToCamera(pairs[k].camera)), X);
        }
        return out;
    };

    result.positionDerivatives.clear();
    result.orientationDerivatives.clear();
    result.timeShiftDerivative.setZero();
    result.point = pointAt(0.0, true);
    // Only a triangulated point carries derivatives. For the others, empty lists and a zero
    // time-shift derivative stand for a point that does not move with the poses or the shift.
    if (c.point != 2) {
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
        result.timeShiftDerivative.setZero();
    }
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), pairs, records);
    // Starts at a wrong size on purpose: visualJacobian has to resize it, which the size checks
    // below confirm.
    Eigen::MatrixXd H(1, 1);
    Eigen::VectorXd predicted;
    const int stateSize = scene.trail.ekf->getStateSize();
    odometry::VisualJacobianInput input{
        result, velocities, records, pairs, stateSize, 2, c.compact, extraIndex, c.timeShift};
    // Has to run before predictedAt, which in the triangulated case triangulates again into the
    // same `result`, this time without asking for derivatives.
    ASSERT_EQ(odometry::visualJacobian(input, H, predicted, scene.layout()), 0);
    EXPECT_LT((predicted - predictedAt(0.0)).norm(), 1e-12);

    Eigen::MatrixXd numeric = geometry_test::stateDerivative(scene.trail, [&] { return predictedAt(0.0); }, kStep);
    const int sft = scene.layout().index(odometry::EkfVariable::SFT);
    if (c.timeShift) {
        Eigen::VectorXd rate = (predictedAt(kStep) - predictedAt(-kStep)) / (2 * kStep);
        // The shift moves the measurement as well as the point, so the column is the prediction's
        // rate minus the observation's velocity. For a fixed point the rate is zero, and the
        // second observation's rows are (-0.04, 0.015).
        for (std::size_t k = 0; k < n; ++k) rate.segment<2>(2 * k) -= velocities[k];
        numeric.col(sft) = rate;
    }

    // Width: the highest column the track touches (entry 5's orientation,
    // the extra vector, the time shift), or the whole state.
    Eigen::Index width = stateSize;
    if (c.compact) {
        // Entry 5 is trail index 4, and its quaternion takes four columns. SFT has no term of its
        // own, so this relies on its column lying below that end.
        width = scene.layout().trailOrientationIndex(4) + 4;
        if (extraIndex >= 1) width = std::max<Eigen::Index>(width, extraIndex + 3);
    }
    ASSERT_EQ(H.rows(), Eigen::Index(2 * n));
    ASSERT_EQ(H.cols(), width);
    EXPECT_LT(geometry_test::worstColumnError(H, numeric.leftCols(width)), 1e-6) << c.name;
    // Nothing the model does not depend on beyond the compact width.
    EXPECT_LT(numeric.rightCols(stateSize - width).norm(), 1e-6);
}

// Extra vector 1 runs at full width and extra vector 0 at compact width; fixedPointCompact is the
// one case without the time shift.
INSTANTIATE_TEST_SUITE_P(Cases, VisualJacobianTest,
    ::testing::Values(JacobianCase{"fixedPointFull", false, true, -1, true},
        JacobianCase{"fixedPointCompact", true, false, -1, true},
        JacobianCase{"extraVectorFull", false, true, 1, true},
        JacobianCase{"extraVectorCompact", true, true, 0, true},
        // Triangulated points: the point's own derivatives hold camera
        // centres fixed under orientation changes, so those columns are exact
        // only without an IMU-to-camera translation.
        JacobianCase{"triangulatedFull", false, true, 2, false},
        JacobianCase{"triangulatedCompact", true, true, 2, false}),
    [](const ::testing::TestParamInfo<JacobianCase> &info) { return std::string(info.param.name); });

TEST(VisualJacobianTest, CompactWidthAndDepthFailures) {
    Scene scene(true);
    odometry::TriangulationResult point;
    point.point = Eigen::Vector3d(0.2, 0.1, 4.0);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d(0.1, 0.1));
    std::vector<ObservationPair> pairs = {{0, 0}, {0, 1}};
    std::vector<CameraPoseRecord> records;
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), pairs, records);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    const int size = scene.trail.ekf->getStateSize();

    // Entry 0 only: the POS and ORI blocks (and the time shift when asked).
    odometry::VisualJacobianInput compact{point, velocities, records, pairs, size, 2, true, -1, false};
    ASSERT_EQ(odometry::visualJacobian(compact, H, predicted, scene.layout()), 0);
    // POS (3), VEL (3) and ORI (4). VEL lies inside the width although no observation depends on
    // it, so its columns must be written as zeros.
    EXPECT_EQ(H.cols(), 10);
    EXPECT_EQ(H.middleCols<3>(3).norm(), 0.0); // VEL
    compact.timeShift = true;
    ASSERT_EQ(odometry::visualJacobian(compact, H, predicted, scene.layout()), 0);
    EXPECT_EQ(H.cols(), scene.layout().index(odometry::EkfVariable::SFT) + 1);

    // A point in the plane of a camera, and one behind it.
    Scene flat(false);
    // Index -1 sets the current pose, which is entry 0. With an identity pose and a default
    // camera, the point's z is its depth; the scene's own rig has tilted cameras, where z = 0
    // would not lie in the image plane.
    flat.trail.setPose(-1, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
    CameraRig plain({RigCameraSpec()}, flat.trail.parameters);
    pairs = {{0, 0}};
    odometry::computeCameraPoses(*flat.trail.ekf, plain.frames(), pairs, records);
    // The input refers to `point` and `pairs` rather than copying them, so the edits below take
    // effect without rebuilding it. `size` comes from the other scene, which has the same trail
    // length and extra vectors.
    odometry::VisualJacobianInput single{point, velocities, records, pairs, size, 2, false, -1, false};
    point.point = Eigen::Vector3d(1.0, 2.0, 0.0);
    EXPECT_EQ(odometry::visualJacobian(single, H, predicted, flat.layout()), odometry::VISUAL_JACOBIAN_ZERO_DEPTH);
    point.point = Eigen::Vector3d(1.0, 2.0, -3.0);
    EXPECT_EQ(odometry::visualJacobian(single, H, predicted, flat.layout()),
        odometry::VISUAL_JACOBIAN_NEGATIVE_DEPTH);

    // Derivative lists that do not match the observations.
    point.point = Eigen::Vector3d(0.0, 0.0, 3.0);
    // Three derivatives against one observation. The point was first moved back in front of the
    // camera, so that the depth codes cannot end the call before the lists are used.
    point.positionDerivatives.resize(3);
    point.orientationDerivatives.resize(3);
    EXPECT_THROW(odometry::visualJacobian(single, H, predicted, flat.layout()), std::out_of_range);
    point.positionDerivatives.clear();
    point.orientationDerivatives.clear();
    // The lists are cleared and the records still describe entry 0, so the exception has to come
    // from entry 7 having no columns in the state.
    pairs = {{kTrail + 1, 0}};
    EXPECT_THROW(odometry::visualJacobian(single, H, predicted, flat.layout()), std::out_of_range);
}

} // namespace

} // namespace test_visual_jacobian
