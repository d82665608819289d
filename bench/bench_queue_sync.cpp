// Cost of the depth-camera plugin's queue synchronisation per frame group:
// the session's roles (three required picture queues, the optional
// key-frame Script queue, tracked features) on stand-in device queues of
// an embedded interpreter, each holding its next messages, so that what is
// measured is the synchronisation with the Python calls it makes (has, get,
// getSequenceNum, getTimestampDevice, trackedFeatures) and not a device.
// Target: under 50 µs a group.

#include "queue_sync.hpp"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <memory>

namespace {

namespace py = pybind11;

using velmora::daiPlugin::internal::QueueSync;

// Stand-in queues: each role's queue holds `count` captures' messages,
// 50 ms apart, the Script's every second one empty as the key-frame Script
// sends them.
const char *const kStandIns = R"(
import collections, datetime

class Message:
    __slots__ = ('sequence', 'stamp', 'trackedFeatures')
    def __init__(self, sequence, time, features=None):
        self.sequence = sequence
        self.stamp = datetime.timedelta(seconds=time)
        self.trackedFeatures = features
    def getSequenceNum(self):
        return self.sequence
    def getTimestampDevice(self):
        return self.stamp

class Queue:
    def __init__(self):
        self.messages = collections.deque()
    def has(self):
        return bool(self.messages)
    def get(self):
        return self.messages.popleft()

class Device:
    def __init__(self):
        self.queues = {}
        self.next = 0
    def getOutputQueue(self, name, maxSize, blocking):
        return self.queues.setdefault(name, Queue())
    def fill(self, count):
        features = [object() for _ in range(100)]
        for k in range(self.next, self.next + count):
            for name, queue in self.queues.items():
                queue.messages.append(Message(k, 1.0 + 0.05 * k, features if name.endswith('Features') else None))
        self.next += count
)";

void synchronise(benchmark::State &state, double tolerance) {
    {
        py::dict names;
        py::exec(kStandIns, names);
        py::object device = names["Device"]();
        std::unique_ptr<QueueSync> sync = QueueSync::create(device, tolerance);
        sync->addFrameQueue("primary", 8, false);
        sync->addFrameQueue("secondary", 8, false);
        sync->addFrameQueue("primaryScript", 8, true);
        sync->addFrameQueue("depth", 20, false);
        sync->addFeatureQueue("trackedFeatures", 20);

        const int batch = 1000;
        int left = 0;
        std::int64_t groups = 0;
        for (auto _ : state) {
            if (left == 0) {
                state.PauseTiming();
                device.attr("fill")(batch);
                left = batch;
                state.ResumeTiming();
            }
            while (!(sync->poll() && sync->isComplete())) {
            }
            QueueSync::Group group = sync->takeSynchronized();
            benchmark::DoNotOptimize(group.sequenceNumber);
            --left;
            ++groups;
        }
        state.counters["groups"] = static_cast<double>(groups);
    }
}

void BM_QueueSyncBySequenceNumber(benchmark::State &state) { synchronise(state, -1.0); }
void BM_QueueSyncByDeviceTime(benchmark::State &state) { synchronise(state, 0.01); }

BENCHMARK(BM_QueueSyncBySequenceNumber)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueSyncByDeviceTime)->Unit(benchmark::kMicrosecond);

} // namespace

// One interpreter for all runs of the benchmarks.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
