// The optical-flow tracker on image frames (primary and secondary tracker
// images), which it serves with its legacy worker.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/tracking/tracker_control_output.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"
#include "tracker/tracking/tracker.hpp"

namespace test_tracker_legacy {

namespace {

using tracker::Feature;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;

// The components a grey tracker image delegates to, shared by the images of
// one camera.
struct ImageTools {
    // The detector is created for the fixed image size, so the images that use these tools must be
    // kWidth by kHeight.
    explicit ImageTools(const odometry::Parameters &parameters)
        : detector(tracker::FeatureDetector::create(kWidth, kHeight, parameters.tracker, nullptr, 0)),
          flow(tracker::OpticalFlow::create(parameters.tracker)),
          pyramids(tracker::ImagePyramid::Factory::create(parameters.tracker)) {}
    std::unique_ptr<tracker::FeatureDetector> detector;
    std::unique_ptr<tracker::OpticalFlow> flow;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids;
};

// A grey tracker image over a matrix: detection and flow by the tracker's own
// detector and optical flow.
class GreyImage : public tracker::CpuImage {
public:
    // The clone gives the image its own pixels. The pyramid is built from that clone, which works
    // because matrix and tools are declared, and so initialised, before pyramid.
    GreyImage(const cv::Mat &image, std::shared_ptr<const tracker::Camera> camera, ImageTools &tools)
        : matrix(image.clone()), camera(std::move(camera)), tools(tools), pyramid(tools.pyramids->createPyramid(matrix)) {
        width = matrix.cols;
        height = matrix.rows;
    }
    void detectFeatures(const std::vector<Feature::Point> &existing, int minDistance, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *visualization) override {
        // The detector takes the output list before the existing points, the reverse of this
        // method's order.
        tools.detector->detect(*this, output, existing, minDistance, visualization);
    }
    // Flow runs from the source image to this one, between the two pyramids. The cast is
    // unchecked, so each image handed to the tracker must be a GreyImage.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool initialFlow,
        int iterationOverride) override {
        tools.flow->compute(*static_cast<GreyImage &>(source).pyramid, *pyramid, sourcePoints, targetPoints, status,
            initialFlow, iterationOverride);
    }
    float getDistanceAt(const Eigen::Vector2f &) const override { return -1; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    // Allows the tracker to apply its epipolar check to matches between these images.
    bool supportsEpipolarCheck(float) const override { return true; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmap() override { return nullptr; }
    std::shared_ptr<const tracker::Camera> getFrameCamera() const override { return camera; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return {}; }
    void renderVisualization(cv::Mat &, int) override {}
    const cv::Mat &getImageMatrix() const override { return matrix; }

private:
    cv::Mat matrix;
    std::shared_ptr<const tracker::Camera> camera;
    // Held by reference: the tools must outlive each image made with them.
    ImageTools &tools;
    std::shared_ptr<tracker::ImagePyramid> pyramid;
};

// Renders a short synthetic clip, wraps each picture in a GreyImage and passes the frame sets in
// order to one tracker. Returns the features of each frame set, indexed by frame, including any
// empty lists at the start.
std::vector<std::vector<Feature>> runLegacy(const odometry::Parameters &parameters, bool stereo) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, stereo ? 0.1 : 0.0);
    velmora_test::TrajectoryOptions trajectoryOptions;
    trajectoryOptions.frameCount = 16;
    const auto clip = velmora_test::SceneRenderer().renderSequence(rig, velmora_test::makeTrajectory(trajectoryOptions));
    // One set per camera, declared ahead of the tracker and frame sets so that it is destroyed
    // after them, when no image can still refer to it.
    ImageTools tools[2] = {ImageTools(parameters), ImageTools(parameters)};
    const std::vector<tracker::OverlapRect> overlaps;
    // Predicts no motion: each point is expected where it was in the source image, and optical
    // flow has to find the actual displacement.
    const tracker::FeaturePredictionHook hook = [](const std::vector<Feature::Point> &source, const std::vector<int> &,
                                                    const tracker::Frame &, const tracker::Frame &, int, int,
                                                    std::vector<Feature::Point> &predicted) { predicted = source; };
    velmora_test::RigFrameSets frameSets(rig, parameters);
    auto tracker = tracker::Tracker::create(parameters);
    std::vector<std::vector<Feature>> outputs;
    for (std::size_t k = 0; k < clip.size(); ++k) {
        std::vector<std::shared_ptr<tracker::Image>> images;
        for (std::size_t c = 0; c < rig.size(); ++c) {
            images.push_back(std::make_shared<GreyImage>(clip[k].images[c], rig[c].camera, tools[c]));
        }
        auto frameSet = frameSets.makeFromImages(images, clip[k].time, static_cast<int>(k));
        tracker::TrackerInput input;
        input.frameSet = frameSet;
        // The input stores plain pointers to the overlaps and the hook, so both live outside the
        // loop. The overlap list is empty but still supplied.
        input.overlaps = &overlaps;
        input.predictionHook = &hook;
        odometry::TrackerControlOutput output;
        // The same tracker sees all frames, since tracks continue from one call to the next.
        tracker->track(input, output);
        outputs.push_back(output.features);
    }
    return outputs;
}

TEST(TrackerLegacyTest, TracksImageFramesMonoAndStereo) {
    for (bool stereo : {false, true}) {
        const odometry::Parameters parameters;
        const auto outputs = runLegacy(parameters, stereo);
        double live = 0;
        std::vector<double> rowErrors;
        // The first two frame sets are left out of the statistics, so the average below divides by
        // 16 - 2 = 14.
        for (std::size_t k = 2; k < outputs.size(); ++k) {
            for (const Feature &f : outputs[k]) {
                // Adds 1 for a live feature and 0 otherwise; an average of 150 over 14 frame sets
                // means at least 2100 in total.
                live += f.isAlive();
                EXPECT_EQ(f.cameraIndex[0], 0);
                if (!f.isStereo()) continue;
                EXPECT_EQ(f.cameraIndex[1], 1);
                // The synthetic cameras are used without rectification: a correct match lies on
                // the same row in both images, so the plain y difference is the error.
                rowErrors.push_back(std::abs(f.point[1].y - f.point[0].y));
            }
        }
        EXPECT_GE(live / (outputs.size() - 2), 150.0) << "stereo " << stereo;
        if (stereo) {
            // Guards the percentile lookups below, which index into the list.
            ASSERT_GT(rowErrors.size(), 1000u);
            std::sort(rowErrors.begin(), rowErrors.end());
            EXPECT_LT(rowErrors[rowErrors.size() / 2], 0.05);
            // Index of the 98th percentile: with 2000 errors it is 2000 * 98 / 100 = 1960. The
            // median limit is strict, while this one leaves room for a few poor matches.
            EXPECT_LT(rowErrors[rowErrors.size() * 98 / 100], 0.5);
        } else {
            // A mono rig must not yield a single stereo feature.
            EXPECT_TRUE(rowErrors.empty());
        }
    }
}

TEST(TrackerLegacyTest, WithoutMonoTracksEveryTrackIsStereo) {
    odometry::Parameters parameters;
    // Go by the effect and not the name: with false, tracks that lack a second observation are not
    // reported at all.
    parameters.tracker.preferStereoTracks = false;
    std::size_t count = 0;
    for (const auto &output : runLegacy(parameters, true)) {
        for (const Feature &f : output) {
            ++count;
            EXPECT_TRUE(f.isStereo());
        }
    }
    // Without this the loop above would also pass on empty output.
    EXPECT_GT(count, 500u);
}

} // namespace

} // namespace test_tracker_legacy
