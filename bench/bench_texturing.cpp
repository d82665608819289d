// Texturing of the dense reconstruction, on one core (run under taskset -c
// N: OpenCV's own threads then share that core).
//
// BM_ProcessSampleRoom: one call of the per-key-frame reconstruction on 60
// key frames of the renderer's room (640 x 480 grey colour images, 160 x 120
// depth points each, 0.5 s apart along a swaying path), with texturing off
// and on; the texturing share is the difference. Target: 1.5 s. Every call
// rebuilds the whole mesh, as the reconstruction thread does; after the
// first call the registered images stay, and those the pruning dropped are
// registered again.
//
// BM_AtlasGrowth: the 145th 640 x 480 image on the default page (7680 x
// 5760, 144 tiles full), which doubles the grid: the whole atlas shrinks
// into its top-left quadrant. Target: 300 ms.

#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/texture_renderer.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

void BM_ProcessSampleRoom(benchmark::State &state) {
    const bool textured = state.range(0) != 0;
    velmora_test::SceneOptions sceneOptions;
    sceneOptions.seed = 1;
    const velmora_test::SceneRenderer renderer(sceneOptions);
    const velmora_test::TexturedRoom room = velmora_test::texturedRoomKeyFrames(renderer, 60, 640, 480, 160, 120, 100.0);
    odometry::SlamParameters parameters;
    // The path keeps 4 m or more from most walls.
    parameters.meshMaxDistance = 8;
    parameters.meshTextures = textured;
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    // The first call registers all 60 images.
    reconstruction->process(room.keyFrames, mesh);
    for (auto _ : state) {
        reconstruction->process(room.keyFrames, mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
}

BENCHMARK(BM_ProcessSampleRoom)->ArgName("textured")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_AtlasGrowth(benchmark::State &state) {
    odometry::SlamParameters parameters;
    cv::Mat image(480, 640, CV_8UC3);
    cv::randu(image, 0, 256);
    const std::unique_ptr<velmora::Bitmap> bitmap = velmora::Bitmap::createReference(image);
    for (auto _ : state) {
        state.PauseTiming();
        auto textureRenderer = reconstruction::TextureRenderer::create(parameters);
        for (int id = 1; id <= 144; ++id) textureRenderer->addKeyFrame(id, *bitmap);
        state.ResumeTiming();
        textureRenderer->addKeyFrame(145, *bitmap);
        benchmark::DoNotOptimize(textureRenderer->getTexture().data);
        state.PauseTiming();
        textureRenderer.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_AtlasGrowth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
