/*
 * Tests the three-point pose solver and the robust estimator on synthetic scenes whose true pose
 * is known. The solver tests compare whole sets of solutions, since three points allow several
 * poses, and use nearest() to match them regardless of order. The estimator tests feed in scenes
 * with outliers, degenerate data or a refused sampling method. They check the pose and the inlier
 * list on success, and on degenerate data that the caller's pose is left as it was.
 */
#include "theia/absolute_pose.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/synthetic_pose.hpp"

namespace test_absolute_pose {

namespace {

using velmora_test::AbsolutePoseScene;
using velmora_test::correspondences;
using velmora_test::inlierIndices;
using velmora_test::makeAbsolutePoseScene;

// Parallel lists: rotations[k] and translations[k] together form solution k.
struct Solutions {
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
};

// The indices choose both the correspondences and their order. Each feature stays paired with its
// world point, so exchanging two indices poses the same geometric problem.
bool solve(const AbsolutePoseScene &scene, int a, int b, int c, Solutions &out) {
    const Eigen::Vector2d features[3] = {scene.features[a], scene.features[b], scene.features[c]};
    const Eigen::Vector3d points[3] = {scene.worldPoints[a], scene.worldPoints[b], scene.worldPoints[c]};
    return theia::solveThreePointAbsolutePose(features, points, out.rotations, out.translations);
}

// The largest absolute difference over all entries of rotation and translation, so one limit
// bounds both.
double poseDistance(const Eigen::Matrix3d &r1, const Eigen::Vector3d &t1, const Eigen::Matrix3d &r2,
    const Eigen::Vector3d &t2) {
    return std::max((r1 - r2).cwiseAbs().maxCoeff(), (t1 - t2).cwiseAbs().maxCoeff());
}

double nearest(const Solutions &solutions, const Eigen::Matrix3d &r, const Eigen::Vector3d &t) {
    // Without solutions the result stays infinite and fails every EXPECT_LT. A distance that comes
    // out as NaN compares false and is passed over.
    double best = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < solutions.rotations.size(); ++k) {
        const double d = poseDistance(solutions.rotations[k], solutions.translations[k], r, t);
        if (d < best) best = d;
    }
    return best;
}

TEST(ThreePointAbsolutePose, AgreesWithOpenCvP3POnNoiseFreeScenes) {
    int openCvSolutions = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        const AbsolutePoseScene scene = makeAbsolutePoseScene(seed, 3);
        Solutions ours;
        ASSERT_TRUE(solve(scene, 0, 1, 2, ours));
        // Four poses are expected for every seed, however many of the roots are real; the
        // reprojection check further down tells them apart.
        ASSERT_EQ(ours.rotations.size(), 4u);
        EXPECT_LT(nearest(ours, scene.worldToCameraRotation, scene.worldToCameraTranslation), 1e-9);

        cv::Mat objectPoints(3, 1, CV_64FC3), imagePoints(3, 1, CV_64FC2);
        for (int i = 0; i < 3; ++i) {
            const auto &p = scene.worldPoints[i];
            objectPoints.at<cv::Vec3d>(i) = cv::Vec3d(p.x(), p.y(), p.z());
            imagePoints.at<cv::Vec2d>(i) = cv::Vec2d(scene.features[i].x(), scene.features[i].y());
        }
        std::vector<cv::Mat> rvecs, tvecs;
        // The features are already normalized image points, so the camera matrix is the identity
        // and there is no distortion.
        const int count = cv::solveP3P(objectPoints, imagePoints, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvecs,
            tvecs, cv::SOLVEPNP_P3P);
        openCvSolutions += count;
        // Every solution OpenCV finds is one of ours.
        for (int k = 0; k < count; ++k) {
            cv::Mat rotation;
            // OpenCV returns rotation vectors, which have to become matrices before nearest() can
            // compare them.
            cv::Rodrigues(rvecs[k], rotation);
            Eigen::Matrix3d r;
            Eigen::Vector3d t;
            cv::cv2eigen(rotation, r);
            cv::cv2eigen(tvecs[k], t);
            EXPECT_LT(nearest(ours, r, t), 1e-6) << "OpenCV solution " << k;
        }
        // Real roots of the quartic give exact P3P solutions; complex roots
        // contribute their real parts and give poses that do not reproject.
        int exact = 0;
        for (size_t k = 0; k < ours.rotations.size(); ++k) {
            double worst = 0;
            for (int i = 0; i < 3; ++i) {
                const Eigen::Vector3d p = ours.rotations[k] * scene.worldPoints[i] + ours.translations[k];
                worst = std::max(worst, (p.head<2>() / p.z() - scene.features[i]).norm());
            }
            if (worst < 1e-8) ++exact;
        }
        // A lower bound and not an equality, as OpenCV may report fewer poses than reproject
        // exactly here.
        EXPECT_GE(exact, count);
    }
    // More than 40 solutions from 40 scenes means that at least one scene gave two or more, so the
    // comparison covered more than the true pose.
    EXPECT_GT(openCvSolutions, 40);
}

TEST(ThreePointAbsolutePose, OrderOfTheFirstTwoCorrespondencesDoesNotChangeTheSolutions) {
    // One of the two orders has the third ray on the positive side and is
    // solved with the first two exchanged.
    for (std::uint32_t seed = 50; seed < 60; ++seed) {
        const AbsolutePoseScene scene = makeAbsolutePoseScene(seed, 3);
        Solutions forward, exchanged;
        ASSERT_TRUE(solve(scene, 0, 1, 2, forward));
        // Indices 0 and 1 change places while the third correspondence stays last.
        ASSERT_TRUE(solve(scene, 1, 0, 2, exchanged));
        ASSERT_EQ(forward.rotations.size(), exchanged.rotations.size());
        for (size_t k = 0; k < forward.rotations.size(); ++k) {
            // A pose with NaN or infinite entries has no usable distance to the other set, so only
            // finite ones are matched.
            if (!forward.rotations[k].allFinite()) continue;
            EXPECT_LT(nearest(exchanged, forward.rotations[k], forward.translations[k]), 1e-9);
        }
    }
}

TEST(ThreePointAbsolutePose, CollinearOrDuplicatePointsGiveNoSolution) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(3, 3);
    struct Case {
        const char *name;
        Eigen::Vector3d third;
    };
    const Eigen::Vector3d p1 = scene.worldPoints[0], p2 = scene.worldPoints[1];
    const Eigen::Vector3d direction = (p2 - p1).normalized();
    // A normal offset e with |(P2 - P1) x (P3 - P1)|^2 just below 1e-6.
    const Eigen::Vector3d normal = direction.unitOrthogonal();
    // The part of P3 - P1 along the line adds nothing to the cross product, so its length is |P2 -
    // P1| times the offset. For points 2 apart the offset is 0.4995e-3, the length 0.999e-3 and
    // its square about 0.998e-6.
    const double justBelow = 0.999e-3 / (p2 - p1).norm();
    const std::vector<Case> cases = {
        {"on the line", p1 + 2.5 * (p2 - p1)},
        {"duplicate of the first", p1},
        {"duplicate of the second", p2},
        {"just inside the collinearity tolerance", p1 + 0.5 * (p2 - p1) + justBelow * normal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Vector2d features[3] = {scene.features[0], scene.features[1], scene.features[2]};
        const Eigen::Vector3d points[3] = {p1, p2, c.third};
        // Filled with two recognizable entries beforehand, so the checks after the call show that
        // a failed solve neither clears nor extends the output.
        std::vector<Eigen::Matrix3d> rotations(2, Eigen::Matrix3d::Zero());
        std::vector<Eigen::Vector3d> translations(2, Eigen::Vector3d::Ones());
        EXPECT_FALSE(theia::solveThreePointAbsolutePose(features, points, rotations, translations));
        EXPECT_EQ(rotations.size(), 2u);
        EXPECT_EQ(translations[1], Eigen::Vector3d::Ones());
    }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, RansacAndProsacRecoverPoseWithHalfOutliers) {
    // Half of 100 points gives 50 outliers, placed at every second index from 0. The expected
    // inliers are therefore 1, 3, 5 and so on up to 99.
    const AbsolutePoseScene scene = makeAbsolutePoseScene(21, 100, 0.5);
    const auto data = correspondences(scene);
    theia::RobustEstimationOptions options;
    // Created once outside the loops, so the generator is not reseeded between methods or runs and
    // the pose has to come out right from different draws.
    options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    // Such a tight limit works because inliers are exact up to rounding, while
    // makeAbsolutePoseScene() moves each outlier at least 0.05 from its true image point.
    options.errorThreshold = 1e-8;
    for (theia::SamplingMethod method : {theia::kSamplingRansac, theia::kSamplingProsac}) {
        for (bool useMle : {false, true}) {
            SCOPED_TRACE(testing::Message() << "method " << method << " mle " << useMle);
            options.useMle = useMle;
            auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(options, method);
            // Run twice: the kept driver serves repeated calls.
            for (int run = 0; run < 2; ++run) {
                theia::CalibratedAbsolutePose pose;
                theia::RobustEstimationSummary summary;
                ASSERT_TRUE(estimator->estimate(data, pose, summary));
                EXPECT_LT((pose.rotation - scene.worldToCameraRotation).norm(), 1e-9);
                // The estimator reports the camera centre, not the translation t, so the expected
                // value is -R^T t from cameraCentre().
                EXPECT_LT((pose.position - scene.cameraCentre()).norm(), 1e-9);
                EXPECT_EQ(summary.inliers, inlierIndices(scene.isInlier));
            }
        }
    }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, SeededRunsAreReproducible) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(22, 60, 0.3);
    const auto data = correspondences(scene);
    theia::RobustEstimationSummary summaries[2];
    for (auto &summary : summaries) {
        theia::RobustEstimationOptions options;
        // Each pass needs a new generator with the same seed; a shared one would carry on its
        // sequence in the second pass and draw other samples.
        options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
        options.errorThreshold = 1e-8;
        // A low minimum keeps the compared iteration count from being merely a floor that both
        // runs reach.
        options.minIterations = 1;
        auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(options, theia::kSamplingRansac);
        theia::CalibratedAbsolutePose pose;
        ASSERT_TRUE(estimator->estimate(data, pose, summary));
    }
    EXPECT_EQ(summaries[0].numIterations, summaries[1].numIterations);
    EXPECT_EQ(summaries[0].inliers, summaries[1].inliers);
}

TEST(ReusableCalibratedAbsolutePoseEstimator, DegenerateDataReportFailure) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(23, 10);
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(1);
    options.errorThreshold = 1e-8;
    // Bounds the search, since samples from the degenerate sets below yield no pose that could end
    // it early.
    options.maxIterations = 200;
    auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(options, theia::kSamplingRansac);

    // All world points on one line: no sample gives a pose.
    auto collinear = correspondences(scene);
    for (size_t i = 0; i < collinear.size(); ++i) {
        // The points are distinct but share one direction: index 2 lands on (2, 1.6, 3.2).
        collinear[i].worldPoint = Eigen::Vector3d(1, 2, 3) + static_cast<double>(i) * Eigen::Vector3d(0.5, -0.2, 0.1);
    }
    // All correspondences the same point.
    auto duplicates = correspondences(scene);
    for (auto &d : duplicates) d = duplicates[0];
    // Fewer than three.
    auto tooFew = correspondences(scene);
    // One short of the three correspondences that a single sample needs.
    tooFew.resize(2);

    for (const auto *data : {&collinear, &duplicates, &tooFew}) {
        theia::CalibratedAbsolutePose pose;
        // A marker value: finding it unchanged after the call shows that failure does not write to
        // the pose.
        pose.position = Eigen::Vector3d(9, 9, 9);
        theia::RobustEstimationSummary summary;
        velmora_test::captureOutput([&] { EXPECT_FALSE(estimator->estimate(*data, pose, summary)); });
        EXPECT_EQ(pose.position, Eigen::Vector3d(9, 9, 9));
        EXPECT_TRUE(summary.inliers.empty());
    }
}

TEST(ReusableCalibratedAbsolutePoseEstimator, ExhaustiveMethodIsRefused) {
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(1);
    options.errorThreshold = 1e-8;
    // Declared outside the lambda because the object is used again after the capture ends.
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator;
    const auto log = velmora_test::captureOutput(
        [&] { estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(options, theia::kSamplingExhaustive); });
    // The whole message is matched, including its line end, and it must go to the error stream
    // while standard output stays empty.
    EXPECT_NE(log.err.find("Velmora WARN: Could not initialize ransac estimator for estimating two view reconstructions\n"),
        std::string::npos);
    EXPECT_EQ(log.out, "");
    const auto data = correspondences(makeAbsolutePoseScene(24, 10));
    theia::CalibratedAbsolutePose pose;
    theia::RobustEstimationSummary summary;
    // Refusal still has to return an object, as it is dereferenced here; its estimate() must then
    // fail even on a scene without outliers.
    velmora_test::captureOutput([&] { EXPECT_FALSE(estimator->estimate(data, pose, summary)); });
}

} // namespace

} // namespace test_absolute_pose
