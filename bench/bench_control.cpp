// Odometry control end to end on the synthetic clips (rendered room,
// simulated IMU), without the "vio" thread: the time of each frame period
// (the frame set and the IMU samples up to the next frame, which is when the
// frame is processed), with the tracker's share shown apart. "rest" is
// everything else; it includes the image pyramids, which the duplicate-frame
// check builds before tracking (and tracking then uses), shown apart as
// "pyramid"; "back end" is the rest without them.
#include "core/util/timing_stats.hpp"
#include "odometry/support/synthetic_control_run.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(fraction * double(values.size())));
    return values[i];
}

void BM_ControlFrameSet(benchmark::State &state) {
    velmora_test::SyntheticClipOptions options;
    options.stereo = state.range(0) != 0;
    velmora_test::SyntheticClip clip(options);
    clip.renderAll(1);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;

    std::vector<double> total, tracking, rest, pyramid, backEnd;
    for (auto _ : state) {
        util::createSharedTimingStats(true);
        const std::shared_ptr<util::TimingStats> timing =
            util::sharedTimingStats(util::SharedTimingStats::VioFunctions);
        std::chrono::steady_clock::time_point start;
        double trackingBefore = 0;
        velmora_test::ControlRunHooks hooks;
        const auto sampleTotal = [&timing](const char *name) {
            try {
                return timing->total(name).first;
            } catch (const std::out_of_range &) {
                return 0.0; // none yet
            }
        };
        double pyramidBefore = 0;
        hooks.beforeFrame = [&](int) {
            trackingBefore = sampleTotal("tracking");
            pyramidBefore = sampleTotal("image pyramid");
            start = std::chrono::steady_clock::now();
        };
        hooks.afterFrame = [&](int) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double tracked = sampleTotal("tracking") - trackingBefore;
            const double pyramids = sampleTotal("image pyramid") - pyramidBefore;
            total.push_back(1e3 * seconds);
            tracking.push_back(1e3 * tracked);
            rest.push_back(1e3 * (seconds - tracked));
            pyramid.push_back(1e3 * pyramids);
            backEnd.push_back(1e3 * (seconds - tracked - pyramids));
        };
        const std::vector<velmora_test::DeliveredPose> poses = velmora_test::runThroughControl(clip, parameters, hooks);
        benchmark::DoNotOptimize(poses.data());
    }
    state.counters["frame sets"] = double(total.size());
    state.counters["ms median"] = percentile(total, 0.5);
    state.counters["ms p95"] = percentile(total, 0.95);
    state.counters["tracking ms median"] = percentile(tracking, 0.5);
    state.counters["tracking ms p95"] = percentile(tracking, 0.95);
    state.counters["rest ms median"] = percentile(rest, 0.5);
    state.counters["rest ms p95"] = percentile(rest, 0.95);
    state.counters["pyramid ms median"] = percentile(pyramid, 0.5);
    state.counters["back end ms median"] = percentile(backEnd, 0.5);
    state.counters["back end ms p95"] = percentile(backEnd, 0.95);
}
BENCHMARK(BM_ControlFrameSet)->ArgName("stereo")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
