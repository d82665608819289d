// Loop closure on a 100-key-frame map, on one core. The map: key frames every
// 0.1 m along a 10 m walk beside a wall 4 m away, each describing 60 wall
// points that it and the next five key frames observe (6,000 points). A new
// key frame comes back to the place of key frame 71 with its odometry 5 cm
// and 0.5 degrees off, and sees 150 of the places key frame 71 described, as
// points of its own.
//  - matchMapPointsOutsideLocalMap: candidate selection, descriptor matching,
//    two verifications and the vote;
//  - closeLoop over the 31-key-frame chain back to key frame 71 (solved and
//    checked, not applied, so that every run starts alike);
//  - a pose optimisation of the new key frame against 200 map points.
//
// Targets: 20 ms, 50 ms and 3 ms.

#include "slam/features/map_point_deduplication.hpp"
#include "slam/loop/loop_closure_optimizer.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/camera.hpp"
#include "slam/optimization/pose_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "slam/support/loop_scene.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <optional>
#include <vector>

namespace {

using velmora_test::LoopScene;

constexpr int kKeyFrames = 100;
constexpr int kPointsPerKeyFrame = 60;
constexpr int kObservingKeyFrames = 6;
constexpr int kRevisited = 71;
constexpr int kCurrent = kKeyFrames + 1;
constexpr int kCurrentPoints = 1000000;

struct WalkMap {
    LoopScene scene;
    util::SE3 truePose;
    std::vector<cv::DMatch> matches;

    WalkMap() {
        const auto poseOf = [](int k) { return LoopScene::poseAt(Eigen::Vector3d(0.1 * (k - 1), 0, 0)); };
        std::vector<std::vector<Eigen::Vector3d>> walls;
        for (int k = 1; k <= kKeyFrames; ++k) {
            scene.addKeyFrame(k, 0.4 * k, poseOf(k), k == 1 ? -1 : k - 1);
            walls.push_back(scene.wall(kPointsPerKeyFrame + k, 4.0, 1.5, 0.1 * (k - 1)));
            walls.back().resize(kPointsPerKeyFrame);
            for (int i = 0; i < kPointsPerKeyFrame; ++i) scene.addPoint(id(k, i), walls.back()[i], k);
            // Points of this key frame and the five before it.
            for (int j = std::max(1, k - kObservingKeyFrames + 1); j <= k; ++j) {
                for (int i = 0; i < kPointsPerKeyFrame; ++i) scene.observe(k, id(j, i), poseOf(k), walls[j - 1][i]);
            }
        }
        truePose = poseOf(kRevisited);
        const util::SE3 drifted(truePose.t + Eigen::Vector3d(0.04, 0.02, 0.02),
            Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * M_PI / 180, Eigen::Vector3d::UnitZ())) * truePose.q);
        scene.beginKeyFrame(kCurrent, 0.4 * kCurrent, drifted, kKeyFrames);
        int made = 0;
        for (int j = kRevisited - kObservingKeyFrames + 1; j <= kRevisited && made < 150; ++j) {
            for (int i = 0; i < kPointsPerKeyFrame && made < 150; ++i) {
                const Eigen::Vector3d &place = walls[j - 1][i];
                const int point = kCurrentPoints + made;
                scene.addPointLike(point, drifted.transformPoint(truePose.inverse().transformPoint(place)), id(j, i),
                    kCurrent, true);
                if (!scene.observe(kCurrent, point, truePose, place)) {
                    scene.map().removeMapPoint(point, true);
                    continue;
                }
                matches.push_back(cv::DMatch(point, id(j, i), 0, float(made)));
                ++made;
            }
        }
    }

    static int id(int keyFrame, int index) { return keyFrame * 1000 + index; }
    slam::Map &map() { return scene.map(); }
    slam::KeyFrame &current() { return *map().getPendingKeyFrame(); }
};

void BM_MatchMapPointsOutsideLocalMap(benchmark::State &state) {
    WalkMap walk;
    const odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        reRecognition->matchMapPointsOutsideLocalMap(
            walk.map(), walk.current(), walk.map().getCamera(0), false, true, result);
        benchmark::DoNotOptimize(result.matches.data());
    }
    if (!result.keyFrame) state.SkipWithError("nothing recognised");
    state.counters["matches"] = double(result.matches.size());
    state.counters["mapPoints"] = double(walk.map().mapPointCount());
}
BENCHMARK(BM_MatchMapPointsOutsideLocalMap)->Unit(benchmark::kMillisecond);

void BM_CloseLoop(benchmark::State &state) {
    WalkMap walk;
    const odometry::Parameters parameters;
    auto deduplicator = slam::Deduplicator::create(parameters.slam);
    auto optimizer = slam::LoopClosureOptimizer::create(parameters, deduplicator.get(), nullptr);
    bool closed = false;
    for (auto _ : state) {
        slam::DebugPublisher::CurrentLoopClosureStats stats;
        closed = optimizer->closeLoop(walk.map(), walk.current(), walk.map().getKeyFrame(kRevisited, false),
            std::nullopt, walk.matches, false, 0, stats);
        benchmark::DoNotOptimize(closed);
    }
    if (!closed) state.SkipWithError("loop closure rejected");
    state.counters["chain"] = double(kCurrent - kRevisited + 1);
    state.counters["matches"] = double(walk.matches.size());
}
BENCHMARK(BM_CloseLoop)->Unit(benchmark::kMillisecond);

void BM_PoseOptimization(benchmark::State &state) {
    WalkMap walk;
    slam::Map &map = walk.map();
    // The new key frame sees 200 points that earlier key frames saw too.
    int seen = 0;
    for (int j = kRevisited - 3; j <= kRevisited && seen < 200; ++j) {
        for (int i = 0; i < kPointsPerKeyFrame && seen < 200; ++i) {
            const int id = WalkMap::id(j, i);
            if (map.hasObservation(kCurrent, id)) continue;
            if (walk.scene.observe(kCurrent, id, walk.truePose, map.getMapPoint(id, false).position)) ++seen;
        }
    }
    const odometry::Parameters parameters;
    auto optimizer = slam::PoseOptimizer::create(parameters);
    const util::SE3 start = walk.current().pose;
    bool optimized = false;
    for (auto _ : state) {
        state.PauseTiming();
        walk.current().pose = start;
        state.ResumeTiming();
        optimized = optimizer->optimize(map, walk.current(), false);
        benchmark::DoNotOptimize(optimized);
    }
    if (!optimized) state.SkipWithError("pose optimisation failed");
    state.counters["mapPoints"] = double(seen);
}
BENCHMARK(BM_PoseOptimization)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
