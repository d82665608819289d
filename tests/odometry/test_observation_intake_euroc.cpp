/*
 * Feeds the first ten EuRoC stereo pairs through the real tracker and hands its features to
 * storeFrameObservations, as a check on recorded images. Each round builds a frame set, tracks it,
 * stamps entry 0 of the store, runs the intake and finally advances the trail. Over all rounds it
 * counts the stereo features, those that received a stereo point and those whose depth suits a
 * room, and judges the totals at the end.
 */
#include "codegen/parameters.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/test_data.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace test_observation_intake_euroc {

namespace {

// The optical-flow tracker on the first EuRoC stereo frames feeds the intake
// with the sensor.yaml calibration: stereo features get stereo points at the
// depths of the room (a few metres).
TEST(ObservationIntakeEurocTest, StereoFeaturesGetPlausibleStereoPoints) {
    // mav0, the data folder used below, is introduced by this macro.
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<velmora_test::RigCamera> rig = velmora_test::loadEurocRig(mav0);
    ASSERT_EQ(rig.size(), 2u);
    const std::vector<std::string> paths[2] = {
        velmora_test::eurocImagePaths(mav0, 0), velmora_test::eurocImagePaths(mav0, 1)};
    ASSERT_GE(paths[0].size(), 10u);

    odometry::Parameters parameters;
    velmora_test::RigFrameSets frameSets(rig, parameters);
    auto tracker = tracker::Tracker::create(parameters);
    odometry::TrackStore store(parameters);
    store.addFrame(0, 0.0);
    std::vector<odometry::TrackCandidate> candidates;
    std::vector<tracker::Frame *> trackingFrames;
    std::size_t stereoFeatures = 0, plausible = 0, withPoint = 0;
    for (int k = 0; k < 10; ++k) {
        const double time = 0.05 * k;
        const auto frameSet = frameSets.make(
            {velmora_test::loadGreyPng(paths[0][k]), velmora_test::loadGreyPng(paths[1][k])}, time, k);
        odometry::TrackerControlOutput output;
        tracker->track(frameSets.input(frameSet), output);
        frameSet->getTrackingFrames(trackingFrames);
        ASSERT_EQ(trackingFrames.size(), 2u);

        std::vector<bool> stereo;
        // Taken before the intake, which may turn stereo features into one-camera ones in place;
        // asking afterwards would leave those out of the count.
        for (const tracker::Feature &f : output.features) stereo.push_back(f.isStereo());
        store.frame(0).id = k;
        store.frame(0).time = time;
        double focalLength = 0;
        odometry::storeFrameObservations(store, output.features, focalLength, candidates, trackingFrames, parameters,
            nullptr);
        // The expected value is the mean of the two focal lengths, 457.975.
        EXPECT_NEAR(focalLength, 0.5 * (458.654 + 457.296), 1e-3);
        for (const odometry::TrackCandidate &c : candidates) {
            if (!stereo[c.featureIndex]) continue;
            ++stereoFeatures;
            // Still entry 0, because the trail advances only at the end of the round.
            const auto &o = store.frame(0).observations.at(output.features[c.featureIndex].id);
            // A stereo feature without a point has already been counted, so it lowers the share of
            // plausible ones.
            if (!o.hasStereoPoint) continue;
            ++withPoint;
            // The third component is the inverse depth, so the accepted range of 0.5 to 15
            // corresponds to values from 2 down to about 0.067.
            const double depth = 1.0 / o.stereoPoint(2);
            if (depth >= 0.5 && depth <= 15.0) ++plausible;
        }
        store.addFrame(k, time);
    }
    RecordProperty("stereoFeatures", std::to_string(stereoFeatures));
    RecordProperty("withStereoPoint", std::to_string(withPoint));
    RecordProperty("plausibleDepth", std::to_string(plausible));
    // Guards the ratio below, which would mean little with few features and could not hold with
    // none.
    ASSERT_GT(stereoFeatures, 300u);
    EXPECT_GT(double(plausible), 0.95 * double(stereoFeatures));
}

} // namespace

} // namespace test_observation_intake_euroc
