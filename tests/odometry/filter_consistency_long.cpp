// The filter's consistency over seeded runs of a synthetic clip: the NEES of
// the IMU pose averaged over the runs stays inside the 95 % band of a
// consistent filter, stereo and mono. A long test (label "long"): twenty
// runs of the back end.
//
// The clip's tracks are the scene points' true projections with white pixel
// noise of exactly the deviation the filter assumes (visualUpdateNoiseStd),
// so the filter's measurement model holds and any excess is the filter's own:
// its Jacobians, the point's marginalisation, the use of each observation,
// the propagation noise. A tracker's errors on rendered pictures are not
// white (they drift along a track), which is a question of the noise model,
// not of these.

#include "support/consistency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using velmora_test::AverageConsistency;
using velmora_test::ConsistencyRun;

constexpr int kRuns = 10;

double mean(const std::vector<double> &values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

TEST(FilterConsistency, PoseNeesStaysInsideTheChiSquareBandWithWhitePixelNoise) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        velmora_test::SyntheticClipOptions options;
        options.stereo = stereo;
        options.duration = 10.0;
        velmora_test::SyntheticClip clip(options);
        odometry::Parameters parameters;
        clip.configure(parameters);
        // At rest a single camera sees no parallax, and pixel noise of half
        // a pixel is more than the still-view test lets pass: a monocular
        // filter waits for the motion, and control restarts it in motion
        // when it has not tracked in time. The restart goes on from its
        // predecessor's tilt and motion, so the filter stays consistent
        // through it.

        std::vector<ConsistencyRun> runs;
        for (int r = 0; r < kRuns; ++r) {
            const std::uint32_t seed = 100 + static_cast<std::uint32_t>(r);
            clip.reseedNoise(seed);
            velmora_test::ProjectedTrackOptions tracks;
            tracks.noiseStd = parameters.odometry.visualUpdateNoiseStd;
            tracks.seed = seed;
            runs.push_back(velmora_test::measureConsistency(clip, parameters, &tracks));
            EXPECT_EQ(runs.back().trackingOutputs, runs.back().outputs) << "run " << r;
        }

        const AverageConsistency average = velmora_test::averageConsistency(runs);
        // Tracking in every run from the motion's start (2.5 s) on at the latest.
        ASSERT_GE(average.time.size(), 100u);
        const double nees = mean(average.poseNees);
        EXPECT_GE(nees, average.poseLower);
        EXPECT_LE(nees, average.poseUpper);
        // The innovations of the accepted tracks are as large as the filter
        // predicts them (the gate trims the tail a little).
        const velmora_test::InnovationSummary innovations = velmora_test::summarizeInnovations(runs);
        ASSERT_GT(innovations.tracks, 1000);
        EXPECT_NEAR(innovations.meanNormalized, 1.0, 0.1);
        EXPECT_NEAR(innovations.shareAbove95, 0.05, 0.02);

        // The harness's measure of a tracker's errors, on tracks whose answer
        // is known: the difference of two independent errors of deviation
        // sigma has deviation sqrt(2) sigma, and two such differences to the
        // same newest observation are correlated by 0.5.
        velmora_test::TrackErrorMoments trackErrors;
        for (const ConsistencyRun &run : runs) trackErrors.add(run.trackErrors);
        const double sigma = parameters.odometry.visualUpdateNoiseStd;
        ASSERT_GT(trackErrors.squareCount, 10000);
        EXPECT_NEAR(trackErrors.rms(), std::sqrt(2.0) * sigma, 0.05 * sigma);
        EXPECT_NEAR(trackErrors.correlation(), 0.5, 0.04);
        // Each track's noise is its own and follows no image motion.
        EXPECT_NEAR(trackErrors.crossCorrelation(), 0.0, 0.04);
        EXPECT_NEAR(trackErrors.flowScale(), 0.0, 0.002);
    }
}

} // namespace
