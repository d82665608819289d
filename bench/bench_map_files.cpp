// The map file and map slices at the size of a long session: saving and
// loading a 200-key-frame map (40,000 map points, 100,000 descriptors,
// 100,000 stereo observations, no point clouds) through a file, and copying
// a 10-key-frame slice with 500 map points into a scratch map and writing it
// back after its key frames moved.
//
// Targets: load under 150 ms, save under 100 ms, copy plus apply under 1 ms.

#include "slam/map/binary_map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_slice.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int KEY_FRAMES = 200;
constexpr int NEW_POINTS_PER_KEY_FRAME = 200;  // 200 x 200 = 40,000 map points
constexpr int OLD_POINTS_PER_KEY_FRAME = 300;  // seen again from the next three key frames
constexpr int SLICE_KEY_FRAMES = 10;

// A map grown as the pipeline grows one: each key frame follows the one
// before with a link, makes 200 map points with two or three descriptors
// each (100,000 in all) and sees 300 points of the three key frames before
// it, each through both cameras of a stereo pair.
std::unique_ptr<slam::Map> sessionMap() {
    auto map = slam::Map::create();
    const double intrinsics[4] = {450, 450, 320, 240};
    for (int cameraId : {0, 1}) {
        slam::Camera &camera = map->addCamera(cameraId);
        camera.model = slam::Camera::Model::create(1, intrinsics, 4);
        if (cameraId == 1) camera.keyFrameToCamera.t = Eigen::Vector3d(-0.1, 0, 0);
    }
    slam::DescriptorObservationImpl<32> descriptor;
    int nextMapPoint = 1;
    for (int id = 1; id <= KEY_FRAMES; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose.t = Eigen::Vector3d(0.1 * id, 0, 0);
        keyFrame.vioPose = keyFrame.pose;
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(id - 1, id);
            link.type = 1;
            link.pose.t = Eigen::Vector3d(-0.1, 0, 0);
        }
        const auto observe = [&](int mapPointId, int index) {
            slam::KeyFrameObservation &observation = map->addObservation(id, mapPointId);
            observation.depth = 4.0f;
            observation.useDepth = true;
            const float x = float(index % 25) * 25.0f;
            const float y = float(index / 25) * 20.0f;
            observation.keyPoints.push_back({0, x, y});
            observation.keyPoints.push_back({1, x - 11.0f, y});
        };
        for (int i = 0; i < NEW_POINTS_PER_KEY_FRAME; ++i) {
            const int mapPointId = nextMapPoint++;
            map->addMapPoint(mapPointId).position = Eigen::Vector3d(0.1 * id + 0.01 * i, 0.5, 4.0);
            for (int d = 0; d < 2 + mapPointId % 2; ++d) {
                descriptor.descriptor[0] = static_cast<std::uint8_t>(mapPointId + d);
                map->addDescriptor(mapPointId, descriptor, 32);
            }
            observe(mapPointId, i);
        }
        const int firstOld = nextMapPoint - NEW_POINTS_PER_KEY_FRAME * 4;
        for (int i = 0; i < OLD_POINTS_PER_KEY_FRAME && firstOld > 0; ++i) observe(firstOld + i * 2, i);
    }
    return map;
}

std::string scratchFile() { return "/tmp/velmora-bench-map-" + std::to_string(getpid()) + ".bin"; }

void BM_SaveMap(benchmark::State &state) {
    const auto map = sessionMap();
    const std::string path = scratchFile();
    for (auto _ : state) slam::saveMap(*map, path);
    state.counters["bytes"] = 0;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        std::fseek(file, 0, SEEK_END);
        state.counters["bytes"] = static_cast<double>(std::ftell(file));
        std::fclose(file);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond);

// The pipeline loads into the new map it starts with; freeing the map of the
// previous iteration is not timed.
void BM_LoadMap(benchmark::State &state) {
    const std::string path = scratchFile();
    slam::saveMap(*sessionMap(), path);
    std::size_t mapPoints = 0;
    for (auto _ : state) {
        auto map = slam::Map::create();
        slam::loadMap(*map, path);
        state.PauseTiming();
        mapPoints = map->mapPointCount();
        map.reset();
        state.ResumeTiming();
    }
    state.counters["mapPoints"] = static_cast<double>(mapPoints);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

// Loading again into the same map: the reader first empties it, which frees
// every record of the previous load.
void BM_LoadMapOverLoadedMap(benchmark::State &state) {
    const std::string path = scratchFile();
    slam::saveMap(*sessionMap(), path);
    auto map = slam::Map::create();
    slam::loadMap(*map, path);
    for (auto _ : state) slam::loadMap(*map, path);
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadMapOverLoadedMap)->Unit(benchmark::kMillisecond);

// The pose optimiser's pattern: a slice of ten key frames (the oldest
// constant) and the 500 map points of one of them, copied into a scratch map
// whose variable key frames then move by 2 cm, and written back, moving the
// map points they observe with them.
void BM_CopyAndApplySlice(benchmark::State &state) {
    const auto map = sessionMap();
    const auto scratch = slam::Map::create();
    const int first = KEY_FRAMES / 2;
    auto builder = slam::MapSlice::Builder::create();
    builder.reset(*map).addConstantCameras().addConstantKeyFrame(first);
    for (int id = first + 1; id < first + SLICE_KEY_FRAMES; ++id) builder.addKeyFrame(id);
    builder.addMapPointsOfKeyFrame(first + SLICE_KEY_FRAMES - 1);
    slam::MapSlice slice;
    builder.build(slice);

    slam::OptimizedSliceUpdate update;
    update.optimizedMap = scratch.get();
    update.map = map.get();
    update.minTranslation = 0.01f;
    update.minRotationDegrees = 1.0f;
    update.moveMapPointsRigidly = true;
    for (auto _ : state) {
        slam::copyMapSlice(slice, *map, *scratch);
        for (int id = first + 1; id < first + SLICE_KEY_FRAMES; ++id) {
            scratch->getKeyFrame(id, false).pose.t.y() += 0.02;
        }
        slam::applyOptimizedSlice(slice, update);
    }
    state.counters["sliceMapPoints"] = static_cast<double>(builder.mapPointCount());
    state.counters["movedMapPoints"] = update.movedMapPointCount;
}
BENCHMARK(BM_CopyAndApplySlice)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
