// The replay's input filters over scripted records and scripted videos.

#include "replay/input_filters.hpp"

#include "support/log_capture.hpp"
#include "support/scripted_input.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_input_filters {

namespace {

using odometry::InputRecord;
using odometry::InputRecordFrame;

using Script = velmora_test::ScriptedInput;

// Gives every frame entry the record's own time, so a test can check that a filter which shifts
// times shifts both. The entries have no sizes, camera parameters or features until a test sets
// them.
InputRecord frameRecord(double time, int number, int cameras = 1) {
    InputRecord r;
    r.time = time;
    r.frameNumber = number;
    r.frames.emplace(cameras);
    for (InputRecordFrame &f : *r.frames) f.time = time;
    return r;
}

// The time is also stored as the sample's value, in x for the accelerometer and in y for the
// gyroscope. The frame number keeps its default, which blank() takes to be -1.
InputRecord imuRecord(double time, bool accelerometer, bool gyroscope) {
    InputRecord r;
    r.time = time;
    if (accelerometer) r.accelerometer = velmora::Vector3d{time, 0, 0};
    if (gyroscope) r.gyroscope = velmora::Vector3d{0, time, 0};
    return r;
}

// Tests the limit before it asks for a record, so with a limit of 9 the filter is never asked for
// a tenth. That is what makes an endless input testable. One record object is reused for all
// calls, so a part that a filter fails to clear would show up in the next copy.
std::vector<InputRecord> pull(odometry::InputFilter &filter, std::size_t limit = 100000) {
    std::vector<InputRecord> out;
    InputRecord record;
    while (out.size() < limit && filter.next(record)) out.push_back(record);
    return out;
}

// What one run gave: the records in order and the text written to the error stream, which the
// tests compare whole, line ends included.
struct Pulled {
    std::vector<InputRecord> records;
    std::string warnings;
};

// Construction is captured too: filters may warn while they are made.
Pulled pullCapturing(const std::function<InputFilterPtr()> &make) {
    Pulled p;
    // The pointer returned by make() is a temporary that lives to the end of the full expression,
    // so the filter stays alive while pull() runs. It may be destroyed right after, so a test that
    // looks at something the filter owns must hold its own pointer.
    p.warnings = velmora_test::captureOutput([&] { p.records = pull(*make()); }).err;
    return p;
}

// True for a record in its unset state: time 0, both numbers -1 and no optional part. Filters that
// suppress a record still deliver it in this form, so the record count stays the same.
bool blank(const InputRecord &r) {
    return r.time == 0 && r.frameNumber == -1 && r.triggerTag == -1 && !r.accelerometer && !r.gyroscope &&
        !r.altitude && !r.vps && !r.frames && !r.images && !r.gnss && !r.lidar && !r.pose && !r.referencePoseLine &&
        !r.featureData;
}

// cv::Mat takes rows before columns, hence height first. The result has one 8-bit channel, so a
// test can tell pictures apart by reading a single pixel.
std::shared_ptr<util::Bitmap> grey(int width, int height, int value) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
    b->getMat() = cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
    return b;
}

// ---------------------------------------------------------------- pause

// A record every second from 0 to 40 s after the first frame (at 100 s),
// holding every part, after one record before the first frame.
std::vector<InputRecord> everyPartEachSecond() {
    std::vector<InputRecord> records;
    // Lies before the first frame, from which pause times are counted, so each case expects it to
    // come through with both its samples.
    InputRecord before = imuRecord(95.0, true, true);
    records.push_back(before);
    // Both ends are included: 41 frame records, and 42 with the one above. The record for second s
    // therefore has index s + 1.
    for (int s = 0; s <= 40; ++s) {
        // Times start at 100, so a pause read as absolute time instead of time since the first
        // frame would hit the wrong records or none.
        InputRecord r = frameRecord(100.0 + s, s);
        r.images.emplace();
        r.accelerometer = velmora::Vector3d{};
        r.gyroscope = velmora::Vector3d{};
        r.altitude = 1.0f;
        r.gnss.emplace();
        r.lidar.emplace();
        r.pose.emplace();
        r.referencePoseLine = "{}";
        r.featureData.emplace();
        r.vps.emplace();
        r.triggerTag = 3;
        records.push_back(r);
    }
    return records;
}

// The parts present in a record, one letter each: a(cc) g(yro) f(rames)
// n (gnss) l(idar) p(ose) j(sonl) x (feature data) t(rigger) h (altitude).
std::string parts(const InputRecord &r) {
    // Images are marked with i. The letters come in a fixed order because the tests compare whole
    // strings. The vps part has no letter, so its removal is seen only through blank().
    std::string s;
    if (r.accelerometer) s += 'a';
    if (r.gyroscope) s += 'g';
    if (r.frames) s += 'f';
    if (r.images) s += 'i';
    if (r.gnss) s += 'n';
    if (r.lidar) s += 'l';
    if (r.pose) s += 'p';
    if (r.referencePoseLine) s += 'j';
    if (r.featureData) s += 'x';
    if (r.triggerTag != -1) s += 't';
    if (r.altitude) s += 'h';
    return s;
}

// One pause text with the exact warnings, the record count and the remaining parts it must lead
// to. The count differs from 42 only when the pause ends the input.
struct PauseCase {
    const char *name;
    const char *text;
    const char *warnings;
    std::size_t records;
    // Parts expected at seconds after the first frame, in record order.
    std::function<std::string(int second)> expectedParts;
};

// Must list the letters in the order in which parts() adds them, or every comparison with an
// unpaused record fails.
const std::string kAll = "agfinlpjxth";

// Keeps the order of the remaining letters, so the result can be compared directly with what
// parts() returns.
std::string without(const std::string &all, const std::string &drop) {
    std::string s;
    for (char c : all) {
        if (drop.find(c) == std::string::npos) s += c;
    }
    return s;
}

// A pause leaves out its own bounds: all,30,32 blanks second 31 alone. A closed pause keeps the
// record count at 42, while all,30,end stops the input after second 30, which leaves 1 + 31 = 32
// records. A group that is malformed, reversed or of unknown kind gives a warning and drops
// nothing.
const PauseCase kPauseCases[] = {
    {"FramesAndGyro", "frames,10,20:gyro,5,end", "", 42,
        [](int s) {
            // Pausing frames takes the images with it, from second 11 to 19. The gyroscope is
            // missing from second 6 to the last record, as its pause has no end.
            std::string drop;
            if (s > 5) drop += "g";
            if (s > 10 && s < 20) drop += "fi";
            return without(kAll, drop);
        }},
    {"AllOpenEndsTheInput", "all,30,end", "", 32, [](int) { return kAll; }},
    {"AllClosedBlanks", "all,30,32", "", 42, [](int s) { return s > 30 && s < 32 ? std::string() : kAll; }},
    {"EvenTokenCount", "acc,10",
        "Velmora WARN: Failed parsing -pauseData type `acc,10`. Expected odd number of tokens.\n", 42,
        [](int) { return kAll; }},
    {"EndBeforeStart", "gyro,20,10",
        "Velmora WARN: -pauseData end time 10.000000 before start time 20.000000 for `gyro`.\n", 42,
        [](int) { return kAll; }},
    {"UnknownKind", "bogus,1,2:frames,38,39", "Velmora WARN: Failed to parse -pauseData sensor kind `bogus`.\n", 42,
        [](int s) { return s > 38 && s < 39 ? without(kAll, "fi") : kAll; }},
    {"EveryKind", "imu,0.5,1.5:acc,2.5,3.5:gyro,3.5,4.5:gps,4.5,5.5:lidar,5.5,6.5:external,6.5,7.5:jsonl,7.5,8.5:"
                  "features,8.5,9.5:gnss,9.5,10.5:externalPose,10.5,11.5,12.5,13.5",
        "", 42,
        [](int s) {
            // Indexed by second. Each pause runs from one half second to the next, so it covers
            // exactly one record: imu,0.5,1.5 hits second 1 and acc,2.5,3.5 hits second 3. The
            // last group holds two ranges for one kind, which hit seconds 11 and 13. The kinds gps
            // and gnss drop the same part, as do external and externalPose.
            const char *drops[] = {"", "ag", "", "a", "g", "n", "l", "p", "j", "x", "n", "p", "", "p"};
            return s < 14 ? without(kAll, drops[s]) : kAll;
        }},
};

class PauseData : public testing::TestWithParam<PauseCase> {};

TEST_P(PauseData, DropsWhatTheTextSays) {
    const PauseCase &c = GetParam();
    const Pulled p = pullCapturing([&] {
        return createFilterPauseData(std::make_shared<Script>(everyPartEachSecond()), c.text);
    });
    EXPECT_EQ(p.warnings, c.warnings);
    // Fatal on purpose: the lines below index the records, which would go out of range if the
    // input had ended early.
    ASSERT_EQ(p.records.size(), c.records);
    EXPECT_EQ(parts(p.records[0]), "ag") << "before the first frame";
    for (std::size_t i = 1; i < p.records.size(); ++i) {
        const int second = static_cast<int>(i) - 1;
        const std::string expected = c.expectedParts(second);
        EXPECT_EQ(parts(p.records[i]), expected) << "second " << second;
        // No letters left is not enough for a record under an all pause: its time, frame number
        // and vps part must be gone too, which parts() does not show.
        if (expected.empty()) {
            EXPECT_TRUE(blank(p.records[i]));
        }
    }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(InputFilters, PauseData, testing::ValuesIn(kPauseCases),
    [](const testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.name); });

// Unlike a malformed group, which only warns, a bad number stops the construction with an
// exception. The types match those of std::stod: invalid_argument for text that is no number,
// out_of_range for 1e999, which is too large for a double.
TEST(InputFilters, PauseDataNumbersThatDoNotParse) {
    auto source = std::make_shared<Script>(std::vector<InputRecord>());
    EXPECT_THROW(createFilterPauseData(source, "frames,1,x"), std::invalid_argument);
    EXPECT_THROW(createFilterPauseData(source, "frames,1e999,end"), std::out_of_range);
}

// ---------------------------------------------------------------- strides, limits

TEST(InputFilters, FrameStrideKeepsMultiples) {
    std::vector<InputRecord> records;
    for (int n = 0; n < 8; ++n) {
        records.push_back(frameRecord(n, n));
        records.back().images.emplace();
        records.back().gyroscope = velmora::Vector3d{};
    }
    // With a stride of 3, frames 0, 3 and 6 keep their pictures. The other records are still
    // delivered, so the size stays 8 and the gyroscope samples survive.
    const std::vector<InputRecord> out = pull(*createFilterFrameSub(std::make_shared<Script>(records), 3));
    ASSERT_EQ(out.size(), 8u);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(out[n].frames.has_value(), n % 3 == 0) << n;
        EXPECT_EQ(out[n].images.has_value(), n % 3 == 0) << n;
        EXPECT_TRUE(out[n].gyroscope) << "the rest of the record stays";
    }
    // A stride of zero has no multiples to keep and is refused when the filter is made, before any
    // record is read.
    EXPECT_THROW(createFilterFrameSub(std::make_shared<Script>(records), 0), std::invalid_argument);
}

TEST(InputFilters, ImuSubsamplingCountsEachSensor) {
    std::vector<InputRecord> records;
    for (int i = 0; i < 10; ++i) {
        // Every record has an accelerometer sample but only every second one a gyroscope sample,
        // so the two counts run apart: at time 6 comes the seventh sample of one and the fourth of
        // the other.
        records.push_back(imuRecord(i, true, i % 2 == 0));
    }
    const std::vector<InputRecord> out = pull(*createFilterImuSub(std::make_shared<Script>(records), 3));
    std::vector<int> accelerometer;
    std::vector<int> gyroscope;
    for (const InputRecord &r : out) {
        if (r.accelerometer) accelerometer.push_back(static_cast<int>(r.time));
        if (r.gyroscope) gyroscope.push_back(static_cast<int>(r.time));
    }
    // Accelerometer samples 1, 4, 7, 10 (times 0, 3, 6, 9); gyroscope
    // samples 1 and 4 of those at times 0, 2, 4, 6, 8.
    EXPECT_EQ(accelerometer, (std::vector<int>{0, 3, 6, 9}));
    EXPECT_EQ(gyroscope, (std::vector<int>{0, 6}));
}

// The limit is 5 s after the first frame, at 15.0. What opens the filter is a frame, not a time:
// the IMU record at 15.5 is blanked because it comes before the first frame that reaches the
// limit. The frame at exactly 15.0 is kept, and everything after it passes.
TEST(InputFilters, SkipUntilBlanksEverythingBefore) {
    std::vector<InputRecord> records = {imuRecord(9.0, true, true), frameRecord(10.0, 0), imuRecord(12.0, true, false),
        frameRecord(14.9, 1), imuRecord(15.5, false, true), frameRecord(15.0, 2), imuRecord(15.1, true, true),
        frameRecord(15.2, 3)};
    const std::vector<InputRecord> out = pull(*createFilterSkipUntil(std::make_shared<Script>(records), 5.0));
    ASSERT_EQ(out.size(), records.size());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(blank(out[i])) << i;
    EXPECT_EQ(out[5].frameNumber, 2);
    EXPECT_TRUE(out[6].accelerometer);
    EXPECT_EQ(out[7].frameNumber, 3);
}

TEST(InputFilters, MaxFrames) {
    std::vector<InputRecord> records = {imuRecord(0, true, true), frameRecord(1, 0), imuRecord(2, true, true),
        frameRecord(3, 1), imuRecord(4, true, true), frameRecord(5, 2)};
    const std::vector<InputRecord> none = pull(*createFilterMaxFrames(std::make_shared<Script>(records), 0));
    ASSERT_EQ(none.size(), 1u) << "ends at the first frame record";
    // The input ends at the third frame record, not right after the second, so the IMU record at
    // time 4 is still delivered: two frames and three IMU records.
    const std::vector<InputRecord> two = pull(*createFilterMaxFrames(std::make_shared<Script>(records), 2));
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two.back().time, 4);
}

// ---------------------------------------------------------------- repeat

TEST(InputFilters, RepeatTwiceShiftsTimesAndFeatureIds) {
    std::vector<InputRecord> records = {imuRecord(1.0, true, false), frameRecord(1.5, 0), frameRecord(2.0, 1)};
    // The first number of each feature is its id. The largest id in the whole input is 9, and the
    // second pass must add 10 to each, so that no id of one pass returns in the next.
    records[1].frames->front().features = {{7, 1, 2}, {3, 4, 5}};
    records[2].frames->front().features = {{9, 1, 2}};
    records[2].triggerTag = 4;
    auto script = std::make_shared<Script>(records);
    const std::vector<InputRecord> out = pull(*createFilterRepeatInput(script, 2));
    ASSERT_EQ(out.size(), 6u);
    // One rewind between the two passes and none after the last.
    EXPECT_EQ(script->resets, 1);
    // The length of the input, from its first to its last time, plus a small gap that keeps the
    // first record of a pass later than the last one before it: 2.0 is followed by 2.0001.
    const double offset = 2.0 - 1.0 + 0.0001;
    const double times[] = {1.0, 1.5, 2.0, 1.0 + offset, 1.5 + offset, 2.0 + offset};
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(out[i].time, times[i]) << i;
        // The tag 4 set above is cleared in both passes, not just in the repeated one.
        EXPECT_EQ(out[i].triggerTag, -1);
    }
    EXPECT_DOUBLE_EQ(out[4].frames->front().time, 1.5 + offset);
    EXPECT_EQ(out[4].frameNumber, 0) << "frame numbers restart";
    EXPECT_EQ(out[1].frames->front().features[0].id, 7);
    EXPECT_EQ(out[4].frames->front().features[0].id, 17);
    EXPECT_EQ(out[4].frames->front().features[1].id, 13);
    EXPECT_EQ(out[5].frames->front().features[0].id, 19);
}

TEST(InputFilters, RepeatZeroGoesOnAndEmptyInputEnds) {
    std::vector<InputRecord> records = {frameRecord(1.0, 0), frameRecord(2.0, 1)};
    auto script = std::make_shared<Script>(records);
    // A count of 0 repeats without end, so the limit of pull() has to stop it.
    const std::vector<InputRecord> out = pull(*createFilterRepeatInput(script, 0), 9);
    ASSERT_EQ(out.size(), 9u);
    // With two records a pass, the ninth is the first of the fifth pass, which takes four rewinds.
    // Its time is 1.0 + 4 * 1.0001 = 5.0004.
    EXPECT_EQ(script->resets, 4);
    EXPECT_NEAR(out[8].time, 1.0 + 4 * 1.0001, 1e-12);
    // An input without records must end even when repeated without end, or next() would rewind for
    // ever and the limit of pull() would never be reached.
    EXPECT_TRUE(pull(*createFilterRepeatInput(std::make_shared<Script>(std::vector<InputRecord>()), 0)).empty());
}

// ---------------------------------------------------------------- images

// Hands out given images in order, then empty ones.
class ScriptedVideo : public VideoInput {
public:
    // A format of 0 stands for a video that cannot tell its colour format: getColorFormat() then
    // returns false.
    ScriptedVideo(std::vector<std::shared_ptr<util::Bitmap>> images, int format) : images_(std::move(images)), format_(format) {}

    // The size is fixed and need not match the pictures, so a test can tell a size taken from the
    // video from one taken from a picture.
    void getSize(int *width, int *height) override {
        *width = 40;
        *height = 30;
    }
    bool getFps(double *) override { return false; }
    bool getColorFormat(int *format) override {
        *format = format_;
        return format_ != 0;
    }
    // The number asked for is only noted; the pictures come strictly in list order. An empty
    // bitmap in the list still counts as DECODED, which is how a test scripts a missing picture,
    // while reading past the end reports ENDED.
    std::shared_ptr<util::Bitmap> readFrame(int frameNumber) override {
        requested.push_back(frameNumber);
        state_ = next_ < images_.size() ? PictureState::DECODED : PictureState::ENDED;
        // Hands out the test's own bitmap, not a copy, so a filter that wrote into it would change
        // what the test still holds.
        if (next_ < images_.size()) return images_[next_++];
        return util::Bitmap::createEmpty();
    }
    PictureState lastState() const override { return state_; }
    const std::string &path() const override { return path_; }
    void setOutputSize(int, int) override {}
    void preload() override {}
    // Goes back to the first picture but keeps the list of requested numbers, which covers the
    // whole life of the video.
    void reset() override {
        next_ = 0;
        ++resets;
    }

    std::vector<int> requested;
    int resets = 0;

private:
    std::vector<std::shared_ptr<util::Bitmap>> images_;
    std::size_t next_ = 0;
    int format_;
    std::string path_ = "scripted.mkv";
    PictureState state_ = PictureState::DECODED;
};

// Collects cameras and then makes one filter from them. The videos are owned by the setup, which
// filter() moves into the new filter, so the plain pointers kept here are valid only while that
// filter lives, and filter() is meant to be called once per rig.
struct ImageRig {
    VideoSetup setup;
    std::vector<ScriptedVideo *> videos;
    std::vector<int> cameraIndices;

    void addCamera(int camera, std::vector<std::shared_ptr<util::Bitmap>> images, int format, double scale = 1.0) {
        auto video = std::make_unique<ScriptedVideo>(std::move(images), format);
        // Taken before the move below; moving the unique_ptr does not move the video, so the
        // pointer stays good.
        videos.push_back(video.get());
        setup.videoInputs[camera] = std::move(video);
        CameraInfo info;
        info.width = 40;
        info.height = 30;
        info.scale = scale;
        // The scaled size is rounded to whole pixels: a scale of 0.5 gives 20 x 15.
        info.scaledWidth = static_cast<int>(std::lround(40 * scale));
        info.scaledHeight = static_cast<int>(std::lround(30 * scale));
        setup.cameraInfos[camera] = info;
        cameraIndices.push_back(camera);
    }

    InputFilterPtr filter(std::vector<InputRecord> records, bool readImages = true, bool rotate = false) {
        return createFilterReadImages(
            std::make_shared<Script>(std::move(records)), &cameraIndices, std::move(setup), readImages, rotate);
    }
};

TEST(ImageFilter, BadFrameKeepsTheImuPart) {
    ImageRig rig;
    rig.addCamera(0, {grey(40, 30, 1), util::Bitmap::createEmpty(), grey(40, 30, 3)}, 1);
    std::vector<InputRecord> records = {frameRecord(1, 0), frameRecord(2, 1), frameRecord(3, 2)};
    records[1].accelerometer = velmora::Vector3d{1, 2, 3};
    // The filter owns the videos: it lives as long as the test looks at them.
    const InputFilterPtr filter = rig.filter(records);
    // The filter already exists, so only warnings from reading are captured here. The lambda
    // returns another owner of it, which leaves the videos alive for the checks below.
    const Pulled p = pullCapturing([&] { return filter; });
    EXPECT_EQ(p.warnings,
        "Velmora WARN: Skipping frame 1 of camera 0 (1 frame record): its picture is missing from scripted.mkv.\n");
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(p.records[0].images->at(0)->getMat().at<std::uint8_t>(0, 0), 1);
    EXPECT_EQ((*p.records[0].frames)[0].colorFormat, 1) << "format probed into the entry";
    EXPECT_FALSE(p.records[1].frames);
    EXPECT_FALSE(p.records[1].images);
    // Without its pictures the record is no longer a frame: its number is unset along with its
    // frames and images, and only the accelerometer sample is left.
    EXPECT_EQ(p.records[1].frameNumber, -1);
    ASSERT_TRUE(p.records[1].accelerometer);
    EXPECT_EQ(p.records[2].images->at(0)->getMat().at<std::uint8_t>(0, 0), 3);
    EXPECT_EQ(rig.videos[0]->requested, (std::vector<int>{0, 1, 2}));
}

TEST(ImageFilter, StereoWithScaleMissingBitmapAndRotation) {
    ImageRig rig;
    auto kept = grey(40, 30, 0);
    kept->getMat().at<std::uint8_t>(0, 0) = 200;
    rig.addCamera(0, {grey(20, 15, 5), grey(20, 15, 6)}, 1, 0.5);
    // The same bitmap serves both frames, with a single bright pixel in the top left corner.
    // Turning it in place would put the pixel back into that corner on the second frame.
    rig.addCamera(1, {kept, kept}, 2, 0.5);
    std::vector<InputRecord> records = {frameRecord(1, 0, 2), frameRecord(2, 1, 2)};
    (*records[0].frames)[1].cameraParameters = {100, 110, 20, 15};
    (*records[1].frames)[0].missingBitmap = true;
    const InputFilterPtr filter = rig.filter(records, true, true);
    const std::vector<InputRecord> out = pull(*filter);
    ASSERT_EQ(out.size(), 2u);
    const util::CameraParameters &p = (*out[0].frames)[1].cameraParameters;
    // The camera's scale of 0.5 halves focal lengths and principal point alike: 100, 110, 20, 15
    // become 50, 55, 10, 7.5.
    EXPECT_DOUBLE_EQ(p.focalLengthX, 50);
    EXPECT_DOUBLE_EQ(p.focalLengthY, 55);
    EXPECT_DOUBLE_EQ(p.principalPointX, 10);
    EXPECT_DOUBLE_EQ(p.principalPointY, 7.5);
    // Camera 1 turned by 180 degrees; the video's own image is not touched.
    const cv::Mat &turned = out[0].images->at(1)->getMat();
    EXPECT_EQ(turned.at<std::uint8_t>(29, 39), 200);
    EXPECT_EQ(turned.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(kept->getMat().at<std::uint8_t>(0, 0), 200);
    EXPECT_EQ(out[1].images->at(1)->getMat().at<std::uint8_t>(29, 39), 200) << "turned once, not twice";
    // The missing picture: zeros of the delivered size, in the video's format.
    const cv::Mat &zero = out[1].images->at(0)->getMat();
    // cv::Size is width before height, so this is the scaled size, not the 40 x 30 of the video.
    EXPECT_EQ(zero.size(), cv::Size(20, 15));
    EXPECT_EQ(zero.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(zero), 0);
    EXPECT_EQ(rig.videos[0]->requested, (std::vector<int>{0})) << "no frame read for a missing picture";
}

TEST(ImageFilter, RestartingFramesRewindTheVideos) {
    ImageRig rig;
    rig.addCamera(0, {grey(4, 4, 1), grey(4, 4, 2), grey(4, 4, 3)}, 1);
    const InputFilterPtr filter =
        rig.filter({frameRecord(1, 0), frameRecord(2, 1), frameRecord(3, 0), frameRecord(4, 1)});
    const std::vector<InputRecord> out = pull(*filter);
    ASSERT_EQ(out.size(), 4u);
    // The frame number falls from 1 to 0 once, which is the sign that the input has restarted.
    // Without the rewind the third record would get the picture of value 3 instead of the first
    // one.
    EXPECT_EQ(rig.videos[0]->resets, 1);
    EXPECT_EQ(out[2].images->at(0)->getMat().at<std::uint8_t>(0, 0), 1);
}

TEST(ImageFilter, WithoutVideoEntriesGetSizes) {
    std::vector<int> cameraIndices;
    std::vector<InputRecord> records = {frameRecord(1, 0, 2), frameRecord(2, 1, 2)};
    (*records[0].frames)[0].width = 640;
    (*records[0].frames)[0].height = 480;
    (*records[0].frames)[1].width = 320;
    (*records[0].frames)[1].height = 240;
    // The index list starts empty and the filter fills it from the entries of the records. Only
    // the first record gives sizes, so those checked in the second must have been carried over.
    const std::vector<InputRecord> out = pull(*createFilterReadImages(
        std::make_shared<Script>(records), &cameraIndices, VideoSetup(), true, false));
    EXPECT_EQ(cameraIndices, (std::vector<int>{0, 1}));
    ASSERT_EQ(out.size(), 2u);
    for (const InputRecord &r : out) {
        EXPECT_TRUE(r.images && r.images->empty());
        EXPECT_EQ((*r.frames)[1].width, 320);
        EXPECT_EQ((*r.frames)[1].height, 240);
        EXPECT_TRUE((*r.frames)[0].withoutVideo);
    }

    // Not reading images: sizes from the entries, else from the video.
    ImageRig rig;
    // The picture is 4 x 4 but the rig announces 40 x 30, so the sizes below show that the picture
    // was not used.
    rig.addCamera(0, {grey(4, 4, 1)}, 1);
    const InputFilterPtr sizing = rig.filter({frameRecord(1, 0), frameRecord(2, 1)}, false);
    const std::vector<InputRecord> sized = pull(*sizing);
    EXPECT_EQ((*sized[1].frames)[0].width, 40);
    EXPECT_EQ((*sized[1].frames)[0].height, 30);
    EXPECT_FALSE((*sized[1].frames)[0].withoutVideo);
    EXPECT_TRUE(rig.videos[0]->requested.empty());
}

TEST(ImageFilter, CameraWithoutVideo) {
    ImageRig rig;
    rig.addCamera(0, {grey(4, 4, 1)}, 1);
    // Lists camera 1 without giving it a video or a CameraInfo.
    rig.cameraIndices.push_back(1);
    auto filter = rig.filter({frameRecord(1, 0, 2)});
    InputRecord record;
    try {
        filter->next(record);
        // Reached only if next() returns. The catch is written out, as the test also compares the
        // text of the error.
        FAIL();
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

// ---------------------------------------------------------------- checks

TEST(InputFilters, ConsecutiveFrameWarnings) {
    std::vector<InputRecord> records;
    // After 3 the check expects 4, so 5 is reported as a gap. Both following 4s are reported too,
    // the first for going back and the second as a repeat. The IMU records in between must not
    // disturb the count, and all ten records pass through.
    for (int n : {2, 3, 5, 4, 4}) {
        records.push_back(frameRecord(n, n));
        records.push_back(imuRecord(n, true, true));
    }
    const Pulled p = pullCapturing([&] { return createFilterConsecutiveCheck(std::make_shared<Script>(records)); });
    EXPECT_EQ(p.records.size(), 10u);
    EXPECT_EQ(p.warnings,
        "Velmora WARN: First frame number is 2.\n"
        "Velmora WARN: Frame metadata indices are not consecutive: 4 -> 5\n"
        "Velmora WARN: missing / duplicate / out-of-order frame 4\n"
        "Velmora WARN: missing / duplicate / out-of-order frame 4\n");
    const Pulled fromZero = pullCapturing(
        [&] { return createFilterConsecutiveCheck(std::make_shared<Script>(std::vector<InputRecord>{
                  frameRecord(0, 0), frameRecord(1, 1)})); });
    EXPECT_EQ(fromZero.warnings, "");
}

TEST(InputFilters, ToggleFilters) {
    InputRecord r = frameRecord(1, 0);
    r.gnss.emplace();
    r.pose.emplace();
    r.accelerometer = velmora::Vector3d{};
    std::shared_ptr<util::Bitmap> image = util::Bitmap::createEmpty();
    image->getMat() = (cv::Mat_<std::uint8_t>(1, 4) << 0, 10, 200, 255);
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::createEmpty();
    depth->getMat() = (cv::Mat_<std::uint16_t>(1, 2) << 1000, 65535);
    r.images.emplace();
    (*r.images)[0] = image;
    (*r.images)[1] = depth;
    // All three records share the two bitmaps, so dimming them in place would also darken the
    // records read later.
    auto script = std::make_shared<Script>(std::vector<InputRecord>{r, r, r});

    auto gnssPause = createInputFilterGnssPause(script);
    // The occlusion filter reads through the GNSS pause, so a record pulled from it shows the
    // effect of both. Each toggle() returns the new state, true for on.
    auto occlusion = createInputFilterSimulatedOcclusion(gnssPause);
    EXPECT_TRUE(gnssPause->toggle());
    EXPECT_TRUE(occlusion->toggle());
    InputRecord out;
    ASSERT_TRUE(occlusion->next(out));
    EXPECT_FALSE(out.gnss);
    EXPECT_FALSE(out.pose);
    EXPECT_TRUE(out.accelerometer);
    // 5 % of each value: 0.5 rounds to even, 12.75 to 13.
    const cv::Mat &dim = out.images->at(0)->getMat();
    EXPECT_EQ(dim.at<std::uint8_t>(0, 1), 0);
    EXPECT_EQ(dim.at<std::uint8_t>(0, 2), 10);
    EXPECT_EQ(dim.at<std::uint8_t>(0, 3), 13);
    // Depth keeps its 16 bits: 1000 becomes 50, and 65535 gives 3276.75, rounded to 3277.
    EXPECT_EQ(out.images->at(1)->getMat().at<std::uint16_t>(0, 0), 50);
    EXPECT_EQ(out.images->at(1)->getMat().at<std::uint16_t>(0, 1), 3277);
    EXPECT_EQ(image->getMat().at<std::uint8_t>(0, 2), 200) << "the given image is not changed";

    EXPECT_FALSE(gnssPause->toggle());
    EXPECT_FALSE(occlusion->toggle());
    // Both filters are off again, so the second record must arrive whole, although it shares its
    // image with the one dimmed before.
    ASSERT_TRUE(occlusion->next(out));
    EXPECT_TRUE(out.gnss);
    EXPECT_TRUE(out.pose);
    EXPECT_EQ(out.images->at(0)->getMat().at<std::uint8_t>(0, 2), 200);
}

// ---------------------------------------------------------------- intensities

struct Moments {
    double mean = 0;
    double deviation = 0;
};

// Population mean and standard deviation, by plain sums.
Moments moments(const cv::Mat &image) {
    // The deviation is the root of the mean square less the squared mean: for 0 and 10 that is 50
    // - 25 = 25, so 5. Works only on a non-empty image with one 8-bit channel, as total() counts
    // pixels, not channels.
    double sum = 0;
    double squares = 0;
    const double n = static_cast<double>(image.total());
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const double v = image.at<std::uint8_t>(y, x);
            sum += v;
            squares += v * v;
        }
    }
    const double mean = sum / n;
    return {mean, std::sqrt(squares / n - mean * mean)};
}

// Values spread over a range, deterministic.
std::shared_ptr<util::Bitmap> ramp(int offset, int spread, int channels = 1) {
    cv::Mat g(30, 40, CV_8UC1);
    for (int y = 0; y < g.rows; ++y) {
        // The values run from offset to offset + spread - 1, and the top left pixel equals the
        // offset. With 100 and 40, x = 6 and y = 1 give 45 % 40 = 5, so 105. The sum of offset and
        // spread must not pass 256, or the cast wraps.
        for (int x = 0; x < g.cols; ++x) g.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(offset + (x * 7 + y * 3) % spread);
    }
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
    if (channels == 1) {
        b->getMat() = g;
    } else {
        // Three equal channels, so turning the picture grey gives back exactly the one-channel
        // ramp with the same arguments.
        cv::Mat parts[3] = {g, g, g};
        cv::merge(parts, 3, b->getMat());
    }
    return b;
}

InputRecord imageRecord(double time, std::vector<std::shared_ptr<util::Bitmap>> images) {
    // Times must be whole numbers, as they also serve as frame numbers. There is one frame entry
    // for each image, under the same index.
    InputRecord r = frameRecord(time, static_cast<int>(time), static_cast<int>(images.size()));
    r.images.emplace();
    for (std::size_t i = 0; i < images.size(); ++i) (*r.images)[static_cast<int>(i)] = images[i];
    return r;
}

TEST(InputFilters, IntensityMatchingCameraZero) {
    const auto first = ramp(100, 40, 3);
    const auto second = ramp(20, 120);
    const auto third = ramp(60, 10);
    const Moments reference = moments(ramp(100, 40)->getMat());
    const std::vector<InputRecord> records = {
        imageRecord(0, {first}), imuRecord(0.5, true, true), imageRecord(1, {second}), imageRecord(2, {third})};
    const std::vector<InputRecord> out =
        pull(*createFilterMatchIntensities(std::make_shared<Script>(records), false, 1.0));
    ASSERT_EQ(out.size(), 4u);
    const cv::Mat &a = out[0].images->at(0)->getMat();
    ASSERT_EQ(a.type(), CV_8UC1) << "colour turned grey";
    EXPECT_EQ(cv::countNonZero(a != ramp(100, 40)->getMat()), 0) << "the first image is its own reference";
    EXPECT_EQ((*out[0].frames)[0].colorFormat, 1);
    // The second image has a wider spread than the reference and the third a narrower one, so
    // contrast is both lowered and raised. Index 1 is the IMU record. The tolerance leaves room
    // for rounding to 8 bits.
    for (int i : {2, 3}) {
        const Moments m = moments(out[i].images->at(0)->getMat());
        EXPECT_NEAR(m.mean, reference.mean, 0.6) << i;
        EXPECT_NEAR(m.deviation, reference.deviation, 0.6) << i;
    }
    EXPECT_EQ(second->getMat().at<std::uint8_t>(0, 0), 20) << "the given image is not changed";

    // Blended: the deviation goes half way towards the reference's.
    const std::vector<InputRecord> half =
        pull(*createFilterMatchIntensities(std::make_shared<Script>(records), false, 0.5));
    const Moments secondBefore = moments(second->getMat());
    EXPECT_NEAR(moments(half[2].images->at(0)->getMat()).deviation,
        (secondBefore.deviation + reference.deviation) / 2, 0.6);
}

TEST(InputFilters, IntensityMatchingSecondCamera) {
    const auto left = ramp(30, 200);
    const auto right = ramp(120, 50, 3);
    // Here camera 1 is matched to camera 0 of the same record, not to an earlier image. A factor
    // of 0.01 would leave it almost unchanged if it were applied, so the close match shows that it
    // is not.
    auto filter = createFilterMatchIntensities(std::make_shared<Script>(std::vector<InputRecord>{
        imageRecord(0, {left, right}), imageRecord(1, {right})}), true, 0.01);
    const std::vector<InputRecord> out = pull(*filter);
    const Moments target = moments(left->getMat());
    const Moments matched = moments(out[0].images->at(1)->getMat());
    EXPECT_NEAR(matched.mean, target.mean, 0.6) << "fully, whatever the factor";
    EXPECT_NEAR(matched.deviation, target.deviation, 0.6);
    EXPECT_EQ((*out[0].frames)[1].colorFormat, 1);
    EXPECT_EQ((*out[0].frames)[0].colorFormat, 1);
    EXPECT_EQ(out[1].images->at(0)->getMat().type(), CV_8UC3) << "one image: nothing to match";
}

} // namespace

} // namespace test_input_filters
