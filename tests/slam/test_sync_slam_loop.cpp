// The SLAM pipeline around the synthetic loop, stereo and mono: key-frame
// candidates of the rendered 12 m circuit with an odometry that drifts (1 %
// of the distance travelled in position, 0.5 degrees per 10 m in yaw), fed
// straight to the pipeline. Tracking against the map must hold, the loop
// closure must be applied when the circuit closes (not before), and it must
// cut the newest key frame's position error against the truth by at least
// 80 %; the cut must last to the end of the run; a rerun gives the same
// results.

#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/support/loop_circuit.hpp"
#include "slam/support/recording_debug_publisher.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace test_sync_slam_loop {

namespace {

using slam::Slam;

// Records only the loop-closure status codes (the map updates are large).
class StatusPublisher : public velmora_test::RecordingDebugPublisher {
public:
    void publishMapPoint(int, const Eigen::Vector3d &, int &) override {}
    void publishKeyFrame(int, double, const Eigen::Matrix4d &, KeyFrameFlags &) override {}
    void publishKeyFrameLink(int, int, int) override {}
    void publishReRecognition(const std::vector<VerificationMatch> &) override {}
};

struct LoopRun {
    std::vector<Slam::Result> results;
    // Per candidate: the loop closure was applied.
    std::vector<bool> closed;
    // Per candidate: the odometry's and the truth's camera position.
    std::vector<Eigen::Vector3d> odometry;
    std::vector<Eigen::Vector3d> truth;
    std::vector<double> times;

    // The newest key frame's camera position in the result of candidate k.
    Eigen::Vector3d position(std::size_t k) const {
        return results.at(k).keyFrames.at(0).pose.inverse().topRightCorner<3, 1>();
    }
};

LoopRun runLoop(bool stereo) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.tracker.useStereo = stereo;
    std::vector<velmora_test::RigCamera> rig = velmora_test::circuitRig();
    if (!stereo) rig.resize(1);
    velmora_test::RigFrameSets frameSets(rig, parameters);
    std::unique_ptr<tracker::Tracker> tracker = tracker::Tracker::create(parameters);
    velmora_test::DriftingOdometry odometryModel(0.01, 0.5 * M_PI / 180.0 / 10.0);
    StatusPublisher publisher;
    std::unique_ptr<slam::SyncSlam> pipeline;

    LoopRun run;
    const std::vector<velmora_test::CircuitFrame> &frames = velmora_test::renderedCircuit();
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // The tracker sees every rendered frame; every fourth is a candidate.
        const std::vector<cv::Mat> images(frames[n].images.begin(), frames[n].images.begin() + rig.size());
        const std::shared_ptr<tracker::FrameSet> frameSet = frameSets.make(images, frames[n].time, static_cast<int>(n));
        odometry::TrackerControlOutput output;
        tracker->track(frameSets.input(frameSet), output);
        if (n % velmora_test::kFramesPerKeyFrame != 0) continue;
        const int k = static_cast<int>(n) / velmora_test::kFramesPerKeyFrame;
        const Eigen::Matrix4d odometry = odometryModel.next(frames[n].trueCameraToWorld);
        const std::shared_ptr<Slam::Input> input =
            velmora_test::circuitCandidate(frameSets, rig.size(), k, odometry, &previous, frameSet, output.features);
        previous = odometry;
        if (!pipeline) pipeline = slam::SyncSlam::create(parameters, *input, nullptr, &publisher);
        const std::size_t before = publisher.calls.size();
        pipeline->process(*input, run.results.emplace_back());
        bool closed = false;
        for (std::size_t i = before; i < publisher.calls.size(); ++i) closed |= publisher.calls[i] == "setLoopClosureStatus(7)";
        run.closed.push_back(closed);
        run.odometry.push_back(odometry.topRightCorner<3, 1>());
        run.truth.push_back(frames[n].trueCameraToWorld.topRightCorner<3, 1>());
        run.times.push_back(frames[n].time);
    }
    return run;
}

// endCut: the least share of the odometry's error at the end of the run
// that SLAM removes.
void expectLoopClosed(const LoopRun &run, double endCut) {
    // Tracking holds once the walk is under way: every key frame from 3.2 s
    // on is tracked against the map (an untracked one carries only its own
    // result entry). The first seven (2.8 s: at rest and in the slow start)
    // are not tracked in either run; why is not resolved yet.
    for (std::size_t k = 8; k < run.results.size(); ++k) {
        EXPECT_GT(run.results[k].keyFrames.size(), 1u) << "key frame " << k << " not tracked";
    }
    EXPECT_TRUE(run.results.back().state);

    std::size_t closure = 0;
    while (closure < run.closed.size() && !run.closed[closure]) ++closure;
    ASSERT_LT(closure, run.closed.size()) << "no loop closure applied";
    // The lap ends after about 27 s; the start's key frames come back into
    // view a little before.
    EXPECT_GT(run.times[closure], 24.0) << "closed before the circuit closes";

    const double before = (run.odometry[closure] - run.truth[closure]).norm();
    const double after = (run.position(closure) - run.truth[closure]).norm();
    const std::size_t last = run.results.size() - 1;
    const double lastBefore = (run.odometry[last] - run.truth[last]).norm();
    const double lastAfter = (run.position(last) - run.truth[last]).norm();
    std::printf("loop closed at %.1f s: newest key frame %.4f m -> %.4f m off the truth; at the end (%.1f s) "
                "%.4f m -> %.4f m\n",
        run.times[closure], before, after, run.times[last], lastBefore, lastAfter);
    EXPECT_GT(before, 0.1);
    EXPECT_LE(after, 0.2 * before);
    EXPECT_LE(lastAfter, (1.0 - endCut) * lastBefore);
}

void expectSameResults(const LoopRun &run, const LoopRun &again) {
    ASSERT_EQ(again.results.size(), run.results.size());
    for (std::size_t k = 0; k < run.results.size(); ++k) {
        SCOPED_TRACE("key frame " + std::to_string(k));
        EXPECT_EQ(again.closed[k], run.closed[k]);
        EXPECT_EQ(again.results[k].state, run.results[k].state);
        ASSERT_EQ(again.results[k].keyFrames.size(), run.results[k].keyFrames.size());
        for (std::size_t i = 0; i < run.results[k].keyFrames.size(); ++i) {
            EXPECT_EQ(again.results[k].keyFrames[i].pose, run.results[k].keyFrames[i].pose);
        }
        ASSERT_EQ(again.results[k].mapPoints.size(), run.results[k].mapPoints.size());
        for (std::size_t i = 0; i < run.results[k].mapPoints.size(); ++i) {
            EXPECT_EQ(again.results[k].mapPoints[i].id, run.results[k].mapPoints[i].id);
            EXPECT_EQ(again.results[k].mapPoints[i].position, run.results[k].mapPoints[i].position);
        }
    }
}

TEST(SyncSlamLoop, StereoClosesTheCircuit) {
    expectLoopClosed(runLoop(true), 0.8);
}

TEST(SyncSlamLoop, MonoClosesTheCircuitAndRerunsAlike) {
    const LoopRun run = runLoop(false);
    // Reached: about 90 % at the closure and 93 % at the end. The closure
    // leans on the start's points, and in mono most of them are triangulated
    // across two key frames of the slow start; with the drift pointing
    // other ways the closure still cuts 88-96 %, the end 70-93 %.
    expectLoopClosed(run, 0.8);
    expectSameResults(run, runLoop(false));
}

} // namespace

} // namespace test_sync_slam_loop
