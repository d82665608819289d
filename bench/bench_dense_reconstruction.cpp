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
// The driver never waits for work it could take, so the lag follows from
// the time one pass takes against the 0.5 s between key frames: each pass
// meshes the whole map again. The worker's passes are timed too (a timing
// wrapper around the reconstruction), and the duration of the last pass
// that had at most 20, 60 and 120 key frames is reported beside the lag.
// On a busy machine wall times also count the time a thread was not
// running: the callback's and the passes' own processor times are reported
// beside.
//
// Run it on two cores (the caller's thread and the driver's), e.g.
// taskset -c 2,3 build/bench/bench_dense_reconstruction.
//
// A second benchmark makes the driver's passes one after another on one
// thread, over the first 10, 20, ..., 120 key frames of the same scene, and
// reports the time of the passes over 20, 60 and 120 and the processor time
// of all of them together and, on standard error, a digest of every mesh
// (vertices, colours, faces, texture coordinates and the bytes of the
// texture page): a change meant for speed alone must leave the digests as
// they were.

#include "reconstruction/async_reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "reconstruction/support/key_frames.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of the calling thread, seconds.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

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

// Every pass the worker made: its key frames, wall and processor seconds.
struct PassLog {
    struct Pass {
        std::size_t keyFrames;
        double seconds;
        double threadSeconds;
    };
    std::mutex mutex;
    std::vector<Pass> passes;

    // The last pass over at most `keyFrames` key frames; zeros for none.
    Pass lastUpTo(std::size_t keyFrames) {
        std::lock_guard<std::mutex> lock(mutex);
        Pass last{0, 0.0, 0.0};
        for (const Pass &pass : passes) {
            if (pass.keyFrames <= keyFrames) last = pass;
        }
        return last;
    }
};

class TimedReconstruction final : public reconstruction::SyncReconstruction {
public:
    TimedReconstruction(std::unique_ptr<reconstruction::SyncReconstruction> inner, std::shared_ptr<PassLog> log)
        : inner(std::move(inner)), log(std::move(log)) {}

    void process(const std::vector<velmora::mapping::KeyFrame> &keyFrames, reconstruction::Mesh &mesh) override {
        const double threadStart = threadSeconds();
        const Clock::time_point start = Clock::now();
        inner->process(keyFrames, mesh);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double ownSeconds = threadSeconds() - threadStart;
        std::lock_guard<std::mutex> lock(log->mutex);
        log->passes.push_back({keyFrames.size(), seconds, ownSeconds});
    }

private:
    std::unique_ptr<reconstruction::SyncReconstruction> inner;
    std::shared_ptr<PassLog> log;
};

// The key frames of the room with coloured clouds, and their pictures.
struct Scene {
    odometry::SlamParameters parameters;
    std::vector<velmora::mapping::KeyFrame> keyFrames;
    std::vector<std::shared_ptr<velmora::mapping::Frame>> pictures;

    Scene() {
        velmora_test::SceneOptions sceneOptions;
        sceneOptions.seed = 1;
        const velmora_test::SceneRenderer renderer(sceneOptions);
        // The clip keeps 4 m or more from every wall of the 10 x 12 m room,
        // so the reconstruction reaches 8 m, as a user meshing this room
        // would set.
        parameters.denseReconstruction = true;
        parameters.meshTextures = true;
        parameters.meshMaxDistance = 8;
        keyFrames = velmora_test::sampleRoomKeyFrames(renderer, kKeyFrames, 160, 75, 100.0);
        for (velmora::mapping::KeyFrame &keyFrame : keyFrames) {
            // Coloured points, as stereo and depth-camera clouds are for
            // texturing: only they tell which key frame sees a cell.
            auto cloud = std::make_shared<velmora_test::PlainPointCloud>(
                dynamic_cast<const velmora_test::PlainPointCloud &>(*keyFrame.pointCloud));
            cloud->colors.assign(cloud->positions.size(), 128);
            keyFrame.pointCloud = std::move(cloud);
            pictures.push_back(colourFrame(keyFrame, static_cast<int>(pictures.size())));
        }
    }
};

void BM_DenseReconstructionLag(benchmark::State &state) {
    Scene scene;
    const odometry::SlamParameters &parameters = scene.parameters;
    const std::vector<velmora::mapping::KeyFrame> &keyFrames = scene.keyFrames;
    const std::vector<std::shared_ptr<velmora::mapping::Frame>> &pictures = scene.pictures;

    std::map<int, double> lagAt;
    double callbackSeconds = 0;
    double largestCallback = 0;
    double callbackThreadSeconds = 0;
    auto passLog = std::make_shared<PassLog>();
    for (auto _ : state) {
        const std::unique_ptr<reconstruction::Reconstruction> driver = reconstruction::Reconstruction::create(
            parameters, std::make_unique<TimedReconstruction>(reconstruction::SyncReconstruction::create(parameters), passLog));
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
            const double threadStart = threadSeconds();
            const Clock::time_point start = Clock::now();
            reconstruction::submitMapperOutput(*driver, parameters, output);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            callbackThreadSeconds += threadSeconds() - threadStart;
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
    state.counters["callbackCpuMeanMs"] =
        1e3 * callbackThreadSeconds / (kKeyFrames * static_cast<double>(state.iterations()));
    for (const int count : {20, 60, 120}) {
        const PassLog::Pass pass = passLog->lastUpTo(static_cast<std::size_t>(count));
        state.counters["pass" + std::to_string(count) + "s"] = pass.seconds;
        state.counters["pass" + std::to_string(count) + "CpuS"] = pass.threadSeconds;
    }
}

BENCHMARK(BM_DenseReconstructionLag)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// FNV-1a over bytes.
struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    void add(const void *data, std::size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
    }
    template <class T>
    void addArray(const std::vector<T> &values) {
        const std::uint64_t count = values.size();
        add(&count, sizeof(count));
        if (!values.empty()) add(values.data(), values.size() * sizeof(T));
    }
};

std::uint64_t meshDigest(const reconstruction::Mesh &mesh) {
    Digest digest;
    digest.addArray(mesh.vertices);
    digest.addArray(mesh.normals);
    digest.addArray(mesh.texCoords);
    for (std::size_t i = 0; i < mesh.colors.size(); ++i) {
        std::uint8_t rgb[3];
        mesh.colors.getRgb(rgb, i);
        digest.add(rgb, 3);
    }
    digest.addArray(mesh.faces);
    digest.addArray(mesh.normalIndices);
    digest.addArray(mesh.colorIndices);
    digest.addArray(mesh.texCoordIndices);
    digest.addArray(mesh.faceScores);
    digest.addArray(mesh.textureIds);
    for (const cv::Mat &page : mesh.textures) {
        const int header[3] = {page.rows, page.cols, page.type()};
        digest.add(header, sizeof(header));
        for (int row = 0; row < page.rows; ++row) digest.add(page.ptr(row), page.cols * page.elemSize());
    }
    return digest.value;
}

void BM_TexturedPasses(benchmark::State &state) {
    Scene scene;
    std::map<int, double> secondsAt;
    std::map<int, double> threadSecondsAt;
    for (std::size_t k = 0; k < scene.keyFrames.size(); ++k) scene.keyFrames[k].frameSet->rgbFrame = scene.pictures[k];
    for (auto _ : state) {
        const auto meshing = reconstruction::SyncReconstruction::create(scene.parameters);
        // Held while the next pass runs, as the driver's published mesh is.
        std::shared_ptr<reconstruction::Mesh> previous;
        for (int count = 10; count <= kKeyFrames; count += 10) {
            const std::vector<velmora::mapping::KeyFrame> keyFrames(scene.keyFrames.begin(), scene.keyFrames.begin() + count);
            auto mesh = std::make_shared<reconstruction::Mesh>();
            const double threadStart = threadSeconds();
            const Clock::time_point start = Clock::now();
            meshing->process(keyFrames, *mesh);
            secondsAt[count] = std::chrono::duration<double>(Clock::now() - start).count();
            threadSecondsAt[count] = threadSeconds() - threadStart;
            std::fprintf(stderr, "textured pass over %3d key frames: %zu vertices, %zu faces, digest %016llx\n", count,
                mesh->vertices.size(), mesh->faces.size(), static_cast<unsigned long long>(meshDigest(*mesh)));
            previous = std::move(mesh);
        }
    }
    double allThreadSeconds = 0;
    for (const auto &entry : threadSecondsAt) allThreadSeconds += entry.second;
    for (const int count : {20, 60, 120}) {
        state.counters["pass" + std::to_string(count) + "s"] = secondsAt[count];
        state.counters["pass" + std::to_string(count) + "CpuS"] = threadSecondsAt[count];
    }
    // All twelve passes: steadier on a busy machine than any single one.
    state.counters["passesCpuS"] = allThreadSeconds;
}

BENCHMARK(BM_TexturedPasses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
