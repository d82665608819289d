// The descriptor tracker on ORB features that OpenCV computes on rendered
// stereo images, as an input side with ORB descriptors delivers them.
// Ground truth comes from the renderer: every continuation and every stereo
// match is checked against the scene point seen at its pixels.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>

#include "codegen/parameters.hpp"
#include "support/euroc_orb_clip.hpp"
#include "support/prediction_hooks.hpp"
#include "support/scene_renderer.hpp"
#include "support/test_data.hpp"
#include "test_descriptor_fixtures.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_descriptor_orb {

namespace {

using descriptor_test::kFocal;
using descriptor_test::kHeight;
using descriptor_test::kWidth;
using tracker::Feature;

constexpr double kBaseline = 0.1;
constexpr int kFrameCount = 20;

// Row i of the descriptor matrix belongs to keyPoints[i], so a position and its bits are paired by
// index alone. An image without keypoints gives an empty vector, because the loop never touches
// the matrix.
std::vector<tracker::OrbDescriptorFeature> orbFeatures(const cv::Mat &image, cv::ORB &orb) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    orb.detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
    std::vector<tracker::OrbDescriptorFeature> features;
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        features.push_back(descriptor_test::describedFeature<tracker::OrbDescriptorFeature>(
            keyPoints[i].pt.x, keyPoints[i].pt.y, descriptors.ptr<std::uint8_t>(static_cast<int>(i))));
    }
    return features;
}

TEST(DescriptorTrackerOrb, RenderedStereoClip) {
    velmora_test::SceneOptions sceneOptions;
    sceneOptions.imageNoiseStd = 1.0;
    const velmora_test::SceneRenderer renderer(sceneOptions);
    velmora_test::TrajectoryOptions trajectoryOptions;
    trajectoryOptions.frameCount = kFrameCount;
    const auto trajectory = velmora_test::makeTrajectory(trajectoryOptions);
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    const auto clip = renderer.renderSequence(rig, trajectory);

    odometry::Parameters parameters;
    parameters.tracker.useOrbDescriptors = true;
    descriptor_test::DescriptorRig frames(rig, parameters);
    // The overlaps are read from the rig just below, so it is set to frame 0 first. The loop later
    // starts at frame 0 again.
    frames.next(0);
    auto tracker =
        tracker::DescriptorTracker::create(tracker::FRAME_DESCRIPTORS_ORB, true, frames.overlaps(), parameters);
    // Up to 1000 features per image leave the tracker more candidates than its budget of 400
    // tracks can hold.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);

    // Pixel error of an observation against where the scene point seen at
    // another observation projects.
    const auto reprojectionError = [&](std::size_t fromCamera, int fromFrame, const Feature::Point &from,
                                       std::size_t toCamera, int toFrame, const Feature::Point &to) {
        // The source pixel is lifted to a scene point with its own camera and pose, then projected
        // with the target's. -1 means the renderer has no ground truth for the pair; callers keep
        // only values of 0 and above, since 0 is a perfect match.
        Eigen::Vector3d world;
        if (!renderer.pixelToWorld(rig[fromCamera], trajectory[fromFrame].imuToWorld, Eigen::Vector2d(from.x, from.y),
                world)) {
            return -1.0;
        }
        Eigen::Vector2d pixel;
        if (!renderer.projectVisible(rig[toCamera], trajectory[toFrame].imuToWorld, world, pixel)) return -1.0;
        return (pixel - Eigen::Vector2d(to.x, to.y)).norm();
    };

    std::vector<std::vector<Feature>> outputs;
    std::vector<double> temporalErrors;
    std::vector<double> stereoErrors;
    for (int k = 0; k < kFrameCount; ++k) {
        std::vector<tracker::Frame *> &list = frames.next(k);
        ASSERT_EQ(list.size(), 2u);
        // The features must be on the frames before track() is called, and in the ORB field,
        // matching the descriptor kind the tracker was created with.
        for (std::size_t c = 0; c < 2; ++c) list[c]->orbFeatures = orbFeatures(clip[k].images[c], *orb);
        odometry::TrackerControlOutput output;
        tracker->track(list, frames.predictionHook(), clip[k].time, k, output, nullptr);
        for (const Feature &track : output.features) {
            // Stereo pairs are checked before the first frame is skipped below, so they are
            // collected from all 20 frame sets, while continuations come from only 19 transitions.
            if (track.isStereo()) {
                const double e = reprojectionError(0, k, track.point[0], 1, k, track.point[1]);
                if (e >= 0) stereoErrors.push_back(e);
            }
            // On the first frame outputs is still empty, and back() on an empty vector is
            // undefined.
            if (k == 0) continue;
            const auto &before = outputs.back();
            const auto it =
                std::find_if(before.begin(), before.end(), [&](const Feature &f) { return f.id == track.id; });
            // A track whose id is not in the previous output has no earlier observation to compare
            // with.
            if (it == before.end()) continue;
            const auto camera = static_cast<std::size_t>(track.cameraIndex[0]);
            const double e = reprojectionError(camera, k - 1, it->point[0], camera, k, track.point[0]);
            if (e >= 0) temporalErrors.push_back(e);
        }
        // Appended only after the loop over the tracks, so that outputs.back() means the previous
        // frame set there and the reference to it stays valid.
        outputs.push_back(output.features);
    }

    double reported = 0;
    for (const auto &output : outputs) reported += static_cast<double>(output.size());
    const auto shareBelow = [](const std::vector<double> &errors, double limit) {
        return static_cast<double>(std::count_if(errors.begin(), errors.end(), [&](double e) { return e < limit; })) /
            static_cast<double>(errors.size());
    };
    // Takes a copy because nth_element reorders its input. For an even count it returns the upper
    // of the two middle values: of 1, 2, 3, 4 it gives index 2, the value 3.
    const auto median = [](std::vector<double> errors) {
        std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2), errors.end());
        return errors[errors.size() / 2];
    };
    std::printf("cv::ORB stereo clip: %.1f tracks per frame set; %zu continuations, median error %.2f px, "
                "%.1f %% under 3 px; %zu stereo pairs, median error %.2f px, %.1f %% under 3 px\n",
        reported / kFrameCount, temporalErrors.size(), median(temporalErrors), 100 * shareBelow(temporalErrors, 3.0),
        stereoErrors.size(), median(stereoErrors), 100 * shareBelow(stereoErrors, 3.0));
    // The budget (400 tracks, at most 100 of them mono) is filled.
    EXPECT_GT(reported / kFrameCount, 350.0);
    ASSERT_GT(temporalErrors.size(), 4000u);
    ASSERT_GT(stereoErrors.size(), 4000u);
    EXPECT_LT(median(temporalErrors), 1.0);
    EXPECT_LT(median(stereoErrors), 1.0);
    // The median alone would accept almost half of the matches being wrong, so the tail is bounded
    // too: of 4001 errors, at most 120 may reach 3 px.
    EXPECT_GT(shareBelow(temporalErrors, 3.0), 0.97);
    EXPECT_GT(shareBelow(stereoErrors, 3.0), 0.97);
}

// The real clip's distorted, not quite parallel pair bends and tilts the
// epipolar curves, and ORB crowds hundreds of features into the four cells
// around a prediction. Stereo matching skips the candidates far from the
// curve unless refused candidates are recorded, which makes it look at all
// of them: both must give the same tracks and descriptors.
TEST(DescriptorTrackerOrb, EurocSkippingCandidatesFarFromTheCurveChangesNoMatch) {
    VELMORA_REQUIRE_EUROC(mav0);
    const auto clip = velmora_test::loadEurocOrbClip(mav0, 2, 1000, 15);
    ASSERT_EQ(clip->frameSets.size(), 15u);
    struct Run {
        std::vector<odometry::TrackerControlOutput> outputs;
        std::size_t refusals = 0;
    };
    // Each run copies the clip's parameters and creates its own tracker, so the two differ only in
    // whether refusals are recorded and no tracking state passes between them.
    const auto run = [&](bool recordRefusals) {
        odometry::Parameters parameters = clip->parameters;
        // Recording needs both this setting and the visualization pointer given to track(), so
        // both depend on the same flag.
        parameters.tracker.stereoMatchingVisualization = recordRefusals ? 3 : 0;
        auto tracker =
            tracker::DescriptorTracker::create(tracker::FRAME_DESCRIPTORS_ORB, true, clip->overlaps, parameters);
        const tracker::FeaturePredictionHook hook = velmora_test::nominalDepthPredictionHook(3.0);
        Run result;
        std::vector<tracker::Frame *> frames;
        for (const auto &frameSet : clip->frameSets) {
            frameSet->getTrackingFrames(frames);
            // A new record for each frame set keeps the sum below from counting earlier refusals
            // again. Without recording it is never handed to the tracker and adds 0.
            odometry::FrameVisualization visualization;
            result.outputs.emplace_back();
            tracker->track(frames, hook, frameSet->time, frameSet->frameNumber, result.outputs.back(),
                recordRefusals ? &visualization : nullptr);
            result.refusals += visualization.epipolarSources.size();
        }
        return result;
    };
    const Run skipping = run(false);
    const Run scanning = run(true);
    // Shows that the second run really met candidates off the curve; otherwise equal results would
    // prove little.
    EXPECT_GT(scanning.refusals, 1000u);
    std::size_t stereo = 0;
    for (std::size_t k = 0; k < skipping.outputs.size(); ++k) {
        const auto &a = skipping.outputs[k];
        const auto &b = scanning.outputs[k];
        // Must hold before the loop, which uses one index for both lists. Tracks are compared by
        // position, so their order has to agree as well.
        ASSERT_EQ(a.features.size(), b.features.size()) << k;
        for (std::size_t i = 0; i < a.features.size(); ++i) {
            EXPECT_TRUE(descriptor_test::sameTrack(a.features[i], b.features[i])) << k << " " << i;
            stereo += a.features[i].isStereo();
        }
        EXPECT_EQ(a.descriptors.descriptors, b.descriptors.descriptors) << k;
    }
    // Two runs without stereo matches would also agree, so a minimum is required: more than 2000
    // over 15 frame sets is about 133 in each.
    EXPECT_GT(stereo, 2000u);
}

} // namespace

} // namespace test_descriptor_orb
