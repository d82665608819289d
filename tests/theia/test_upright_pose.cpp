#include "theia/upright_pose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "support/synthetic_pose.hpp"
#include "theia/polynomial.hpp"

namespace test_upright_pose {

namespace {

const Eigen::Vector3d kAxis(0, 0, 1);

// Two correspondences seen by a camera turned by theta about the axis and
// shifted by t: camera points P, world points X = R^T (P - t), unit rays P/|P|.
struct UprightCase {
    std::string name;
    Eigen::Vector3d points[2];
    Eigen::Vector3d rays[2];
    int expectedCount = 0;
    bool hasTruth = false;
    double theta = 0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

Eigen::Matrix3d turnAboutAxis(double theta) { return Eigen::AngleAxisd(theta, kAxis).toRotationMatrix(); }

UprightCase fromCamera(const std::string &name, double theta, const Eigen::Vector3d &t, const Eigen::Vector3d &P1,
    const Eigen::Vector3d &P2, int expectedCount) {
    UprightCase c;
    c.name = name;
    const Eigen::Matrix3d R = turnAboutAxis(theta);
    c.points[0] = R.transpose() * (P1 - t);
    c.points[1] = R.transpose() * (P2 - t);
    c.rays[0] = P1.normalized();
    c.rays[1] = P2.normalized();
    c.expectedCount = expectedCount;
    c.hasTruth = true;
    c.theta = theta;
    c.translation = t;
    return c;
}

UprightCase raw(const std::string &name, const Eigen::Vector3d &X1, const Eigen::Vector3d &X2, const Eigen::Vector3d &f1,
    const Eigen::Vector3d &f2, int expectedCount) {
    UprightCase c;
    c.name = name;
    c.points[0] = X1;
    c.points[1] = X2;
    c.rays[0] = f1;
    c.rays[1] = f2;
    c.expectedCount = expectedCount;
    return c;
}

struct Solutions {
    int count = 0;
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
};

// Entries the solver does not write keep this marker.
const Eigen::Vector3d kUntouched(-7, -7, -7);

Solutions solve(const UprightCase &c) {
    Solutions s;
    for (int i = 0; i < 2; ++i) {
        s.rotations[i] = Eigen::Quaterniond(0, 0, 0, 0);
        s.translations[i] = kUntouched;
    }
    s.count = theia::solveUprightTwoPointPose(kAxis, c.points[0], c.points[1], c.rays[0], c.rays[1], s.rotations,
        s.translations);
    return s;
}

// Distance of solution k from the case's true pose: the quaternion is
// compared with (a sin(theta/2), cos(theta/2)) itself, theta in [-pi, pi].
double distanceToTruth(const UprightCase &c, const Solutions &s, int k) {
    const Eigen::Vector4d expected(0, 0, std::sin(c.theta / 2), std::cos(c.theta / 2));
    return std::max((s.rotations[k].coeffs() - expected).cwiseAbs().maxCoeff(),
        (s.translations[k] - c.translation).cwiseAbs().maxCoeff());
}

TEST(UprightPose, CasesTable) {
    const Eigen::Vector3d t(0.3, -0.2, 0.5);
    const std::vector<UprightCase> cases = {
        fromCamera("generic", 0.7, t, {1.0, 0.5, 3.0}, {-1.2, 0.3, 4.0}, -1),
        fromCamera("turned backwards", -2.9, t, {0.4, -0.8, 2.0}, {1.5, 1.0, 5.0}, -1),
        // The first ray has no component along the axis: solved as (2, 1).
        fromCamera("first ray perpendicular", 1.1, t, {2.0, 1.0, 0.0}, {-0.5, 0.7, 3.0}, -1),
        // D = X1 - X2 along the axis: the angle is not observable and the
        // solver reports the identity turn.
        fromCamera("difference along the axis", 0.0, t, {0.5, 0.4, 2.0}, {0.5, 0.4, 3.5}, -1),
        // The root (l1, l2) = (-0.75, 0.75) puts the first point behind the
        // camera; the kept pose stays at the front.
        fromCamera("one root behind", 0.0, Eigen::Vector3d::Zero(), {2.0, 0.0, 1.0}, {1.0, 0.0, 2.0}, 1),
        raw("both rays perpendicular", {1, 0, 0}, {0, 1, 1}, {0.6, 0.8, 0.0}, {0.8, -0.6, 0.0}, 0),
        // Identical rays make A and B exactly 0 (0.6^2 + 0.8^2 is exactly 1
        // in doubles): the single root -C/B is infinite.
        raw("parallel rays", {0, 0, 1}, {0, 0, 3}, {0.6, 0.0, 0.8}, {0.6, 0.0, 0.8}, 0),
        raw("parallel rays, no axis offset", {1, 0, 0}, {2, 0, 0}, {0.6, 0.0, 0.8}, {0.6, 0.0, 0.8}, 0),
        // Normalising (1, 2, 3) leaves A about 1e-16 instead of 0: without the
        // parallel test its roots are depths of about 1e8.
        raw("identical oblique rays", {0.3, -1, 2}, {1, 2, 4}, Eigen::Vector3d(1, 2, 3).normalized(),
            Eigen::Vector3d(1, 2, 3).normalized(), 0),
        raw("rays 1e-9 apart", {0.3, -1, 2}, {1, 2, 4}, Eigen::Vector3d(1, 2, 3).normalized(),
            Eigen::Vector3d(1, 2, 3 + 1e-9).normalized(), 0),
        raw("antiparallel rays", {0.3, -1, 2}, {1, 2, -4}, Eigen::Vector3d(1, 2, 3).normalized(),
            -Eigen::Vector3d(1, 2, 3).normalized(), 0),
        // Some 1e-3 rad apart: well inside what a camera tells apart.
        fromCamera("rays close but apart", 0.4, t, {0.5, 0.4, 3.0}, {0.754, 0.6, 4.5}, -1),
        // A = 1, B = -2.7, C = 3.0625: both candidates are l2 = 1.35, l1 = 3.75.
        raw("negative discriminant", {1, 1, 3}, {0, 0, 0}, {0.6, 0.0, 0.8}, {0.6, 0.8, 0.0}, 2),
    };
    for (const UprightCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Solutions s = solve(c);
        if (c.expectedCount >= 0) {
            EXPECT_EQ(s.count, c.expectedCount);
        } else {
            EXPECT_GE(s.count, 1);
        }
        ASSERT_LE(s.count, 2);
        for (int k = s.count; k < 2; ++k) EXPECT_EQ(s.translations[k], kUntouched);
        for (int k = 0; k < s.count; ++k) {
            EXPECT_TRUE(s.rotations[k].coeffs().allFinite());
            EXPECT_TRUE(s.translations[k].allFinite());
            EXPECT_NEAR(s.rotations[k].norm(), 1.0, 1e-12);
            // A turn about the axis only.
            EXPECT_EQ(s.rotations[k].x(), 0.0);
            EXPECT_EQ(s.rotations[k].y(), 0.0);
        }
        if (c.hasTruth) {
            double best = 1e9;
            for (int k = 0; k < s.count; ++k) best = std::min(best, distanceToTruth(c, s, k));
            EXPECT_LT(best, 1e-9);
        }
    }

    // The two poses of the negative discriminant are identical and put the
    // first point at depth 3.75 on its ray.
    const Solutions twin = solve(cases.back());
    ASSERT_EQ(twin.count, 2);
    EXPECT_EQ(twin.rotations[0].coeffs(), twin.rotations[1].coeffs());
    EXPECT_EQ(twin.translations[0], twin.translations[1]);
    const Eigen::Vector3d first = twin.rotations[0] * cases.back().points[0] + twin.translations[0];
    EXPECT_LT((first - 3.75 * cases.back().rays[0]).norm(), 1e-12);

    // D along the axis gives exactly the identity turn with t = l1 f1 - X1.
    const Solutions vertical = solve(cases[3]);
    for (int k = 0; k < vertical.count; ++k) EXPECT_EQ(vertical.rotations[k].coeffs(), Eigen::Vector4d(0, 0, 0, 1));
}

TEST(UprightPose, ExactDataFromRandomTurnsGivesTheTruePose) {
    velmora_test::SceneRandom random(31);
    for (int trial = 0; trial < 200; ++trial) {
        const double theta = random.uniform(-M_PI, M_PI);
        const Eigen::Vector3d t(random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(-2, 2));
        Eigen::Vector3d P[2];
        for (auto &p : P) p = random.uniform(1.0, 8.0) * random.unitVector();
        const UprightCase c = fromCamera("random", theta, t, P[0], P[1], -1);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " theta " << theta);
        const Solutions s = solve(c);
        ASSERT_GE(s.count, 1);
        double best = 1e9;
        for (int k = 0; k < s.count; ++k) best = std::min(best, distanceToTruth(c, s, k));
        EXPECT_LT(best, 1e-8);
    }
}

// Identical rays in random oblique directions (one line through the camera
// centre, met by a whole family of poses): never a pose.
TEST(UprightPose, IdenticalRaysGiveNoPose) {
    velmora_test::SceneRandom random(32);
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    int poses = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const Eigen::Vector3d ray = random.unitVector();
        const Eigen::Vector3d X1 = random.uniform(1, 8) * random.unitVector();
        const Eigen::Vector3d X2 = random.uniform(1, 8) * random.unitVector();
        poses += theia::solveUprightTwoPointPose(kAxis, X1, X2, ray, ray, rotations, translations);
    }
    EXPECT_EQ(poses, 0);
}

TEST(UprightPose, QuadraticRootsOrderAndForms) {
    std::complex<double> roots[2];
    // b >= 0: (-b - s)/(2a) first.
    ASSERT_EQ(theia::quadraticRoots(1, 3, 2, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(-2, 0));
    EXPECT_EQ(roots[1], std::complex<double>(-1, 0));
    // b < 0: 2c/(s - b) first.
    ASSERT_EQ(theia::quadraticRoots(1, -3, 2, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(1, 0));
    EXPECT_EQ(roots[1], std::complex<double>(2, 0));
    // Complex pair, positive imaginary part first.
    ASSERT_EQ(theia::quadraticRoots(1, 2, 5, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(-1, 2));
    EXPECT_EQ(roots[1], std::complex<double>(-1, -2));
    double real[2];
    ASSERT_EQ(theia::quadraticRootRealParts(1, 2, 5, real), 2);
    EXPECT_EQ(real[0], -1.0);
    EXPECT_EQ(real[1], -1.0);
    // Linear: one root.
    ASSERT_EQ(theia::quadraticRootRealParts(0, 2, -3, real), 1);
    EXPECT_EQ(real[0], 1.5);
    // The small root keeps its digits where the textbook form loses them.
    ASSERT_EQ(theia::quadraticRootRealParts(1, 1e8, 1, real), 2);
    EXPECT_NEAR(real[1], -1e-8, 1e-20);
}

} // namespace

} // namespace test_upright_pose
