// Video inputs over lossless recordings made by the stream recorder and over
// a scripted frame source: colour handling, resizing, the end of the stream,
// rewinding and preloading.

#include "replay/video_input.hpp"

#include "recorder/video_recorder.hpp"

#include "support/image_synthetic.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <map>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_video_input {

namespace {

using velmora::ColorFormat;

// The resize tests lean on these numbers: 32 x 24 is exactly half of 64 x 48, so an output pixel
// there has one well-defined source pixel.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Frame i: a moving texture; colour frames have three different channels,
// 16-bit frames use the whole range.
cv::Mat picture(int i, int type) {
    const cv::Mat grey = velmora_test::makeTexturedImage(kWidth, kHeight, 11, 1.5 * i, -0.5 * i);
    if (type == CV_8UC1) return grey;
    cv::Mat out;
    if (type == CV_16UC1) {
        // The factor 257 maps 255 to 65535, the largest 16-bit value. Adding i moves the low byte
        // away from the high one in later frames: a grey 200 in frame 1 becomes 200 * 257 + 1 =
        // 51401. Sums above 65535 saturate.
        grey.convertTo(out, CV_16UC1, 257.0, i);
        return out;
    }
    // Red, green and blue in that order, as ColorFormat::RGB expects. A grey 100 in frame 2 gives
    // 100, 155 and 50 + 40 = 90, so swapped channels show up as wrong values. Results above 255
    // saturate.
    cv::Mat channels[3] = {grey, 255 - grey, grey / 2 + 20 * i};
    cv::merge(channels, 3, out);
    return out;
}

// A lossless stream of `frames` pictures in the folder; its path.
std::string recordStream(const std::string &folder, int frames, int type) {
    std::filesystem::create_directories(folder);
    {
        // The inner block drops the recorder before the path is returned. Callers open the file at
        // once, so whatever the recorder does on closing must be over by then.
        auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
        const ColorFormat format = type == CV_8UC1 ? ColorFormat::GRAY
            : type == CV_16UC1                      ? ColorFormat::GRAY16
                                                    : ColorFormat::RGB;
        for (int i = 0; i < frames; ++i) {
            const cv::Mat p = picture(i, type);
            // The recorder gets a bare pointer without a row stride, so the rows must lie back to
            // back and p has to live through the call. EXPECT is used because the ASSERT macros
            // return without a value, which does not compile in a function returning a string.
            EXPECT_TRUE(recorder->writeFrame(kWidth, kHeight, p.data, format, type == CV_16UC1, 30.0, 0, 0));
        }
    }
    return folder + "/data.mkv";
}

bool identical(const cv::Mat &a, const cv::Mat &b) {
    // Size and type come first because OpenCV throws when matrices that differ in them are
    // compared. reshape(1) spreads colour channels into columns, since countNonZero accepts a
    // single channel.
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// Grey value of a red-green-blue pixel by the weights of the definition
// (0.299, 0.587, 0.114), rounded.
cv::Mat greyByWeights(const cv::Mat &rgb) {
    cv::Mat grey(rgb.size(), CV_8UC1);
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
            // Element 0 is red. The weights add up to 1, so the rounded sum stays within 0 to 255.
            // For the pixel (30, 20, 10): 8.97 + 11.74 + 1.14 = 21.85, stored as 22.
            grey.at<std::uint8_t>(y, x) =
                static_cast<std::uint8_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
        }
    }
    return grey;
}

VideoInputOptions optionsFor(const std::string &path) {
    VideoInputOptions options;
    options.path = path;
    return options;
}

// A frame source that hands out given pictures in a given format.
class ScriptedReader : public Reader {
public:
    // The list must hold at least one frame if the size is asked for, since getSize() looks at the
    // first. With hasFormat false the reader still writes its format number but reports that it
    // has none.
    ScriptedReader(std::vector<cv::Mat> frames, int format, bool hasFormat)
        : frames_(std::move(frames)), format_(format), hasFormat_(hasFormat) {}

    // Positions are the indexes 0, 1, 2 and so on, without gaps. After the last frame the call
    // returns false and leaves target and facts as they were. The facts pointer is written without
    // a check, so callers must pass one.
    bool readFrame(cv::Mat &target, PictureFacts *facts) override {
        if (next_ >= frames_.size()) return false;
        facts->position = static_cast<std::int64_t>(next_);
        facts->damaged = false;
        frames_[next_++].copyTo(target);
        return true;
    }
    bool isOpen() const override { return true; }
    void getSize(int *width, int *height) const override {
        *width = frames_.front().cols;
        *height = frames_.front().rows;
    }
    bool getFps(double *) const override { return false; }
    bool getColorFormat(int *format) const override {
        *format = format_;
        return hasFormat_;
    }

private:
    std::vector<cv::Mat> frames_;
    std::size_t next_ = 0;
    int format_;
    bool hasFormat_;
};

ReaderFactory scripted(std::vector<cv::Mat> frames, int format, bool hasFormat = true) {
    // The lambda keeps its own list and hands a copy to the reader it makes, so calling the
    // factory again, as on reset(), yields a reader that starts at the first frame. Copying the
    // list copies matrix headers, not pixels.
    return [=](const VideoInputOptions &) { return std::make_unique<ScriptedReader>(frames, format, hasFormat); };
}

std::vector<cv::Mat> pictures(int count, int type) {
    std::vector<cv::Mat> list;
    for (int i = 0; i < count; ++i) list.push_back(picture(i, type));
    return list;
}

// Streams recorded on first use and shared by the tests of one process:
// starting ffmpeg is the slow part of these tests.
class VideoInputFiles : public testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_FFMPEG(); }

    // The cache is keyed by name alone: a second call with the same name gets the first recording,
    // whatever frames or type it passes. The three functions below therefore tie each name to one
    // length and type. References into a std::map stay valid when entries are added, so the
    // returned one can be kept.
    static const std::string &stream(const char *name, int frames, int type) {
        static std::map<std::string, std::string> paths;
        auto found = paths.find(name);
        if (found == paths.end()) {
            // Beside the per-test scratch folders of this process.
            const std::string folder =
                std::filesystem::path(velmora_test::scratchFolder()).parent_path().string() + "/streams/" + name;
            found = paths.emplace(name, recordStream(folder, frames, type)).first;
        }
        return found->second;
    }
    static const std::string &greyPath() { return stream("grey", 10, CV_8UC1); }
    static const std::string &colourPath() { return stream("colour", 3, CV_8UC3); }
    static const std::string &depthPath() { return stream("depth", 2, CV_16UC1); }
};

TEST_F(VideoInputFiles, ColourToGreyUsesRedGreenBlueWeights) {
    VideoInputOptions options = optionsFor(colourPath());
    options.convertToGray = true;
    auto input = createVideoInput(options);
    int format = 0;
    EXPECT_TRUE(input->getColorFormat(&format));
    EXPECT_EQ(format, 1);
    double fps = 0;
    EXPECT_TRUE(input->getFps(&fps));
    EXPECT_DOUBLE_EQ(fps, 30.0);
    int width = 0;
    int height = 0;
    input->getSize(&width, &height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    for (int i = 0; i < 3; ++i) {
        const std::shared_ptr<util::Bitmap> image = input->readFrame(i);
        ASSERT_EQ(image->getMat().type(), CV_8UC1);
        cv::Mat difference;
        cv::absdiff(image->getMat(), greyByWeights(picture(i, CV_8UC3)), difference);
        double worst = 0;
        cv::minMaxLoc(difference, nullptr, &worst);
        // One grey level of difference is allowed, as the conversion under test may round
        // differently from greyByWeights().
        EXPECT_LE(worst, 1.0) << "frame " << i;
    }
}

TEST_F(VideoInputFiles, DepthStaysSixteenBit) {
    VideoInputOptions options = optionsFor(depthPath());
    // The request for grey has no effect on 16-bit pictures: the format stays 7 and the values
    // come back bit for bit, not reduced to 8 bits.
    options.convertToGray = true;
    auto input = createVideoInput(options);
    int format = 0;
    EXPECT_TRUE(input->getColorFormat(&format));
    EXPECT_EQ(format, 7);
    EXPECT_TRUE(identical(input->readFrame(0)->getMat(), picture(0, CV_16UC1)));
    EXPECT_TRUE(identical(input->readFrame(1)->getMat(), picture(1, CV_16UC1)));
}

TEST(VideoInput, OutputSize) {
    auto input = createVideoInput(VideoInputOptions(), scripted(pictures(2, CV_16UC1), 7));
    input->setOutputSize(32, 24);
    for (int i = 0; i < 2; ++i) {
        const cv::Mat &image = input->readFrame(i)->getMat();
        ASSERT_EQ(image.cols, 32);
        ASSERT_EQ(image.rows, 24);
        // Depth is resized by nearest neighbour: every value is one of the
        // source's.
        const cv::Mat source = picture(i, CV_16UC1);
        for (int y = 0; y < 24; ++y) {
            // With both sides halved, output column 5 stems from source column 10 and output row y
            // from row 2y; y = 3 is compared with row 6. An average of neighbours would in general
            // give another value.
            EXPECT_EQ(image.at<std::uint16_t>(y, 5), source.at<std::uint16_t>(2 * y, 10)) << y;
        }
    }
    auto colour = createVideoInput(VideoInputOptions(), scripted(pictures(1, CV_8UC3), 2));
    colour->setOutputSize(100, 30);
    const cv::Mat &resized = colour->readFrame(0)->getMat();
    EXPECT_EQ(resized.size(), cv::Size(100, 30));
    EXPECT_EQ(resized.type(), CV_8UC3);

    auto unscaled = createVideoInput(VideoInputOptions(), scripted(pictures(1, CV_16UC1), 7));
    // A width of -1 switches resizing off, even with a height of 100 beside it, and the picture
    // comes back at 64 x 48. A height of 0 next to a positive width is rejected instead.
    unscaled->setOutputSize(-1, 100);
    EXPECT_TRUE(identical(unscaled->readFrame(0)->getMat(), picture(0, CV_16UC1)));
    EXPECT_THROW(unscaled->setOutputSize(10, 0), std::invalid_argument);
}

TEST(VideoInput, EndOfStreamAndReset) {
    for (bool decodeAhead : {false, true}) {
        VideoInputOptions options;
        options.decodeAhead = decodeAhead;
        int readersMade = 0;
        // The factory runs once when the input is created and once more on reset(). It refers to
        // readersMade, which is declared before the input and so outlives it.
        auto input = createVideoInput(options, [&](const VideoInputOptions &) {
            ++readersMade;
            return std::make_unique<ScriptedReader>(pictures(2, CV_8UC1), 1, true);
        });
        EXPECT_TRUE(identical(input->readFrame(0)->getMat(), picture(0, CV_8UC1)));
        // Just the first of two pictures has been asked for here. When decoding ahead, the second
        // may already be waiting, and it must not turn up as frame 0 after the restart.
        input->reset();
        EXPECT_EQ(readersMade, 2) << "a new reader starts from the first frame";
        EXPECT_TRUE(identical(input->readFrame(0)->getMat(), picture(0, CV_8UC1))) << "first frame again";
        EXPECT_TRUE(identical(input->readFrame(1)->getMat(), picture(1, CV_8UC1)));
        // Several reads past the end, not one, show that the end lasts: further calls keep
        // returning 0 x 0 pictures.
        for (int i = 0; i < 6; ++i) {
            const std::shared_ptr<util::Bitmap> image = input->readFrame(2 + i);
            EXPECT_EQ(image->getWidth(), 0);
            EXPECT_EQ(image->getHeight(), 0);
        }
    }
}

TEST(VideoInput, PreloadedHoldsFramesUpToTheLast) {
    VideoInputOptions options;
    options.preload = true;
    options.preloadLast = 2;
    // Colour pictures: preloaded images are always grey.
    auto input = createVideoInput(options, scripted(pictures(10, CV_8UC3), 2));
    int format = 0;
    EXPECT_TRUE(input->getColorFormat(&format));
    EXPECT_EQ(format, 1);
    input->setOutputSize(32, 24);
    input->preload();
    for (int i = 0; i <= 2; ++i) {
        const cv::Mat &image = input->readFrame(i)->getMat();
        EXPECT_EQ(image.cols, 32);
        EXPECT_EQ(image.type(), CV_8UC1);
    }
    EXPECT_EQ(input->readFrame(1), input->readFrame(1)) << "shared, not copied";
    try {
        // Position 3 exists in the stream but lies beyond the inclusive limit of 2. Asking for it
        // throws, unlike asking for a position past the end of a stream that was loaded whole, as
        // further down.
        input->readFrame(3);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Frame 3 missing from preloaded video input");
    }
    EXPECT_THROW(input->readFrame(-1), std::runtime_error);
    // The loaded images survive reset(): frame 2 is there afterwards without another preload().
    input->reset();
    EXPECT_EQ(input->readFrame(2)->getWidth(), 32);

    // 0 stands for no limit, so the ten pictures are loaded. The 16-bit ones keep format 7 and
    // their values: preloading turns colour into grey but leaves depth alone.
    options.preloadLast = 0;
    auto all = createVideoInput(options, scripted(pictures(10, CV_16UC1), 7));
    EXPECT_TRUE(all->getColorFormat(&format));
    EXPECT_EQ(format, 7);
    all->preload();
    EXPECT_TRUE(identical(all->readFrame(9)->getMat(), picture(9, CV_16UC1)));
    // Past the stream's end: no picture, not an error (the replay skips the
    // frame and says why).
    EXPECT_TRUE(all->readFrame(10)->isEmpty());
    EXPECT_EQ(all->lastState(), PictureState::ENDED);
}

// A frame source that hands out pictures with given facts: the position
// each picture reports and whether it is damaged.
class PositionedReader : public Reader {
public:
    explicit PositionedReader(std::vector<PictureFacts> facts) : facts_(std::move(facts)) {}

    bool readFrame(cv::Mat &target, PictureFacts *facts) override {
        if (next_ >= facts_.size()) return false;
        *facts = facts_[next_++];
        // A damaged entry still counts as a picture read: the call returns true with an empty
        // target, so the input learns which position was hit.
        if (facts->damaged) {
            target.release();
        } else {
            // The picture is drawn from its reported position, not from its place in the list, so
            // the pixels tell a test which position was delivered. The third entry of the list
            // below reports 3 and shows picture 3.
            picture(static_cast<int>(facts->position), CV_8UC1).copyTo(target);
        }
        return true;
    }
    bool isOpen() const override { return true; }
    void getSize(int *width, int *height) const override {
        *width = 32;
        *height = 24;
    }
    bool getFps(double *) const override { return false; }
    bool getColorFormat(int *format) const override {
        *format = 1;
        return true;
    }

private:
    std::vector<PictureFacts> facts_;
    std::size_t next_ = 0;
};

// Positions 0, 1, 3 (2 is missing), 4 damaged, 5, 5 again, 7; then the end.
std::vector<PictureFacts> streamWithFaults() {
    return {{0, false}, {1, false}, {3, false}, {4, true}, {5, false}, {5, false}, {7, false}};
}

// Pictures reach the position they belong to whatever comes before them:
// a gap or a damaged picture costs that position only, a picture decoded
// early waits for its position, a repeat is dropped, and positions past the
// end say so. Queued (decoding ahead or not) and preloaded inputs agree.
TEST(VideoInput, PicturesKeepTheirPositionsAcrossGaps) {
    struct Expected {
        int position;
        PictureState state;
    };
    // For position 2 the reader's next picture is already 3, so the answer is MISSING and that
    // picture has to be kept for the following call. The repeated 5 must not be taken for 6, which
    // is missing because 7 comes next. After 7 the list is used up, so 8 and 9 are ENDED.
    const std::vector<Expected> expected = {{0, PictureState::DECODED}, {1, PictureState::DECODED},
        {2, PictureState::MISSING}, {3, PictureState::DECODED}, {4, PictureState::DAMAGED},
        {5, PictureState::DECODED}, {6, PictureState::MISSING}, {7, PictureState::DECODED},
        {8, PictureState::ENDED}, {9, PictureState::ENDED}};
    const ReaderFactory faulty = [](const VideoInputOptions &) {
        return std::make_unique<PositionedReader>(streamWithFaults());
    };
    // Kind 0 is the default input, 1 decodes ahead and 2 preloads; later tests use the same
    // numbering.
    for (int kind = 0; kind < 3; ++kind) {
        VideoInputOptions options;
        options.decodeAhead = kind == 1;
        options.preload = kind == 2;
        auto input = createVideoInput(options, faulty);
        input->preload();
        for (const Expected &e : expected) {
            const std::shared_ptr<util::Bitmap> image = input->readFrame(e.position);
            EXPECT_EQ(input->lastState(), e.state) << "kind " << kind << " position " << e.position;
            if (e.state == PictureState::DECODED) {
                EXPECT_TRUE(identical(image->getMat(), picture(e.position, CV_8UC1))) << kind << " " << e.position;
            } else {
                EXPECT_TRUE(image->isEmpty()) << kind << " " << e.position;
            }
        }
    }

    // Skipping positions (frames not asked for) does not shift later ones.
    auto skipping = createVideoInput(VideoInputOptions(), faulty);
    // The input jumps over 0 to 4, then answers a step back to 3 with an empty picture. That step
    // must not disturb its place in the stream, since 7 is still expected afterwards.
    EXPECT_TRUE(identical(skipping->readFrame(5)->getMat(), picture(5, CV_8UC1)));
    EXPECT_TRUE(skipping->readFrame(3)->isEmpty()) << "a position already passed";
    EXPECT_TRUE(identical(skipping->readFrame(7)->getMat(), picture(7, CV_8UC1)));
}

// A stream whose container spans fewer positions than the recording names
// lost pictures somewhere; when its time stamps run on without the gap (it
// was re-encoded), no picture can be matched to its record: none is
// delivered, with one warning. One position short is the rounding of a
// stated duration, and a stream or recording that does not say is taken at
// its time stamps. Every kind of input agrees.
TEST(VideoInput, AStreamThatLostPicturesItsTimeStampsDoNotPlaceMatchesNone) {
    struct Case {
        std::int64_t streamPositions;
        std::int64_t recordedPictures;
        bool matched;
    };
    // The shortfall decides. 101 - 91 = 10 and 101 - 99 = 2 leave the stream unmatched, 101 - 100
    // = 1 is tolerated, and more positions than recorded pictures, such as 120, are no obstacle. A
    // value of -1 on either side means that the count is unknown.
    for (const Case &c : {Case{91, 101, false}, Case{99, 101, false}, Case{100, 101, true}, Case{101, 101, true},
             Case{120, 101, true}, Case{-1, 101, true}, Case{91, -1, true}}) {
        const ReaderFactory stream = [&c](const VideoInputOptions &) {
            std::vector<PictureFacts> facts;
            // The four pictures carry positions 0 to 3 without a gap, so the stream's span,
            // repeated in the facts of each, is the sole sign that something was lost.
            for (int k = 0; k < 4; ++k) facts.push_back({k, false, c.streamPositions});
            return std::make_unique<PositionedReader>(facts);
        };
        for (int kind = 0; kind < 3; ++kind) {
            VideoInputOptions options;
            options.path = "cut.mkv";
            options.decodeAhead = kind == 1;
            options.preload = kind == 2;
            options.recordedPictures = c.recordedPictures;
            std::vector<PictureState> states;
            // The input is created and destroyed inside the captured block, so its warning is
            // found no matter whether creating, preloading or reading brings it out.
            const std::string warnings = velmora_test::captureOutput([&] {
                auto input = createVideoInput(options, stream);
                input->preload();
                for (int position = 0; position < 4; ++position) {
                    const bool empty = input->readFrame(position)->isEmpty();
                    EXPECT_EQ(empty, input->lastState() != PictureState::DECODED);
                    states.push_back(input->lastState());
                }
            }).err;
            const PictureState expected = c.matched ? PictureState::DECODED : PictureState::UNMATCHED;
            EXPECT_EQ(states, std::vector<PictureState>(4, expected))
                << c.streamPositions << " of " << c.recordedPictures << ", kind " << kind;
            const std::string warning = "Video cut.mkv holds pictures for " + std::to_string(c.streamPositions) +
                " positions by its container's duration, where the recording names " +
                std::to_string(c.recordedPictures);
            const std::size_t at = warnings.find(warning);
            EXPECT_EQ(at != std::string::npos, !c.matched) << warnings;
            // If the warning was found, the search goes on one character later and would hit a
            // second one. If not, at is npos and at + 1 wraps to 0, so the whole text is searched
            // and must not mention the video.
            EXPECT_EQ(warnings.find("Video cut.mkv", at + 1), std::string::npos) << "one warning: " << warnings;
        }
    }
}

// Without matching by position (the auxiliary colour stream), pictures come
// in order whatever number is asked for.
TEST(VideoInput, InOrderWithoutMatching) {
    VideoInputOptions options;
    options.matchByPosition = false;
    auto input = createVideoInput(options, [](const VideoInputOptions &) {
        return std::make_unique<PositionedReader>(streamWithFaults());
    });
    EXPECT_TRUE(identical(input->readFrame(0)->getMat(), picture(0, CV_8UC1)));
    EXPECT_TRUE(identical(input->readFrame(1)->getMat(), picture(1, CV_8UC1)));
    // The third picture of the list belongs to position 3, yet it answers the request for 2,
    // because the gap is not looked at.
    EXPECT_TRUE(identical(input->readFrame(2)->getMat(), picture(3, CV_8UC1)));
}

TEST(VideoInput, UnreadableStreamHasNoPictures) {
    auto input = createUnreadableVideoInput("gone.mkv");
    int width = -1;
    int height = -1;
    input->getSize(&width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    int format = -1;
    EXPECT_FALSE(input->getColorFormat(&format));
    double fps = 0;
    EXPECT_FALSE(input->getFps(&fps));
    EXPECT_TRUE(input->readFrame(0)->isEmpty());
    EXPECT_EQ(input->lastState(), PictureState::UNREADABLE);
    EXPECT_EQ(input->path(), "gone.mkv");
    // A stream file the recording lacks is told apart.
    auto absent = createUnreadableVideoInput("data2.mkv", PictureState::ABSENT);
    EXPECT_TRUE(absent->readFrame(0)->isEmpty());
    EXPECT_EQ(absent->lastState(), PictureState::ABSENT);
}

// The same lossless recording through every kind of input gives the same
// images.
TEST_F(VideoInputFiles, EveryKindOfInputGivesTheSameImages) {
    const int frames = 10;
    const std::string &path = greyPath();
    std::vector<std::unique_ptr<VideoInput>> inputs;
    for (int kind = 0; kind < 3; ++kind) {
        VideoInputOptions options = optionsFor(path);
        options.decodeAhead = kind == 1;
        options.preload = kind == 2;
        inputs.push_back(createVideoInput(options));
        inputs.back()->preload();
    }
    for (int i = 0; i < frames; ++i) {
        const cv::Mat expected = picture(i, CV_8UC1);
        for (std::size_t kind = 0; kind < inputs.size(); ++kind) {
            EXPECT_TRUE(identical(inputs[kind]->readFrame(i)->getMat(), expected)) << "input " << kind << " frame " << i;
        }
    }
}

TEST(VideoInput, BlueFirstPicturesAreDeliveredRedFirst) {
    // Scalar values go to the channels in storage order: blue 10, green 20, red 30. Below, 5 is
    // the format number paired with the three-channel matrix and 6 the one paired with the
    // four-channel matrix.
    const cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    for (const auto &source : {std::make_pair(bgr, 5), std::make_pair(bgra, 6)}) {
        auto input = createVideoInput(VideoInputOptions(), scripted({source.first}, source.second));
        int format = 0;
        EXPECT_TRUE(input->getColorFormat(&format));
        EXPECT_EQ(format, 2);
        const cv::Mat &image = input->readFrame(0)->getMat();
        ASSERT_EQ(image.type(), CV_8UC3);
        EXPECT_EQ(image.at<cv::Vec3b>(1, 2), cv::Vec3b(30, 20, 10));

        // Blue-first pictures turned grey weigh their channels as blue,
        // green, red.
        VideoInputOptions grey;
        grey.convertToGray = true;
        auto greyInput = createVideoInput(grey, scripted({source.first}, source.second));
        // 8.97 + 11.74 + 1.14 = 21.85 rounds to 22. With red and blue mixed up the sum would be
        // 2.99 + 11.74 + 3.42 = 18.15, so a result of 18 would point to swapped channels.
        EXPECT_EQ(greyInput->readFrame(0)->getMat().at<std::uint8_t>(0, 0),
            std::lround(0.299 * 30 + 0.587 * 20 + 0.114 * 10));
    }
}

TEST(VideoInput, UnknownFormatWarns) {
    // Declared outside the captured block because it is used afterwards. The capture covers the
    // creation alone, so that is where the warning has to appear.
    std::unique_ptr<VideoInput> input;
    const std::string warnings = velmora_test::captureOutput([&] {
        input = createVideoInput(VideoInputOptions(), scripted({cv::Mat(2, 2, CV_8UC1, cv::Scalar(4))}, 1, false));
    }).err;
    EXPECT_EQ(warnings, "Velmora WARN: Failed to probe color format.\n");
    int format = -1;
    EXPECT_FALSE(input->getColorFormat(&format));
    // The reader wrote 1 but said that it had no format, so the input answers 0. Pictures are
    // delivered all the same, as the value 4 below shows.
    EXPECT_EQ(format, 0);
    EXPECT_EQ(input->readFrame(0)->getMat().at<std::uint8_t>(1, 1), 4);
}

TEST(VideoInputDeathTest, GreyFromTwoChannelsIsABrokenReader) {
    VideoInputOptions options;
    options.convertToGray = true;
    // EXPECT_DEATH runs the block in a child process, so the input is created and ended there. The
    // reader claims format 2, which stands for three channels, but hands out two; turning such a
    // picture grey ends the program.
    EXPECT_DEATH(
        {
            auto input = createVideoInput(options, scripted({cv::Mat(2, 2, CV_8UC2)}, 2));
            input->readFrame(0);
        },
        "Velmora ERROR: invalid color format");
}

} // namespace

} // namespace test_video_input
