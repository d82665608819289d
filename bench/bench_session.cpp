// The depth-camera session's reader: its own time per frame group (stereo
// with the feature tracker at 400p: a 640 x 400 depth picture and 300
// tracked features) and per IMU packet, on a scripted device of an embedded
// interpreter (tests/wrappers/dai_plugin/session_devices.py) whose queues
// hold a batch of messages ahead. The engine is a recording-only one without
// a folder, which only counts the frames: what is measured is the reader
// (device reads, hooks, checks, the interpreter lock handed back and forth),
// not the odometry. Targets: under 0.3 ms a group, under 5 us a packet.
//
// Then the messages the simulated device drops at pace 1.0 (real time)
// while a session with stereo frames reads the rendered device capture that
// the plugin's tests cache under the build tree (rendered first when missing,
// which takes a while).

#include "pipeline.hpp"
#include "session.hpp"

#include "support/data_paths.hpp"

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace py = pybind11;

using velmora::daiPlugin::Configuration;
using velmora::daiPlugin::Pipeline;
using velmora::daiPlugin::Session;

py::module_ devices() { return py::module_::import("session_devices"); }

// Puts a batch of messages at once with `put`, then measures until the
// reader has taken them all; returns the seconds.
template <class Put>
double drain(const py::object &device, Put &&put) {
    put();
    const auto start = std::chrono::steady_clock::now();
    // Sleeps without the interpreter lock, polling every millisecond.
    device.attr("wait_taken")();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SessionReaderPerFrameGroup(benchmark::State &state) {
    const int batch = 400;
    Configuration configuration;
    configuration.recordingOnly = true;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), configuration);
    py::object device = devices().attr("ScriptedDevice")();
    std::unique_ptr<Session> session = pipeline.startSession(device);
    // One depth picture for all: the device hands out its own buffer.
    py::dict picture;
    picture["data"] = py::module_::import("numpy").attr("full")(640 * 400, 1000, "<u2").attr("view")("uint8");
    const py::list roles = py::cast(std::vector<std::string>{"depth", "trackedFeatures"});
    int next = 0;
    double seconds = 0;
    for (auto _ : state) {
        py::list messages;
        for (int k = 0; k < batch; ++k, ++next) {
            messages.attr("extend")(
                devices().attr("group_messages")(next, roles, py::none(), true, false, 300, **picture));
        }
        const double elapsed = drain(device, [&] { device.attr("put_all")(messages); });
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    session->close();
    const double groups = double(batch) * double(state.iterations());
    state.counters["us_per_group"] = 1e6 * seconds / groups;
}

void BM_SessionReaderPerImuPacket(benchmark::State &state) {
    const int batch = 400;
    const int packets = 15;
    Configuration configuration;
    configuration.recordingOnly = true;
    configuration.disableCameras = true;
    Pipeline pipeline(py::module_::import("depthai").attr("Pipeline")(), configuration);
    py::object device = devices().attr("ScriptedDevice")();
    std::unique_ptr<Session> session = pipeline.startSession(device);
    py::object imu = devices().attr("Imu");
    int next = 0;
    double seconds = 0;
    for (auto _ : state) {
        py::list messages;
        for (int k = 0; k < batch; ++k) {
            py::list times;
            for (int p = 0; p < packets; ++p, ++next) times.append(0.0025 * next);
            messages.append(imu(times));
        }
        const double elapsed = drain(device, [&] { device.attr("put_all")(messages); });
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    session->close();
    state.counters["us_per_packet"] = 1e6 * seconds / (double(batch) * packets * double(state.iterations()));
}

// Stereo frames at the capture's own pace: the messages the device's
// queues pushed out unread, summed over its streams.
void BM_SessionDropsAtPaceOne(benchmark::State &state) {
    const auto found =
        devices().attr("rendered_capture")(VELMORA_BUILD_DIR, 3).cast<std::pair<std::string, std::string>>();
    if (found.first.empty()) {
        state.SkipWithError(("no rendered device capture: " + found.second).c_str());
        return;
    }
    double dropped = 0;
    double captures = 0;
    for (auto _ : state) {
        Configuration configuration;
        configuration.useFeatureTracker = false;
        py::object daiPipeline = py::module_::import("depthai").attr("Pipeline")();
        Pipeline pipeline(daiPipeline, configuration);
        py::object device = devices().attr("paced_device")(daiPipeline, found.first, 1.0);
        std::unique_ptr<Session> session = pipeline.startSession(device);
        devices().attr("wait_for_end")(device);
        session->close();
        dropped += devices().attr("dropped_messages")(device).cast<double>();
        captures += devices().attr("captures_produced")(device).cast<double>();
        device.attr("_device").attr("close")();
    }
    state.counters["dropped"] = dropped / double(state.iterations());
    state.counters["captures"] = captures / double(state.iterations());
}

BENCHMARK(BM_SessionReaderPerFrameGroup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SessionReaderPerImuPacket)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SessionDropsAtPaceOne)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// One interpreter for all runs, with the simulated depthai package and the
// plugin tests' devices importable.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    py::scoped_interpreter interpreter;
    py::list path = py::module_::import("sys").attr("path");
    const std::string root = velmora_test::sourceDir();
    for (const char *folder : {"/tests/python/simulated_depthai", "/tests/python", "/tests/wrappers/dai_plugin"}) {
        path.insert(0, root + folder);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
