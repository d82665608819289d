// VPS samples through odometry control on a rendered stereo clip: each one
// reaches the back end's fusion with a frame, fills that frame's
// visualisation and is published to a connected debug observer.
#include "support/synthetic_control_run.hpp"

#include "odometry/session/control.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/visual/visual_update.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace test_session_fusion {

namespace {

void deleteVisualization(odometry::FrameVisualization *visualization) {
    delete visualization;
}

struct VpsObserver : odometry::DebugObserver {
    void publishVpsSample(const odometry::SampleSync::VpsSample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(sample.time);
    }
    std::mutex mutex;
    std::vector<double> times;
};

TEST(SessionFusion, VpsSamplesReachTheFusionTheVisualizationAndTheObserver) {
    velmora_test::SyntheticClipOptions options;
    options.duration = 4.0;
    velmora_test::SyntheticClip clip(options);
    clip.renderAll(2);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;
    // Every frame's output, tracking or not.
    parameters.odometry.outputAlways = true;

    // Two forward rays and a backward one, at every third frame's time.
    const std::vector<velmora::CameraRayTo3DMatch> matches = {
        {{0.0, 0.0, 1.0}, {0.0, 0.0, 3.0}}, {{0.1, -0.05, 1.0}, {0.3, -0.1, 3.0}}, {{0.0, 0.0, -1.0}, {1.0, 1.0, 1.0}}};
    VpsObserver observer;
    odometry::DebugAPI debug;
    debug.observer = &observer;
    bool connected = false;
    int pendingFrame = -1;
    std::vector<double> added;
    std::mutex mutex;
    std::vector<std::shared_ptr<odometry::FrameVisualization>> visualizations;

    velmora_test::ControlRunHooks hooks;
    hooks.makeVisualization = [&](int, const tracker::FrameSet &) {
        return tracker::FrameVisualizationPtr(new odometry::FrameVisualization, deleteVisualization);
    };
    hooks.beforeFrame = [&](int frame) { pendingFrame = frame % 3 == 0 ? frame : -1; };
    hooks.afterImuSample = [&](odometry::Control &control) {
        if (!connected) {
            control.connectDebugAPI(debug);
            connected = true;
        }
        if (pendingFrame < 0) return;
        control.addVps(clip.frameTime(pendingFrame), matches);
        added.push_back(clip.frameTime(pendingFrame));
        pendingFrame = -1;
    };
    hooks.onOutput = [&](const odometry::Output &output) {
        std::lock_guard<std::mutex> lock(mutex);
        if (output.frameVisualization) visualizations.push_back(output.frameVisualization);
    };
    velmora_test::runThroughControl(clip, parameters, hooks);
    ASSERT_GT(added.size(), 20u);

    int withVps = 0;
    for (const std::shared_ptr<odometry::FrameVisualization> &v : visualizations) {
        if (v->vpsFlags.empty()) {
            EXPECT_TRUE(v->vpsProjected.empty());
            continue;
        }
        ++withVps;
        EXPECT_EQ(v->vpsCamera, 0u);
        ASSERT_EQ(v->vpsFlags.size(), matches.size());
        EXPECT_EQ(v->vpsProjected.size(), matches.size());
        EXPECT_EQ(v->vpsFirst.size(), matches.size());
        EXPECT_EQ(v->vpsSecond.size(), matches.size());
        EXPECT_EQ(v->vpsFlags[2], odometry::VPS_MATCH_BACKWARD_RAY);
    }
    // Every sample went to one frame; the last may wait for a frame that
    // never came.
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_GE(observer.times.size() + 1, added.size());
    EXPECT_EQ(static_cast<std::size_t>(withVps), observer.times.size());
    // On the IMU clock: shifted by the estimated camera time shift.
    for (std::size_t i = 0; i < observer.times.size(); ++i) EXPECT_NEAR(observer.times[i], added[i], 0.01);
}

} // namespace

} // namespace test_session_fusion
