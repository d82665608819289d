// What the optical-flow tracker writes into the frame visualisation record
// with camera frames (the multi-camera worker), and how it treats the
// prediction hook it is given.

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/undistort/frame_rectifier.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace test_tracker_visualization {

namespace {

using tracker::Feature;
using velmora_test::RenderedFrameSet;
using velmora_test::RigFrameSets;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
constexpr double kBaseline = 0.1;

const std::vector<RenderedFrameSet> &stereoClip() {
    static const std::vector<RenderedFrameSet> clip = [] {
        velmora_test::TrajectoryOptions options;
        options.frameCount = 6;
        return velmora_test::SceneRenderer().renderSequence(
            velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline), velmora_test::makeTrajectory(options));
    }();
    return clip;
}

// Frame sets of the rendered rig as the API layer makes them with
// useRectification: the two input frames, then their rectified copies
// (frames 2 and 3), which are the tracking frames. The overlap list is kept
// as tracker control keeps it, by position in the tracking-frame list.
class RectifiedFrameSets {
public:
    explicit RectifiedFrameSets(const odometry::Parameters &parameters)
        : parameters(parameters), rig(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline)),
          stand(rig, parameters), config(tracker::FrameSetConfig::create()) {
        for (const auto &camera : rig) imuToCameras.push_back(camera.imuToCamera);
    }

    std::shared_ptr<tracker::FrameSet> make(const std::vector<cv::Mat> &images, double time, int frameNumber) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->reset(time, frameNumber, config);
        frameSet->frameNumber = frameNumber;
        frameSet->resizeFrames(rig.size());
        for (std::size_t i = 0; i < rig.size(); ++i) {
            tracker::Frame &frame = *frameSet->frames[i];
            frame.camera = rig[i].camera;
            frame.bitmap = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT8);
            images.at(i).copyTo(frame.bitmap->getMat());
        }
        if (!rectifier) rectifier = tracker::FrameRectifier::create(*frameSet, imuToCameras, parameters);
        rectifier->rectify(*frameSet, imuToCameras);
        // The derived frames carry their own transforms.
        config->configure(*frameSet, imuToCameras, {}, parameters);
        if (overlaps.empty()) {
            std::vector<tracker::Frame *> trackingFrames;
            frameSet->getTrackingFrames(trackingFrames);
            std::vector<tracker::FrameOverlap> pairs;
            frameSet->getOverlappingFramePairs(trackingFrames, pairs);
            for (const tracker::FrameOverlap &p : pairs) {
                overlaps.push_back({p.frameListIndex, p.otherListIndex, p.xMin, p.yMin, p.xMax, p.yMax});
            }
        }
        return frameSet;
    }

    // The stand-in prediction hook of the rendered rig, with these overlaps.
    tracker::TrackerInput input(std::shared_ptr<tracker::FrameSet> frameSet) const {
        tracker::TrackerInput result = stand.input(std::move(frameSet));
        result.overlaps = &overlaps;
        return result;
    }

private:
    const odometry::Parameters &parameters;
    std::vector<velmora_test::RigCamera> rig;
    RigFrameSets stand;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::unique_ptr<tracker::FrameRectifier> rectifier;
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<tracker::OverlapRect> overlaps;
};

// One frame set of a run: its visualisation record and the tracker's output.
struct Step {
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<Feature> features;
    std::shared_ptr<odometry::FrameVisualization> record = std::make_shared<odometry::FrameVisualization>();
    const odometry::FrameVisualization &visualization() const { return *record; }
};

// Tracks the stereo clip with a visualisation record on every frame set.
// `hook`, when given, replaces the stand-in prediction hook of the frame
// sets (it may point to an empty function, or be null for none at all).
template <class FrameSets>
std::vector<Step> run(const odometry::Parameters &parameters, FrameSets &frameSets,
    const tracker::FeaturePredictionHook *const *hook = nullptr) {
    auto tracker = tracker::Tracker::create(parameters);
    std::vector<Step> steps;
    for (std::size_t k = 0; k < stereoClip().size(); ++k) {
        const RenderedFrameSet &rendered = stereoClip()[k];
        Step step;
        step.frameSet = frameSets.make(rendered.images, rendered.time, static_cast<int>(k));
        tracker::TrackerInput input = frameSets.input(step.frameSet);
        input.visualization = step.record.get();
        if (hook) input.predictionHook = *hook;
        odometry::TrackerControlOutput output;
        tracker->track(input, output);
        step.features = output.features;
        steps.push_back(std::move(step));
    }
    return steps;
}

TEST(TrackerVisualization, MultiCameraDetectionStoresEachCamerasMask) {
    odometry::Parameters parameters;
    parameters.tracker.visualizeDetectionMask = true;
    parameters.tracker.opticalFlowVisualization = 1; // keeps the previous track list
    RigFrameSets frameSets(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline), parameters);
    const std::vector<Step> steps = run(parameters, frameSets);

    // Camera 0 sees the left part of camera 1's image: camera 1 detects only
    // outside it.
    const auto overlap = std::find_if(frameSets.overlaps().begin(), frameSets.overlaps().end(),
        [](const tracker::OverlapRect &o) { return o.camera == 0 && o.otherCamera == 1; });
    ASSERT_NE(overlap, frameSets.overlaps().end());
    const cv::Rect overlapRect(static_cast<int>(overlap->xMin), static_cast<int>(overlap->yMin),
        static_cast<int>(overlap->xMax - overlap->xMin), static_cast<int>(overlap->yMax - overlap->yMin));
    ASSERT_GT(overlapRect.area(), kWidth * kHeight / 2);

    for (std::size_t k = 2; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        const odometry::FrameVisualization &visualization = steps[k].visualization();
        ASSERT_EQ(visualization.detectionMasks.size(), 2u);
        for (std::size_t camera = 0; camera < 2; ++camera) {
            const cv::Mat &mask = visualization.detectionMasks[camera];
            ASSERT_EQ(mask.size(), cv::Size(kWidth, kHeight)) << camera;
            ASSERT_EQ(mask.type(), CV_8UC1);
            EXPECT_GT(cv::countNonZero(mask), 0) << camera;
        }
        EXPECT_EQ(cv::countNonZero(visualization.detectionMasks[1](overlapRect)), 0);

        // This call's exclusion squares: around every live track of the
        // previous list, at its position in the previous frame set, in the
        // mask of its first camera.
        std::size_t excluded = 0;
        for (const Feature &track : visualization.previousTracks) {
            if (!track.isAlive()) continue;
            const cv::Mat &mask = visualization.detectionMasks.at(static_cast<std::size_t>(track.cameraIndex[0]));
            const int x = static_cast<int>(track.point[0].x);
            const int y = static_cast<int>(track.point[0].y);
            if (x <= 0 || y <= 0 || x >= kWidth - 1 || y >= kHeight - 1) continue;
            EXPECT_EQ(mask.at<unsigned char>(y, x), 0) << "track " << track.id;
            ++excluded;
        }
        EXPECT_GT(excluded, 50u);
    }

    // Without the switch the worker still sizes the list, but nothing is
    // stored in it.
    parameters.tracker.visualizeDetectionMask = false;
    RigFrameSets plainSets(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline), parameters);
    const std::vector<Step> plain = run(parameters, plainSets);
    for (const cv::Mat &mask : plain.back().visualization().detectionMasks) EXPECT_TRUE(mask.empty());
}

TEST(TrackerVisualization, EmptyPredictionHookMeansNoPrediction) {
    odometry::Parameters parameters;
    parameters.tracker.opticalFlowVisualization = 2; // stereo predictions
    const tracker::FeaturePredictionHook empty;
    const tracker::FeaturePredictionHook *emptyHook = &empty;
    const tracker::FeaturePredictionHook *noHook = nullptr;

    RigFrameSets first(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline), parameters);
    std::vector<Step> withEmpty;
    ASSERT_NO_THROW(withEmpty = run(parameters, first, &emptyHook));
    RigFrameSets second(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline), parameters);
    const std::vector<Step> withNone = run(parameters, second, &noHook);

    ASSERT_EQ(withEmpty.size(), withNone.size());
    std::size_t reported = 0;
    for (std::size_t k = 0; k < withEmpty.size(); ++k) {
        // Nothing was predicted, so nothing was recorded as a prediction.
        for (const auto &map : withEmpty[k].visualization().predictions) EXPECT_TRUE(map.empty()) << k;
        // Flow from the source positions, as with no hook at all.
        ASSERT_EQ(withEmpty[k].features.size(), withNone[k].features.size()) << k;
        for (std::size_t i = 0; i < withEmpty[k].features.size(); ++i) {
            const Feature &a = withEmpty[k].features[i];
            const Feature &b = withNone[k].features[i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.point[0].x, b.point[0].x);
            EXPECT_EQ(a.point[1].x, b.point[1].x);
        }
        reported += withEmpty[k].features.size();
    }
    EXPECT_GT(reported, 300u);
}

// Rectified input: the tracked frames are the derived copies that follow the
// two input frames (indices 2 and 3), while the prediction maps are per
// tracking frame (positions 0 and 1).
TEST(TrackerVisualization, RectifiedStereoRecordsPredictionsByTrackingFramePosition) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        odometry::Parameters parameters;
        parameters.tracker.useRectification = true;
        parameters.tracker.opticalFlowVisualization = mode;
        RectifiedFrameSets frameSets(parameters);
        const std::vector<Step> steps = run(parameters, frameSets);

        std::vector<tracker::Frame *> trackingFrames;
        steps.back().frameSet->getTrackingFrames(trackingFrames);
        ASSERT_EQ(trackingFrames.size(), 2u);
        EXPECT_EQ(trackingFrames[0]->getIndex(), 2);
        EXPECT_TRUE(trackingFrames[0]->isDerived());

        for (std::size_t k = 2; k < steps.size(); ++k) {
            SCOPED_TRACE(k);
            const odometry::FrameVisualization &visualization = steps[k].visualization();
            ASSERT_EQ(visualization.predictions.size(), 2u);
            // Temporal predictions land in the source camera's map (most
            // tracks start in camera 0), stereo ones in the target camera's:
            // camera 0's tracks are matched into camera 1, never back.
            const auto &map = visualization.predictions[mode == 1 ? 0 : 1];
            EXPECT_GT(map.size(), 50u);
            if (mode == 2) {
                EXPECT_TRUE(visualization.predictions[0].empty());
            }
            for (const auto &entry : map) {
                EXPECT_TRUE(std::any_of(visualization.previousTracks.begin(), visualization.previousTracks.end(),
                    [&](const Feature &f) { return f.id == entry.first; }))
                    << "track " << entry.first;
            }
            std::size_t stereo = 0;
            for (const Feature &f : steps[k].features) stereo += f.isStereo();
            EXPECT_GT(stereo, 50u);
        }
    }
}

} // namespace

} // namespace test_tracker_visualization
