// The SLAM map's bookkeeping at the size of a long session: 200 key frames,
// 40,000 map points, 500 observations per key frame. Building and
// committing a key frame, removing the oldest one (map culling), the
// second-neighbour search of the newest key frame and the full consistency
// check, each with its heap allocations counted per iteration.
//
// Targets: build and commit under 0.5 ms; removal under 0.3 ms without any
// allocation; the check under 100 ms.

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Every heap allocation (operator new included) reaches malloc; the
// benchmark runs single-threaded.
namespace {
long allocationCount = 0;
} // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);

void *malloc(std::size_t size) {
    ++allocationCount;
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    ++allocationCount;
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, std::size_t size) {
    ++allocationCount;
    return __libc_realloc(pointer, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocationCount;
    return __libc_memalign(alignment, size);
}
}

namespace {

constexpr int KEY_FRAMES = 200;
constexpr int NEW_POINTS_PER_KEY_FRAME = 200;  // 200 x 200 = 40,000 map points
constexpr int OLD_POINTS_PER_KEY_FRAME = 300;  // seen again from the last three key frames
constexpr int OBSERVATIONS_PER_KEY_FRAME = NEW_POINTS_PER_KEY_FRAME + OLD_POINTS_PER_KEY_FRAME;

// A map grown the way the pipeline grows it: each key frame is begun with a
// link to its predecessor, creates its own map points (with a descriptor
// each) and observes points of the three key frames before it.
class GrowingMap {
public:
    GrowingMap() {
        slam::Camera &camera = map->addCamera(0);
        camera.model = slam::Camera::Model::create(0, nullptr, 0);
        for (int i = 0; i < KEY_FRAMES; ++i) addKeyFrame();
    }

    // Builds and commits the next key frame.
    void addKeyFrame() {
        const int id = nextKeyFrameId++;
        slam::KeyFrame &keyFrame = map->beginKeyFrame(id);
        keyFrame.time = id * 0.5;
        keyFrame.pose.t = Eigen::Vector3d(id * 0.1, 0, 0);
        if (map->keyFrameCount() > 0) {
            const int previous = map->keyFramesReversed().begin()->first;
            map->setPreviousKeyFrame(id, previous);
            map->getOrAddKeyFrameLink(previous, id).type = 1;
        }
        slam::DescriptorObservationImpl<32> descriptor;
        for (int i = 0; i < NEW_POINTS_PER_KEY_FRAME; ++i) {
            const int point = nextMapPointId++;
            map->addPendingMapPoint(point).position = Eigen::Vector3d(id * 0.1, i * 0.01, 2.0);
            observe(id, point);
            descriptor.descriptor[0] = std::uint8_t(point);
            map->addDescriptor(point, descriptor, 32);
        }
        // Points created by the three previous key frames, as long as they
        // exist (older key frames may have been removed).
        const int firstOld = nextMapPointId - 4 * NEW_POINTS_PER_KEY_FRAME;
        int observed = 0;
        for (int step = 0; observed < OLD_POINTS_PER_KEY_FRAME && step < 3 * NEW_POINTS_PER_KEY_FRAME; ++step) {
            const int point = firstOld + (step * 7) % (3 * NEW_POINTS_PER_KEY_FRAME);
            if (point < 0 || !map->hasMapPoint(point, false) || map->hasObservation(id, point)) continue;
            observe(id, point);
            ++observed;
        }
        map->commitPendingKeyFrame();
    }

    void removeOldestKeyFrame() { map->removeKeyFrame(map->keyFrames().begin()->first, true); }

    int newestKeyFrameId() const { return map->keyFramesReversed().begin()->first; }

    std::unique_ptr<slam::Map> map = slam::Map::create();

private:
    void observe(int keyFrameId, int point) {
        slam::KeyFrameObservation &observation = map->addObservation(keyFrameId, point);
        observation.depth = 2.0f;
        observation.keyPoints.push_back({0, 0.01f * (point % 100), 0.02f * (point % 50)});
    }

    int nextKeyFrameId = 1;
    int nextMapPointId = 0;
};

// Times `timed` and counts its allocations; `untimed` restores the map's size
// after each iteration.
template <class Timed, class Untimed>
void runRolling(benchmark::State &state, Timed timed, Untimed untimed) {
    // One full turnover of the key frames first: the map's scratch storage
    // grows to what the session needs, as it would in a long run.
    for (int i = 0; i < KEY_FRAMES; ++i) {
        timed();
        untimed();
    }
    long allocations = 0;
    for (auto _ : state) {
        const long before = allocationCount;
        timed();
        allocations += allocationCount - before;
        state.PauseTiming();
        untimed();
        state.ResumeTiming();
    }
    state.counters["allocations"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_BuildAndCommitKeyFrame(benchmark::State &state) {
    GrowingMap growing;
    runRolling(state, [&] { growing.addKeyFrame(); }, [&] { growing.removeOldestKeyFrame(); });
    state.counters["observations"] = OBSERVATIONS_PER_KEY_FRAME;
}
BENCHMARK(BM_BuildAndCommitKeyFrame)->Unit(benchmark::kMicrosecond);

// Map culling: the oldest key frame goes with the map points only it sees.
void BM_RemoveOldestKeyFrame(benchmark::State &state) {
    GrowingMap growing;
    runRolling(state, [&] { growing.removeOldestKeyFrame(); }, [&] { growing.addKeyFrame(); });
}
BENCHMARK(BM_RemoveOldestKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_FindSecondNeighborMapPoints(benchmark::State &state) {
    GrowingMap growing;
    auto search = slam::MapSearch::create();
    const slam::KeyFrame &keyFrame = growing.map->getKeyFrame(growing.newestKeyFrameId() - 10, false);
    long reported = 0;
    const std::function<void(int)> count = [&reported](int) { ++reported; };
    // The scratch containers grow on the first call.
    search->findSecondNeighborMapPoints(*growing.map, keyFrame, count, false, 1);
    reported = 0;
    long allocations = 0;
    for (auto _ : state) {
        const long before = allocationCount;
        search->findSecondNeighborMapPoints(*growing.map, keyFrame, count, false, 1);
        allocations += allocationCount - before;
    }
    state.counters["reported"] = benchmark::Counter(double(reported), benchmark::Counter::kAvgIterations);
    state.counters["allocations"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindSecondNeighborMapPoints)->Unit(benchmark::kMicrosecond);

void BM_FullConsistencyCheck(benchmark::State &state) {
    GrowingMap growing;
    auto search = slam::MapSearch::create();
    long allocations = 0;
    for (auto _ : state) {
        const long before = allocationCount;
        search->fullConsistencyCheck(*growing.map);
        allocations += allocationCount - before;
    }
    state.counters["mapPoints"] = double(growing.map->mapPointCount());
    state.counters["allocations"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullConsistencyCheck)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
