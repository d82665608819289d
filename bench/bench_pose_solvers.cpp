// Per-call cost of the pose solvers without RANSAC: the upright two-point
// solver (targets: under 1 us), and the least-squares pose from 20
// correspondences (under 0.5 ms) beside OpenCV's SQPnP on the same points.

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>

#include <vector>

#include "tests/support/synthetic_pose.hpp"
#include "theia/pose_candidates.hpp"
#include "theia/upright_pose.hpp"

namespace {

// Each benchmark prepares its inputs before its timed loop, so the loop holds little besides the
// solver call. The upright solver cycles through 64 seeded pairs, while the two least-squares
// benchmarks share one seeded scene, which makes their times comparable. Both data sets are
// function-local statics, built on first use and then only read. The poses found are not compared
// with the true ones.
constexpr int kNumCorrespondences = 20;

// Pairs of exact correspondences from cameras turned about the vertical.
struct UprightPair {
    // World coordinates; rays holds the matching unit directions in the camera frame.
    Eigen::Vector3d points[2];
    Eigen::Vector3d rays[2];
};

const std::vector<UprightPair> &uprightPairs() {
    static const std::vector<UprightPair> pairs = [] {
        velmora_test::SceneRandom random(7);
        std::vector<UprightPair> list;
        for (int i = 0; i < 64; ++i) {
            const Eigen::Matrix3d R =
                Eigen::AngleAxisd(random.uniform(-M_PI, M_PI), Eigen::Vector3d::UnitZ()).toRotationMatrix();
            const Eigen::Vector3d t(random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1));
            UprightPair pair;
            for (int k = 0; k < 2; ++k) {
                const Eigen::Vector3d cameraPoint = random.uniform(2, 8) * random.unitVector();
                // Inverts cameraPoint = R * point + t, where the transpose is the inverse because
                // R is a rotation. For a quarter turn, t = (1, 0, 0) and cameraPoint = (1, 2, 0),
                // the difference (0, 2, 0) turns back to the world point (2, 0, 0).
                pair.points[k] = R.transpose() * (cameraPoint - t);
                pair.rays[k] = cameraPoint.normalized();
            }
            list.push_back(pair);
        }
        return list;
    }();
    return pairs;
}

void BM_UprightTwoPointPose(benchmark::State &state) {
    const std::vector<UprightPair> &pairs = uprightPairs();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so the 65th iteration solves pair 0 again.
        const UprightPair &pair = pairs[i++ % pairs.size()];
        benchmark::DoNotOptimize(theia::solveUprightTwoPointPose(
            axis, pair.points[0], pair.points[1], pair.rays[0], pair.rays[1], rotations, translations));
        benchmark::DoNotOptimize(rotations);
        benchmark::DoNotOptimize(translations);
    }
}
BENCHMARK(BM_UprightTwoPointPose);

const velmora_test::AbsolutePoseScene &scene() {
    static const velmora_test::AbsolutePoseScene data = velmora_test::makeAbsolutePoseScene(2024, kNumCorrespondences);
    return data;
}

void BM_LeastSquaresPoseCandidates(benchmark::State &state) {
    const velmora_test::AbsolutePoseScene &data = scene();
    const Eigen::Vector4d randomVector(0.3, -0.7, 0.2, 0.9);
    std::vector<Eigen::Quaterniond> quaternions;
    std::vector<Eigen::Vector3d> translations;
    for (auto _ : state) {
        // Clearing keeps the vectors' capacity, so later iterations can reuse the storage.
        quaternions.clear();
        translations.clear();
        theia::findPoseCandidates(data.features, data.worldPoints, randomVector, quaternions, translations);
        benchmark::DoNotOptimize(quaternions.data());
    }
}
BENCHMARK(BM_LeastSquaresPoseCandidates)->Unit(benchmark::kMicrosecond);

void BM_OpenCvSqpnp(benchmark::State &state) {
    const velmora_test::AbsolutePoseScene &data = scene();
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
    for (int i = 0; i < kNumCorrespondences; ++i) {
        objectPoints.emplace_back(data.worldPoints[i].x(), data.worldPoints[i].y(), data.worldPoints[i].z());
        imagePoints.emplace_back(data.features[i].x(), data.features[i].y());
    }
    // With an identity camera matrix and no distortion, solvePnP takes the features as normalised
    // image coordinates, x/z and y/z.
    const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat rvec, tvec;
    for (auto _ : state) {
        // The false argument turns off the extrinsic guess, so rvec and tvec left by one iteration
        // do not give the next a head start.
        benchmark::DoNotOptimize(
            cv::solvePnP(objectPoints, imagePoints, cameraMatrix, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_SQPNP));
    }
}
BENCHMARK(BM_OpenCvSqpnp)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
