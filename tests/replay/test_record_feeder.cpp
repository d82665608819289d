// What a replayed record becomes at the engine: every part in its order and
// every row of the frame routes, against an engine that records its calls.

#include "replay/record_feeder.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/timing_stats.hpp"

#include "support/recording_engine.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_record_feeder {

namespace {

using odometry::InputRecord;
using odometry::InputRecordFrame;
using velmora::ColorFormat;
using velmora_test::EngineCall;
using velmora_test::RecordingEngine;

// Builds a bitmap whose channels all hold the same value. Scalar::all reaches each channel of a
// colour picture, and a 16-bit picture stores the value in two bytes, so 0x0102 has 2 as its first
// byte on a little-endian machine.
std::shared_ptr<util::Bitmap> picture(int width, int height, ColorFormat format, int value) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroedFromFormat(width, height, format);
    bitmap->getMat().setTo(cv::Scalar::all(value));
    return bitmap;
}

// The time and size are chosen to differ from their rivals: 4.25 against the record's 4.0, and
// 640x480 against pictures of 8x6 or 4x3. An expected value therefore shows which source the
// feeder used.
InputRecordFrame entry(ColorFormat format, double depthScale = -1, bool aligned = true, int features = 0) {
    InputRecordFrame e;
    e.time = 4.25;
    e.width = 640;
    e.height = 480;
    e.colorFormat = static_cast<int>(format);
    // The sign of the argument decides whether a scale exists: the default -1 gives an entry
    // without one, 0.001 an entry with one.
    e.hasDepthScale = depthScale > 0;
    e.depthScale = depthScale;
    e.unalignedDepth = !aligned;
    // Feature 2, for example, becomes {2, 3.0, 5.0}. The tests compare only how many features
    // arrive.
    for (int i = 0; i < features; ++i) e.features.push_back({i, 1.5f * i, 2.5f * i});
    return e;
}

// Wraps entries and pictures into one record, with pictures keyed by camera index. The frames
// member is set even when the entry list is empty, which differs from a record without frames; the
// NoFrameEntries case depends on that.
InputRecord frameRecord(std::vector<InputRecordFrame> entries, std::map<int, std::shared_ptr<util::Bitmap>> images) {
    InputRecord record;
    record.time = 4.0;
    record.frameNumber = 17;
    record.frames = std::move(entries);
    record.images = std::move(images);
    return record;
}

// Pictures: grey 8x6 of value 10 or 20, colour 8x6 of value 30, depth 4x3
// of value 0x0102 (first byte 2 on this little-endian machine).
std::shared_ptr<util::Bitmap> grey10() { return picture(8, 6, ColorFormat::GRAY, 10); }
// The value differs from grey10 so that the stereo row can tell the first picture from the second.
std::shared_ptr<util::Bitmap> grey20() { return picture(8, 6, ColorFormat::GRAY, 20); }
std::shared_ptr<util::Bitmap> colour30() { return picture(8, 6, ColorFormat::RGB, 30); }
std::shared_ptr<util::Bitmap> depth() { return picture(4, 3, ColorFormat::GRAY16, 0x0102); }

// Holds a feeder together with what it works on. The feeder keeps a pointer to the latency queue
// and a clock that captures this rig's address, so a rig must stay where it was built and is never
// copied or moved here.
struct FeedRig {
    explicit FeedRig(std::vector<int> cameras, bool useStereo = true, bool frameSets = false, bool inputSets = false)
        : cameraIndices(std::move(cameras)) {
        FeedSettings settings;
        // Points at the member, not at the constructor parameter, which has been moved from and
        // ends with the constructor.
        settings.cameraIndices = &cameraIndices;
        settings.useStereo = useStereo;
        settings.useFrameSets = frameSets;
        settings.useInputFrameSets = inputSets;
        // The clock reads wallTime at each call instead of storing its value. The last argument is
        // the timing statistics, which only FrameRecordsBeginAReplayIteration supplies.
        feeder = std::make_unique<RecordFeeder>(engine, settings, flags, [this] { return wallTime; }, &latency, nullptr);
    }
    std::vector<int> cameraIndices;
    RecordingEngine engine;
    FeedFlags flags;
    LatencyQueue latency;
    // Stays at 100.0, so a latency stamp taken during a feed can be compared exactly.
    double wallTime = 100.0;
    // Declared last so that it is destroyed first, while the members it refers to still exist. It
    // is a pointer because the settings must be filled before the feeder can be built.
    std::unique_ptr<RecordFeeder> feeder;
};

// One frame record and the single engine call it must become. The rows fill the fields by
// position, so a field added or moved here shifts the values of each row.
struct RowCase {
    const char *name;
    bool useStereo;
    std::vector<int> cameras;
    // A function rather than a finished record, so the bitmaps are made when the test runs and not
    // while the suite is being registered.
    std::function<InputRecord()> record;
    const char *call;
    int width, height;
    ColorFormat format;
    // One value per picture slot of the call, in the order the engine receives them. In the row
    // with features and unaligned depth but no grey picture, the second slot is -1.
    std::vector<int> firstBytes;
    int depthWidth, depthHeight;
    ColorFormat depthFormat;
    double depthScale;
    std::size_t features;
    bool depthFeaturesFed, alignedDepthFed;
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RowCase &c, std::ostream *out) { *out << c.name; }

class FrameRowTest : public testing::TestWithParam<RowCase> {};

TEST_P(FrameRowTest, TakesItsRow) {
    const RowCase &c = GetParam();
    FeedRig rig(c.cameras, c.useStereo);
    // With false as the second argument the call is tagged with the record's own number, hence the
    // 17 expected below.
    rig.feeder->feed(c.record(), false);
    const std::vector<EngineCall> calls = rig.engine.calls();
    // Stops the test here on a wrong count, because the next line indexes the first call.
    ASSERT_EQ(calls.size(), 1u);
    const EngineCall &call = calls[0];
    EXPECT_EQ(call.name, c.call);
    // The time of the frame entry, not the record's 4.0.
    EXPECT_EQ(call.time, 4.25);
    EXPECT_EQ(call.tag, 17);
    EXPECT_EQ(call.width, c.width);
    EXPECT_EQ(call.height, c.height);
    EXPECT_EQ(call.format, c.format);
    EXPECT_EQ(call.firstBytes, c.firstBytes);
    EXPECT_EQ(call.depthWidth, c.depthWidth);
    EXPECT_EQ(call.depthHeight, c.depthHeight);
    EXPECT_EQ(call.depthFormat, c.depthFormat);
    EXPECT_EQ(call.depthScale, c.depthScale);
    EXPECT_EQ(call.featureCount, c.features);
    // The two flags are separate: aligned RGBD raises only the second, features with unaligned
    // depth only the first, and features with depth and an image raise both.
    EXPECT_EQ(rig.flags.depthFeaturesFed.load(), c.depthFeaturesFed);
    EXPECT_EQ(rig.flags.alignedDepthFed.load(), c.alignedDepthFed);
    // The counter starts at 1, so one fed frame record leaves it at 2.
    EXPECT_EQ(rig.feeder->framesFed(), 2);
}

const ColorFormat G = ColorFormat::GRAY, RGB = ColorFormat::RGB, D16 = ColorFormat::GRAY16, NONE = ColorFormat::NONE;

// The route follows from the camera list, the stereo setting, and the entries' formats, features
// and depth scale. The two RGBD rows differ only in the aligned flag of the second entry, which
// changes the engine method and alignedDepthFed. Without stereo, the first row drops its depth
// picture and feeds features alone. Rows that feed features report the entry's 640x480, the others
// the picture's 8x6. The lambda at the end turns the names into test names, so they must be unique
// and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, FrameRowTest,
    testing::Values(
        RowCase{"FeaturesWithoutStereo", false, {0},
            [] { return frameRecord({entry(G, 0.001, true, 3)}, {{0, depth()}}); }, "addMonoFeatures", 640, 480,
            NONE, {}, 0, 0, NONE, 0, 3, false, false},
        RowCase{"FeaturesOfAnEntryWithoutColourFormat", true, {0, 1},
            [] { return frameRecord({entry(NONE, -1, true, 2), entry(G)}, {}); }, "addMonoFeatures", 640, 480, NONE,
            {}, 0, 0, NONE, 0, 2, false, false},
        RowCase{"MonoFrame", true, {0}, [] { return frameRecord({entry(G)}, {{0, grey10()}}); }, "addMonoFrame", 8, 6,
            G, {10}, 0, 0, NONE, 0, 0, false, false},
        RowCase{"MonoColourFrame", false, {0}, [] { return frameRecord({entry(RGB)}, {{0, colour30()}}); },
            "addMonoFrame", 8, 6, RGB, {30}, 0, 0, NONE, 0, 0, false, false},
        RowCase{"UnalignedRgbd", true, {0, 1},
            [] { return frameRecord({entry(RGB), entry(D16, 0.001, false)}, {{0, colour30()}, {1, depth()}}); },
            "addUnalignedRGBDFrame", 8, 6, RGB, {30, 2}, 4, 3, D16, 0.001, 0, false, false},
        RowCase{"AlignedRgbd", true, {0, 1},
            [] { return frameRecord({entry(RGB), entry(D16, 0.001, true)}, {{0, colour30()}, {1, depth()}}); },
            "addRGBDFrame", 8, 6, RGB, {30, 2}, 4, 3, D16, 0.001, 0, false, true},
        RowCase{"FeaturesWithUnalignedDepth", true, {0},
            [] { return frameRecord({entry(D16, 0.002, false, 2)}, {{0, depth()}}); },
            "addMonoFeaturesWithUnalignedDepth", 640, 480, NONE, {2, -1}, 4, 3, D16, 0.002, 2, true, false},
        RowCase{"FeaturesWithDepthAndImage", true, {0, 1},
            [] { return frameRecord({entry(D16, 0.002, true, 4), entry(G)}, {{0, depth()}, {1, grey10()}}); },
            "addMonoFeaturesWithDepth", 640, 480, G, {2, 10}, 0, 0, D16, 0.002, 4, true, true},
        RowCase{"Stereo", true, {0, 1},
            [] { return frameRecord({entry(G), entry(G)}, {{0, grey10()}, {1, grey20()}}); }, "addStereoFrames", 8,
            6, G, {10, 20}, 0, 0, NONE, 0, 0, false, false}),
    [](const testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

struct ErrorCase {
    const char *name;
    std::vector<int> cameras;
    std::function<InputRecord()> record;
    bool outOfRange; // else std::runtime_error
    // A part of the message, searched for anywhere in what().
    const char *text;
};

void PrintTo(const ErrorCase &c, std::ostream *out) { *out << c.name; }

class FrameErrorTest : public testing::TestWithParam<ErrorCase> {};

// The two handlers cannot shadow each other: std::out_of_range derives from std::logic_error, not
// from std::runtime_error. An exception of another type leaves the body and GoogleTest reports it
// as a failure.
TEST_P(FrameErrorTest, IsAnInputError) {
    const ErrorCase &c = GetParam();
    FeedRig rig(c.cameras);
    try {
        rig.feeder->feed(c.record(), false);
        // FAIL returns from the test body, so the engine check at the end is not reached when
        // nothing was thrown.
        FAIL() << "no error";
    } catch (const std::out_of_range &e) {
        EXPECT_TRUE(c.outOfRange) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const std::runtime_error &e) {
        EXPECT_FALSE(c.outOfRange) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // The error must come before the engine is called, so a bad record leaves no partial frame
    // behind.
    EXPECT_TRUE(rig.engine.calls().empty());
}

// A picture or entry that cannot be looked up gives out_of_range; a record that is complete but
// unusable gives runtime_error. In StereoPicturesDiffer both pictures are 8x6, so the format alone
// sets it off. In SixteenBitCameraPicture the entry claims grey, so it is the picture itself that
// is judged.
INSTANTIATE_TEST_SUITE_P(Errors, FrameErrorTest,
    testing::Values(ErrorCase{"NoCameraNoRoute", {}, [] { return frameRecord({entry(G)}, {}); }, false,
                        "Unknown data/video combination"},
        ErrorCase{"PictureMissing", {0}, [] { return frameRecord({entry(G)}, {}); }, true, "invalid map<K, T> key"},
        ErrorCase{"NoFrameEntries", {0}, [] { return frameRecord({}, {{0, grey10()}}); }, true,
            "invalid vector subscript"},
        ErrorCase{"ColourDepthPicture", {0, 1},
            [] { return frameRecord({entry(RGB), entry(D16, 0.001)}, {{0, colour30()}, {1, colour30()}}); }, false,
            "has 3 channels"},
        ErrorCase{"StereoPicturesDiffer", {0, 1},
            [] { return frameRecord({entry(G), entry(G)}, {{0, grey10()}, {1, colour30()}}); }, false,
            "differ in size or format"},
        ErrorCase{"SixteenBitCameraPicture", {0}, [] { return frameRecord({entry(G)}, {{0, depth()}}); }, false,
            "not 8-bit"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

// Gives each part that has its own clock a different time: GNSS 3.5, lidar 3.75, pose 3.9, against
// 4.0 for the record. A part stamped from the wrong source then shows up.
TEST(RecordFeeder, FeedsEveryPartInOrderWithGnssAtItsOwnTime) {
    FeedRig rig({0});
    InputRecord record = frameRecord({entry(G)}, {{0, grey10()}});
    record.gyroscope = velmora::Vector3d{0.1, 0.2, 0.3};
    record.accelerometer = velmora::Vector3d{1, 2, 9.8};
    record.altitude = 12.5f;
    record.vps = std::vector<velmora::CameraRayTo3DMatch>(3);
    odometry::InputGnssSample gnss;
    gnss.time = 3.5;
    gnss.coordinates = {60.1, 24.9, 15};
    // Unequal diagonal values let a single element identify the matrix: [2][2] is 9 here, and
    // [1][1] is 2 in the pose covariance below.
    gnss.covariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    record.gnss = gnss;
    record.lidar = util::LidarSample();
    record.lidar->time = 3.75;
    odometry::InputPose pose;
    pose.pose.time = 3.9;
    pose.pose.position = {1, 2, 3};
    pose.positionCovariance = {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};
    pose.orientationVariance = 0.25;
    record.pose = pose;
    record.triggerTag = 5;

    rig.feeder->feed(record, false);
    const std::vector<std::string> expected{"addGyro", "addAcc", "addAltitude", "addVps", "addGnss", "addLidar",
        "addAbsolutePose", "addTrigger", "addMonoFrame"};
    // The checks below index calls by position, so they mean something only once the names and
    // their order match.
    ASSERT_EQ(rig.engine.names(), expected);
    const std::vector<EngineCall> calls = rig.engine.calls();
    // The gyroscope sample has no time of its own and takes the record's.
    EXPECT_EQ(calls[0].time, 4.0);
    EXPECT_EQ(calls[0].vector.y, 0.2);
    EXPECT_EQ(calls[1].vector.z, 9.8);
    EXPECT_EQ(calls[2].altitude, 12.5f);
    EXPECT_EQ(calls[3].matchCount, 3u);
    EXPECT_EQ(calls[4].time, 3.5);
    EXPECT_EQ(calls[4].coordinates.latitude, 60.1);
    EXPECT_EQ(calls[4].covariance[2][2], 9);
    EXPECT_EQ(calls[5].time, 3.75);
    EXPECT_EQ(calls[6].pose.position.z, 3);
    EXPECT_EQ(calls[6].covariance[1][1], 2);
    EXPECT_EQ(calls[6].orientationVariance, 0.25);
    EXPECT_EQ(calls[7].time, 4.0);
    EXPECT_EQ(calls[7].tag, 5);
    // The trigger carries the wall time of the gyroscope sample before it.
    EXPECT_EQ(rig.latency.take(5), 100.0);
}

TEST(RecordFeeder, OnlyPositiveTriggerTagsAreFed) {
    for (const int tag : {5, 0, -1}) {
        // A new rig for each tag keeps the calls and gyroscope stamps of one round out of the
        // next.
        FeedRig rig({0});
        InputRecord record;
        record.time = 2.0;
        record.triggerTag = tag;
        rig.feeder->feed(record, false);
        const std::vector<EngineCall> calls = rig.engine.calls();
        if (tag > 0) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "addTrigger");
            EXPECT_EQ(calls[0].tag, tag);
            // No gyroscope sample before it: no latency stamp.
            EXPECT_LT(rig.latency.take(tag), 0);
        } else {
            EXPECT_TRUE(calls.empty()) << tag;
        }
    }
}

// Trace: the counter starts at 1 and advances with each frame record, also when the record's
// number is the tag. Records 0 and 1 are tagged 40 and 41 and bring it to 3; records 2 and 3 ask
// for the counter and get 3 and 4, leaving 5.
TEST(RecordFeeder, FramesAreTaggedWithTheirNumberOrTheFrameCounter) {
    FeedRig rig({0});
    std::vector<int> tags;
    for (int i = 0; i < 4; ++i) {
        InputRecord record = frameRecord({entry(G)}, {{0, grey10()}});
        record.frameNumber = 40 + i;
        rig.feeder->feed(record, i >= 2);
        // Records without frames leave the counter.
        rig.feeder->feed(InputRecord(), false);
    }
    for (const EngineCall &call : rig.engine.calls()) tags.push_back(call.tag);
    EXPECT_EQ(tags, (std::vector<int>{40, 41, 3, 4}));
    EXPECT_EQ(rig.feeder->framesFed(), 5);
}

TEST(RecordFeeder, TrackerFrameSetRoute) {
    FeedRig rig({0, 1, 2}, true, true, false);
    InputRecordFrame withFreak = entry(G, -1, true, 5);
    // Seven against five ordinary features, so that swapped counts would be noticed.
    withFreak.freakFeatures.resize(7);
    InputRecordFrame withoutPicture = entry(G);
    withoutPicture.width = 320;
    withoutPicture.height = 200;
    const std::shared_ptr<util::Bitmap> first = grey10();
    const std::shared_ptr<util::Bitmap> second = depth();
    // The third camera has no picture in the map. On this route that is no error, unlike
    // PictureMissing: the frame arrives with a null picture and the size of its entry.
    rig.feeder->feed(frameRecord({withFreak, entry(D16, 0.001, true, 2), withoutPicture}, {{0, first}, {1, second}}),
        true);
    const std::vector<EngineCall> calls = rig.engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "addTrackerFrameSet");
    EXPECT_EQ(calls[0].time, 4.25);
    // The true passed to feed selects the counter, which is 1 in a new feeder.
    EXPECT_EQ(calls[0].tag, 1);
    ASSERT_EQ(calls[0].frames.size(), 3u);
    // Compares addresses: the set refers to the record's own bitmap, not to a copy.
    EXPECT_EQ(calls[0].frames[0].picture, first.get());
    EXPECT_FALSE(calls[0].frames[0].depth);
    EXPECT_EQ(calls[0].frames[0].features, 5u);
    EXPECT_EQ(calls[0].frames[0].freakFeatures, 7u);
    EXPECT_EQ(calls[0].frames[1].picture, second.get());
    EXPECT_TRUE(calls[0].frames[1].depth);
    EXPECT_EQ(calls[0].frames[1].features, 2u);
    EXPECT_EQ(calls[0].frames[2].picture, nullptr);
    EXPECT_EQ(calls[0].frames[2].width, 320);
    EXPECT_EQ(calls[0].frames[2].height, 200);
    // The reused frame set holds no picture between records.
    EXPECT_EQ(first.use_count(), 1);
}

TEST(RecordFeeder, InputFrameSetRoute) {
    FeedRig rig({0, 1}, true, false, true);
    InputRecordFrame withFreak = entry(G, -1, true, 3);
    withFreak.freakFeatures.resize(4);
    InputRecordFrame third = entry(G);
    third.width = 320;
    const std::shared_ptr<util::Bitmap> left = grey10();
    const std::shared_ptr<util::Bitmap> right = colour30();
    // Three entries for two cameras: the third still becomes a frame, without a picture. The
    // second entry says grey but carries a depth scale and a colour picture, which separates what
    // is taken from the entry from what is taken from the picture.
    rig.feeder->feed(frameRecord({withFreak, entry(G, 0.5), third}, {{0, left}, {1, right}}), false);
    const std::vector<EngineCall> calls = rig.engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "addFrameSet");
    EXPECT_EQ(calls[0].time, 4.25);
    EXPECT_EQ(calls[0].tag, 17);
    ASSERT_EQ(calls[0].frames.size(), 3u);
    // This route hands over the pixel data pointer, where the tracker route hands over the bitmap.
    EXPECT_EQ(calls[0].frames[0].picture, left->getDataReadOnly());
    EXPECT_EQ(calls[0].frames[0].width, 8);
    EXPECT_EQ(calls[0].frames[0].format, G);
    EXPECT_EQ(calls[0].frames[0].features, 3u);
    EXPECT_EQ(calls[0].frames[0].freakFeatures, 4u);
    EXPECT_EQ(calls[0].frames[1].picture, right->getDataReadOnly());
    // The format comes from the picture, while the depth mark comes from the entry's scale.
    EXPECT_EQ(calls[0].frames[1].format, RGB);
    EXPECT_TRUE(calls[0].frames[1].depth);
    EXPECT_EQ(calls[0].frames[2].picture, nullptr);
    EXPECT_EQ(calls[0].frames[2].width, 320);
}

TEST(RecordFeeder, FrameRecordsBeginAReplayIteration) {
    std::vector<int> cameras{0};
    RecordingEngine engine;
    FeedFlags flags;
    util::TimingStats stats("Replay", false);
    FeedSettings settings;
    settings.cameraIndices = &cameras;
    // Built without a FeedRig because it needs timing statistics. It also runs with no latency
    // queue, which the feeder must accept.
    RecordFeeder feeder(engine, settings, flags, [] { return 0.0; }, nullptr, &stats);
    feeder.feed(frameRecord({entry(G)}, {{0, grey10()}}), false);
    feeder.feed(InputRecord(), false);
    feeder.feed(frameRecord({entry(G)}, {{0, grey10()}}), false);
    // Three records were fed, but the empty one in the middle begins no iteration.
    EXPECT_EQ(stats.iterationCount(), 2);
}

} // namespace

} // namespace test_record_feeder
