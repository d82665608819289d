#include "theia/pose_candidates.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "support/synthetic_pose.hpp"

namespace test_pose_candidates {

namespace {

using velmora_test::makeAbsolutePoseScene;

struct Candidates {
    std::vector<Eigen::Quaterniond> quaternions;
    std::vector<Eigen::Vector3d> translations;
};

Candidates solve(const velmora_test::AbsolutePoseScene &scene, const Eigen::Vector4d &randomVector) {
    Candidates out;
    theia::findPoseCandidates(scene.features, scene.worldPoints, randomVector, out.quaternions, out.translations);
    return out;
}

double distanceToTruth(const Candidates &c, size_t k, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    return std::max((c.quaternions[k].toRotationMatrix() - R).cwiseAbs().maxCoeff(),
        (c.translations[k] - t).cwiseAbs().maxCoeff());
}

TEST(PoseCandidates, ExactCorrespondencesGiveTheTruePose) {
    const Eigen::Vector4d randomVector(0.3, -0.7, 0.2, 0.9);
    for (int count : {4, 6, 20}) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << count << " points, seed " << seed);
            const auto scene = makeAbsolutePoseScene(seed, count);
            const Candidates c = solve(scene, randomVector);
            ASSERT_EQ(c.quaternions.size(), c.translations.size());
            ASSERT_FALSE(c.quaternions.empty());
            EXPECT_LE(c.quaternions.size(), 27u);
            double best = std::numeric_limits<double>::infinity();
            for (size_t k = 0; k < c.quaternions.size(); ++k) {
                EXPECT_GE(c.quaternions[k].w(), 0.0);
                EXPECT_NEAR(c.quaternions[k].norm(), 1.0, 1e-12);
                // No candidate puts a point behind the camera.
                for (const auto &X : scene.worldPoints) EXPECT_GE((c.quaternions[k] * X + c.translations[k]).z(), 0.0);
                best = std::min(best,
                    distanceToTruth(c, k, scene.worldToCameraRotation, scene.worldToCameraTranslation));
            }
            // The eigenvectors lose digits when eigenvalues of the Schur
            // complement lie close together, which happens more often with
            // few points.
            EXPECT_LT(best, count >= 20 ? 1e-7 : 1e-5);
        }
    }
}

TEST(PoseCandidates, AnotherLinearFormGivesTheSameSolution) {
    const auto scene = makeAbsolutePoseScene(12, 10);
    for (const Eigen::Vector4d &u : {Eigen::Vector4d(0.1, 0.2, -0.3, 0.4), Eigen::Vector4d(-0.9, 0.05, 0.6, -0.2)}) {
        const Candidates c = solve(scene, u);
        double best = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < c.quaternions.size(); ++k) {
            best = std::min(best, distanceToTruth(c, k, scene.worldToCameraRotation, scene.worldToCameraTranslation));
        }
        EXPECT_LT(best, 1e-7);
    }
}

TEST(PoseCandidates, DegenerateInputGivesNoCandidate) {
    auto scene = makeAbsolutePoseScene(13, 6);
    // Every correspondence the same: all rays equal.
    for (size_t i = 1; i < scene.features.size(); ++i) {
        scene.features[i] = scene.features[0];
        scene.worldPoints[i] = scene.worldPoints[0];
    }
    const Candidates c = solve(scene, Eigen::Vector4d(0.3, -0.7, 0.2, 0.9));
    for (size_t k = 0; k < c.quaternions.size(); ++k) {
        // Whatever survives must at least be finite and keep the point in front.
        EXPECT_TRUE(c.quaternions[k].coeffs().allFinite());
        EXPECT_TRUE(c.translations[k].allFinite());
    }
    Candidates none = solve(makeAbsolutePoseScene(14, 0), Eigen::Vector4d(0.3, -0.7, 0.2, 0.9));
    EXPECT_TRUE(none.quaternions.empty());
}

// Sum of squared distances of the world points from their image rays: the
// object-space error both solvers minimise.
double objectSpaceCost(const velmora_test::AbsolutePoseScene &scene, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    double cost = 0;
    for (size_t i = 0; i < scene.features.size(); ++i) {
        const Eigen::Vector3d v = scene.features[i].homogeneous().normalized();
        const Eigen::Vector3d p = R * scene.worldPoints[i] + t;
        cost += (p - v * v.dot(p)).squaredNorm();
    }
    return cost;
}

// OpenCV's SQPnP on the same normalized points (identity camera matrix).
void solveSqpnp(const velmora_test::AbsolutePoseScene &scene, Eigen::Matrix3d &R, Eigen::Vector3d &t) {
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
    for (size_t i = 0; i < scene.features.size(); ++i) {
        objectPoints.emplace_back(scene.worldPoints[i].x(), scene.worldPoints[i].y(), scene.worldPoints[i].z());
        imagePoints.emplace_back(scene.features[i].x(), scene.features[i].y());
    }
    cv::Mat rvec, tvec, rotation;
    ASSERT_TRUE(cv::solvePnP(objectPoints, imagePoints, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvec, tvec, false,
        cv::SOLVEPNP_SQPNP));
    cv::Rodrigues(rvec, rotation);
    cv::cv2eigen(rotation, R);
    cv::cv2eigen(tvec, t);
}

// Image points moved by Gaussian noise of `deviation` (normalized units).
void addNoise(velmora_test::AbsolutePoseScene &scene, std::uint32_t seed, double deviation) {
    velmora_test::SceneRandom random(seed);
    for (auto &feature : scene.features) {
        for (int axis = 0; axis < 2; ++axis) {
            // Box-Muller from two uniform draws.
            const double u1 = std::max(random.uniform(0, 1), 1e-12);
            const double u2 = random.uniform(0, 1);
            feature(axis) += deviation * std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
        }
    }
}

// A scene seen by a camera with the given world-to-camera rotation.
velmora_test::AbsolutePoseScene sceneWithRotation(const Eigen::Matrix3d &R, std::uint32_t seed, int count) {
    velmora_test::AbsolutePoseScene scene = makeAbsolutePoseScene(seed, count);
    scene.worldToCameraRotation = R;
    for (std::size_t i = 0; i < scene.features.size(); ++i) {
        scene.worldPoints[i] = R.transpose() * (scene.cameraPoints[i] - scene.worldToCameraTranslation);
    }
    return scene;
}

// A level camera facing world -y (world z up): camera x = world -x, camera
// y = world -z, camera z = world -y. A half turn about (0, 1, -1) / sqrt(2),
// whose Cayley parameters are infinite.
const Eigen::Matrix3d kFacingMinusY = (Eigen::Matrix3d() << -1, 0, 0, 0, 0, -1, 0, -1, 0).finished();

double lowestCost(const velmora_test::AbsolutePoseScene &scene, const Candidates &c) {
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < c.quaternions.size(); ++k) {
        lowest = std::min(lowest, objectSpaceCost(scene, c.quaternions[k].toRotationMatrix(), c.translations[k]));
    }
    return lowest;
}

// SQPnP is a global solver of the same object-space cost: over seeded noisy
// scenes (rotations up to half a turn, 6 to 50 points) and half turns
// themselves, the best candidate never costs more than SQPnP's pose beyond
// rounding.
TEST(PoseCandidates, NeverCostsMoreThanSqpnp) {
    const Eigen::Vector4d randomVector(0.3, -0.7, 0.2, 0.9);
    // 0.5 px at a focal length of 500 px, in normalized image units.
    constexpr double kNoiseStd = 0.5 / 500.0;
    std::vector<velmora_test::AbsolutePoseScene> scenes;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        scenes.push_back(makeAbsolutePoseScene(seed, seed % 4 == 0 ? 6 : seed % 4 == 1 ? 10 : seed % 4 == 2 ? 20 : 50));
    }
    scenes.push_back(sceneWithRotation(kFacingMinusY, 301, 20));
    const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
        Eigen::Vector3d(1, 2, 3).normalized()};
    for (const Eigen::Vector3d &axis : axes) {
        scenes.push_back(sceneWithRotation(Eigen::AngleAxisd(M_PI, axis).toRotationMatrix(), 302, 12));
        scenes.push_back(sceneWithRotation(Eigen::AngleAxisd(M_PI - 1e-4, axis).toRotationMatrix(), 303, 12));
    }
    int lower = 0;
    for (std::size_t k = 0; k < scenes.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "scene " << k);
        velmora_test::AbsolutePoseScene &scene = scenes[k];
        addNoise(scene, static_cast<std::uint32_t>(k) + 1000, kNoiseStd);
        Eigen::Matrix3d sqpnpR;
        Eigen::Vector3d sqpnpT;
        solveSqpnp(scene, sqpnpR, sqpnpT);
        const Candidates c = solve(scene, randomVector);
        ASSERT_FALSE(c.quaternions.empty());
        const double ours = lowestCost(scene, c);
        const double sqpnp = objectSpaceCost(scene, sqpnpR, sqpnpT);
        EXPECT_LE(ours, sqpnp * (1 + 1e-9) + 1e-24) << "ours " << ours << ", SQPnP " << sqpnp;
        if (ours < sqpnp * (1 - 1e-9)) ++lower;
    }
    std::printf("lower cost than SQPnP in %d of %zu scenes\n", lower, scenes.size());
}

// Exact data seen by a camera turned by half a turn, or nearly: the true pose
// is among the candidates to full accuracy.
TEST(PoseCandidates, HalfTurnsKeepTheExactPose) {
    const Eigen::Vector4d randomVector(0.3, -0.7, 0.2, 0.9);
    const Eigen::Matrix3d cases[] = {kFacingMinusY,
        kFacingMinusY * Eigen::AngleAxisd(1e-3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d(1, 1, 1).normalized()).toRotationMatrix()};
    for (const Eigen::Matrix3d &R : cases) {
        SCOPED_TRACE(testing::Message() << R);
        const auto scene = sceneWithRotation(R, 17, 10);
        const Candidates c = solve(scene, randomVector);
        double best = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < c.quaternions.size(); ++k) {
            EXPECT_GE(c.quaternions[k].w(), 0.0);
            best = std::min(best, distanceToTruth(c, k, scene.worldToCameraRotation, scene.worldToCameraTranslation));
        }
        EXPECT_LT(best, 1e-9);
    }
}

TEST(PoseCandidates, DepthTestRejectsOnlyNegativeDepths) {
    // The test itself: a depth of exactly 0 passes, any negative one fails.
    const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
    const Eigen::Vector3d shift(0, 0, 1);
    EXPECT_TRUE(theia::noPointBehindCamera(identity, shift, {{0.5, 0.2, -1.0}, {0, 0, 2}}));
    EXPECT_FALSE(theia::noPointBehindCamera(identity, shift, {{0.5, 0.2, std::nextafter(-1.0, -2.0)}, {0, 0, 2}}));
    EXPECT_FALSE(theia::noPointBehindCamera(identity, shift, {{0, 0, 2}, {0, 0, -3}}));

    // In the solver: exact data where one world point lies behind the true
    // camera keeps every cost term at zero, but the true pose is dropped.
    auto scene = makeAbsolutePoseScene(21, 20);
    const Eigen::Vector4d randomVector(0.3, -0.7, 0.2, 0.9);
    const auto nearest = [&](const Candidates &c) {
        double best = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < c.quaternions.size(); ++k) {
            best = std::min(best, distanceToTruth(c, k, scene.worldToCameraRotation, scene.worldToCameraTranslation));
        }
        return best;
    };
    EXPECT_LT(nearest(solve(scene, randomVector)), 1e-7);
    // Same ray, mirrored through the camera centre: depth -3 instead of +3.
    const Eigen::Vector3d cameraPoint = 3.0 * scene.features[4].homogeneous();
    scene.worldPoints[4] = scene.worldToCameraRotation.transpose() * (-cameraPoint - scene.worldToCameraTranslation);
    EXPECT_GT(nearest(solve(scene, randomVector)), 1e-3);
}

TEST(PoseCandidates, GradientPolynomialsMatchNumericalDerivatives) {
    Eigen::Matrix<double, 9, 9> M = Eigen::Matrix<double, 9, 9>::Random();
    const auto f = theia::poseCostGradientPolynomials(M);
    const auto cost = [&](const Eigen::Vector3d &s) {
        Eigen::Matrix3d skew;
        skew << 0, -s.z(), s.y(), s.z(), 0, -s.x(), -s.y(), s.x(), 0;
        const Eigen::Matrix3d R = (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() - 2 * skew + 2 * s * s.transpose();
        Eigen::Matrix<double, 9, 1> r;
        r << R.row(0).transpose(), R.row(1).transpose(), R.row(2).transpose();
        return r.dot(M * r);
    };
    const Eigen::Vector3d s(0.3, -0.4, 0.7);
    const double s1 = s.x(), s2 = s.y(), s3 = s.z();
    Eigen::Matrix<double, 20, 1> monomials;
    monomials << 1, s1 * s1 * s2, s1 * s2, s1 * s3, s2 * s3, s2 * s2 * s3, s2 * s2 * s2, s1 * s3 * s3, s1, s3, s2,
        s2 * s3 * s3, s1 * s1, s3 * s3, s2 * s2, s3 * s3 * s3, s1 * s2 * s3, s1 * s2 * s2, s1 * s1 * s3, s1 * s1 * s1;
    for (int k = 0; k < 3; ++k) {
        const double h = 1e-6;
        const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(k);
        const double numeric = (cost(s + step) - cost(s - step)) / (2 * h);
        EXPECT_NEAR(f[k].dot(monomials), numeric, 1e-6 * std::max(1.0, std::abs(numeric)));
    }
}

TEST(PoseCandidates, MacaulayMatrixHasTheDocumentedStructure) {
    std::array<theia::PoseCubicPolynomial, 3> f;
    for (auto &p : f) p = theia::PoseCubicPolynomial::Random();
    const Eigen::Vector4d u(0.5, -0.25, 0.125, 2.0);
    const Eigen::MatrixXd W = theia::buildPoseMacaulayMatrix(f[0], f[1], f[2], u);
    ASSERT_EQ(W.rows(), 120);
    ASSERT_EQ(W.cols(), 120);
    EXPECT_EQ((W.array() != 0.0).count(), 1968);
    // Row 9a + 3b + c is the linear form times s1^a s2^b s3^c: for the monomial
    // 1 (row 0) the entries are u0 at column 0, u3 at s3 (1), u2 at s2 (3)
    // and u1 at s1 (9).
    EXPECT_EQ(W(0, 0), 0.5);
    EXPECT_EQ(W(0, 9), -0.25);
    EXPECT_EQ(W(0, 3), 0.125);
    EXPECT_EQ(W(0, 1), 2.0);
    EXPECT_EQ((W.row(0).array() != 0.0).count(), 4);
}

} // namespace

} // namespace test_pose_candidates
