// One call of the per-key-frame reconstruction on the sample recording's
// room: 20 and 60 key frames (0.5 s apart along the sample clip's path) of
// 12,000 depth points each, meshed whole as every call does. One core.
// Targets: 0.5 s for 20 key frames and 1.5 s for 60, so that meshing keeps
// up with key frames every 0.5 s on small maps and lags at most three on
// larger ones. Reports the mesh's vertices and faces and the points within
// reach.

#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/sync_reconstruction.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

void BM_ReconstructSampleRoom(benchmark::State &state) {
    velmora_test::SceneOptions sceneOptions;
    sceneOptions.seed = 1;
    const velmora_test::SceneRenderer renderer(sceneOptions);
    // 160 x 75 pixels of the 640 x 400 depth image: 12,000 points. The
    // clip keeps 4 m or more from every wall of the 10 x 12 m room, so the
    // reconstruction reaches 8 m, as a user meshing this room would set it.
    odometry::SlamParameters parameters;
    parameters.meshMaxDistance = 8;
    const std::vector<velmora::mapping::KeyFrame> keyFrames =
        velmora_test::sampleRoomKeyFrames(renderer, static_cast<int>(state.range(0)), 160, 75, 100.0);
    std::size_t points = 0;
    std::size_t reached = 0;
    for (const velmora::mapping::KeyFrame &keyFrame : keyFrames) {
        points += keyFrame.pointCloud->size();
        for (std::size_t i = 0; i < keyFrame.pointCloud->size(); ++i) {
            const velmora::Vector3f p = keyFrame.pointCloud->getPosition(i);
            const float range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            if (range >= parameters.meshMinDistance && range <= parameters.meshMaxDistance) ++reached;
        }
    }
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    for (auto _ : state) {
        reconstruction->process(keyFrames, mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["points"] = static_cast<double>(points);
    state.counters["reached"] = static_cast<double>(reached);
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
}

BENCHMARK(BM_ReconstructSampleRoom)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
