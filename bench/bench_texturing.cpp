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
// With texturing, the counter "digest" condenses the texture coordinates and
// the page: speed work compares it before and after.
//
// BM_AtlasGrowth: the 145th 640 x 480 image on the default page (7680 x
// 5760, 144 tiles full), which doubles the grid: the whole atlas shrinks
// into its top-left quadrant. Target: 300 ms.

#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/texture_renderer.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void fnv1a(std::uint64_t &hash, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
}

// The texture coordinates, their indices and the page, as one number that a
// double holds exactly (48 bits; read it from the JSON output): a change
// meant only to be faster must leave it as it was.
double textureDigest(const reconstruction::Mesh &mesh) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    fnv1a(hash, mesh.texCoords.data(), mesh.texCoords.size() * sizeof(mesh.texCoords[0]));
    fnv1a(hash, mesh.texCoordIndices.data(), mesh.texCoordIndices.size() * sizeof(mesh.texCoordIndices[0]));
    for (const cv::Mat &page : mesh.textures) {
        const std::size_t rowBytes = static_cast<std::size_t>(page.cols) * page.elemSize();
        for (int row = 0; row < page.rows; ++row) fnv1a(hash, page.ptr(row), rowBytes);
    }
    return static_cast<double>(hash >> 16);
}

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
    if (textured) state.counters["digest"] = textureDigest(mesh);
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
