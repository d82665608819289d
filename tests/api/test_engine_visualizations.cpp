// The engine as the owner of its views: the views made through the public
// interface, its one visualisation helper, the video settings it keeps, and
// the covariance pictures it fetches from the running filter.

#include <velmora/vio.hpp>
#include <velmora/visualization.hpp>

#include "api/internal_api.hpp"
#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualizations.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "support/test_data.hpp"

#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace test_engine_visualizations {

namespace {

using velmora::Vio;
using velmora_test::samePicture;

// The rig is a single pinhole camera whose frame coincides with the IMU's, because imuToCamera is
// the identity. It is built in, so these tests need no calibration file.
const std::string kRig = R"({"cameras":[
    {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":240,"imageWidth":640}]})";

// IMU-only odometry: the filter runs without camera frames.
const std::string kImuOnly = "useVisualUpdate: false\n";

// A configuration passed in replaces the default instead of adding to it, so a test that wants
// IMU-only odometry with other settings has to put kImuOnly in front of its own lines.
std::unique_ptr<Vio> buildEngine(const std::string &configuration = kImuOnly) {
    return Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(configuration).build();
}

// The cast is to a reference, so an engine of another class throws std::bad_cast and fails the
// test instead of yielding a null pointer.
api::InternalAPI &internal(Vio &vio) {
    return dynamic_cast<api::InternalAPI &>(vio);
}

// Gives the pixels that the view draws into, not a snapshot. A test that compares a later drawing
// with an earlier one has to clone the matrix first.
util::Bitmap &pixelsOf(velmora::Bitmap &bitmap) {
    return dynamic_cast<util::Bitmap &>(bitmap);
}

void feedStillImu(Vio &vio, double start, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 200); ++i) {
        const double t = start + i / 200.0;
        vio.addGyro(t, {0, 0, 0});
        vio.addAcc(t, {0, 0, 9.81});
    }
}

TEST(EngineVisualizations, TheFiveViewsByNameBoundToTheEngine) {
    std::unique_ptr<Vio> vio = buildEngine();
    // dynamic_cast needs its target class at compile time, so each row carries its own test
    // function beside the name.
    const struct {
        const char *type;
        std::function<bool(velmora::Visualization *)> isExpectedClass;
    } cases[] = {
        {"VIDEO", [](velmora::Visualization *v) { return dynamic_cast<api::VisualizationVideo *>(v) != nullptr; }},
        {"POSE", [](velmora::Visualization *v) { return dynamic_cast<api::VisualizationPose *>(v) != nullptr; }},
        {"TRACK_STATISTICS",
            [](velmora::Visualization *v) { return dynamic_cast<api::VisualizationTrackStatistics *>(v) != nullptr; }},
        {"COVARIANCE_MAGNITUDES",
            [](velmora::Visualization *v) {
                return dynamic_cast<api::VisualizationCovarianceMagnitudes *>(v) != nullptr;
            }},
        {"CORRELATION",
            [](velmora::Visualization *v) { return dynamic_cast<api::VisualizationCorrelation *>(v) != nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::shared_ptr<velmora::Visualization> view = vio->createVisualization(c.type);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(c.isExpectedClass(view.get()));
    }
}

TEST(EngineVisualizations, OneHelperAtTheViewsSizeUntilGlCleanup) {
    std::unique_ptr<Vio> vio = buildEngine();
    api::InternalAPI &engine = internal(*vio);
    // The helper belongs to the engine and this pointer is only borrowed: after glCleanup() below
    // it must not be used again, which is why the test then asks the engine anew.
    api_visualization_helpers::VisualizationHelper *helper = engine.getVisualizationHelper();
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(engine.getVisualizationHelper(), helper);
    // Without depth the depth layout is one blank panel of the helper's size.
    tracker::FrameVisualizationPtr blank = helper->visualizeDepthFrame(cv::Mat(), 1.0, false, nullptr, nullptr);
    EXPECT_EQ(blank->image.size(), cv::Size(320, 200));

    // The video view's bitmap follows the helper's latest composition.
    std::shared_ptr<velmora::Visualization> video = vio->createVisualization("VIDEO");
    std::shared_ptr<util::Bitmap> frame = util::Bitmap::createZeroed(320, 200, 4, util::DataType::UINT8);
    // This has to come before createBitmap(), since the view takes its size from the helper's
    // latest composition and making the bitmap earlier would end the process. Only the frame's
    // size matters here, not its zeroed pixels.
    helper->visualizeMonoFrame(frame);
    std::unique_ptr<velmora::Bitmap> bitmap = video->createBitmap();
    EXPECT_EQ(bitmap->getWidth(), 320);
    EXPECT_EQ(bitmap->getHeight(), 200);

    // glCleanup releases it (the death test shows that the next one has
    // seen no frame); the views still find one.
    engine.glCleanup();
    ASSERT_NE(engine.getVisualizationHelper(), nullptr);
    blank = engine.getVisualizationHelper()->visualizeDepthFrame(cv::Mat(), 1.0, false, nullptr, nullptr);
    EXPECT_EQ(blank->image.size(), cv::Size(320, 200));
}

TEST(EngineVisualizations, VideoSettingsAreReplacedWholeAndReadAtEveryDrawing) {
    std::unique_ptr<Vio> vio = buildEngine();
    api::InternalAPI &engine = internal(*vio);
    std::shared_ptr<velmora::Visualization> view = vio->createVisualization("VIDEO");

    // A uniform background leaves the feature's circle as the only thing that can differ between
    // the expected pictures. cv::Mat takes rows first, so this is 320 wide and 200 high.
    cv::Mat picture(200, 320, CV_8UC4, cv::Scalar(90, 60, 30, 255));
    std::shared_ptr<util::Bitmap> frame = util::Bitmap::createLike(picture);
    // The pixels are copied, so whatever the helper or the view does with the frame cannot change
    // the picture that later serves as the expected result.
    picture.copyTo(frame->getMat());
    tracker::FrameVisualizationPtr made = engine.getVisualizationHelper()->visualizeMonoFrame(frame);
    auto output = velmora_test::outputAt(1, 0, 0, 0);
    // Ownership moves from the unique pointer to the output's shared one, and the deleter goes
    // along so that the object is still given back the way its maker intended.
    output->frameVisualization = std::shared_ptr<odometry::FrameVisualization>(made.release(), made.get_deleter());
    tracker::Feature feature;
    feature.cameraIndex = {0, -1};
    feature.status = {1, 0};
    feature.point[0] = {100, 120};
    // The features are put on the output's record before the view receives it. The tracker is not
    // involved, so the one circle expected below comes from this list alone.
    output->frameVisualization->features = {feature};
    view->update(output);
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();

    // A feature seen by one camera, age 0: green, radius round(6 x 320 /
    // 1280) = 2 (round half away from zero).
    cv::Mat withCircle = picture.clone();
    // The zero in the fourth channel matters: the circle overwrites all four channels, so its
    // pixels end with 0 where the background has 255.
    cv::circle(withCircle, cv::Point(100, 120), 2, cv::Scalar(0, 255, 0, 0), 1, cv::LINE_8);

    api::VisualizationSettings settings;
    const struct {
        const char *name;
        int videoMode;
        bool showCorners;
        // Held by reference, so the rows share the two matrices above and those must outlive the
        // table.
        const cv::Mat &expected;
    } cases[] = {
        {"defaults: mode 2, no overlay", 2, false, picture},
        {"corners and features", 2, true, withCircle},
        {"mode 1: the picture only", 1, true, picture},
        {"back to the overlays", 2, true, withCircle},
    };
    // The order of the rows matters because one bitmap serves them all. The third row passes only
    // if drawing wipes out the circle left by the second, and the last shows that the overlay
    // comes back when it is switched on again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.videoMode = c.videoMode;
        settings.showCorners = c.showCorners;
        engine.setVisualizationSettings(settings);
        view->draw(*bitmap);
        EXPECT_TRUE(samePicture(pixelsOf(*bitmap).getMat(), c.expected));
    }
}

TEST(EngineVisualizations, CovariancePicturesOfTheRunningFilter) {
    // 47 leading states and at most three extra three-vectors, 10 x 10
    // pixels each; the state has 16 or more inertial entries and 7 per
    // trail pose, so 20 trail poses hold more than 47.
    const struct {
        const char *name;
        const char *configuration;
        int extraVectors;
    } cases[] = {
        {"two extra vectors, odometry in the calls", "vioThread: false\n", 2},
        {"five extra vectors, on the vio thread", "vioThread: true\n", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string configuration = kImuOnly + "cameraTrailLength: 20\nextraStateVectorCount: " +
                                          std::to_string(c.extraVectors) + "\n" + c.configuration;
        std::unique_ptr<Vio> vio = buildEngine(configuration);
        feedStillImu(*vio, 0.0, 1.0);
        // Two extra vectors give 47 + 6 = 53 states and a picture of 530 x 530 pixels. Five are
        // cut to three, giving 47 + 9 = 56 states and 560 pixels.
        const int shown = 47 + 3 * std::min(c.extraVectors, 3);

        std::shared_ptr<velmora::Visualization> magnitudes = vio->createVisualization("COVARIANCE_MAGNITUDES");
        std::shared_ptr<velmora::Visualization> correlation = vio->createVisualization("CORRELATION");
        // Making the bitmap already asks the odometry for its covariance, as the recording-only
        // death case shows, so the IMU samples are fed before this.
        std::unique_ptr<velmora::Bitmap> a = magnitudes->createBitmap();
        std::unique_ptr<velmora::Bitmap> b = correlation->createBitmap();
        magnitudes->draw(*a);
        correlation->draw(*b);
        for (velmora::Bitmap *bitmap : {a.get(), b.get()}) {
            // One float channel is what the reads through at<float> and the minMaxLoc call below
            // rely on.
            EXPECT_EQ(bitmap->getColorFormat(), velmora::ColorFormat::GRAY32F);
            EXPECT_EQ(bitmap->getWidth(), 10 * shown);
            EXPECT_EQ(bitmap->getHeight(), 10 * shown);
            const cv::Mat &picture = pixelsOf(*bitmap).getMat();
            double low = 0, high = 0;
            cv::minMaxLoc(picture, &low, &high);
            // Rounding of the scaled correlations may leave a few ulps.
            EXPECT_GE(low, -1e-6);
            EXPECT_LE(high, 1.0 + 1e-6);
            // A covariance is symmetric, and so are both pictures.
            EXPECT_TRUE(samePicture(picture, picture.t()));
        }
        // Every state is fully correlated with itself (black), unless it has
        // no variance at all (white).
        const cv::Mat &correlations = pixelsOf(*b).getMat();
        for (int i = 0; i < shown; ++i) {
            // Reads the middle of the state's cell on the diagonal: state 3 covers pixels 30 to 39
            // and is read at 35.
            const float cell = correlations.at<float>(10 * i + 5, 10 * i + 5);
            EXPECT_TRUE(std::abs(cell) < 1e-6f || cell == 1.0f) << "state " << i << ": " << cell;
        }
        // The loop above would also accept a diagonal that is white throughout. This rules that
        // out, since the first state must have a variance.
        EXPECT_NEAR(correlations.at<float>(5, 5), 0.0f, 1e-6f) << "the position has a variance";
    }
}

// Without the vio thread, a covariance picture drawn on one thread while
// another feeds the odometry waits for the step in progress (the sanitizer
// build sees a race otherwise).
TEST(EngineVisualizations, CovarianceDrawnBesideInputsWithoutTheVioThread) {
    std::unique_ptr<Vio> vio = buildEngine(kImuOnly + "vioThread: false\n");
    // Half a second goes in before the second thread starts, so the view has a filter to draw from
    // when its bitmap is made. The thread then continues at exactly 0.5.
    feedStillImu(*vio, 0.0, 0.5);
    std::shared_ptr<velmora::Visualization> view = vio->createVisualization("CORRELATION");
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    // Written by the input thread and read by the drawing loop, so it has to be atomic.
    std::atomic<bool> feeding{true};
    std::thread input([&] {
        feedStillImu(*vio, 0.5, 2.0);
        feeding = false;
    });
    int drawings = 0;
    // The second condition guarantees one drawing even when the input thread has finished before
    // the loop is first reached.
    while (feeding || drawings == 0) {
        view->draw(*bitmap);
        ++drawings;
    }
    // Joining comes before the final check and before the engine is destroyed, because the thread
    // uses the engine by reference. Destroying a thread that is still joinable would end the
    // process.
    input.join();
    EXPECT_GT(drawings, 0);
    EXPECT_NEAR(pixelsOf(*bitmap).getMat().at<float>(5, 5), 0.0f, 1e-6f);
}

TEST(EngineVisualizations, PoseViewDrawsTheEnginesOutputs) {
    std::unique_ptr<Vio> vio = buildEngine();
    std::shared_ptr<velmora::Visualization> view = vio->createVisualization("POSE");
    EXPECT_TRUE(view->isReady());
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    // The clone keeps the blank state, as the drawings below write into the bitmap's own pixels.
    const cv::Mat empty = pixelsOf(*bitmap).getMat().clone();
    // countNonZero accepts a single channel only, so reshape(1) lays the colour channels side by
    // side without copying.
    EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
    view->draw(*bitmap);
    EXPECT_TRUE(samePicture(pixelsOf(*bitmap).getMat(), empty)) << "nothing before the first output";
    for (int i = 0; i < 10; ++i) view->update(velmora_test::outputAt(i * 0.1, i * 0.1, 0, 0));
    view->draw(*bitmap);
    EXPECT_GT(cv::countNonZero(pixelsOf(*bitmap).getMat().reshape(1)), 0);
}

TEST(EngineVisualizationsDeathTest, UsageErrorsEndTheProcessWithTheirMessage) {
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, instead of forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto recordingOnly = [] {
        return Vio::builder()
            .setCalibrationJSON(kRig)
            .setRecordingFolder(velmora_test::scratchFolder() + "/views-death")
            .setRecordingOnly(true)
            .build();
    };
    const auto cleaned = [] {
        std::unique_ptr<Vio> vio = buildEngine();
        internal(*vio).glCleanup();
        return vio;
    };
    const struct {
        const char *name;
        // Each engine is built inside the call, so it comes into being in the child process that
        // is expected to die, not in the test itself.
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {"video bitmap from the helper made after glCleanup",
            [] {
                std::unique_ptr<Vio> vio = buildEngine();
                std::shared_ptr<velmora::Visualization> video = vio->createVisualization("VIDEO");
                internal(*vio).getVisualizationHelper()->visualizeMonoFrame(
                    util::Bitmap::createZeroed(320, 200, 4, util::DataType::UINT8));
                // This bitmap succeeds because the helper has composed a frame. After glCleanup()
                // the engine makes a new helper that has composed none, so the same call then ends
                // the process.
                video->createBitmap();
                internal(*vio).glCleanup();
                video->createBitmap();
            },
            "The VIDEO visualization render target must not be created before first output"},
        {"a name in the wrong case", [] { buildEngine()->createVisualization("video"); },
            "Unsupported visualization type: video."},
        {"covariance while only recording",
            [&] { recordingOnly()->createVisualization("COVARIANCE_MAGNITUDES")->createBitmap(); },
            "visualizeCovariance: a recording-only engine has no odometry"},
        {"covariance after glCleanup",
            [&] {
                std::unique_ptr<Vio> vio = cleaned();
                // A bitmap made by hand lets draw() be the call that reaches the missing odometry.
                // Its size of 1 x 1 plays no part, since the process ends first.
                std::unique_ptr<velmora::Bitmap> bitmap = velmora::Bitmap::create(1, 1, velmora::ColorFormat::GRAY32F);
                vio->createVisualization("CORRELATION")->draw(*bitmap);
            },
            "visualizeCovariance after GL cleanup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The message is searched for in the child's error output as a regular expression, and a
        // call that simply returns fails the case.
        EXPECT_DEATH(c.call(), std::string("Velmora ERROR: ") + c.message);
    }
}

} // namespace

} // namespace test_engine_visualizations
