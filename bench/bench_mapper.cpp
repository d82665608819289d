// The mapper's work on the SLAM thread with a map of 200 stereo key frames
// (640x400 pictures, a colour copy and a depth map each): triggerCallback,
// which builds one output (target under 0.5 ms), and updateMap after every
// key frame's pose has changed, which poses new frames for all of them
// (target under 1 ms). The key frames' pictures went out with an earlier
// output, as they do in a running engine.
#include "slam/pipeline/mapper.hpp"

#include "slam/support/mapper_scene.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kKeyFrames = 200;

// Holds the newest output, so that each delivery also frees the one before,
// as the output thread does once the caller is done with it.
class KeepNewest : public slam::MapperOutputSink {
public:
    bool hasMapperOutputCallback() const override { return true; }
    void deliverMapperOutput(
        std::shared_ptr<const velmora::mapping::MapperOutput> output, std::function<void()> onDelivered) override {
        newest = std::move(output);
        if (onDelivered) onDelivered();
    }

private:
    std::shared_ptr<const velmora::mapping::MapperOutput> newest;
};

struct Scene {
    Scene() : rig(640, 400) {
        mapper = slam::Mapper::create(&sink, {}, *rig.frameSet(rig.pictures(1), true, true, false));
        for (int id = 0; id < kKeyFrames; ++id) {
            slam::KeyFrame &keyFrame = velmora_test::putKeyFrame(*map, id);
            mapper->addKeyFrame(keyFrame, *rig.frameSet(rig.pictures(id % 250), true, true, false));
        }
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
        // The same key frames, each somewhere else.
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            slam::KeyFrame &other = moved->addKeyFrame(id);
            other = keyFrame;
            other.pose.t.x() += 0.01;
        }
    }

    velmora_test::MapperRig rig;
    KeepNewest sink;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::Map> moved = slam::Map::create();
    std::unique_ptr<slam::Mapper> mapper;
};

void BM_MapperTriggerCallback(benchmark::State &state) {
    Scene scene;
    for (auto _ : state) scene.mapper->triggerCallback(false);
}
BENCHMARK(BM_MapperTriggerCallback)->Unit(benchmark::kMicrosecond);

void BM_MapperUpdateMapEveryPoseChanged(benchmark::State &state) {
    Scene scene;
    bool flip = false;
    // Alternating between the two maps moves every key frame on each call.
    for (auto _ : state) {
        scene.mapper->updateMap(flip ? *scene.map : *scene.moved);
        flip = !flip;
    }
}
BENCHMARK(BM_MapperUpdateMapEveryPoseChanged)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
