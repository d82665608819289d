// Output delivery: the cost of assembling one output from a back-end result
// (pose conversion, trail, extended JSON) and the latency from handing a
// back-end result to the engine until the caller's callback runs on an
// output thread. Latency and throughput are wall-clock: the delivery runs on
// other threads.

#include "api/output_processor.hpp"
#include "api/vio_output_assembly.hpp"
#include "core/util/gnss_converter.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Takes outputs and lets them go: isolates the assembly's own cost.
class DiscardingProcessor : public api::OutputProcessor {
public:
    void addVioOutput(std::shared_ptr<const velmora::VioOutput> output) override { benchmark::DoNotOptimize(output.get()); }
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
    void setVioOutputCallback(VioOutputCallback) override {}
    void setMapperOutputCallback(MapperOutputCallback) override {}
    bool hasMapperOutputCallback() const override { return false; }
    bool isOutputThread() const override { return false; }
    void closeVioOutputs() override {}
};

// A typical back-end result: a 20-pose trail and 100 point features.
odometry::Output backEndResult(double time) {
    odometry::Output output;
    output.time = time;
    output.label = 2;
    output.position = Eigen::Vector3d(1, 2, 3);
    output.orientation = Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized();
    output.velocity = Eigen::Vector3d(0.5, -0.1, 0.02);
    output.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    output.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    output.velocityCovariance = Eigen::Matrix3d::Identity() * 1e-3;
    output.focalLength = 458.654f;
    output.poseTrail = std::make_shared<odometry::Output::PoseTrail>(20);
    for (int i = 0; i < 20; ++i) {
        (*output.poseTrail)[i].time = time - 0.05 * (i + 1);
        (*output.poseTrail)[i].position = Eigen::Vector3d(1, 2, 3 - 0.01 * i);
        (*output.poseTrail)[i].orientation = output.orientation;
    }
    output.pointFeatures = std::make_shared<odometry::Output::PointFeatures>(100);
    return output;
}

Eigen::Matrix4d cameraLikeTransform() {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, -1, 0.5).normalized()).toRotationMatrix();
    T.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.01, 0.02);
    return T;
}

// Arguments: output transform (0 identity, 1 rotation and lever arm),
// extended JSON (0 off, 1 on, 2 with the pose trail).
void BM_AssembleOutput(benchmark::State &state) {
    odometry::Parameters parameters;
    if (state.range(0) == 1) parameters.imuToOutput = cameraLikeTransform();
    parameters.odometry.outputJsonExtras = state.range(1) >= 1;
    parameters.odometry.outputJsonPoseTrail = state.range(1) == 2;
    DiscardingProcessor processor;
    const auto gnss = util::GnssConverter::create();
    const auto assembly = api::VioOutputAssembly::create(parameters, processor, *gnss);
    odometry::Output output = backEndResult(1.0);
    for (auto _ : state) {
        output.time += 0.01;
        assembly->assemble(output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleOutput)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"transform", "json"});

// One result at a time, from the assembly call until the callback runs.
// Argument: separate output threads.
void BM_OutputToCallbackLatency(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.imuToOutput = cameraLikeTransform();
    const auto processor = api::OutputProcessor::create(30, 4, true, state.range(0) != 0);
    const auto gnss = util::GnssConverter::create();
    const auto assembly = api::VioOutputAssembly::create(parameters, *processor, *gnss);
    std::mutex mutex;
    std::condition_variable delivered;
    std::chrono::steady_clock::time_point arrival;
    bool arrived = false;
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrival = now;
            arrived = true;
        }
        delivered.notify_one();
    });
    odometry::Output output = backEndResult(1.0);
    for (auto _ : state) {
        output.time += 0.01;
        const auto start = std::chrono::steady_clock::now();
        assembly->assemble(output);
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait(lock, [&] { return arrived; });
        arrived = false;
        state.SetIterationTime(std::chrono::duration<double>(arrival - start).count());
    }
}
BENCHMARK(BM_OutputToCallbackLatency)->Arg(0)->Arg(1)->ArgName("separate")->UseManualTime();

// A burst of results into a blocking queue: delivered outputs per second
// with the producer and the output thread both busy.
void BM_DeliveryThroughput(benchmark::State &state) {
    constexpr int kBurst = 1000;
    odometry::Parameters parameters;
    const auto processor = api::OutputProcessor::create(30, 4, false, false);
    const auto gnss = util::GnssConverter::create();
    const auto assembly = api::VioOutputAssembly::create(parameters, *processor, *gnss);
    std::atomic<int> count{0};
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) { count.fetch_add(1, std::memory_order_release); });
    odometry::Output output = backEndResult(1.0);
    for (auto _ : state) {
        count.store(0);
        for (int i = 0; i < kBurst; ++i) {
            output.time += 0.01;
            assembly->assemble(output);
        }
        while (count.load(std::memory_order_acquire) < kBurst) {}
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DeliveryThroughput)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
