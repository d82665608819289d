// Bundle adjustment on scenes from the test renderer's geometry (stereo
// key frames, key points with 0.5 px noise, poses moved by 5 cm / 2 degrees
// and points by 10 cm before each run, each point tracked over at most 8 key
// frames as feature tracks are), on one core:
//  - a local adjustment as after each key frame: a 10-key-frame window
//    (9 variable, 1 constant) over 500 map points;
//  - a global adjustment of 50 key frames with 2,500 map points.
// Each iteration restores the perturbed start outside the timing.
//
// Targets: local under 20 ms, global under 200 ms.

#include "slam/optimization/bundle_adjuster.hpp"

#include "codegen/parameters.hpp"
#include "slam/support/bundle_scene.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

namespace {

constexpr int TRACK_KEY_FRAMES = 8;

// The scene's perturbed start, to put back before every run.
class SceneStart {
public:
    explicit SceneStart(const velmora_test::BundleSceneOptions &options)
        : options(options), scene(velmora_test::makeBundleScene(options)) {
        save();
    }

    slam::Map &restore() {
        // An adjustment that removed a point or an observation changed more
        // than poses and positions: make the scene again.
        if (scene.map->mapPointCount() != positions.size() || observationCount() != observations) {
            scene = velmora_test::makeBundleScene(options);
            save();
            return *scene.map;
        }
        for (auto &[id, keyFrame] : scene.map->keyFrames()) keyFrame.pose = poses.at(id);
        for (auto &[id, point] : scene.map->mapPoints()) point.position = positions.at(id);
        return *scene.map;
    }

    std::size_t keyFrames() const { return scene.map->keyFrameCount(); }
    std::size_t mapPoints() const { return positions.size(); }

    std::size_t observationCount() const {
        std::size_t count = 0;
        for (const auto &[id, point] : scene.map->mapPoints()) count += scene.map->getObservationCount(id);
        return count;
    }

private:
    void save() {
        poses.clear();
        positions.clear();
        for (const auto &[id, keyFrame] : scene.map->keyFrames()) poses[id] = keyFrame.pose;
        for (const auto &[id, point] : scene.map->mapPoints()) positions[id] = point.position;
        observations = observationCount();
    }

    velmora_test::BundleSceneOptions options;
    velmora_test::BundleScene scene;
    std::map<int, util::SE3> poses;
    std::map<int, Eigen::Vector3d> positions;
    std::size_t observations = 0;
};

void BM_LocalBundleAdjustment(benchmark::State &state) {
    velmora_test::BundleSceneOptions options;
    options.keyFrames = 10;
    options.mapPoints = 500;
    options.maxObservingKeyFrames = TRACK_KEY_FRAMES;
    SceneStart start(options);
    odometry::Parameters parameters;
    parameters.slam.localBundleAdjustmentEnabled = true;
    // One less than the map: the newest nine vary, the oldest closes the
    // window as a constant.
    parameters.slam.localBundleAdjustmentKeyFrames = 9;
    auto adjuster = slam::BundleAdjuster::create(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        slam::Map &map = start.restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(adjuster->localBundleAdjustment(map, -1, {}));
    }
    state.counters["keyFrames"] = double(start.keyFrames());
    state.counters["mapPoints"] = double(start.mapPoints());
    state.counters["observations"] = double(start.observationCount());
}
BENCHMARK(BM_LocalBundleAdjustment)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_GlobalBundleAdjustment(benchmark::State &state) {
    velmora_test::BundleSceneOptions options;
    options.keyFrames = 50;
    options.mapPoints = 2500;
    options.maxObservingKeyFrames = TRACK_KEY_FRAMES;
    SceneStart start(options);
    const odometry::Parameters parameters;
    auto adjuster = slam::BundleAdjuster::create(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        slam::Map &map = start.restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(adjuster->globalBundleAdjustment(map));
    }
    state.counters["keyFrames"] = double(start.keyFrames());
    state.counters["mapPoints"] = double(start.mapPoints());
    state.counters["observations"] = double(start.observationCount());
}
BENCHMARK(BM_GlobalBundleAdjustment)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
