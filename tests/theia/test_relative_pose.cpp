/*
 * Checks the recovery of two-view motion from point correspondences against synthetic scenes whose
 * rotation, camera position and essential matrix are known. The first tests take single steps:
 * choosing the pose that has the points in front of both cameras, measuring the Sampson error and
 * decomposing the essential matrix. The later ones run the whole robust estimation on scenes with
 * outliers, next to OpenCV and on degenerate data. Scenes and random generators are seeded with
 * fixed numbers.
 */
#include "theia/relative_pose.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/synthetic_pose.hpp"

namespace test_relative_pose {

namespace {

using velmora_test::correspondences;
using velmora_test::inlierIndices;
using velmora_test::makeRelativePoseScene;
using velmora_test::RelativePoseScene;

// An essential matrix is defined only up to scale and sign, so both matrices are brought to unit
// Frobenius norm and the nearer of the two signs counts. For b = -3a the sum vanishes and the
// distance is 0; the largest possible value is sqrt(2). Neither matrix may be zero, as the
// division would give NaN.
double projectiveDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d an = a / a.norm();
    const Eigen::Matrix3d bn = b / b.norm();
    return std::min((an - bn).norm(), (an + bn).norm());
}

TEST(RelativePose, SelectsTheTrueMotionFromTheEssentialMatrix) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        const auto scene = makeRelativePoseScene(seed, 8);
        Eigen::Matrix3d rotation;
        Eigen::Vector3d position;
        // The sign of E does not matter.
        for (double sign : {1.0, -1.0}) {
            // The factor 3 shows that the scale of E is irrelevant too. The result 8 equals the
            // number of correspondences, all of which agree with the true pose in this scene
            // without outliers.
            EXPECT_EQ(theia::selectPoseFromEssentialMatrix(sign * 3.0 * scene.essentialMatrix(), correspondences(scene),
                          rotation, position),
                8);
            EXPECT_LT((rotation - scene.rotation).norm(), 1e-9);
            EXPECT_LT((position - scene.position).norm(), 1e-9);
        }
    }
}

TEST(RelativePose, InFrontTestAndSampsonError) {
    const auto scene = makeRelativePoseScene(3, 4);
    const auto data = correspondences(scene);
    const Eigen::Matrix3d E = scene.essentialMatrix();
    for (const auto &c : data) {
        EXPECT_TRUE(theia::isInFrontOfBothCameras(c, scene.rotation, scene.position));
        // Behind both cameras when the baseline is reversed.
        EXPECT_FALSE(theia::isInFrontOfBothCameras(c, scene.rotation, -scene.position));
        // A zero baseline puts nothing in front.
        EXPECT_FALSE(theia::isInFrontOfBothCameras(c, scene.rotation, Eigen::Vector3d::Zero()));
        EXPECT_NEAR(theia::sampsonError(E, c), 0.0, 1e-20);
        theia::FeatureCorrespondence moved = c;
        // Moves the second image point 0.01 in normalized units, which takes it off its epipolar
        // line.
        moved.feature2.y() += 0.01;
        const double error = theia::sampsonError(E, moved);
        EXPECT_GT(error, 0.0);
        // E enters the Sampson error only through squares, so a sign change gives the identical
        // number. A factor of 7 puts 49 into both numerator and denominator, which cancels except
        // for rounding; hence the relative tolerance below.
        EXPECT_EQ(theia::sampsonError(-E, moved), error);
        EXPECT_NEAR(theia::sampsonError(7.0 * E, moved), error, 1e-12 * error);
    }
}

TEST(RelativePose, DecompositionGivesProperRotationsAndUnitTranslation) {
    const auto scene = makeRelativePoseScene(4, 5);
    Eigen::Matrix3d r1, r2;
    Eigen::Vector3d t;
    theia::decomposeEssentialMatrix(scene.essentialMatrix(), r1, r2, t);
    for (const auto &r : {r1, r2}) {
        // Orthogonality alone would also admit reflections, whose determinant is -1.
        EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
        EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    }
    EXPECT_NEAR(t.norm(), 1.0, 1e-12);
    // The camera-2 frame translation is -R c, parallel to t.
    EXPECT_NEAR(std::abs(t.dot(scene.rotation * scene.position)), 1.0, 1e-9);
}

TEST(RelativePoseEstimation, DriversRecoverMotionWithHalfOutliers) {
    const auto scene = makeRelativePoseScene(31, 100, 0.5);
    const auto data = correspondences(scene);
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    options.errorThreshold = 1e-10;
    for (theia::SamplingMethod method : {theia::kSamplingRansac, theia::kSamplingProsac}) {
        SCOPED_TRACE(method);
        theia::RelativePose pose;
        theia::RobustEstimationSummary summary;
        ASSERT_TRUE(theia::estimateRelativePoseRobust(options, method, data, pose, summary));
        EXPECT_LT((pose.rotation - scene.rotation).norm(), 1e-8);
        EXPECT_LT((pose.position - scene.position).norm(), 1e-8);
        EXPECT_LT(projectiveDistance(pose.essentialMatrix, scene.essentialMatrix()), 1e-8);
        // The lists must be identical: one outlier accepted or one inlier missed fails the test.
        EXPECT_EQ(summary.inliers, inlierIndices(scene.isInlier));
    }
}

TEST(RelativePoseEstimation, AgreesWithOpenCvOnTheSameCorrespondences) {
    const auto scene = makeRelativePoseScene(32, 80, 0.3);
    const auto data = correspondences(scene);
    std::vector<cv::Point2d> p1, p2;
    for (const auto &c : data) {
        p1.emplace_back(c.feature1.x(), c.feature1.y());
        p2.emplace_back(c.feature2.x(), c.feature2.y());
    }
    cv::Mat mask;
    const cv::Mat essential =
        cv::findEssentialMat(p1, p2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999999, 1e-5, mask);
    // OpenCV may stack several 3x3 solutions on top of each other or return an empty matrix; the
    // comparison needs exactly one.
    ASSERT_EQ(essential.rows, 3);
    Eigen::Matrix3d theirs;
    cv::cv2eigen(essential, theirs);

    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    // This threshold applies to a squared error, so 1e-10 matches the distance of 1e-5 given to
    // OpenCV above.
    options.errorThreshold = 1e-10;
    theia::RelativePose pose;
    theia::RobustEstimationSummary summary;
    ASSERT_TRUE(theia::estimateRelativePoseRobust(options, theia::kSamplingRansac, data, pose, summary));
    EXPECT_LT(projectiveDistance(pose.essentialMatrix, theirs), 1e-6);
    for (std::int32_t i : summary.inliers) EXPECT_TRUE(mask.at<uchar>(i)) << i;
    // Every inlier found here is also in OpenCV's mask; with equal counts on top, the two sets are
    // the same.
    EXPECT_EQ(static_cast<int>(summary.inliers.size()), cv::countNonZero(mask));
}

TEST(RelativePoseEstimation, DegenerateDataReportFailure) {
    const auto scene = makeRelativePoseScene(33, 20);
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(1);
    options.errorThreshold = 1e-10;
    options.maxIterations = 100;

    auto duplicates = correspondences(scene);
    for (auto &d : duplicates) d = duplicates[0];
    auto tooFew = correspondences(scene);
    // An essential matrix has five degrees of freedom and each correspondence gives one equation,
    // so four cannot determine it.
    tooFew.resize(4);
    // Four distinct correspondences, the fifth and later repeating them.
    auto repeated = correspondences(scene);
    // Entry 4 becomes a copy of entry 0, entry 5 of entry 1, and so on. The sources 0 to 3 are
    // never overwritten, so twenty entries still carry only four distinct equations.
    for (size_t i = 4; i < repeated.size(); ++i) repeated[i] = repeated[i % 4];

    for (const auto *data : {&duplicates, &tooFew, &repeated}) {
        theia::RelativePose pose;
        // Marker value to show that a failed estimation does not write to the pose.
        pose.position = Eigen::Vector3d(9, 9, 9);
        theia::RobustEstimationSummary summary;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(theia::estimateRelativePoseRobust(options, theia::kSamplingRansac, *data, pose, summary));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pose.position, Eigen::Vector3d(9, 9, 9));
        EXPECT_TRUE(summary.inliers.empty());
    }
}

TEST(RelativePoseEstimation, PointOnTheEpipolarGeometryButBehindTheCamerasIsAnOutlier) {
    const auto scene = makeRelativePoseScene(34, 12);
    auto data = correspondences(scene);
    // A point at negative depth in both views satisfies x2^T E x1 = 0 exactly.
    const Eigen::Vector3d behind = -4.0 * Eigen::Vector3d(0.1, -0.05, 1.0);
    const Eigen::Vector3d inSecond = scene.rotation * (behind - scene.position);
    ASSERT_LT(inSecond.z(), 0.0);
    // Dividing by the negative depth gives the image of the mirrored point in front: (-0.4, 0.2,
    // -4) projects to (0.1, -0.05), just as (0.4, -0.2, 4) does.
    const theia::FeatureCorrespondence mirrored{behind.head<2>() / behind.z(), inSecond.head<2>() / inSecond.z()};
    // The error lies far below the threshold of 1e-10, so the error alone would admit this point
    // and only its depth can rule it out.
    ASSERT_LT(theia::sampsonError(scene.essentialMatrix(), mirrored), 1e-20);
    data.push_back(mirrored);

    for (bool useMle : {false, true}) {
        theia::RobustEstimationOptions options;
        options.rng = std::make_shared<theia::RandomNumberGenerator>(2);
        options.errorThreshold = 1e-10;
        options.useMle = useMle;
        theia::RelativePose pose;
        theia::RobustEstimationSummary summary;
        ASSERT_TRUE(theia::estimateRelativePoseRobust(options, theia::kSamplingRansac, data, pose, summary));
        EXPECT_LT((pose.rotation - scene.rotation).norm(), 1e-8);
        EXPECT_EQ(summary.inliers.size(), 12u);
        // The scene's own points have indices 0 to 11; the mirrored one was appended as 12.
        EXPECT_EQ(std::count(summary.inliers.begin(), summary.inliers.end(), 12), 0);
    }
}

} // namespace

} // namespace test_relative_pose
