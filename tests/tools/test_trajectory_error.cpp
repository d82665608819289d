// Absolute trajectory error: the two alignments, the ground-truth
// interpolation and the pairing of estimates with ground truth.

#include "evaluation/trajectory_error.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <vector>

namespace test_trajectory_error {

namespace {

using evaluation::Alignment;
using evaluation::TimedPosition;

// A wandering 3-D path with spread on every axis, so that every rotation is
// observable.
std::vector<Eigen::Vector3d> wanderingPath(int count) {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) {
        const double s = 0.1 * i;
        points.emplace_back(2.0 * std::sin(s) + 0.3 * s, 1.5 * std::cos(0.7 * s), 0.4 * std::sin(1.3 * s) + 0.05 * s);
    }
    return points;
}

std::vector<Eigen::Vector3d> moved(const std::vector<Eigen::Vector3d> &points, const Eigen::Matrix3d &rotation,
    const Eigen::Vector3d &shift) {
    std::vector<Eigen::Vector3d> out;
    for (const Eigen::Vector3d &p : points) out.push_back(rotation * p + shift);
    return out;
}

velmora::Pose poseAt(double time, const Eigen::Vector3d &position) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = {position.x(), position.y(), position.z()};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

TEST(TrajectoryError, RotationAboutVerticalAndShiftAlignToZero) {
    const std::vector<Eigen::Vector3d> estimate = wanderingPath(60);
    const Eigen::Vector3d shift(4.0, -2.5, 1.25);
    for (double degrees : {0.0, 30.0, -90.0, 135.0, 179.0, -179.5}) {
        SCOPED_TRACE(degrees);
        const Eigen::Matrix3d rotation = Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const std::vector<Eigen::Vector3d> truth = moved(estimate, rotation, shift);
        for (const Alignment &alignment :
            {evaluation::alignPositionAndYaw(estimate, truth), evaluation::alignSE3(estimate, truth)}) {
            EXPECT_LT(alignment.rms, 1e-12);
            EXPECT_LT((alignment.rotation - rotation).norm(), 1e-12);
            EXPECT_LT((alignment.translation - shift).norm(), 1e-12);
        }
    }
}

TEST(TrajectoryError, TiltIsLeftToTheSE3Alignment) {
    // A rotation with a component about a horizontal axis: the yaw-only
    // alignment cannot undo it, the SE(3) one can.
    const std::vector<Eigen::Vector3d> estimate = wanderingPath(60);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, 2.0, 0.5).normalized()).toRotationMatrix();
    const Eigen::Vector3d shift(-1.0, 0.5, 3.0);
    const std::vector<Eigen::Vector3d> truth = moved(estimate, rotation, shift);
    const Alignment se3 = evaluation::alignSE3(estimate, truth);
    EXPECT_LT(se3.rms, 1e-12);
    EXPECT_LT((se3.rotation - rotation).norm(), 1e-12);
    EXPECT_NEAR(se3.rotation.determinant(), 1.0, 1e-12);
    EXPECT_GT(evaluation::alignPositionAndYaw(estimate, truth).rms, 0.05);
}

TEST(TrajectoryError, KnownNoiseGivesItsRms) {
    // Every position appears twice, once with +n and once with -n added to
    // the truth: the noise has zero mean and no correlation with the path, so
    // the best alignment is the identity and the ATE is the noise's RMS.
    const std::vector<Eigen::Vector3d> path = wanderingPath(40);
    std::vector<Eigen::Vector3d> estimate;
    std::vector<Eigen::Vector3d> truth;
    double squares = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        const Eigen::Vector3d noise(0.01 * std::cos(1.7 * i), 0.02 * std::sin(0.9 * i), 0.005 * (int(i % 5) - 2));
        for (double sign : {1.0, -1.0}) {
            estimate.push_back(path[i]);
            truth.push_back(path[i] + sign * noise);
            squares += noise.squaredNorm();
        }
    }
    const double noiseRms = std::sqrt(squares / double(estimate.size()));
    ASSERT_GT(noiseRms, 0.005);
    // The same noise on a path that is also turned and shifted.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const std::vector<Eigen::Vector3d> turnedTruth = moved(truth, turn, Eigen::Vector3d(1, 2, 3));
    for (const Alignment &alignment :
        {evaluation::alignPositionAndYaw(estimate, truth), evaluation::alignSE3(estimate, truth),
            evaluation::alignPositionAndYaw(estimate, turnedTruth), evaluation::alignSE3(estimate, turnedTruth)}) {
        EXPECT_NEAR(alignment.rms, noiseRms, 1e-12);
    }
}

TEST(TrajectoryError, DegenerateInputs) {
    const std::vector<Eigen::Vector3d> none;
    for (const Alignment &alignment : {evaluation::alignPositionAndYaw(none, none), evaluation::alignSE3(none, none)}) {
        EXPECT_EQ(alignment.rms, 0.0);
        EXPECT_TRUE(alignment.rotation.isIdentity());
        EXPECT_TRUE(alignment.translation.isZero());
    }
    // A device at rest: one position seen many times. Translation alone
    // aligns it; no rotation is preferred.
    const std::vector<Eigen::Vector3d> still(10, Eigen::Vector3d(1, 2, 3));
    const std::vector<Eigen::Vector3d> stillTruth(10, Eigen::Vector3d(-1, 0, 5));
    const Alignment yaw = evaluation::alignPositionAndYaw(still, stillTruth);
    EXPECT_TRUE(yaw.rotation.isIdentity());
    EXPECT_LT(yaw.rms, 1e-12);
    EXPECT_LT(evaluation::alignSE3(still, stillTruth).rms, 1e-12);
}

TEST(TrajectoryError, InterpolatesGroundTruthInsideItsSpanOnly) {
    const std::vector<velmora::Pose> track = {
        poseAt(1.0, {0, 0, 0}), poseAt(2.0, {2, -4, 1}), poseAt(4.0, {2, 0, 3})};
    struct Case {
        double time;
        bool inside;
        Eigen::Vector3d position;
    };
    const Case cases[] = {
        {0.999, false, {}},
        {1.0, true, {0, 0, 0}},
        {1.25, true, {0.5, -1, 0.25}},
        {2.0, true, {2, -4, 1}},
        {3.5, true, {2, -1, 2.5}},
        {4.0, true, {2, 0, 3}},
        {4.001, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        Eigen::Vector3d position(9, 9, 9);
        ASSERT_EQ(evaluation::interpolatePosition(track, c.time, position), c.inside);
        if (c.inside) {
            EXPECT_LT((position - c.position).norm(), 1e-12);
        }
    }
    Eigen::Vector3d position;
    EXPECT_FALSE(evaluation::interpolatePosition({}, 1.0, position));
}

TEST(TrajectoryError, PairsEstimatesWithInterpolatedGroundTruth) {
    // Ground truth at 10 Hz along a piecewise-linear path, in shuffled order;
    // estimates at other times, turned about the vertical and shifted, with
    // two of them outside the ground truth's span.
    const std::vector<Eigen::Vector3d> corners = wanderingPath(30);
    std::vector<velmora::Pose> groundTruth;
    for (size_t i = 0; i < corners.size(); ++i) groundTruth.push_back(poseAt(0.1 * i, corners[i]));
    std::swap(groundTruth[3], groundTruth[17]);
    std::swap(groundTruth[0], groundTruth[29]);

    const Eigen::Matrix3d turn = Eigen::AngleAxisd(-0.8, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d shift(0.5, 0.25, -1.0);
    std::vector<TimedPosition> estimate;
    for (int k = 0; k < 20; ++k) {
        const double t = 0.037 + 0.142 * k; // up to 2.735 s, inside 0 .. 2.9 s
        const int i = int(t / 0.1);
        const double fraction = (t - 0.1 * i) / 0.1;
        const Eigen::Vector3d truth = corners[i] + fraction * (corners[i + 1] - corners[i]);
        estimate.push_back({t, turn.transpose() * (truth - shift)});
    }
    estimate.push_back({-0.01, Eigen::Vector3d(100, 0, 0)});
    estimate.push_back({2.95, Eigen::Vector3d(0, 100, 0)});

    const evaluation::TrajectoryError error = evaluation::trajectoryError(estimate, groundTruth);
    EXPECT_EQ(error.pairs, 20);
    EXPECT_LT(error.positionAndYaw.rms, 1e-9);
    EXPECT_LT(error.se3.rms, 1e-9);
    EXPECT_LT((error.positionAndYaw.rotation - turn).norm(), 1e-9);
}

} // namespace

} // namespace test_trajectory_error
