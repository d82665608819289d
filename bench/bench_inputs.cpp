// The engine's input operations: what the API itself costs per stereo frame
// (direct-image route and frame-set route) and per IMU sample at 1 kHz, with
// an odometry that takes the frame sets and samples and does nothing, beside
// the whole engine's time for the same inputs (odometry included, no "vio"
// thread, so each call does the processing it completes).
#include "api/builder_data.hpp"
#include "api/engine_setup.hpp"
#include "api/internal_api_implementation.hpp"
#include "odometry/session/control.hpp"
#include "odometry/support/synthetic_control_run.hpp"
#include "tracker/frame/frame_set.hpp"

#include <velmora/vio.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// Takes everything and keeps nothing, so only the API's work is timed.
class IdleControl : public odometry::Control {
public:
    void lockBiases() override {}
    void conditionOnLastPose() override {}
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string getDebugStatus() override { return ""; }
    void resetBackEnd(bool) override {}
    void addGyro(double, const Eigen::Vector3d &) override {}
    void addAcc(double, const Eigen::Vector3d &) override {}
    void addGnss(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {}
    void addLidar(std::shared_ptr<util::LidarSample>) override {}
    void addAltitude(double, float) override {}
    void addVps(double, const std::vector<velmora::CameraRayTo3DMatch> &) override {}
    void addAbsolutePose(const odometry::SampleSync::PoseSample &) override {}
    void pollOutputs() override {}
    using odometry::Control::addFrameSet;
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet, tracker::FrameVisualizationPtr) override {
        benchmark::DoNotOptimize(frameSet.get());
    }
    void addTrigger(double, int) override {}
    void enqueueAndWaitVisualizationHelper(const std::function<void(const odometry::BackEnd &)> &) override {}
};

// An engine over the rig; with `idle`, its odometry does nothing.
std::unique_ptr<velmora::Vio> makeEngine(
    const velmora_test::SyntheticClip &clip, const std::string &configuration, bool idle) {
    api::BuilderData data;
    data.calibrationJson = clip.calibrationJson();
    data.configurationYaml = configuration;
    api::EngineSetup setup = api::prepareEngineSetup(data);
    if (idle) {
        setup.controlFactory = [](const odometry::Parameters &, const odometry::Control::OutputCallback &, odometry::SlamFactory *) {
            return std::make_unique<IdleControl>();
        };
    }
    return std::make_unique<api::InternalAPIImplementation>(std::move(setup));
}

const velmora_test::SyntheticClip &stereoClip() {
    static velmora_test::SyntheticClip *clip = [] {
        velmora_test::SyntheticClipOptions options;
        options.duration = 12.0;
        auto *made = new velmora_test::SyntheticClip(options);
        made->renderAll(2);
        return made;
    }();
    return *clip;
}

// The API's own cost of one 640 x 400 stereo pair (grey), by route: 0 the
// direct-image route (tracker images made by the image factory), 1 the
// frame-set route (pixel copies, grey copies, cameras and configuration).
void BM_StereoFrameApi(benchmark::State &state) {
    const velmora_test::SyntheticClip &clip = stereoClip();
    const bool direct = state.range(0) == 0;
    std::unique_ptr<velmora::Vio> vio = makeEngine(
        clip, std::string("useDirectImageInput: ") + (direct ? "true" : "false") + "\n", true);
    const std::vector<cv::Mat> &images = clip.frame(0);
    double t = 0;
    int number = 0;
    for (auto _ : state) {
        vio->addStereoFrames(t += 0.05, images[0].cols, images[0].rows, images[0].data, images[1].data,
            velmora::ColorFormat::GRAY, number++);
    }
    state.SetLabel(direct ? "direct images" : "frame-set route");
}
BENCHMARK(BM_StereoFrameApi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One IMU sample (gyroscope and accelerometer) at 1 kHz: the API alone
// (range 0) and the engine with its odometry propagating the filter
// (range 1; no visual update, so every pair is processed in the call).
void BM_ImuSample(benchmark::State &state) {
    const velmora_test::SyntheticClip &clip = stereoClip();
    const bool idle = state.range(0) == 0;
    std::unique_ptr<velmora::Vio> vio = makeEngine(clip, "useVisualUpdate: false\nvioThread: false\n", idle);
    double t = 0;
    for (auto _ : state) {
        t += 0.001;
        vio->addGyro(t, {0.01, -0.02, 0.03});
        vio->addAcc(t, {0.1, 0.2, 9.81});
    }
    state.SetLabel(idle ? "API alone" : "with propagation");
}
BENCHMARK(BM_ImuSample)->Arg(0)->Arg(1);

// The whole engine on the stereo clip, per frame period (the frame and the
// IMU samples up to the next frame, when the frame is processed), by route.
void BM_StereoFrameEngine(benchmark::State &state) {
    const velmora_test::SyntheticClip &clip = stereoClip();
    const bool direct = state.range(0) == 0;
    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    std::vector<double> periods;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<velmora::Vio> vio = makeEngine(clip,
            std::string("useDirectImageInput: ") + (direct ? "true" : "false")
                + "\nvioThread: false\ngravityMagnitude: 9.81\ndropOldestOutputs: true\n",
            false);
        state.ResumeTiming();
        std::size_t next = 0;
        for (int k = 0; k < clip.frameCount(); ++k) {
            const auto start = std::chrono::steady_clock::now();
            const double t = clip.frameTime(k);
            const std::vector<cv::Mat> &images = clip.frame(k);
            vio->addStereoFrames(t, images[0].cols, images[0].rows, images[0].data, images[1].data,
                velmora::ColorFormat::GRAY, k);
            const double end = k + 1 < clip.frameCount() ? clip.frameTime(k + 1) : t + 1.0;
            for (; next < imu.size() && imu[next].time < end; ++next) {
                const velmora_test::ImuSample &s = imu[next];
                vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            }
            periods.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        state.PauseTiming();
        vio.reset();
        state.ResumeTiming();
    }
    double sum = 0;
    for (double p : periods) sum += p;
    state.counters["ms_per_frame"] = periods.empty() ? 0.0 : sum / double(periods.size());
    state.SetLabel(direct ? "direct images" : "frame-set route");
}
BENCHMARK(BM_StereoFrameEngine)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
