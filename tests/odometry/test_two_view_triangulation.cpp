/*
 * Checks two-view triangulation, both the point it returns and its 3 x 15 derivative matrix, on
 * poses taken from a simulated filter trail. A shared fixture turns the filter state into camera
 * pose records and projects a known world point into chosen trail entries, so the true answer is
 * known. One test compares the result with that point and then feeds in degenerate ray pairs. The
 * other perturbs the filter state and the observation time, solves again and compares the slopes
 * with the analytic columns, so the records have to be rebuilt after each state change.
 */
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/two_view_triangulation.hpp"
#include "support/visual_geometry.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <functional>

namespace test_two_view_triangulation {

namespace {

using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::CameraPoseRecord;
using odometry::ObservationPair;

// Used for state entries and for the time shift alike. The truncation error of a central
// difference goes with the square of the step, about 1e-12 here, far under the 1e-6 tolerance.
constexpr double kStep = 1e-6;

struct Views {
    // No IMU-to-camera translation: orientation changes turn each camera
    // about its centre, as the two-view derivatives assume.
    Views() : trail(4, true), rig(std::make_unique<geometry_test::CameraRig>(
                                      std::vector<RigCameraSpec>{spec()}, trail.parameters)) {
        geometry_test::fillLookingTrail(trail, 0.3);
    }
    // Shared by the rig and by observe(), so the pose records and the projected points use the
    // same camera mounting.
    static RigCameraSpec spec() {
        RigCameraSpec s;
        s.imuToCamera = geometry_test::transform(geometry_test::axisAngle({0.3, 1, 0.2}, 0.04), Eigen::Vector3d::Zero());
        return s;
    }
    // Reads the filter state at the time of the call, so a setState() made beforehand shows up in
    // the returned records.
    std::vector<CameraPoseRecord> records(const std::vector<ObservationPair> &pairs) const {
        std::vector<CameraPoseRecord> out;
        odometry::computeCameraPoses(*trail.ekf, rig->frames(), pairs, out);
        return out;
    }
    Eigen::Vector2d observe(int entry, const Eigen::Vector3d &X) const {
        return geometry_test::project(geometry_test::entryCamera(trail, entry, spec().imuToCamera), X);
    }

    // Must stay declared before rig: members are initialised in declaration order, and the rig is
    // built from trail.parameters.
    TrailFilter trail;
    std::unique_ptr<geometry_test::CameraRig> rig;
};

TEST(TwoViewTriangulationTest, IntersectingRaysGiveThePointInTheFirstCamera) {
    Views views;
    const Eigen::Vector3d X(0.4, -0.3, 3.5);
    // The first number of each pair is the trail entry and has to match the entry given to
    // observe() below.
    const auto records = views.records({{1, 0}, {4, 0}});
    const Eigen::Vector2d za = views.observe(1, X), zb = views.observe(4, X);
    odometry::TwoViewInput input;
    input.first = &records[0];
    input.second = &records[1];
    input.firstNormalized = &za;
    input.secondNormalized = &zb;
    const Eigen::Vector3d P = odometry::triangulateTwoView(input);
    const Eigen::Vector3d expected = records[0].worldToCamera * (X - records[0].cameraCentre);
    EXPECT_LT((P - expected).norm(), 1e-9);

    // Same centres: (0, 0, 0), also with derivatives (finite, no failure).
    CameraPoseRecord same = records[1];
    // Only the centre is copied; the second rotation stays, so the baseline is zero while the
    // orientations still differ.
    same.cameraCentre = records[0].cameraCentre;
    input.second = &same;
    EXPECT_EQ(odometry::triangulateTwoView(input), Eigen::Vector3d::Zero());
    Eigen::Matrix<double, 3, 15> J;
    input.computeDerivatives = true;
    EXPECT_EQ(odometry::triangulateTwoView(input, &J), Eigen::Vector3d::Zero());
    EXPECT_TRUE(J.allFinite());

    // Parallel rays: the minimum-norm depths, finite.
    input.second = &records[1];
    // Rotates the first ray to world axes and on into the second camera, giving both views the
    // same world direction from different centres.
    const Eigen::Vector2d parallel = (records[1].worldToCamera * records[0].worldToCamera.transpose() *
        Eigen::Vector3d(za.x(), za.y(), 1.0)).hnormalized();
    input.secondNormalized = &parallel;
    EXPECT_TRUE(odometry::triangulateTwoView(input, &J).allFinite());
    EXPECT_TRUE(J.allFinite());
}

struct TwoViewCase {
    const char *name;
    double noise; // normalized units added to the second observation
    // When false, the last derivative column is expected to be exactly zero.
    bool timeShift;
};

class TwoViewJacobianTest : public ::testing::TestWithParam<TwoViewCase> {};

TEST_P(TwoViewJacobianTest, ColumnsMatchCentralDifferences) {
    const TwoViewCase &c = GetParam();
    Views views;
    const Eigen::Vector3d X(-0.3, 0.25, 4.0);
    const std::vector<ObservationPair> pairs = {{0, 0}, {3, 0}};
    const Eigen::Vector2d za0 = views.observe(0, X);
    // Noise 0.004 moves the observation by (0.004, -0.002), so the rays no longer meet exactly.
    const Eigen::Vector2d zb0 = views.observe(3, X) + Eigen::Vector2d(c.noise, -0.5 * c.noise);
    const Eigen::Vector2d va(0.03, -0.02), vb(-0.05, 0.04);

    // Observations are captured before any perturbation and stay fixed while the poses move. A
    // shift of 1e-6 moves the first one by (3e-8, -2e-8).
    const auto solve = [&](double shift, Eigen::Matrix<double, 3, 15> *J) {
        const auto records = views.records(pairs);
        const Eigen::Vector2d za = za0 + shift * va, zb = zb0 + shift * vb;
        odometry::TwoViewInput input;
        input.first = &records[0];
        input.second = &records[1];
        input.firstNormalized = &za;
        input.secondNormalized = &zb;
        input.firstVelocity = &va;
        input.secondVelocity = &vb;
        input.computeDerivatives = J != nullptr;
        input.computeTimeShiftDerivative = c.timeShift;
        return odometry::triangulateTwoView(input, J);
    };
    Eigen::Matrix<double, 3, 15> J;
    const Eigen::Vector3d P = solve(0.0, &J);
    // Asking for derivatives must not change the point, not even by rounding.
    EXPECT_EQ(P, solve(0.0, nullptr));

    // Pose columns through the filter state of the two entries (POS/ORI for
    // entry 0, trail pose 2 for entry 3).
    const odometry::EkfStateLayout &layout = views.trail.ekf->getStateLayout();
    const int columns[2][2] = {{layout.trailPositionIndex(-1), layout.trailOrientationIndex(-1)},
        {layout.trailPositionIndex(2), layout.trailOrientationIndex(2)}};
    Eigen::Matrix<double, 3, 15> numeric = Eigen::Matrix<double, 3, 15>::Zero();
    const Eigen::VectorXd x0 = views.trail.ekf->getState();
    for (int view = 0; view < 2; ++view) {
        for (int k = 0; k < 7; ++k) {
            // Three position entries, then four orientation entries: view 1 with k = 5 perturbs
            // orientation component 2 and fills column 12.
            const int index = k < 3 ? columns[view][0] + k : columns[view][1] + k - 3;
            Eigen::VectorXd x = x0;
            x(index) += kStep;
            views.trail.ekf->setState(x);
            const Eigen::Vector3d plus = solve(0.0, nullptr);
            // Set from x0 rather than stepped back from the raised value, so no rounding carries
            // over.
            x(index) = x0(index) - kStep;
            views.trail.ekf->setState(x);
            const Eigen::Vector3d minus = solve(0.0, nullptr);
            numeric.col(7 * view + k) = (plus - minus) / (2 * kStep);
        }
    }
    // Without this the last lowered orientation entry would remain in the time shift solves.
    views.trail.ekf->setState(x0);
    if (c.timeShift) numeric.col(14) = (solve(kStep, nullptr) - solve(-kStep, nullptr)) / (2 * kStep);
    EXPECT_LT(geometry_test::worstColumnError(J, numeric), 1e-6);
    // Columns 10 to 13 belong to the second view's orientation.
    if (!c.timeShift) {
        EXPECT_EQ(J.col(14), Eigen::Vector3d::Zero());
        // The second orientation still acts through A.
        EXPECT_GT(J.middleCols<4>(10).norm(), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoViewJacobianTest,
    ::testing::Values(TwoViewCase{"exact", 0.0, true}, TwoViewCase{"skewRays", 0.004, true},
        TwoViewCase{"noTimeShift", 0.004, false}),
    [](const ::testing::TestParamInfo<TwoViewCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_two_view_triangulation
