// Front-end images: a caller's velmora::Frontend does detection and flow for
// the optical-flow tracker.

#include <velmora/frontend.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/frame_builders.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frontend_image.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace test_frontend_image {

namespace {

using frame_test::bitmapOf;
using tracker::Feature;
using tracker::Image;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
// Sets the length of the clip and thereby the least number of detections expected, kFrames - 1 =
// 11.
constexpr int kFrames = 12;

// What the engine handed the front end, for the checks.
struct FrontendLog {
    int detections = 0;
    int trackings = 0;
    // Counts the calls that both ask for an initial guess and bring one start position per source
    // point; other calls raise only the count above.
    int guessedTrackings = 0;
    bool destroyed = false;
};

// A caller's front end on OpenCV: Shi-Tomasi corners and pyramidal
// Lucas-Kanade flow. `missingAtEnd` makes it a faulty one that leaves out
// the flags of that many points and the positions of twice as many.
class CornerFlowFrontend : public velmora::Frontend {
public:
    // Keeps a reference to the log, so the log has to outlive the front end. The tests declare it
    // first and hand the front end over to a factory.
    CornerFlowFrontend(FrontendLog &log, std::size_t missingAtEnd = 0) : log(log), missingAtEnd(missingAtEnd) {}
    ~CornerFlowFrontend() override { log.destroyed = true; }

    void detectFeatures(int width, int height, const std::uint8_t *pixels,
        std::vector<velmora::PixelCoordinates> &features) override {
        ++log.detections;
        // The pixels are wrapped without copying, with rows taken to follow each other without
        // padding. cv::Mat has no constructor for const data, and detection only reads it, so the
        // cast changes nothing.
        const cv::Mat image(height, width, CV_8UC1, const_cast<std::uint8_t *>(pixels));
        std::vector<cv::Point2f> corners;
        // At most 250 corners, at least 12 pixels apart, with a quality of no less than 0.01 of
        // the best one.
        cv::goodFeaturesToTrack(image, corners, 250, 0.01, 12);
        for (const cv::Point2f &c : corners) features.push_back({c.x, c.y});
    }

    void trackFeatures(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *currentPixels,
        const std::vector<velmora::PixelCoordinates> &previousPoints,
        std::vector<velmora::PixelCoordinates> &currentPoints, std::vector<bool> &tracked,
        bool useInitialGuess) override {
        ++log.trackings;
        const cv::Mat previous(height, width, CV_8UC1, const_cast<std::uint8_t *>(previousPixels));
        const cv::Mat current(height, width, CV_8UC1, const_cast<std::uint8_t *>(currentPixels));
        std::vector<cv::Point2f> from, to;
        for (const auto &p : previousPoints) from.emplace_back(p.x, p.y);
        // OpenCV needs one start position per source point when told to use an initial flow. If
        // the sizes differ, the guess is ignored and the search starts at the source positions.
        if (useInitialGuess && currentPoints.size() == previousPoints.size()) {
            ++log.guessedTrackings;
            for (const auto &p : currentPoints) to.emplace_back(p.x, p.y);
        }
        std::vector<std::uint8_t> status;
        std::vector<float> error;
        // With no points the flow call is skipped, and both output lists end up empty because the
        // loop below doesn't run.
        if (!from.empty()) {
            cv::calcOpticalFlowPyrLK(previous, current, from, to, status, error, cv::Size(21, 21), 3,
                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                to.empty() ? 0 : cv::OPTFLOW_USE_INITIAL_FLOW);
        }
        // Must come after the guesses have been copied, since the same list brings them in and
        // takes the results out.
        currentPoints.clear();
        tracked.clear();
        for (std::size_t i = 0; i < from.size(); ++i) {
            // With 100 points and missingAtEnd at 3, positions are given for 0 to 93 and flags for
            // 0 to 96. The sums stand on the left because subtracting from the unsigned size would
            // wrap around for short lists.
            if (i + 2 * missingAtEnd < from.size()) currentPoints.push_back({to[i].x, to[i].y});
            if (i + missingAtEnd < from.size()) tracked.push_back(status[i] != 0);
        }
    }

private:
    FrontendLog &log;
    std::size_t missingAtEnd;
};

const std::vector<velmora_test::RenderedFrameSet> &clip() {
    // Rendered on the first call and kept for the rest of the run, so the tests share one clip and
    // must not change it.
    static const std::vector<velmora_test::RenderedFrameSet> frames = [] {
        velmora_test::TrajectoryOptions options;
        options.frameCount = kFrames;
        return velmora_test::SceneRenderer().renderSequence(
            velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.1), velmora_test::makeTrajectory(options));
    }();
    return frames;
}

class FrontendImageTest : public ::testing::Test {
protected:
    // Every frame set's tracker output, with the front end's images for the
    // first `cameraCount` rig cameras.
    std::vector<std::vector<Feature>> runTracker(std::unique_ptr<velmora::Frontend> frontend, std::size_t cameraCount) {
        const std::vector<velmora_test::RigCamera> cameras(rig.begin(), rig.begin() + cameraCount);
        velmora_test::RigFrameSets frameSets(cameras, parameters);
        const std::vector<Eigen::Matrix4d> matrices = frameSets.imuToCameras();
        // The factory takes over the front end. It, the images and the tracker are gone when this
        // function returns, which is what lets a test check the destroyed flag straight
        // afterwards.
        auto factory = Image::FrontendFactory::create(std::move(frontend), parameters);
        auto tracker = tracker::Tracker::create(parameters);
        std::vector<std::vector<Feature>> outputs;
        for (const auto &rendered : clip()) {
            std::vector<std::shared_ptr<Image>> images;
            for (std::size_t c = 0; c < cameraCount; ++c) {
                images.push_back(factory->createImage(
                    *bitmapOf(rendered.images[c]), rig[c].camera, static_cast<int>(c), matrices));
            }
            odometry::TrackerControlOutput output;
            // Taken before the push below, so frame sets are numbered from 0.
            const int number = static_cast<int>(outputs.size());
            tracker->track(frameSets.input(frameSets.makeFromImages(images, rendered.time, number)), output);
            outputs.push_back(output.features);
        }
        return outputs;
    }

    // Per tracked step: distance of the reported position from where the
    // scene point seen at the track's previous position appears now.
    std::vector<double> stepErrors(const std::vector<std::vector<Feature>> &outputs) const {
        std::vector<double> errors;
        for (std::size_t k = 1; k < outputs.size(); ++k) {
            for (const Feature &f : outputs[k]) {
                // A track is recognised by its id in the frame set just before. One that is new in
                // this set has no previous position and is skipped.
                const auto before = std::find_if(outputs[k - 1].begin(), outputs[k - 1].end(),
                    [&](const Feature &g) { return g.id == f.id; });
                if (before == outputs[k - 1].end()) continue;
                Eigen::Vector3d world;
                Eigen::Vector2d expected;
                const Eigen::Vector2d from(before->point[0].x, before->point[0].y);
                // The renderer gives the true scene point behind the old pixel. Steps are left out
                // if that pixel meets no surface or the point can't be seen in the new view, as
                // there is nothing to compare with.
                if (!renderer.pixelToWorld(rig[0], clip()[k - 1].imuToWorld, from, world)) continue;
                if (!renderer.projectVisible(rig[0], clip()[k].imuToWorld, world, expected)) continue;
                errors.push_back(std::hypot(f.point[0].x - expected.x(), f.point[0].y - expected.y()));
            }
        }
        // Sorted so that callers can read the median at half the size. The list may be empty, so
        // they have to check its size first.
        std::sort(errors.begin(), errors.end());
        return errors;
    }

    odometry::Parameters parameters;
    const velmora_test::SceneRenderer renderer;
    // Built with the same arguments as the rig in clip(), so positions projected with it match the
    // rendered images.
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.1);
};

TEST_F(FrontendImageTest, FrontendDrivesTheTrackerMonoAndStereo) {
    for (std::size_t cameras : {1u, 2u}) {
        SCOPED_TRACE(cameras);
        FrontendLog log;
        const auto outputs = runTracker(std::make_unique<CornerFlowFrontend>(log), cameras);
        EXPECT_TRUE(log.destroyed);
        EXPECT_GE(log.detections, kFrames - 1);
        // The tracker's motion prediction reaches the front end as guesses.
        EXPECT_GT(log.guessedTrackings, 0);
        std::size_t live = 0, stereo = 0;
        std::vector<double> rowErrors;
        // The first two frame sets are left out, so the average below divides by outputs.size() -
        // 2, which is 10 for 12 frame sets.
        for (std::size_t k = 2; k < outputs.size(); ++k) {
            for (const Feature &f : outputs[k]) {
                live += f.isAlive();
                if (!f.isStereo()) continue;
                ++stereo;
                rowErrors.push_back(std::abs(f.point[1].y - f.point[0].y));
            }
        }
        EXPECT_GE(static_cast<double>(live) / (outputs.size() - 2), 120.0);
        const std::vector<double> errors = stepErrors(outputs);
        ASSERT_GT(errors.size(), 1000u);
        // The median rather than the mean, so a few tracks that went astray don't decide the
        // result.
        EXPECT_LT(errors[errors.size() / 2], 0.3);
        if (cameras == 2) {
            // Rectified rig: the front end's stereo matches stay on their row.
            ASSERT_GT(stereo, live / 2);
            // The assertion above guarantees at least one stereo feature, so the list isn't empty
            // when its median is read.
            std::sort(rowErrors.begin(), rowErrors.end());
            EXPECT_LT(rowErrors[rowErrors.size() / 2], 0.1);
        } else {
            EXPECT_EQ(stereo, 0u);
        }
    }
}

TEST_F(FrontendImageTest, AFrontEndGivingTooFewFlagsLeavesTheListsAligned) {
    FrontendLog log;
    auto factory = Image::FrontendFactory::create(std::make_unique<CornerFlowFrontend>(log, 3), parameters);
    const std::vector<Eigen::Matrix4d> matrices = {rig[0].imuToCamera};
    auto previous = factory->createImage(*bitmapOf(clip()[0].images[0]), rig[0].camera, 0, matrices);
    auto current = factory->createImage(*bitmapOf(clip()[1].images[0]), rig[0].camera, 0, matrices);
    EXPECT_EQ(current->getFrameCamera(), rig[0].camera);

    std::vector<Feature::Point> sources;
    previous->detectFeatures({}, 10, sources, nullptr);
    // Keeps n - 6 below from wrapping around and leaves enough points for the 90 percent check to
    // mean something.
    ASSERT_GT(sources.size(), 50u);
    EXPECT_EQ(log.detections, 1);
    std::vector<Feature::Point> targets;
    std::vector<int> status;
    current->computeOpticalFlow(*previous, sources, targets, status, false, -1);
    const std::size_t n = sources.size();
    ASSERT_EQ(targets.size(), n);
    ASSERT_EQ(status.size(), n);
    std::size_t tracked = 0;
    // The last three points have no flag and are left out. The three before them have a flag but
    // no position, so they count as lost; with n = 103 more than 90 of the first 100 must be
    // tracked.
    for (std::size_t i = 0; i + 3 < n; ++i) tracked += status[i] == 1;
    EXPECT_GT(tracked, (n - 3) * 9 / 10);
    // Positions left out: lost at the source position; flags left out: lost.
    for (std::size_t i = n - 3; i < n; ++i) EXPECT_EQ(status[i], 3) << i;
    // Twice as many positions as flags are left out, 2 * 3 = 6, so the unchanged positions start
    // three points before the missing flags.
    for (std::size_t i = n - 6; i < n; ++i) {
        EXPECT_EQ(targets[i].x, sources[i].x) << i;
        EXPECT_EQ(targets[i].y, sources[i].y) << i;
    }

    // The tracker keeps working with it, with as many statuses as tracks.
    const auto outputs = runTracker(std::make_unique<CornerFlowFrontend>(log, 3), 1);
    std::size_t live = 0;
    for (const auto &output : outputs) live += output.size();
    EXPECT_GT(live, 1000u);
}

TEST_F(FrontendImageTest, BrokenUsesAbort) {
    FrontendLog log;
    auto factory = Image::FrontendFactory::create(std::make_unique<CornerFlowFrontend>(log), parameters);
    auto image = factory->createImage(*bitmapOf(clip()[0].images[0]), rig[0].camera, 0, {rig[0].imuToCamera});
    EXPECT_FALSE(image->hasDepthBitmap());
    EXPECT_EQ(image->getDepthFrame(), nullptr);
    EXPECT_EQ(image->getSecondCamera(), nullptr);
    EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
    std::vector<Feature::Point> targets;
    std::vector<int> status;
    // Flow of an image into itself: one pixel buffer on both sides.
    EXPECT_DEATH(image->computeOpticalFlow(*image, {{10, 10}}, targets, status, false, -1), "");
    // The parentheses are escaped for the regular expression and the backslashes once more for the
    // string literal. The checks with an empty pattern accept any message and only require the
    // process to die.
    EXPECT_DEATH(image->getDepthScale(), "Depth image not supported. Check that getSharedDepthBitmap\\(\\) exists first");
    EXPECT_DEATH(image->getDistanceAt({10, 10}), "");
    EXPECT_DEATH(image->getPointCloud(), "");
}

} // namespace

} // namespace test_frontend_image
