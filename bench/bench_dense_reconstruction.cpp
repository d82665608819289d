// The dense reconstruction driver as SLAM feeds it: key frames of 12,000
// depth points each (160 x 75 pixels of the sample clip's 640 x 400 depth,
// 0.5 s apart along its path through the room) arrive every 0.5 s of real
// time, each with a 640 x 480 colour picture, and every arrival hands the
// whole map to the pipeline's mapping callback with texturing on (the
// colour copy, the busy check and the hand-over). Reports the mesh's lag in
// key frames when key frame 20, 60 and 120 arrives (the newest map's key
// frames minus those of the mesh SLAM would hand on at that moment) and the
// callback's cost on the SLAM thread, mean and largest. Targets: a lag of at
// most 1 at 20 key frames and 3 at 60; 1 ms per callback. One run takes a
// minute (120 key frames at 0.5 s).
//
// Run it on two cores (the caller's thread and the driver's), e.g.
// taskset -c 2,3 build/bench/bench_dense_reconstruction.

#include "reconstruction/async_reconstruction.hpp"
#include "reconstruction/support/key_frames.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeyFrames = 120;
constexpr std::chrono::milliseconds kInterval(500);

// The key frame's colour picture, seen by its primary camera as a colour
// camera registered to the depth is: texturing takes no image without a
// camera.
std::shared_ptr<velmora::mapping::Frame> colourFrame(const velmora::mapping::KeyFrame &keyFrame, int seed) {
    auto frame = std::make_shared<velmora::mapping::Frame>();
    frame->cameraPose = keyFrame.frameSet->primaryFrame->cameraPose;
    frame->depthScale = -1;
    std::unique_ptr<velmora::Bitmap> image = velmora::Bitmap::create(640, 480, velmora::ColorFormat::RGB);
    std::memset(image->getDataReadWrite(), seed & 0xff, 640 * 480 * 3);
    frame->image = std::move(image);
    return frame;
}

void BM_DenseReconstructionLag(benchmark::State &state) {
    velmora_test::SceneOptions sceneOptions;
    sceneOptions.seed = 1;
    const velmora_test::SceneRenderer renderer(sceneOptions);
    // The clip keeps 4 m or more from every wall of the 10 x 12 m room, so
    // the reconstruction reaches 8 m, as a user meshing this room would set.
    odometry::SlamParameters parameters;
    parameters.denseReconstruction = true;
    parameters.meshTextures = true;
    parameters.meshMaxDistance = 8;
    std::vector<velmora::mapping::KeyFrame> keyFrames =
        velmora_test::sampleRoomKeyFrames(renderer, kKeyFrames, 160, 75, 100.0);
    std::vector<std::shared_ptr<velmora::mapping::Frame>> pictures;
    for (velmora::mapping::KeyFrame &keyFrame : keyFrames) {
        // Coloured points, as stereo and depth-camera clouds are for
        // texturing: only they tell which key frame sees a cell.
        auto cloud = std::make_shared<velmora_test::PlainPointCloud>(
            dynamic_cast<const velmora_test::PlainPointCloud &>(*keyFrame.pointCloud));
        cloud->colors.assign(cloud->positions.size(), 128);
        keyFrame.pointCloud = std::move(cloud);
        pictures.push_back(colourFrame(keyFrame, static_cast<int>(pictures.size())));
    }

    std::map<int, double> lagAt;
    double callbackSeconds = 0;
    double largestCallback = 0;
    for (auto _ : state) {
        const std::unique_ptr<reconstruction::Reconstruction> driver = reconstruction::Reconstruction::create(parameters);
        // Key frames of the map last taken for meshing, and of the map the
        // newest mesh was made from.
        int acceptedKeyFrames = 0;
        std::shared_ptr<const reconstruction::Mesh> lastMesh;
        int meshKeyFrames = 0;
        auto map = std::make_shared<velmora::mapping::Map>();
        Clock::time_point due = Clock::now();
        for (int k = 0; k < kKeyFrames; ++k) {
            std::this_thread::sleep_until(due);
            due += kInterval;
            auto keyFrame = std::make_shared<velmora::mapping::KeyFrame>(keyFrames[k]);
            keyFrame->frameSet->rgbFrame = pictures[k];
            map->keyFrames[keyFrame->id] = keyFrame;
            // The mesh the pipeline hands on with this output.
            const std::shared_ptr<const reconstruction::Mesh> mesh = driver->getMesh();
            if (mesh != lastMesh) {
                lastMesh = mesh;
                meshKeyFrames = acceptedKeyFrames;
            }
            const int count = k + 1;
            if (count == 20 || count == 60 || count == 120) lagAt[count] = count - meshKeyFrames;

            auto output = std::make_shared<velmora::mapping::MapperOutput>();
            output->map = std::make_shared<velmora::mapping::Map>(*map);
            const Clock::time_point start = Clock::now();
            reconstruction::submitMapperOutput(*driver, parameters, output);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            callbackSeconds += seconds;
            largestCallback = std::max(largestCallback, seconds);
            // A hand-over puts the stored colour copy into the key frame's
            // frame set: that tells a taken output from a skipped one.
            if (keyFrame->frameSet->rgbFrame != pictures[k]) acceptedKeyFrames = count;
        }
    }
    state.counters["lag20"] = lagAt[20];
    state.counters["lag60"] = lagAt[60];
    state.counters["lag120"] = lagAt[120];
    state.counters["callbackMeanMs"] = 1e3 * callbackSeconds / (kKeyFrames * static_cast<double>(state.iterations()));
    state.counters["callbackMaxMs"] = 1e3 * largestCallback;
}

BENCHMARK(BM_DenseReconstructionLag)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
