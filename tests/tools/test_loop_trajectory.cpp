// The loop circuit: closed-form derivatives (checked as the flight's are), the return to the start pose
// after every lap, its length and clearance in the loop scene, and a still
// start.

#include "synthetic/scene_renderer.hpp"
#include "tools/trajectory_derivative_check.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>

namespace test_loop_trajectory {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using velmora_test::Trajectory;
using velmora_test::TrajectoryKind;
using velmora_test::TrajectoryOptions;
using velmora_test::TrajectoryState;

// Every test here builds its trajectory from these options, so the kind is fixed to the loop and
// only the seed and the kind of start vary. Fields not set here keep their defaults.
TrajectoryOptions loopOptions(std::uint32_t seed, bool startAtRest) {
    TrajectoryOptions options;
    options.seed = seed;
    options.kind = TrajectoryKind::LOOP;
    options.startAtRest = startAtRest;
    return options;
}

TEST(LoopTrajectory, DerivativesMatchCentralDifferences) {
    // At rest, through the ramp, in full motion, laps later.
    const double times[] = {0.5, 1.3, 2.2, 2.95, 7.4, 30.1, 55.5};
    for (bool atRest : {true, false}) {
        const Trajectory loop(loopOptions(3, atRest));
        for (double t : times) {
            // The comparison is shared by fourteen cases, so a failure needs the start mode and
            // time attached to be traceable.
            SCOPED_TRACE(std::string(atRest ? "at rest" : "moving") + " at " + std::to_string(t));
            velmora_test::expectDerivativesMatchCentralDifferences(loop, t);
        }
    }
}

TEST(LoopTrajectory, ReturnsToItsStartPoseAfterEveryLapAtItsLength) {
    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Trajectory loop(loopOptions(seed, true));
        ASSERT_NE(loop.loopPath(), nullptr);
        // The first lap includes the still start and the ramp, so its duration is asked of the
        // path. Later laps run at full speed and take 12.0 / 0.5 = 24 s each.
        const double lap = loop.loopPath()->firstLapTime();
        const double lapSeconds = 12.0 / 0.5;
        const Eigen::Matrix4d start = loop.pose(0).imuToWorld;
        for (int k = 1; k <= 2; ++k) {
            // k = 1 samples the end of the first lap, k = 2 a further 24 s on. Comparing whole
            // matrices checks orientation along with position.
            const Eigen::Matrix4d back = loop.pose(lap + (k - 1) * lapSeconds).imuToWorld;
            EXPECT_LT((back - start).norm(), 1e-9) << "lap " << k;
        }
        // Half a lap later the device is across the circle, facing back.
        const Eigen::Matrix4d half = loop.pose(lap + 0.5 * lapSeconds).imuToWorld;
        // A circle 12 m round has a diameter of 12 / pi, about 3.82 m, which is the expected
        // distance between opposite points.
        EXPECT_NEAR((half.block<3, 1>(0, 3) - start.block<3, 1>(0, 3)).norm(), 2 * 12.0 / (2 * M_PI), 0.25);
        // Column 2 of each rotation is a unit z axis, so the dot product is the cosine of the
        // angle between them; below -0.9 means within about 26 degrees of exactly opposite.
        const double facing = half.block<3, 1>(0, 2).dot(start.block<3, 1>(0, 2));
        EXPECT_LT(facing, -0.9);

        // The path walked in the first lap, summed over small steps.
        double length = 0;
        Vector3d previous = start.block<3, 1>(0, 3);
        const int steps = 20000;
        for (int i = 1; i <= steps; ++i) {
            // lap is a double, so lap * i / steps is not integer division. Each chord averages
            // about 0.6 mm, short enough for the sum to stand for the arc length.
            const Vector3d p = loop.pose(lap * i / steps).imuToWorld.block<3, 1>(0, 3);
            length += (p - previous).norm();
            previous = p;
        }
        EXPECT_NEAR(length, 12.0, 0.2);
    }
}

TEST(LoopTrajectory, StillBeforeTheRampAndFacingAlongThePath) {
    const Trajectory loop(loopOptions(5, true));
    const TrajectoryState rest = loop.state(0.9);
    EXPECT_EQ(rest.velocity.norm(), 0.0);
    EXPECT_EQ(rest.angularVelocity.norm(), 0.0);
    EXPECT_EQ(loop.motionEnvelope(0.9), 0.0);
    EXPECT_EQ(loop.motionEnvelope(10.0), 1.0);
    for (double t : {4.0, 11.0, 19.0}) {
        const TrajectoryState s = loop.state(t);
        EXPECT_NEAR(s.velocity.norm(), 0.5, 0.02) << t;
        // The camera-like z axis points along the horizontal velocity.
        const Vector3d forward = s.imuToWorld.col(2);
        // y is the vertical, so it is dropped before comparing directions. Normalizing needs a
        // nonzero horizontal speed, hence sample times well after the ramp.
        const Vector3d horizontal(s.velocity.x(), 0, s.velocity.z());
        EXPECT_GT(forward.dot(horizontal.normalized()), 0.99) << t;
    }
}

TEST(LoopTrajectory, KeepsClearOfEverySurfaceInTheLoopScene) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const velmora_test::SceneRenderer renderer(velmora_test::makeLoopScene(seed));
        const Trajectory loop(loopOptions(seed, true));
        const double lap = loop.loopPath()->firstLapTime();
        double nearest = INFINITY;
        for (int i = 0; i <= 200; ++i) {
            const Vector3d p = loop.pose(lap * i / 200).imuToWorld.block<3, 1>(0, 3);
            // Rays go out level from the device, 10 degrees apart, at each of 201 positions along
            // the first lap.
            for (int j = 0; j < 36; ++j) {
                const double a = 2 * M_PI * j / 36;
                double distance;
                // distance is read only after a hit; a ray that meets nothing leaves the minimum
                // unchanged.
                if (renderer.intersect(p, Vector3d(std::cos(a), 0, std::sin(a)), distance)) {
                    nearest = std::min(nearest, distance);
                }
            }
        }
        EXPECT_GT(nearest, 0.5);
    }
}

} // namespace

} // namespace test_loop_trajectory
