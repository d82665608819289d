// The video view over a rendered stereo sequence, with the real tracker in
// between and the engine's part played here: each frame set gets the
// helper's composition, the tracker fills it, its features are handed on as
// odometry does, and the view draws the output that carries it.

#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_owner.hpp"
#include "api/visualization/visualizations.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/gnss_converter.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace test_video_view_rendered {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

class VideoOwner : public api::VisualizationOwner {
public:
    VideoOwner() : helpers(parameters, settings), converter(util::GnssConverter::create()) {}
    api_visualization_helpers::VisualizationHelper *getVisualizationHelper() override {
        return &helpers.get(kWidth, kHeight);
    }
    util::GnssConverter &getGnssConverter() override { return *converter; }
    void visualizeCovariance(cv::Mat &, bool) override { FAIL() << "no covariance here"; }
    void enableVideoVisualization() override { videoEnabled = true; }

    odometry::Parameters parameters;
    api::VisualizationSettings settings;
    api_visualization_helpers::VisualizationHelperSlot helpers;
    std::unique_ptr<util::GnssConverter> converter;
    bool videoEnabled = false;
};

std::shared_ptr<util::Bitmap> colorCopy(const cv::Mat &grey) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(grey.cols, grey.rows, 3, util::DataType::UINT8);
    cv::cvtColor(grey, bitmap->getMat(), cv::COLOR_GRAY2RGB);
    return bitmap;
}

TEST(VideoViewRendered, FeatureCirclesWhereTheTrackerReportsFeatures) {
    VideoOwner owner;
    owner.settings.showCorners = true;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 420.0, 0.1);
    velmora_test::TrajectoryOptions trajectory;
    trajectory.frameCount = 8;
    const auto clip = velmora_test::SceneRenderer().renderSequence(rig, velmora_test::makeTrajectory(trajectory));
    velmora_test::RigFrameSets frameSets(rig, owner.parameters);
    auto tracker = tracker::Tracker::create(owner.parameters);
    auto view = api::createVisualization("VIDEO", owner);
    ASSERT_TRUE(owner.videoEnabled);

    std::unique_ptr<velmora::Bitmap> bitmap;
    for (std::size_t k = 0; k < clip.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        std::shared_ptr<tracker::FrameSet> frameSet = frameSets.make(clip[k].images, clip[k].time, static_cast<int>(k));
        tracker::FrameVisualizationPtr visualization = owner.getVisualizationHelper()->visualizeStereoFrames(
            colorCopy(clip[k].images[0]), colorCopy(clip[k].images[1]));
        odometry::TrackerControlOutput tracked;
        tracker::TrackerInput input = frameSets.input(frameSet);
        input.visualization = visualization.get();
        tracker->track(input, tracked);

        // As odometry does: the features go into the record, which moves
        // into the output.
        visualization->features = tracked.features;
        auto output = velmora_test::outputAt(clip[k].time, 0, 0, 0);
        output->frameVisualization =
            std::shared_ptr<odometry::FrameVisualization>(visualization.release(), visualization.get_deleter());
        view->update(output);
        if (!bitmap) bitmap = view->createBitmap();
        view->draw(*bitmap);

        const cv::Mat &picture = static_cast<util::Bitmap &>(*bitmap).getMat();
        ASSERT_EQ(picture.size(), cv::Size(2 * kWidth, kHeight));
        if (k < 2) continue; // detections are reported one frame set later
        // Radius max(1, round(6 x 640 / 1280)) in the camera's region.
        const velmora_test::FeatureCircles circles =
            velmora_test::findFeatureCircles(picture, tracked.features, kWidth, 3);
        // Circles of later features may cover parts of earlier ones.
        EXPECT_GT(circles.expected, 100u);
        EXPECT_GT(circles.found, circles.expected * 9 / 10);
        if (k + 1 == clip.size()) velmora_test::savePictureIfAsked("video_view_rendered", picture);
    }
}

} // namespace

} // namespace test_video_view_rendered
