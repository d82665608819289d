// The five views made by type name, driven through the public interface
// with an engine stand-in that owns the helper, the GNSS converter and a
// covariance.

#include "api/visualization/visualizations.hpp"
#include "api/visualization/covariance_view.hpp"
#include "api/visualization/visualization_owner.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/gnss_converter.hpp"
#include "replay/reference_tracks.hpp"

#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace test_visualizations {

namespace {

using velmora_test::samePicture;
using velmora_test::TestOutput;

// The engine as the views see it; the covariance is whatever the test sets.
class FakeVisualizationOwner : public api::VisualizationOwner {
public:
    // The helper slot is built from parameters and settings, so those two members must stay
    // declared above it: members are constructed in declaration order, whatever the initialiser
    // list says.
    FakeVisualizationOwner() : helpers(parameters, settings), converter(util::GnssConverter::create()) {}

    api_visualization_helpers::VisualizationHelper *getVisualizationHelper() override {
        // The pointer refers to an object held by the slot, so callers must not delete it or keep
        // it beyond the owner.
        return &helpers.get(api_visualization_helpers::VisualizationHelperSlot::kViewWidth,
            api_visualization_helpers::VisualizationHelperSlot::kViewHeight);
    }
    util::GnssConverter &getGnssConverter() override { return *converter; }
    // Counts every request before rendering, so a test can tell how often the views ask for a
    // picture. The correlation flag goes through unchanged.
    void visualizeCovariance(cv::Mat &target, bool correlation) override {
        ++covarianceRenderings;
        api_visualization_helpers::renderCovariance(target, covariance, 2, correlation, nullptr);
    }
    // Nothing here clears the flag again, so it still shows the request after the view that made
    // it is gone.
    void enableVideoVisualization() override { videoEnabled = true; }

    odometry::Parameters parameters;
    api::VisualizationSettings settings;
    api_visualization_helpers::VisualizationHelperSlot helpers;
    std::unique_ptr<util::GnssConverter> converter;
    // With ones on the diagonal, the covariance 0.5 is also the correlation: 0.5 / sqrt(1 * 1) =
    // 0.5. Changing the diagonal would change the grey expected of the correlation view.
    Eigen::MatrixXd covariance = (Eigen::MatrixXd(2, 2) << 1, 0.5, 0.5, 1).finished();
    int covarianceRenderings = 0;
    bool videoEnabled = false;
};

// A bitmap of the caller's own making, not the library's.
class CallerBitmap : public velmora::Bitmap {
public:
    int getWidth() const override { return 1; }
    int getHeight() const override { return 1; }
    velmora::ColorFormat getColorFormat() const override { return velmora::ColorFormat::GRAY; }
    // Both accessors expose the same single byte, which is all that a 1x1 GRAY picture needs.
    const std::uint8_t *getDataReadOnly() const override { return &pixel; }
    std::uint8_t *getDataReadWrite() override { return &pixel; }
    std::uint8_t pixel = 0;
};

// GoogleTest builds a new fixture for each test, so the rendering count, the settings and the
// video flag start from their defaults every time.
class VisualizationsTest : public testing::Test {
protected:
    FakeVisualizationOwner owner;
};

TEST_F(VisualizationsTest, MadeByExactTypeName) {
    // The temporary view lives until the end of the full expression, so the cast pointer is tested
    // before the view is destroyed.
    EXPECT_TRUE(dynamic_cast<api::VisualizationPose *>(api::createVisualization("POSE", owner).get()));
    EXPECT_TRUE(dynamic_cast<api::VisualizationCovarianceMagnitudes *>(
        api::createVisualization("COVARIANCE_MAGNITUDES", owner).get()));
    EXPECT_TRUE(dynamic_cast<api::VisualizationCorrelation *>(api::createVisualization("CORRELATION", owner).get()));
    EXPECT_TRUE(dynamic_cast<api::VisualizationTrackStatistics *>(
        api::createVisualization("TRACK_STATISTICS", owner).get()));
    // Read after the four other types were made and before VIDEO, so it shows that none of those
    // four asks for video visualisation.
    EXPECT_FALSE(owner.videoEnabled);
    {
        // The inner scope destroys the view before the flag is read again below.
        auto video = api::createVisualization("VIDEO", owner);
        EXPECT_TRUE(dynamic_cast<api::VisualizationVideo *>(video.get()));
    }
    // Video visualisation stays on once a VIDEO view was made.
    EXPECT_TRUE(owner.videoEnabled);
    // Names are matched case-sensitively, and an unknown one ends the process instead of throwing.
    // The expected text is a regular expression, hence the escaped full stop.
    EXPECT_DEATH(api::createVisualization("video", owner), "Velmora ERROR: Unsupported visualization type: video\\.");
    EXPECT_DEATH(api::createVisualization("", owner), "Velmora ERROR: Unsupported visualization type: \\.");
}

TEST_F(VisualizationsTest, VideoViewDrawsTheLatestOutputsFrameVisualization) {
    auto view = api::createVisualization("VIDEO", owner);
    // Being ready is not enough for createBitmap: this view reports ready from the start, yet the
    // next check shows that it has no size to offer.
    EXPECT_TRUE(view->isReady());
    // The death test runs the call in a child process, so this view stays usable for the steps
    // below.
    EXPECT_DEATH(view->createBitmap(), "must not be created before first output");

    // The input path composes a stereo pair with the engine's helper.
    cv::Mat left(200, 320, CV_8UC4, cv::Scalar(10, 20, 30, 255)), right(200, 320, CV_8UC4, cv::Scalar(40, 50, 60, 255));
    // The two frames have different colours, so swapped halves would fail the comparison with the
    // joined picture further down.
    std::shared_ptr<util::Bitmap> leftBitmap = util::Bitmap::createLike(left), rightBitmap = util::Bitmap::createLike(right);
    left.copyTo(leftBitmap->getMat());
    right.copyTo(rightBitmap->getMat());
    // Composing through the owner's helper is what lets createBitmap succeed where it died above.
    // Two 320x200 frames side by side give the 640x200 checked below.
    tracker::FrameVisualizationPtr composed = owner.getVisualizationHelper()->visualizeStereoFrames(leftBitmap, rightBitmap);
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    EXPECT_EQ(bitmap->getWidth(), 640);
    EXPECT_EQ(bitmap->getHeight(), 200);
    EXPECT_EQ(bitmap->getColorFormat(), velmora::ColorFormat::RGBA);

    // Before any output, and for an output without frame visualisation:
    // the bitmap is left as it is.
    util::Bitmap &pixels = static_cast<util::Bitmap &>(*bitmap);
    // No channel of either frame has the value 7, so a draw that copied a frame here would be
    // noticed.
    pixels.getMat().setTo(cv::Scalar::all(7));
    // The clone is needed because copying a cv::Mat shares its pixels; without it the picture
    // would be compared with itself.
    const cv::Mat untouched = pixels.getMat().clone();
    view->draw(*bitmap);
    EXPECT_TRUE(samePicture(pixels.getMat(), untouched));
    view->update(velmora_test::outputAt(1, 0, 0, 0));
    view->draw(*bitmap);
    EXPECT_TRUE(samePicture(pixels.getMat(), untouched));

    auto output = velmora_test::outputAt(2, 0, 0, 0);
    // Ownership passes to a shared pointer that keeps the original deleter, so the composed object
    // is still freed in the way its maker chose.
    output->frameVisualization = std::shared_ptr<odometry::FrameVisualization>(composed.release(), composed.get_deleter());
    output->frameVisualization->features = {tracker::Feature()};
    output->frameVisualization->features[0].cameraIndex = {0, -1};
    output->frameVisualization->features[0].status = {1, 0};
    // The point lies inside the left 320x200 half, so an overlay drawn there must change the
    // composed picture.
    output->frameVisualization->features[0].point[0] = {100, 100};
    view->update(output);
    view->draw(*bitmap);
    cv::Mat expected;
    cv::hconcat(left, right, expected);
    EXPECT_TRUE(samePicture(pixels.getMat(), expected)) << "no overlay switched on";
    owner.settings.showCorners = true;
    // View, output and bitmap are the same as in the previous drawing. Only the setting differs,
    // so any changed pixel comes from the overlay.
    view->draw(*bitmap);
    EXPECT_FALSE(samePicture(pixels.getMat(), expected)) << "the settings are read at every drawing";

    CallerBitmap own;
    // Implementing the public bitmap interface is not enough for this view: a foreign class is
    // refused with an exception, not by ending the process.
    EXPECT_THROW(view->draw(own), std::invalid_argument);
}

TEST_F(VisualizationsTest, PoseView) {
    auto view = api::createVisualization("POSE", owner);
    auto *pose = dynamic_cast<api::VisualizationPose *>(view.get());
    // A fatal assertion, because the pointer is dereferenced below.
    ASSERT_TRUE(pose);
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    EXPECT_EQ(bitmap->getWidth(), 500);
    EXPECT_EQ(bitmap->getHeight(), 1000);
    EXPECT_EQ(bitmap->getColorFormat(), velmora::ColorFormat::RGB);
    cv::Mat &pixels = static_cast<util::Bitmap &>(*bitmap).getMat();
    // countNonZero takes a single channel, so reshape(1) first lays the three colour channels out
    // as one.
    EXPECT_EQ(cv::countNonZero(pixels.reshape(1)), 0);
    EXPECT_TRUE(view->isReady());

    view->draw(*bitmap);
    EXPECT_EQ(cv::countNonZero(pixels.reshape(1)), 0) << "nothing before the first output";
    // A null output must be accepted and add nothing: after the 20 real updates the history holds
    // exactly 20 poses, not 21.
    view->update(nullptr);
    for (int i = 0; i < 20; ++i) view->update(velmora_test::outputAt(i, 0.5 * i, 0, 0));
    EXPECT_EQ(pose->getPoseHistory().getPoses(0).size(), 20u);
    view->draw(*bitmap);
    // The canvas was all zero before this call, so a grey pixel near the corner shows that the
    // drawing now paints the canvas itself too.
    EXPECT_EQ(pixels.at<cv::Vec3b>(5, 5), cv::Vec3b(153, 153, 153));
    EXPECT_TRUE(pose->getPoseHistory().isPresent(0));
}

TEST_F(VisualizationsTest, PoseViewLoadsReferenceTracks) {
    auto view = api::createVisualization("POSE", owner);
    auto &pose = dynamic_cast<api::VisualizationPose &>(*view);
    odometry::PoseTracks poses;
    // The map keys are the track kinds by which the history is queried below.
    poses[1] = {velmora_test::outputAt(1, 1, 2, 3)->pose};
    poses[11] = {velmora_test::outputAt(2, 4, 5, 6)->pose};
    odometry::GnssTracks gnss;
    odometry::InputGnssSample fix;
    fix.coordinates = {60, 25, 10};
    // Two fixes of kind 7 become two poses, while the single fix of kind 9 leaves no entry in the
    // histories at all.
    gnss[7] = {fix, fix};
    gnss[9] = {fix};

    pose.addTracks(poses, gnss, false);
    // Kind 11 is among these tracks, but with the flag false its presence alone leaves realignment
    // on.
    EXPECT_FALSE(pose.getPoseHistory().getStyles().realignmentDisabled);
    EXPECT_EQ(pose.getPoseHistory().getPoses(1).size(), 1u);
    EXPECT_EQ(pose.getPoseHistory().getPoses(11).size(), 1u);
    EXPECT_EQ(pose.getPoseHistory().getPoses(7).size(), 2u);
    EXPECT_EQ(pose.getPoseHistory().getHistories().count(9), 0u);

    // External poses (kind 11) with the flag are in the engine's frame:
    // realignment goes off.
    pose.addTracks(poses, {}, true);
    EXPECT_TRUE(pose.getPoseHistory().getStyles().realignmentDisabled);
    // A second view is needed because the first already has realignment off. Here the flag is true
    // but kind 11 is absent, so the flag alone does not switch it off either.
    auto other = api::createVisualization("POSE", owner);
    auto &withoutExternal = dynamic_cast<api::VisualizationPose &>(*other);
    withoutExternal.addTracks({{1, poses[1]}}, {}, true);
    EXPECT_FALSE(withoutExternal.getPoseHistory().getStyles().realignmentDisabled);
}

TEST_F(VisualizationsTest, RecordedGroundTruthIsDrawnBesideTheEnginesTrack) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora_pose_view_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // The stream closes at the end of this scope, which flushes the file before the readers
        // open it.
        std::ofstream data(folder / "data.jsonl");
        data << "{\"version\":\"1.0.0\"}\n";
        // Writes 41 samples over 10 seconds: x runs from 0 to 10 while y swings by up to 2 either
        // way. At i = 4 the time is 1 and x is 1.
        for (int i = 0; i <= 40; ++i) {
            data << "{\"groundTruth\":{\"orientation\":{\"w\":1,\"x\":0,\"y\":0,\"z\":0},\"position\":{\"x\":"
                 << 0.25 * i << ",\"y\":" << 2 * std::sin(0.3 * i) << ",\"z\":0}},\"time\":" << i * 0.25 << "}\n";
        }
    }
    auto view = api::createVisualization("POSE", owner);
    const std::string dataPath = (folder / "data.jsonl").string();
    // Both readers have returned their tracks before the folder is removed, so the drawing below
    // needs no file.
    dynamic_cast<api::VisualizationPose &>(*view).addTracks(readPoseTracks(dataPath), readGnssTracks(dataPath), false);
    std::filesystem::remove_all(folder);

    // These poses share times and x values with the recorded ones but keep y at 0, so the two
    // tracks differ only by the wave.
    for (int i = 0; i <= 40; ++i) view->update(velmora_test::outputAt(i * 0.25, 0.25 * i, 0, 0));
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    view->draw(*bitmap);
    const cv::Mat &pixels = static_cast<util::Bitmap &>(*bitmap).getMat();
    // Ground truth (orange), a wave brought onto the engine's straight track
    // (blue), and that track both show.
    cv::Mat orange, blue;
    // Equal lower and upper bounds select one exact colour, in RGB order as the bitmap stores it.
    // Blended or faded pixels are not counted.
    cv::inRange(pixels, cv::Scalar(255, 165, 0), cv::Scalar(255, 165, 0), orange);
    cv::inRange(pixels, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), blue);
    EXPECT_GT(cv::countNonZero(orange), 100);
    EXPECT_GT(cv::countNonZero(blue), 100);
    EXPECT_TRUE(dynamic_cast<api::VisualizationPose &>(*view).getPoseHistory().isPresent(1));
    velmora_test::savePictureIfAsked("pose_view_ground_truth", pixels);
}

TEST_F(VisualizationsTest, TrackStatisticsView) {
    auto view = api::createVisualization("TRACK_STATISTICS", owner);
    // Unlike the other views, this one cannot size a bitmap for its caller, and asking for one
    // ends the process.
    EXPECT_DEATH(view->createBitmap(), "Velmora ERROR: .*draw it into a bitmap you create");
    EXPECT_FALSE(view->isReady());
    view->update(velmora_test::outputAt(1, 0, 0, 0));
    // An output alone does not make this view ready; it waits for one that carries statistics.
    EXPECT_FALSE(view->isReady());

    auto output = velmora_test::outputAt(2, 0, 0, 0);
    output->frameVisualization = velmora_test::newFrameVisualization();
    auto statistics = std::make_unique<tracker::TrackStatistics::Histograms>();
    statistics->cellWidth = statistics->cellHeight = 20;
    // One 8x12 matrix of ones serves all four histograms, so their sizes agree.
    statistics->recentOrigin = statistics->recentLost = statistics->allOrigin = statistics->allLost =
        Eigen::MatrixXd::Ones(8, 12);
    output->frameVisualization->trackStatistics = std::move(statistics);
    view->update(output);
    EXPECT_TRUE(view->isReady());
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    // The bitmap starts empty and the drawing gives it size and format. For 12 columns and 8 rows
    // that is 48 = 4 * 12 wide and 128 = 16 * 8 high.
    view->draw(*bitmap);
    EXPECT_EQ(bitmap->getWidth(), 48);
    EXPECT_EQ(bitmap->getHeight(), 128);
    EXPECT_EQ(bitmap->getColorFormat(), velmora::ColorFormat::GRAY32F);

    // A later output without statistics stays ready and draws nothing.
    view->update(velmora_test::outputAt(3, 0, 0, 0));
    EXPECT_TRUE(view->isReady());
    const cv::Mat before = bitmap->getMat().clone();
    view->draw(*bitmap);
    EXPECT_TRUE(samePicture(bitmap->getMat(), before));
}

TEST_F(VisualizationsTest, CovarianceViews) {
    auto magnitudes = api::createVisualization("COVARIANCE_MAGNITUDES", owner);
    auto correlation = api::createVisualization("CORRELATION", owner);
    EXPECT_TRUE(magnitudes->isReady());
    EXPECT_TRUE(correlation->isReady());
    magnitudes->update(velmora_test::outputAt(1, 0, 0, 0));

    // Both bitmaps are sized by one rendering of the magnitudes.
    std::unique_ptr<velmora::Bitmap> a = magnitudes->createBitmap();
    std::unique_ptr<velmora::Bitmap> b = correlation->createBitmap();
    // One rendering for each createBitmap; neither isReady nor update added any.
    EXPECT_EQ(owner.covarianceRenderings, 2);
    EXPECT_EQ(a->getColorFormat(), velmora::ColorFormat::GRAY32F);
    // A 2x2 matrix drawn 20 pixels wide takes 10 pixels per entry.
    EXPECT_EQ(a->getWidth(), 20);
    EXPECT_TRUE(samePicture(static_cast<util::Bitmap &>(*a).getMat(), static_cast<util::Bitmap &>(*b).getMat()));

    // 0.5 off the diagonal: above 0.1, black as a magnitude; a correlation
    // of 0.5, mid grey.
    magnitudes->draw(*a);
    correlation->draw(*b);
    // Each drawing renders afresh, taking the count from 2 to 4; nothing is reused from the
    // sizing.
    EXPECT_EQ(owner.covarianceRenderings, 4);
    // at takes row before column, so (5, 15) lies in the entry at row 0, column 1, off the
    // diagonal.
    EXPECT_EQ(static_cast<util::Bitmap &>(*a).getMat().at<float>(5, 15), 0.0f);
    EXPECT_EQ(static_cast<util::Bitmap &>(*b).getMat().at<float>(5, 15), 0.5f);
}

} // namespace

} // namespace test_visualizations
