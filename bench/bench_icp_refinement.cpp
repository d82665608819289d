// The SLAM pipeline's ICP work at the size of a depth camera's key frames:
// a chain of key frames looking at a room corner, each with a 12,000-point
// cloud (2 mm noise, normals from the cloud), linked by their relative
// poses.
//  - RefineVioTransform: the new key frame against the trail of the 10 key
//    frames before it (icpVioKeyFrames), all clouds already converted (the
//    cache warm, as in the pipeline, which converts each key frame once);
//  - MultiwayRegistration: one run over a map of 200 such key frames (20
//    segments, every non-neighbouring pair within reach aligned, then the
//    pose graph optimised), the last 100 off by 5 cm and 1 degree.
//
// Targets (one core): refineVioTransform under 40 ms; the multi-way run
// under 5 s.

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/pipeline/icp.hpp"
#include "slam/pipeline/multiway_registration.hpp"
#include "slam/support/icp_scenes.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace {

using velmora_test::poseFrom;

constexpr double kDegree = M_PI / 180.0;

util::SE3 chainPose(int id) {
    return poseFrom(Eigen::Vector3d(0.1, -0.2, 2.4 + 0.002 * (id % 50)),
        Eigen::Vector3d(2.6 + 0.005 * (id % 50), 2.4 - 0.004 * (id % 50), 1.7));
}

// Key frames 1..count; from `offFrom` on the map poses are off by `error`.
std::unique_ptr<slam::Map> cornerChain(int count, int offFrom, const util::SE3 &error) {
    velmora_test::SampleOptions options;
    // 63 x 63 samples on each of the three 2 m planes: 11,907 points.
    options.spacing = 2.0 / 63;
    auto map = slam::Map::create();
    for (int id = 1; id <= count; ++id) {
        const util::SE3 truth = chainPose(id);
        options.seed = static_cast<std::uint32_t>(id);
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose = id >= offFrom ? error * truth : truth;
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.pointCloud =
            std::make_shared<util::PointCloud>(velmora_test::samplePatches(velmora_test::roomCorner(), truth, options));
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(id - 1, id);
        link.type = slam::RELATIVE_POSE_LINK;
        link.pose = keyFrame.pose.inverse() * map->getKeyFrame(id - 1, false).pose;
        for (int i = 0; i < 3; ++i) {
            link.uncertainty[static_cast<std::size_t>(4 * i)] = 1e-5f;
            link.uncertainty[static_cast<std::size_t>(9 + 4 * i)] = 1e-4f;
        }
    }
    return map;
}

const util::SE3 kError = poseFrom(Eigen::Vector3d(0, 0, 1.0 * kDegree), Eigen::Vector3d(0.04, -0.03, 0.0));

void BM_RefineVioTransform(benchmark::State &state) {
    const odometry::Parameters parameters;
    // The new key frame (11) off by the error, its link with it.
    auto map = cornerChain(11, 11, kError);
    auto search = slam::MapSearch::create();
    auto icp = slam::ICP::create(parameters, search.get());
    const slam::KeyFrame &a = map->getKeyFrame(10, false);
    const slam::KeyFrame &b = map->getKeyFrame(11, false);
    bool success = icp->refineVioTransform(*map, a, b).success;
    for (auto _ : state) success = icp->refineVioTransform(*map, a, b).success && success;
    if (!success) state.SkipWithError("the alignment failed");
    state.counters["points"] = static_cast<double>(b.pointCloud->positions.size());
}
BENCHMARK(BM_RefineVioTransform)->Unit(benchmark::kMillisecond);

void BM_MultiwayRegistration(benchmark::State &state) {
    const odometry::Parameters parameters;
    bool changed = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto map = cornerChain(200, 101, kError);
        auto registration = slam::MultiwayRegistration::create(parameters);
        state.ResumeTiming();
        changed = registration->run(*map) && changed;
    }
    if (!changed) state.SkipWithError("the registration changed nothing");
}
BENCHMARK(BM_MultiwayRegistration)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
