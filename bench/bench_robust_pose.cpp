// Robust absolute and relative pose on 200 correspondences with 30 % outliers,
// beside OpenCV's solvePnPRansac and findEssentialMat on the same data.

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>

#include <vector>

#include "tests/support/synthetic_pose.hpp"
#include "theia/absolute_pose.hpp"
#include "theia/relative_pose.hpp"

namespace {

// Times a robust absolute and a robust relative pose estimator from Theia, each beside an OpenCV
// counterpart on the same correspondences. Each problem has one data set, built from a fixed seed
// at the first call of its accessor and held in a function-local static. Both libraries read it,
// each in its own point type, so their timings and inlier counts can be compared. The benchmarks
// fetch the data before the loop, repeat the estimation inside it, and then report counters that
// describe the last repetition only.
constexpr int kNumCorrespondences = 200;
constexpr double kOutlierFraction = 0.3;
// Inlier thresholds in normalized image units (about one pixel at a focal
// length of 1000 px): squared for the three-point error, Sampson for the
// five-point error; OpenCV takes the plain distance.
constexpr double kDistanceThreshold = 1e-3;
constexpr double kSquaredThreshold = kDistanceThreshold * kDistanceThreshold;

struct AbsoluteData {
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
};

// The lambda runs once, on the first call, and the returned reference stays valid until the
// program ends. Callers must make that first call before their timing loop, or the scene
// generation would be measured too.
const AbsoluteData &absoluteData() {
    static const AbsoluteData data = [] {
        AbsoluteData d;
        const auto scene = velmora_test::makeAbsolutePoseScene(2024, kNumCorrespondences, kOutlierFraction);
        d.correspondences = velmora_test::correspondences(scene);
        // Index i means the same correspondence in all containers, outliers included, so the order
        // must not change in one of them alone.
        for (int i = 0; i < kNumCorrespondences; ++i) {
            d.objectPoints.emplace_back(scene.worldPoints[i].x(), scene.worldPoints[i].y(), scene.worldPoints[i].z());
            d.imagePoints.emplace_back(scene.features[i].x(), scene.features[i].y());
        }
        return d;
    }();
    return data;
}

struct RelativeData {
    std::vector<theia::FeatureCorrespondence> correspondences;
    std::vector<cv::Point2d> points1, points2;
};

const RelativeData &relativeData() {
    static const RelativeData data = [] {
        RelativeData d;
        const auto scene = velmora_test::makeRelativePoseScene(2024, kNumCorrespondences, kOutlierFraction);
        d.correspondences = velmora_test::correspondences(scene);
        for (int i = 0; i < kNumCorrespondences; ++i) {
            d.points1.emplace_back(scene.features1[i].x(), scene.features1[i].y());
            d.points2.emplace_back(scene.features2[i].x(), scene.features2[i].y());
        }
        return d;
    }();
    return data;
}

// The threshold must be in the unit of the estimator's error, here squared distances: 1e-3 becomes
// 1e-6. By the usual RANSAC formula, 30 % outliers and a failure probability of 1e-4 need about 22
// three-point samples (0.7^3 = 0.343 all inliers) but about 50 five-point samples (0.7^5 = 0.168),
// so the minimum of 50 matters mainly for the absolute pose.
theia::RobustEstimationOptions ransacOptions(double threshold) {
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    options.errorThreshold = threshold;
    options.failureProbability = 1e-4;
    options.minIterations = 50;
    options.maxIterations = 1000;
    return options;
}

void BM_TheiaAbsolutePoseRansac(benchmark::State &state) {
    const AbsoluteData &data = absoluteData();
    const theia::RobustEstimationOptions options = ransacOptions(kSquaredThreshold);
    // Created once outside the loop, so its setup is not timed, whereas the relative pose
    // benchmark goes through a free function on each repetition.
    auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(options, theia::kSamplingRansac);
    theia::RobustEstimationSummary summary;
    for (auto _ : state) {
        theia::CalibratedAbsolutePose pose;
        benchmark::DoNotOptimize(estimator->estimate(data.correspondences, pose, summary));
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
    state.counters["iterations"] = summary.numIterations;
}
BENCHMARK(BM_TheiaAbsolutePoseRansac)->Unit(benchmark::kMicrosecond);

void BM_OpenCvSolvePnPRansac(benchmark::State &state) {
    const AbsoluteData &data = absoluteData();
    // The image points are already normalized, so an identity camera matrix leaves them as they
    // are and keeps the threshold in the same units.
    const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
    std::vector<int> inliers;
    for (auto _ : state) {
        cv::Mat rvec, tvec;
        // 1000 iterations and a confidence of 0.9999 = 1 - 1e-4 mirror ransacOptions. The empty
        // matrix means no lens distortion, and false means no initial guess is used.
        benchmark::DoNotOptimize(cv::solvePnPRansac(data.objectPoints, data.imagePoints, cameraMatrix, cv::Mat(), rvec,
            tvec, false, 1000, kDistanceThreshold, 0.9999, inliers, cv::SOLVEPNP_P3P));
    }
    state.counters["inliers"] = static_cast<double>(inliers.size());
}
BENCHMARK(BM_OpenCvSolvePnPRansac)->Unit(benchmark::kMicrosecond);

void BM_TheiaRelativePoseRansac(benchmark::State &state) {
    const RelativeData &data = relativeData();
    const theia::RobustEstimationOptions options = ransacOptions(kSquaredThreshold);
    theia::RobustEstimationSummary summary;
    for (auto _ : state) {
        theia::RelativePose pose;
        benchmark::DoNotOptimize(
            theia::estimateRelativePoseRobust(options, theia::kSamplingRansac, data.correspondences, pose, summary));
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
    state.counters["iterations"] = summary.numIterations;
}
BENCHMARK(BM_TheiaRelativePoseRansac)->Unit(benchmark::kMicrosecond);

void BM_OpenCvFindEssentialMat(benchmark::State &state) {
    const RelativeData &data = relativeData();
    const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat mask;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::findEssentialMat(data.points1, data.points2, cameraMatrix, cv::RANSAC, 0.9999,
            kDistanceThreshold, 1000, mask));
    }
    // The mask holds one entry per correspondence, nonzero for an inlier.
    state.counters["inliers"] = cv::countNonZero(mask);
}
BENCHMARK(BM_OpenCvFindEssentialMat)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
