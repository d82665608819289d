// Raised limits on the tracks one visual update may use must not silence the
// odometry. The clip's tracks are the scene points' true projections with
// the pixel noise the filter assumes, so every track passes the gate and the
// filter stays right; a frame then offers a few dozen tracks. Judged against
// a limit of 50, each such frame once counted as a failed one, tracking was
// declared lost after two seconds of them and never regained, and no output
// came for the rest of the flight. Whatever the limits, every frame from the
// first tracking output on must give a tracking output.
#include "support/projected_tracks.hpp"
#include "support/synthetic_control_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace test_control_track_limits {

namespace {

using velmora_test::Accuracy;
using velmora_test::DeliveredPose;
using velmora_test::SyntheticClip;

struct Limits {
    const char *name;
    std::function<void(odometry::VioParameters &)> apply;
};

struct Outcome {
    Accuracy accuracy;
    // Frames from the first tracking output to the last output, and the
    // tracking outputs among the delivered ones at those frames.
    int framesFromFirst = 0;
    int trackingFromFirst = 0;
    double lastOutputTime = -1;
};

Outcome runWithProjectedTracks(const SyntheticClip &clip, const odometry::Parameters &parameters) {
    velmora_test::ProjectedTrackOptions trackOptions;
    // Fewer tracks in view than the raised limits below: a frame offers far
    // fewer tracks to its update than they allow.
    trackOptions.trackCount = 60;
    trackOptions.noiseStd = parameters.odometry.visualUpdateNoiseStd;
    velmora_test::ProjectedTracks tracks(clip, parameters, trackOptions);
    velmora_test::ControlRunHooks hooks;
    hooks.makeFrameSet = [&tracks](int k, velmora_test::RigFrameSets &frameSets) {
        return tracks.makeFrameSet(k, frameSets);
    };
    const std::vector<DeliveredPose> delivered = velmora_test::runThroughControl(clip, parameters, hooks);
    Outcome outcome;
    outcome.accuracy = velmora_test::alignedAccuracy(clip, delivered);
    if (delivered.empty() || outcome.accuracy.firstTrackingTime < 0) return outcome;
    const double first = outcome.accuracy.firstTrackingTime;
    outcome.lastOutputTime = delivered.back().time;
    for (int k = 0; k < clip.frameCount(); ++k) {
        const double t = clip.frameTime(k);
        outcome.framesFromFirst += t >= first - 1e-9 && t <= outcome.lastOutputTime + 1e-9 ? 1 : 0;
    }
    for (const DeliveredPose &pose : delivered) {
        if (pose.time >= first - 1e-9 && pose.label == 2) ++outcome.trackingFromFirst;
    }
    return outcome;
}

TEST(ControlTrackLimits, EveryFrameGivesATrackingOutputWhateverTheLimits) {
    velmora_test::SyntheticClipOptions options;
    options.trajectory = velmora_test::TrajectoryKind::FLIGHT;
    options.restDuration = 2.0;
    options.duration = 12.0;
    SyntheticClip clip(options);
    odometry::Parameters defaults;
    clip.configure(defaults);
    defaults.odometry.vioThread = false;

    const std::vector<Limits> cases = {
        {"defaults", {}},
        {"20 tracks per update", [](odometry::VioParameters &p) { p.maxSuccessfulVisualUpdates = 20; }},
        {"50 tracks, 1000 triangulations per update",
            [](odometry::VioParameters &p) {
                p.maxSuccessfulVisualUpdates = 50;
                p.maxTriangulationsPerUpdate = 1000;
            }},
        {"no limits",
            [](odometry::VioParameters &p) {
                p.maxSuccessfulVisualUpdates = 0;
                p.maxTriangulationsPerUpdate = 0;
            }},
    };
    double referenceAte = -1;
    for (const Limits &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = defaults;
        if (c.apply) c.apply(parameters.odometry);
        const Outcome outcome = runWithProjectedTracks(clip, parameters);
        std::cout << c.name << ": " << outcome.trackingFromFirst << " tracking outputs of "
                  << outcome.framesFromFirst << " frames from the first, last at " << outcome.lastOutputTime
                  << " s, ATE " << outcome.accuracy.ate * 100 << " cm" << std::endl;
        ASSERT_GE(outcome.accuracy.firstTrackingTime, 0.0);
        // The rest and take-off are tracked well before the clip's end.
        EXPECT_LT(outcome.accuracy.firstTrackingTime, 5.0);
        EXPECT_EQ(outcome.trackingFromFirst, outcome.framesFromFirst);
        // The input ends with the clip: the last frames wait for IMU
        // samples past them that never come.
        EXPECT_GT(outcome.lastOutputTime, clip.frameTime(clip.frameCount() - 1) - 0.25);
        // More tracks per update make the estimate no worse than a few
        // times the defaults' (a diverging filter is metres off).
        if (referenceAte < 0) {
            referenceAte = outcome.accuracy.ate;
        } else {
            EXPECT_LT(outcome.accuracy.ate, 2.0 * referenceAte + 0.01);
        }
    }
}

} // namespace

} // namespace test_control_track_limits
