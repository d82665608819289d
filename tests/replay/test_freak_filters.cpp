// The FREAK feature filters over scripted records and descriptor files
// written here byte by byte. Floats are written as IEEE 754 bit patterns
// worked out by hand (not by copying a float's bytes), so the filters'
// decoding is checked against an independent writer.

#include "replay/freak_filters.hpp"
#include "replay/recording_json.hpp"

#include "recording_fixture.hpp"
#include "support/replay_fixture.hpp"
#include "support/scripted_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_freak_filters {

namespace {

namespace fs = std::filesystem;
using odometry::InputRecord;
using odometry::InputRecordFrame;
using velmora_test::captureOutput;
using velmora_test::writeTextFile;

struct KnownFloat {
    std::uint32_t bits;
    float value;
};

constexpr KnownFloat kOneAndHalf{0x3FC00000u, 1.5f};
constexpr KnownFloat kHundredAndThreeQuarters{0x42C98000u, 100.75f};
constexpr KnownFloat kMinusTwoAndQuarter{0xC0100000u, -2.25f};
constexpr KnownFloat kSixHundredForty{0x44200000u, 640.0f};
constexpr KnownFloat kSeven{0x40E00000u, 7.0f};
constexpr KnownFloat kTwelve{0x41400000u, 12.0f};
constexpr std::uint32_t kNanBits = 0x7FC00000u;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;

// Little-endian bytes, appended field by field.
class Bytes {
public:
    Bytes &u8(std::uint8_t v) {
        text_.push_back(static_cast<char>(v));
        return *this;
    }
    Bytes &u32(std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>((v >> shift) & 0xFFu));
        return *this;
    }
    Bytes &fill(std::size_t count, std::uint8_t v) {
        text_.append(count, static_cast<char>(v));
        return *this;
    }
    // The 64 descriptor bytes of a seed.
    Bytes &descriptor(int seed) {
        for (int b = 0; b < 64; ++b) u8(descriptorByte(seed, b));
        return *this;
    }
    Bytes &operator+=(const Bytes &other) {
        text_ += other.text_;
        return *this;
    }
    const std::string &text() const { return text_; }

    static std::uint8_t descriptorByte(int seed, int b) { return static_cast<std::uint8_t>(seed * 37 + b * 11 + 3); }

private:
    std::string text_;
};

Bytes operator+(Bytes a, const Bytes &b) {
    a += b;
    return a;
}

// A key point as written: its descriptor seed, the bit patterns of x and y
// and the four bytes of the third value.
struct Point {
    int seed;
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t third;
};

const Point kA{1, kOneAndHalf.bits, kHundredAndThreeQuarters.bits, 1001};
const Point kB{2, kSixHundredForty.bits, kMinusTwoAndQuarter.bits, 0xFFFFFFF9u}; // track id -7
const Point kC{3, kSeven.bits, kTwelve.bits, 0x7FFFFFFFu};
const Point kD{4, kTwelve.bits, kOneAndHalf.bits, 0x40490FDBu}; // the bytes of a float (pi): moved unchanged
const Point kE{5, kHundredAndThreeQuarters.bits, kSeven.bits, 55};
const Point kNanX{6, kNanBits, kHundredAndThreeQuarters.bits, 66};
const Point kInfiniteY{7, kSeven.bits, kInfinityBits, 77};
// What upstream put into every entry before the filters ran.
const Point kUpstream{9, kSeven.bits, kSeven.bits, 4242};

Bytes head(const Point &p) { return Bytes().descriptor(p.seed).u32(p.x).u32(p.y).u32(p.third); }

// "64Bfffffii": value 4 is a float; bytes 80-95 are not read.
Bytes floatLayout(const Point &p, std::uint32_t fourthBits) { return head(p).u32(fourthBits).fill(16, 0xEE); }
// "64BfffBB": byte 76 is not read, byte 77 is value 4.
Bytes byteLayout(const Point &p, std::uint8_t byte76, std::uint8_t byte77) { return head(p).u8(byte76).u8(byte77); }
// Detector dump: bytes 76-79 are not read, value 5 at 80.
Bytes dump(const Point &p, std::uint32_t fifth) { return head(p).u32(0xEEEEEEEEu).u32(fifth); }

float valueOf(std::uint32_t bits) {
    for (const KnownFloat &k :
        {kOneAndHalf, kHundredAndThreeQuarters, kMinusTwoAndQuarter, kSixHundredForty, kSeven, kTwelve}) {
        if (k.bits == bits) return k.value;
    }
    ADD_FAILURE() << "no known float for " << bits;
    return 0;
}

struct Expected {
    Point point;
    std::int32_t size;
    std::int32_t reserved;
};

const Expected kUpstreamFeature{kUpstream, 3, 0};

velmora::InputFreakFeature upstreamFeature() {
    velmora::InputFreakFeature f;
    for (int b = 0; b < 64; ++b) f.descriptor[b] = Bytes::descriptorByte(kUpstream.seed, b);
    f.x = f.y = kSeven.value;
    f.trackId = 4242;
    f.size = 3;
    f.reserved = 0;
    return f;
}

// A frame record of `cameras` entries, each holding the upstream feature;
// images for the listed cameras (none: no image map at all).
InputRecord frameRecord(int cameras, std::vector<int> imageCameras, std::vector<std::string> descriptorPaths = {}) {
    InputRecord r;
    r.time = 1.0;
    r.frameNumber = 7;
    r.frames.emplace(static_cast<std::size_t>(cameras));
    for (std::size_t c = 0; c < r.frames->size(); ++c) {
        InputRecordFrame &entry = (*r.frames)[c];
        entry.freakFeatures = {upstreamFeature()};
        if (c < descriptorPaths.size()) entry.descriptorPath = descriptorPaths[c];
    }
    if (!imageCameras.empty()) {
        r.images.emplace();
        for (int c : imageCameras) (*r.images)[c] = util::Bitmap::createEmpty();
    }
    return r;
}

const std::vector<int> kNoImages;

InputRecord imuRecord() {
    InputRecord r;
    r.time = 1.0;
    r.gyroscope = velmora::Vector3d{0, 0, 1};
    return r;
}

enum class Filter { PARSER, DETECTOR };
enum class Failure { NONE, FORMAT, OUT_OF_RANGE };

struct FreakCase {
    const char *name;
    Filter filter;
    std::string infoJson; // empty: no info.json
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<InputRecord> records;
    // Per record: per camera entry the features expected after the filter
    // (no entry lists for a record without frames).
    std::vector<std::vector<std::vector<Expected>>> expected;
    std::vector<std::string> warnings; // each must appear
    Failure failure = Failure::NONE;
    std::vector<std::string> failureTexts = {};
};

void PrintTo(const FreakCase &c, std::ostream *out) { *out << c.name; }

void expectFeatures(const std::vector<velmora::InputFreakFeature> &actual, const std::vector<Expected> &expected,
    const std::string &where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const velmora::InputFreakFeature &f = actual[k];
        const Expected &e = expected[k];
        const std::string at = where + " feature " + std::to_string(k);
        for (int b = 0; b < 64; ++b) ASSERT_EQ(f.descriptor[b], Bytes::descriptorByte(e.point.seed, b)) << at;
        EXPECT_EQ(f.x, valueOf(e.point.x)) << at;
        EXPECT_EQ(f.y, valueOf(e.point.y)) << at;
        EXPECT_EQ(static_cast<std::uint32_t>(f.trackId), e.point.third) << at;
        EXPECT_EQ(f.size, e.size) << at;
        EXPECT_EQ(f.reserved, e.reserved) << at;
    }
}

class FreakFilterTest : public testing::TestWithParam<FreakCase> {};

TEST_P(FreakFilterTest, AttachesTheStoredRecords) {
    const FreakCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder() + "/freak_" + c.name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!c.infoJson.empty()) writeTextFile(folder + "/info.json", c.infoJson);
    for (const auto &[name, bytes] : c.files) writeTextFile(folder + "/" + name, bytes.text());

    std::vector<InputRecord> out;
    Failure failure = Failure::NONE;
    std::string failureText;
    const std::string warnings = captureOutput([&] {
        try {
            auto upstream = std::make_shared<velmora_test::ScriptedInput>(c.records);
            InputFilterPtr filter = c.filter == Filter::PARSER ? createFilterFreakParser(upstream, folder)
                                                               : createFilterFreakDetector(upstream, folder);
            InputRecord record;
            while (filter->next(record)) out.push_back(record);
        } catch (const RecordingFormatError &e) {
            failure = Failure::FORMAT;
            failureText = e.what();
        } catch (const std::out_of_range &e) {
            failure = Failure::OUT_OF_RANGE;
            failureText = e.what();
        }
    }).err;

    EXPECT_EQ(failure, c.failure) << failureText;
    for (const std::string &text : c.failureTexts) EXPECT_NE(failureText.find(text), std::string::npos) << failureText;
    for (const std::string &text : c.warnings) EXPECT_NE(warnings.find(text), std::string::npos) << warnings;
    if (c.warnings.empty()) {
        EXPECT_EQ(warnings, "");
    }

    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const InputRecord &record = out[i];
        const std::vector<std::vector<Expected>> &cameras = c.expected[i];
        ASSERT_EQ(record.frames.has_value(), !cameras.empty()) << "record " << i;
        if (!record.frames) continue;
        ASSERT_EQ(record.frames->size(), cameras.size()) << "record " << i;
        for (std::size_t camera = 0; camera < cameras.size(); ++camera) {
            expectFeatures((*record.frames)[camera].freakFeatures, cameras[camera],
                "record " + std::to_string(i) + " camera " + std::to_string(camera));
        }
    }
}

const std::string kByteLayoutInfo =
    R"({"data":[{"name":"freak2/","binary layout":"64Bfffffii"},{"name":"freak1/","binary layout":"64BfffBB"}]})";

std::vector<FreakCase> freakCases() {
    const Expected upstream = kUpstreamFeature;
    std::vector<FreakCase> cases;

    // Legacy numbering by the filter's own counter: the record without
    // frames and the one without images neither get features nor count; the
    // 8-digit name is not the frame number (7). A partial record at the end
    // of a file is ignored; the size is the fourth float toward zero.
    cases.push_back({"LegacyNumbering", Filter::PARSER, "",
        {{"freak1/00000000.bin", floatLayout(kA, kSeven.bits) + floatLayout(kB, kMinusTwoAndQuarter.bits)},
            {"freak2/00000000.bin", floatLayout(kC, kTwelve.bits) + Bytes().fill(95, 0x01)},
            {"freak1/00000001.bin", floatLayout(kD, kOneAndHalf.bits)},
            {"freak1/00000002.bin", floatLayout(kE, kSeven.bits)}},
        {frameRecord(2, {0, 1}), imuRecord(), frameRecord(2, kNoImages), frameRecord(2, {0})},
        {{{{kA, 7, -1}, {kB, -2, -1}}, {{kC, 12, -1}}}, {}, {{upstream}, {upstream}}, {{{kD, 1, -1}}, {}}},
        {"freak2/00000001.bin does not open"}});

    // info.json names the recorder's layout: each entry's own file is read,
    // entries without one get none, the legacy files are not looked at.
    // Byte 76 is not read; byte 77 is the size.
    cases.push_back({"InfoJsonNamesTheLayout", Filter::PARSER, kByteLayoutInfo,
        {{"freak1/00000004.bin", byteLayout(kA, 5, 3) + byteLayout(kB, 0xFF, 200) + Bytes().fill(77, 0x02)},
            {"elsewhere/c.bin", byteLayout(kC, 0, 0)},
            {"freak2/00000000.bin", floatLayout(kE, kSeven.bits)}},
        {frameRecord(3, {0, 1, 2}, {"freak1/00000004.bin", "", "elsewhere/c.bin"})},
        {{{{kA, 3, -1}, {kB, 200, -1}}, {}, {{kC, 0, -1}}}}, {}});

    // Without info.json an entry that names its file holds the recorder's
    // 78-byte records; an entry without one keeps the legacy rule.
    cases.push_back({"RecorderFilesWithoutInfoJson", Filter::PARSER, "",
        {{"freak1/00000009.bin", byteLayout(kA, 1, 17) + byteLayout(kD, 2, 0)},
            {"freak2/00000000.bin", floatLayout(kB, kSixHundredForty.bits)}},
        {frameRecord(2, {0, 1}, {"freak1/00000009.bin", ""})},
        {{{{kA, 17, -1}, {kD, 0, -1}}, {{kB, 640, -1}}}}, {}});

    // An info.json that does not decide (no "freak1/" element, or no JSON
    // object) leaves the legacy rule.
    cases.push_back({"InfoJsonWithoutTheEntry", Filter::PARSER, R"({"data":[{"name":"freak1"},"freak1/"]})",
        {{"freak1/00000000.bin", floatLayout(kE, kTwelve.bits)}}, {frameRecord(1, {0})}, {{{{kE, 12, -1}}}}, {}});
    cases.push_back({"InfoJsonNotJson", Filter::PARSER, "{\"data\":[",
        {{"freak1/00000000.bin", floatLayout(kE, kTwelve.bits)}}, {frameRecord(1, {0})}, {{{{kE, 12, -1}}}}, {}});

    // Records with x or y not finite are dropped with a warning; the rest
    // stay, in order.
    cases.push_back({"NonFiniteCoordinatesAreDropped", Filter::PARSER, "",
        {{"freak1/00000000.bin", floatLayout(kA, kSeven.bits) + floatLayout(kNanX, kSeven.bits) +
                                     floatLayout(kInfiniteY, kSeven.bits) + floatLayout(kB, kSeven.bits)}},
        {frameRecord(1, {0})}, {{{{kA, 7, -1}, {kB, 7, -1}}}},
        {"Non-finite point coordinates: [nan, 100.750000].", "Non-finite point coordinates: [7.000000, inf]."}});

    // Names that leave the folder are not opened, even when the file exists;
    // the first is warned about by name, the rest counted at the end.
    cases.push_back({"PathsLeavingTheFolderAreRefused", Filter::PARSER, kByteLayoutInfo,
        {{"inside.bin", byteLayout(kC, 0, 9)}, {"../freak_outside.bin", byteLayout(kE, 0, 1)}},
        {frameRecord(3, {0, 1, 2}, {"../freak_outside.bin", "", "inside.bin"}),
            frameRecord(3, {0, 1, 2}, {"sub/../../freak_outside.bin", "/etc/hostname", "inside.bin"})},
        {{{}, {}, {{kC, 9, -1}}}, {{}, {}, {{kC, 9, -1}}}},
        {"../freak_outside.bin leaves the recording folder and is not read",
            "2 more FREAK descriptor files could not be read"}});

    // The detector reads dumps for the cameras with an image only; the
    // others keep upstream's features. The fifth value's bytes become
    // `reserved`, the size is -1, and non-finite points are dropped too.
    cases.push_back({"DetectorReadsDumpsOfCamerasWithImages", Filter::DETECTOR, "",
        {{"freak-bin1/00000000.bin", dump(kA, 0x11223344u) + dump(kB, 0xFFFFFFFFu) + Bytes().fill(83, 0x03)},
            {"freak-bin1/00000001.bin", dump(kNanX, 0) + dump(kC, 5)},
            {"freak-bin2/00000000.bin", dump(kE, 0)}},
        {frameRecord(2, {0}), frameRecord(2, kNoImages), frameRecord(2, {0})},
        {{{{kA, -1, 0x11223344}, {kB, -1, -1}}, {upstream}}, {{upstream}, {upstream}},
            {{{kC, -1, 5}}, {upstream}}},
        {"Non-finite point coordinates: [nan, 100.750000]."}});

    // Errors: the process lives, the caller gets an exception naming the file.
    cases.push_back({"LayoutNotAString", Filter::PARSER, R"({"data":[{"name":"freak1/","binary layout":78}]})", {},
        {frameRecord(1, {0})}, {}, {}, Failure::FORMAT, {"info.json", "binary layout"}});
    cases.push_back({"LayoutMissing", Filter::PARSER, R"({"data":[{"name":"freak1/"}]})", {}, {frameRecord(1, {0})},
        {}, {}, Failure::FORMAT, {"info.json", "binary layout"}});
    cases.push_back({"LayoutNameUnknown", Filter::PARSER, R"({"data":[{"name":"freak1/","binary layout":"64bfffBB"}]})",
        {}, {frameRecord(1, {0})}, {}, {}, Failure::OUT_OF_RANGE, {"info.json", "64bfffBB", "invalid map<K, T> key"}});
    cases.push_back({"DumpMissing", Filter::DETECTOR, "", {{"freak-bin1/00000000.bin", dump(kA, 0)}},
        {frameRecord(2, {0, 1})}, {}, {}, Failure::FORMAT,
        {"Built without FREAK detector support.", "freak-bin2/00000000.bin"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FreakFilterTest, testing::ValuesIn(freakCases()),
    [](const testing::TestParamInfo<FreakCase> &info) { return std::string(info.param.name); });

// The same filters in a replay: an unusable info.json stops the replay
// from being built, a missing dump ends the replay with an error raised by
// the call that read the record (replayOneLine, or close after
// startReplay); the engine got what was read before.
TEST(FreakFilterReplay, InputErrorsReachTheCaller) {
    using namespace velmora_test;
    std::vector<std::string> lines;
    for (int k = 0; k < 3; ++k) lines.push_back(frameLine(k, 10.0 + 0.1 * k));
    const std::string folder = writeReplayFolder("freak_replay", lines, kReplayStereoCalibration,
        "useStereo: true\nuseRecordedFreakFeatures: true\nuseFreakDescriptors: true\n");
    writePngStream(folder, 0, 3);
    writePngStream(folder, 1, 3);
    for (int camera = 1; camera <= 2; ++camera) {
        writeTextFile(folder + "/freak-bin" + std::to_string(camera) + "/00000000.bin", dump(kA, 0).text());
    }
    writeTextFile(folder + "/freak-bin1/00000001.bin", dump(kB, 0).text());

    writeTextFile(folder + "/info.json", R"({"data":[{"name":"freak1/","binary layout":"64BfffBBB"}]})");
    EXPECT_THROW(buildFakeReplay(folder), std::out_of_range);
    fs::remove(folder + "/info.json");

    {
        FakeReplay fake = buildFakeReplay(folder);
        bool first = false;
        bool second = false;
        std::string text;
        const std::string warnings = captureOutput([&] {
            first = fake.replay->replayOneLine();
            try {
                second = fake.replay->replayOneLine();
            } catch (const RecordingFormatError &e) {
                text = e.what();
            }
        }).err;
        EXPECT_TRUE(first);
        EXPECT_FALSE(second);
        EXPECT_NE(text.find("freak-bin2/00000001.bin"), std::string::npos) << text;
        EXPECT_FALSE(fake.replay->replayOneLine());
        const std::vector<EngineCall> calls = fake.log->calls();
        ASSERT_EQ(calls.size(), 1u);
        // Recorded FREAK features go as a frame set, the only input that
        // carries them (stereo frames would be dropped for want of them).
        ASSERT_EQ(calls[0].name, "addFrameSet");
        // The parser found no legacy files (warned once) before the
        // detector filled both cameras.
        EXPECT_NE(warnings.find("freak1/00000000.bin does not open"), std::string::npos) << warnings;
    }
    {
        FakeReplay fake = buildFakeReplay(folder);
        bool raised = false;
        captureOutput([&] {
            fake.replay->startReplay();
            // Closing at once would stop the replay before the record.
            for (int wait = 0; wait < 5000 && !fake.replay->getQueueState(); ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            try {
                fake.replay->close();
            } catch (const RecordingFormatError &) {
                raised = true;
            }
        });
        EXPECT_TRUE(raised);
    }
}

} // namespace

} // namespace test_freak_filters
