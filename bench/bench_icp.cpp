// Key-frame cloud alignment at the size of a depth camera's key frame: two
// 20,000-point clouds of a room corner (2 mm noise, normals from the cloud)
// subsampled with 0.1 m octree nodes, B's map pose 7 cm and 1.5 degrees off.
//  - Compute: `compute` with both clouds already converted (the cache), as
//    the pipeline meets a key frame it converted before;
//  - ComputeConverting: the same with the cache off, both clouds converted
//    in every call;
//  - ConvertWithNormalEstimation: one cloud without normals converted with
//    the estimated-normal chain (octree, observation directions, PCA
//    normals, orientation, removal of points without a normal).
//
// Targets (one core): compute under 30 ms; the conversion with normal
// estimation under 20 ms.

#include "codegen/parameters.hpp"
#include "slam/pipeline/icp.hpp"
#include "slam/support/icp_scenes.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace {

using velmora_test::poseFrom;

struct Scene {
    slam::KeyFrame a;
    slam::KeyFrame b;
};

Scene makeScene(bool withNormals) {
    velmora_test::SampleOptions options;
    // 82 x 82 samples on each of the three 2 m planes: 20,172 points.
    options.spacing = 2.0 / 82;
    options.withNormals = withNormals;
    const velmora_test::AlignmentScene scene = velmora_test::cornerScene("bench",
        poseFrom(Eigen::Vector3d(1.0, 1.0, 0.0).normalized() * 1.5 * M_PI / 180, Eigen::Vector3d(-0.05, 0.02, 0.04)),
        options);
    Scene out;
    out.a.id = 1;
    out.a.pose = scene.trueA;
    out.a.pointCloud = std::make_shared<util::PointCloud>(scene.cloudA);
    out.b.id = 2;
    out.b.pose = scene.mapError * scene.trueB;
    out.b.pointCloud = std::make_shared<util::PointCloud>(scene.cloudB);
    return out;
}

void runCompute(benchmark::State &state, bool cache) {
    odometry::Parameters parameters;
    parameters.slam.icpCachePointClouds = cache;
    const Scene scene = makeScene(true);
    auto icp = slam::ICP::create(parameters, nullptr);
    bool success = icp->compute(scene.a, scene.b, {}, 0.3f, 0.25f, false).success;
    for (auto _ : state) {
        success = icp->compute(scene.a, scene.b, {}, 0.3f, 0.25f, false).success && success;
    }
    if (!success) state.SkipWithError("the alignment failed");
    state.counters["points"] = static_cast<double>(scene.a.pointCloud->positions.size());
}

void BM_Compute(benchmark::State &state) { runCompute(state, true); }
BENCHMARK(BM_Compute)->Unit(benchmark::kMillisecond);

void BM_ComputeConverting(benchmark::State &state) { runCompute(state, false); }
BENCHMARK(BM_ComputeConverting)->Unit(benchmark::kMillisecond);

void BM_ConvertWithNormalEstimation(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.icpComputeNormals = true;
    parameters.slam.icpCachePointClouds = false;
    const Scene scene = makeScene(false);
    auto icp = slam::ICP::create(parameters, nullptr);
    Eigen::Index kept = 0;
    for (auto _ : state) {
        kept = icp->keyFrameCloud(scene.a, util::SE3()).size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["points"] = static_cast<double>(scene.a.pointCloud->positions.size());
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ConvertWithNormalEstimation)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
