// The text of every kind of data.jsonl line, written out by hand, and the
// counters and long-lived entries that tie the frame records together.

#include "recorder/recorder.hpp"

#include "support/log_capture.hpp"
#include "support/recording_files.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace test_recording_lines {

namespace {

using velmora::ColorFormat;
using recorder::Recorder;

// Pictures of 4 x 2 pixels (grey, RGB, RGBA, 16-bit depth) and 2 x 2 depth
// pictures; their content does not matter here.
struct Pictures {
    // The recorder is given pointers and sizes but no buffer length, so each buffer must hold
    // width x height x bytes per pixel: 4 x 2 x 3 = 24 for RGB, 4 x 2 x 4 = 32 for RGBA.
    std::vector<std::uint8_t> gray = std::vector<std::uint8_t>(8, 10);
    std::vector<std::uint8_t> rgb = std::vector<std::uint8_t>(24, 20);
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(32, 30);
    std::vector<std::uint8_t> depth = std::vector<std::uint8_t>(16, 40);      // 4 x 2, 16 bits
    std::vector<std::uint8_t> smallDepth = std::vector<std::uint8_t>(8, 50); // 2 x 2, 16 bits
};

// Built on first use, so it does not depend on the order in which static objects are set up, and
// it lives to the end of the program: pointers taken from it stay valid while a recorder runs.
const Pictures &pictures() {
    static const Pictures instance;
    return instance;
}

// 1.5, 2.25 and 3 are exact in binary but 0.1f is not: widened to double it is written as
// 0.10000000149011612, which the expected lines have to spell out.
const std::vector<velmora::MonocularFeature> kFeatures = {{7, {1.5f, 2.25f}}, {9, {0.1f, 3.0f}}};

// One recording and its whole result: record() is run with a live recorder, and lines holds what
// data.jsonl must contain after the header. When at least one picture was given, that includes the
// closing recordingEnd line, whose time is that of the last record.
struct GoldenCase {
    const char *name;
    std::function<void(Recorder &)> record;
    std::vector<std::string> lines;
};

class GoldenLines : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenLines, AreWrittenExactly) {
    const GoldenCase &c = GetParam();
    EXPECT_EQ(velmora_test::recordAndRead(velmora_test::scratchFolder(), c.record), c.lines);
}

// Marks a picture that was not given; a plain nullptr in the calls below stands for camera
// parameters or features.
const std::uint8_t *const kNoPicture = nullptr;

// Rules that hold for the expected lines: keys are in ascending byte order at each level,
// floating-point values keep a fraction or exponent (2 is written 2.0), whole numbers such as
// sizes and indices do not, and pictureIndex is the picture's position in its stream or -1 without
// one. New cases have to follow them, since the comparison is on text.
INSTANTIATE_TEST_SUITE_P(Recorder, GoldenLines,
    testing::Values(
        GoldenCase{"Gyroscope", [](Recorder &r) { r.recordGyro(1.5, {0.1, 0.2, 0.3}); },
            {R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":1.5})"}},
        GoldenCase{"AccelerometerAtAnIntegralTime", [](Recorder &r) { r.recordAcc(2, {0, -9.81, 1e-05}); },
            {R"({"sensor":{"type":"accelerometer","values":[0.0,-9.81,1e-05]},"time":2.0})"}},
        GoldenCase{"AltitudeWidenedFromSinglePrecision", [](Recorder &r) { r.recordAltitude(3.25, 12.3f); },
            {R"({"sensor":{"type":"altitude","values":[12.300000190734863]},"time":3.25})"}},
        GoldenCase{"Gnss",
            [](Recorder &r) {
                // The position is given as latitude, longitude and altitude, but the sorted keys
                // place altitude first of the three.
                r.recordGnss(4, {60.17, 24.94, 15.5}, {{{1, 0.5, 0}, {0.5, 2, 0}, {0, 0, 9}}}, 1.5);
            },
            {R"({"gps":{"accuracy":1.5,"altitude":15.5,"enuPositionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],)"
             R"([0.0,0.0,9.0]],"latitude":60.17,"longitude":24.94},"time":4.0})"}},
        GoldenCase{"Vps",
            [](Recorder &r) {
                // Each pair is a ray and its point. They are written as two parallel arrays, so
                // entry i of rays belongs to entry i of points.
                r.recordVps(5, {{{0, 0, 1}, {1, 2, 3}}, {{0.5, 0, 1}, {-1, 0, 1e16}}});
                // No pairs still gives both keys with empty arrays, so a reader can look them up
                // without a check.
                r.recordVps(5.5, {});
            },
            {R"({"time":5.0,"vps":{"points":[[1.0,2.0,3.0],[-1.0,0.0,1e+16]],"rays":[[0.0,0.0,1.0],[0.5,0.0,1.0]]}})",
                R"({"time":5.5,"vps":{"points":[],"rays":[]}})"}},
        GoldenCase{"ExternalPose",
            [](Recorder &r) {
                // The quaternion is passed in the order x, y, z, w: 0.8 is the last number here
                // and comes out under "w".
                r.recordExternalPose({6, {1, 2, 3}, {0, 0, 0.6, 0.8}}, {{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.01}}},
                    0.05);
            },
            {R"({"externalPose":{"orientation":{"w":0.8,"x":0.0,"y":0.0,"z":0.6},"orientationVariance":0.05,)"
             R"("position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[0.01,0.0,0.0],[0.0,0.01,0.0],)"
             R"([0.0,0.0,0.01]]},"time":6.0})"}},
        GoldenCase{"NamedPosesTakeTheirPlaceByByteOrder",
            [](Recorder &r) {
                // The name becomes a key beside "time", so it decides which comes first: "ARKit"
                // and "groundTruth" sort before "time", "vive" after it.
                r.recordPose("groundTruth", {7.5, {1, 0, 0}, {0, 0, 0, 1}});
                r.recordPose("ARKit", {7.75, {0, 1, 0}, {0, 0, 0, 1}});
                r.recordPoseWithVelocity("vive", {8, {0, 0, -2}, {0, 0, 0, 1}}, {0.5, 0, 0});
            },
            {R"({"groundTruth":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":0.0,"z":0.0}},)"
             R"("time":7.5})",
                R"({"ARKit":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":1.0,"z":0.0}},)"
                R"("time":7.75})",
                R"({"time":8.0,"vive":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                R"("position":{"x":0.0,"y":0.0,"z":-2.0},"velocity":{"x":0.5,"y":0.0,"z":0.0}}})"}},
        GoldenCase{"TriggerAsTheEngineRecordsIt",
            [](Recorder &r) { r.recordJson({{"time", 12.5}, {"trigger", {{"tag", 3}}}}); },
            {R"({"time":12.5,"trigger":{"tag":3}})"}},
        GoldenCase{"RgbdWithoutDepthIsADroppedFrame",
            [](Recorder &r) {
                // Without the depth picture the colour picture is not stored either: both entries
                // have pictureIndex -1, and stream 0 took nothing (handedOver 0) and lists frame 0
                // as lost. The range [0,0] includes both ends, so it is one frame. The depth
                // stream got no picture and is absent from the end line.
                r.recordRGBDFrame(9, 4, 2, 2, 2, pictures().rgb.data(), kNoPicture, ColorFormat::RGB,
                    ColorFormat::GRAY16, 0.001, 30, true);
            },
            {R"({"droppedFrame":true,"time":9.0})",
                R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"pictureIndex":-1,"width":4},)"
                R"({"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"features":[],)"
                R"("hasDepth":true,"height":2,"number":0,"pictureIndex":-1,"type":"depth","width":2}],)"
                R"("number":0,"time":9.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":0,)"
                R"("lostFrames":[[0,0]],"stored":0}]},"time":9.0})"}},
        GoldenCase{"RgbdFrame",
            [](Recorder &r) {
                r.recordRGBDFrame(3, 4, 2, 2, 2, pictures().rgba.data(), pictures().smallDepth.data(),
                    ColorFormat::RGBA, ColorFormat::GRAY16, 0.001, 30, false);
            },
            {R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"pictureIndex":0,"width":4},)"
             R"({"aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"features":[],)"
             R"("hasDepth":true,"height":2,"number":0,"pictureIndex":0,"type":"depth","width":2}],"number":0,)"
             R"("time":3.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":3.0})"}},
        GoldenCase{"MonoFramesKeepTheirCameraParameters",
            [](Recorder &r) {
                const recorder::Intrinsics given{300, 301, 2, 1};
                // Negative values count as not given, just like a null pointer.
                const recorder::Intrinsics notGiven{-1, -1, -1, -1};
                // Only this call passes usable parameters. The camera's entry keeps them, so the
                // next two records repeat 300, 301, 2 and 1 instead of losing or overwriting them.
                r.recordMonoFrame(1, 4, 2, pictures().gray.data(), &given, ColorFormat::GRAY, 30);
                r.recordMonoFrame(1.1, 4, 2, pictures().gray.data(), nullptr, ColorFormat::GRAY, 30);
                r.recordMonoFrame(1.2, 4, 2, pictures().gray.data(), &notGiven, ColorFormat::GRAY, 30);
            },
            {R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":300.0,"focalLengthY":301.0,)"
             R"("principalPointX":2.0,"principalPointY":1.0},"colorFormat":"gray","height":2,)"
             R"("pictureIndex":0,"width":4}],"number":0,"time":1.0})",
                R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":300.0,"focalLengthY":301.0,)"
                R"("principalPointX":2.0,"principalPointY":1.0},"colorFormat":"gray","height":2,)"
                R"("pictureIndex":1,"width":4}],"number":1,"time":1.1})",
                R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":300.0,"focalLengthY":301.0,)"
                R"("principalPointX":2.0,"principalPointY":1.0},"colorFormat":"gray","height":2,)"
                R"("pictureIndex":2,"width":4}],"number":2,"time":1.2})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":3,)"
                R"("lostFrames":[],"stored":3}]},"time":1.2})"}},
        GoldenCase{"RgbaIsNamedRgb",
            [](Recorder &r) {
                // Four bytes per pixel go in, yet the entry says "rgb"; the alpha channel is not
                // visible in the record.
                r.recordMonoFrame(1, 4, 2, pictures().rgba.data(), nullptr, ColorFormat::RGBA, 30);
            },
            {R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"pictureIndex":0,"width":4}],)"
             R"("number":0,"time":1.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":1.0})"}},
        GoldenCase{"StereoWithTheRightPictureMissing",
            [](Recorder &r) {
                // A missing right picture keeps its entry with pictureIndex -1 and, unlike a
                // missing RGBD depth picture, causes no dropped-frame line; the left one is still
                // stored. Stream 1 is not in the end line because it took no picture.
                r.recordStereoFrame(2, 4, 2, pictures().gray.data(), kNoPicture, nullptr, nullptr,
                    ColorFormat::GRAY, 30);
            },
            {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":0,"pictureIndex":0,)"
             R"("width":4},{"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"pictureIndex":-1,)"
             R"("width":4}],"number":0,"time":2.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":2.0})"}},
        GoldenCase{"MonoFeaturesAsTheEngineRecordsThem",
            [](Recorder &r) {
                // No picture at all: the record is preceded by a dropped-frame line, but the
                // features are still kept. With ColorFormat::NONE there are no entries for the two
                // images, and as no picture was given there is no recordingEnd line.
                r.recordMonoFeaturesWithDepth(4, 640, 480, kFeatures.data(), kFeatures.size(), kNoPicture,
                    ColorFormat::GRAY16, kNoPicture, kNoPicture, ColorFormat::NONE, 1.0, 30);
            },
            {R"({"droppedFrame":true,"time":4.0})",
                R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,)"
                R"("features":[{"id":7,"point":[1.5,2.25]},{"id":9,"point":[0.10000000149011612,3.0]}],)"
                R"("hasDepth":false,"height":480,"number":0,"pictureIndex":-1,"type":"depth","width":640}],)"
                R"("number":0,"time":4.0})"}},
        GoldenCase{"FeaturesWithDepthAndImages",
            [](Recorder &r) {
                // The count of 1 takes just the first of kFeatures. Depth becomes camera 0 and the
                // two images cameras 1 and 2, each with its own raw file.
                r.recordMonoFeaturesWithDepth(4.5, 4, 2, kFeatures.data(), 1, pictures().depth.data(),
                    ColorFormat::GRAY16, pictures().gray.data(), pictures().gray.data(), ColorFormat::GRAY, 0.5, 30);
            },
            {R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.5,)"
             R"("features":[{"id":7,"point":[1.5,2.25]}],"hasDepth":true,"height":2,"number":0,)"
             R"("pictureIndex":0,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":2,)"
             R"("number":0,"pictureIndex":0,"width":4},{"cameraInd":2,"colorFormat":"gray","height":2,)"
             R"("number":0,"pictureIndex":0,"width":4}],"number":0,"time":4.5})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":2,"file":"data3.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":4.5})"}},
        GoldenCase{"UnalignedDepth",
            [](Recorder &r) {
                // The depth picture is 2 x 2 while the frame is 4 x 2, so its size goes into
                // depthWidth and depthHeight, and width and height stay those of the frame.
                r.recordUnalignedStereoDepth(5, 4, 2, kFeatures.data(), 1, 2, 2, pictures().smallDepth.data(),
                    ColorFormat::GRAY16, 0.001, pictures().gray.data(), ColorFormat::GRAY, 30);
            },
            {R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,)"
             R"("depthScale":0.001,"depthWidth":2,"features":[{"id":7,"point":[1.5,2.25]}],"hasDepth":true,)"
             R"("height":2,"number":0,"pictureIndex":0,"type":"depth","width":4},{"cameraInd":1,)"
             R"("colorFormat":"gray","height":2,"number":0,"pictureIndex":0,"width":4}],"number":0,)"
             R"("time":5.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":5.0})"}},
        GoldenCase{"MonoAndStereoFeatures",
            [](Recorder &r) {
                r.recordMonoFeatures(8.5, 640, 480, kFeatures.data(), 1);
                // One id with its point in the left and in the right picture. The record splits
                // it, so the same id 5 stands in the entries of both cameras.
                const velmora::StereoFeature stereo{5, {1, 2}, {0.5f, 2}};
                r.recordStereoFeatures(8.75, 640, 480, &stereo, 1);
            },
            {R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.5,2.25]}],"height":480,)"
             R"("pictureIndex":-1,"width":640}],"number":0,"time":8.5})",
                R"({"frames":[{"cameraInd":0,"features":[{"id":5,"point":[1.0,2.0]}],"height":480,)"
                R"("pictureIndex":-1,"width":640},{"cameraInd":1,"features":[{"id":5,"point":[0.5,2.0]}],)"
                R"("height":480,"pictureIndex":-1,"width":640}],"number":1,"time":8.75})"}},
        GoldenCase{"StereoFeaturesWithDepthAreTwoRecords",
            [](Recorder &r) {
                const velmora::MonocularFeature first{1, {1, 1}};
                const velmora::MonocularFeature second{2, {2, 2}};
                const std::uint8_t *image = pictures().gray.data();
                // Each side gives a record of its own with the same time: the first uses cameras 0
                // to 2, the second 3 to 5. In the second record the depth entry's number is the
                // record number 1, while the image entries count their own streams and start at 0.
                r.recordStereoFeaturesWithDepth(9.5, 4, 2, &first, &second, 1, 1, pictures().depth.data(),
                    pictures().depth.data(), ColorFormat::GRAY16, image, image, image, image, ColorFormat::GRAY, 0.25,
                    30);
            },
            {R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.25,)"
             R"("features":[{"id":1,"point":[1.0,1.0]}],"hasDepth":true,"height":2,"number":0,)"
             R"("pictureIndex":0,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":2,)"
             R"("number":0,"pictureIndex":0,"width":4},{"cameraInd":2,"colorFormat":"gray","height":2,)"
             R"("number":0,"pictureIndex":0,"width":4}],"number":0,"time":9.5})",
                R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"gray16","depthScale":0.25,)"
                R"("features":[{"id":2,"point":[2.0,2.0]}],"hasDepth":true,"height":2,"number":1,)"
                R"("pictureIndex":0,"type":"depth","width":4},{"cameraInd":4,"colorFormat":"gray","height":2,)"
                R"("number":0,"pictureIndex":0,"width":4},{"cameraInd":5,"colorFormat":"gray","height":2,)"
                R"("number":0,"pictureIndex":0,"width":4}],"number":1,"time":9.5})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":2,"file":"data3.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":3,"file":"data4.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":4,"file":"data5.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":5,"file":"data6.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":9.5})"}},
        GoldenCase{"FrameSetWithADepthFrame",
            [](Recorder &r) {
                const velmora::MonocularFeature depthFeature{3, {4.5f, 5.5f}};
                velmora::InputFrame frames[2];
                // The entry of this picture shows neither its size nor the two features passed
                // with it; the depth frame's entry has both.
                frames[0] = {pictures().gray.data(), 4, 2, 0, ColorFormat::GRAY, false, 1.0f, kFeatures.data(), 2};
                // The scale is a float here, so it is written as 0.0010000000474974513 and not as
                // the 0.001 of the calls that take a double.
                frames[1] = {
                    pictures().smallDepth.data(), 2, 2, 0, ColorFormat::GRAY16, true, 0.001f, &depthFeature, 1};
                r.recordFrameSet({frames, 2, 6.0, 0}, 30);
            },
            {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","pictureIndex":0},{"aligned":true,)"
             R"("cameraInd":1,"colorFormat":"gray16","depthScale":0.0010000000474974513,"features":[{"id":3,)"
             R"("point":[4.5,5.5]}],"hasDepth":true,"height":2,"pictureIndex":0,"width":2}],"number":0,)"
             R"("time":6.0})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":6.0})"}},
        GoldenCase{"DepthEntryIsLongLived",
            [](Recorder &r) {
                // This call leaves depthWidth and depthHeight in the entry of camera 0, and
                // nothing clears them.
                r.recordUnalignedStereoDepth(5, 4, 2, nullptr, 0, 2, 2, pictures().smallDepth.data(),
                    ColorFormat::GRAY16, 0.001, kNoPicture, ColorFormat::NONE, 30);
                // The frame set writes the same entry again: what it sets is replaced (aligned,
                // depthScale, width), while the depth size of the first call remains. hasDepth is
                // true for a depth frame even without a picture; the missing picture shows in
                // colorFormat "none" and pictureIndex -1.
                velmora::InputFrame depth{kNoPicture, 2, 2, 0, ColorFormat::GRAY16, true, 0.5f};
                r.recordFrameSet({&depth, 1, 5.5, 0}, 30);
            },
            {R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,)"
             R"("depthScale":0.001,"depthWidth":2,"features":[],"hasDepth":true,"height":2,"number":0,)"
             R"("pictureIndex":0,"type":"depth","width":4}],"number":0,"time":5.0})",
                R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthHeight":2,)"
                R"("depthScale":0.5,"depthWidth":2,"features":[],"hasDepth":true,"height":2,"number":0,)"
                R"("pictureIndex":-1,"type":"depth","width":2}],"number":1,"time":5.5})",
                R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":1,)"
                R"("lostFrames":[],"stored":1}]},"time":5.5})"}}),
    [](const testing::TestParamInfo<GoldenCase> &info) { return std::string(info.param.name); });

// Three FREAK records on the second frame of the fifth frame record.
TEST(Recorder, FreakDescriptorsGoToTheirFileAndTheEntryNamesIt) {
    const std::string folder = velmora_test::scratchFolder();
    std::vector<velmora::InputFreakFeature> freak(3);
    for (int i = 0; i < 3; ++i) {
        // The three descriptors hold the byte values 0 to 191 without a repeat, so a byte in the
        // wrong place or from the wrong feature shows.
        for (int b = 0; b < 64; ++b) freak[i].descriptor[b] = static_cast<std::uint8_t>(i * 64 + b);
        freak[i].x = 10.5f + i;
        freak[i].y = -2.25f * i;
        freak[i].trackId = 1000 + i;
        freak[i].reserved = -1;
        freak[i].size = 0x0105 + i; // only the lowest byte is stored
    }
    const velmora::InputFreakFeatures extra{freak.data(), freak.size()};
    const std::vector<std::string> lines = velmora_test::recordAndRead(folder, [&](Recorder &r) {
        // Four records first, so the frame set gets number 4 and its descriptor file the name
        // 00000004.bin. The folder is freak2 because the descriptors belong to camera 1.
        for (int i = 0; i < 4; ++i) r.recordMonoFrame(i, 4, 2, pictures().gray.data(), nullptr, ColorFormat::GRAY, 30);
        velmora::InputFrame frames[2];
        frames[0] = {kNoPicture, 4, 2, 0, ColorFormat::GRAY};
        frames[1] = {pictures().gray.data(), 4, 2, 0, ColorFormat::GRAY, false, 1.0f, kFeatures.data(), 2,
            &extra, velmora::INPUT_EXTRA_DATA_FREAK};
        r.recordFrameSet({frames, 2, 7.0, 0}, 30);
    });
    ASSERT_EQ(lines.size(), 6u) << "with the recording's end";
    EXPECT_EQ(lines[4], R"({"frames":[{"cameraInd":0,"colorFormat":"none","pictureIndex":-1},{"cameraInd":1,)"
                        R"("colorFormat":"gray","descriptorPath":"freak2/00000004.bin","height":2,"pictureIndex":0,)"
                        R"("width":4}],"number":4,"time":7.0})");

    // 78 bytes per record: descriptor, x, y, the track id's bytes, the low
    // byte of the reserved field and of the size.
    std::string expected;
    // f has to be a reference: its address less that of the first element gives the index used for
    // the size byte, 0x05, 0x06 and 0x07. The fields are copied in the machine's own byte order.
    for (const velmora::InputFreakFeature &f : freak) {
        char record[78];
        std::memcpy(record, f.descriptor, 64);
        std::memcpy(record + 64, &f.x, 4);
        std::memcpy(record + 68, &f.y, 4);
        std::memcpy(record + 72, &f.trackId, 4);
        record[76] = static_cast<char>(0xff);
        record[77] = static_cast<char>(0x05 + (&f - freak.data()));
        expected.append(record, 78);
    }
    const std::string written = velmora_test::readBinaryFile(folder + "/freak2/00000004.bin");
    EXPECT_EQ(written.size(), 234u);
    // Compared as a bool so that a mismatch does not print 234 bytes of binary data.
    EXPECT_TRUE(written == expected);
    const std::set<std::string> files = velmora_test::listTree(folder);
    EXPECT_EQ(files.count("freak1"), 0u) << "frame 0 has no descriptors";
}

// Frame record numbers count frame records only; each stream counts the
// records that count it, whether or not its picture was there.
TEST(Recorder, FrameAndStreamCounters) {
    const Pictures &p = pictures();
    const std::vector<std::string> lines = velmora_test::recordAndRead(velmora_test::scratchFolder(), [&](Recorder &r) {
        r.recordStereoFrame(0, 4, 2, p.gray.data(), p.gray.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
        // With ColorFormat::NONE and no depth picture this gives a dropped-frame line and a record
        // with the depth entry alone. It uses up record number 1 but does not advance the count of
        // stream 0.
        r.recordMonoFeaturesWithDepth(1, 4, 2, nullptr, 0, kNoPicture, ColorFormat::GRAY16, kNoPicture, kNoPicture,
            ColorFormat::NONE, 1.0, 30);
        r.recordStereoFrame(2, 4, 2, kNoPicture, kNoPicture, nullptr, nullptr, ColorFormat::GRAY, 30);
        // The same call but with GRAY: the images now get entries although their pictures are
        // missing, and no dropped-frame line is written.
        r.recordMonoFeaturesWithDepth(3, 4, 2, nullptr, 0, kNoPicture, ColorFormat::GRAY16, kNoPicture, kNoPicture,
            ColorFormat::GRAY, 1.0, 30);
        r.recordUnalignedStereoDepth(4, 4, 2, nullptr, 0, 2, 2, kNoPicture, ColorFormat::GRAY16, 1.0, kNoPicture,
            ColorFormat::GRAY, 30);
        r.recordStereoFrame(5, 4, 2, p.gray.data(), kNoPicture, nullptr, nullptr, ColorFormat::GRAY, 30);
    });
    // Per line: the record number (-1 for a dropped frame) and the
    // (cameraInd, number, pictureIndex) of its entries: the position of
    // the entry's picture in its stream, -1 without one.
    struct Seen {
        int number;
        std::vector<std::tuple<int, int, int>> entries;
        bool operator==(const Seen &o) const { return number == o.number && entries == o.entries; }
    };
    std::vector<Seen> seen;
    // Stops before the last line, the recordingEnd. Writing i + 1 < size() keeps an empty list
    // from wrapping round to a huge bound.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i]);
        if (record.contains("droppedFrame")) {
            EXPECT_FALSE(record.contains("number"));
            seen.push_back({-1, {}});
            continue;
        }
        Seen s{record.at("number").get<int>(), {}};
        for (const auto &entry : record.at("frames")) {
            s.entries.emplace_back(entry.at("cameraInd").get<int>(), entry.at("number").get<int>(),
                entry.at("pictureIndex").get<int>());
        }
        seen.push_back(s);
    }
    // For camera 0, the stereo records 0, 2 and 5 give the stream numbers 0, 1 and 2; the depth
    // records between them show the record number instead. Camera 1 is counted in records 0, 2, 3,
    // 4 and 5, hence 0 to 4. The pictureIndex moves only with stored pictures: the left picture of
    // record 5 is the second in its stream, so it has index 1.
    const std::vector<Seen> expected = {
        {0, {{0, 0, 0}, {1, 0, 0}}},
        {-1, {}},
        {1, {{0, 1, -1}}}, // the depth entry's "number" is the record number
        {2, {{0, 1, -1}, {1, 1, -1}}},
        {3, {{0, 3, -1}, {1, 2, -1}, {2, 0, -1}}},
        {4, {{0, 4, -1}, {1, 3, -1}}},
        {5, {{0, 2, 1}, {1, 4, -1}}},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i] == expected[i]) << "line " << i << ": " << lines[i];
    }
    // The end: two pictures in stream 0, one in stream 1, none lost.
    EXPECT_EQ(lines.back(), R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.bin","handedOver":2,)"
                            R"("lostFrames":[],"stored":2},{"cameraInd":1,"file":"data2.bin","handedOver":1,)"
                            R"("lostFrames":[],"stored":1}]},"time":5.0})");
}

TEST(Recorder, JsonStringsAreStoredAsGivenWhenTheyAreOneLine) {
    const std::string folder = velmora_test::scratchFolder();
    std::vector<std::string> lines;
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        lines = velmora_test::recordAndRead(folder, [](Recorder &r) {
            // Already one line, so spaces and key order stay as given.
            r.recordJsonString(R"({"b":1, "a":2})");
            // A line feed inside would split the record, so the text is parsed and written anew,
            // which sorts the keys and drops the spaces.
            r.recordJsonString("{\"b\":1,\n \"a\":2}");
            // A line feed at the very end is just removed; the odd space in "[2 ]" shows that the
            // rest was not rewritten.
            r.recordJsonString("{\"b\":1, \"a\":[2 ]}\n");
            r.recordJsonString("[1, 2,\n3]\n");
            // This and the next three calls are refused for text that is not JSON or not UTF-8.
            // They write no line and do not throw into the caller.
            r.recordJsonString("not json");
            r.recordJsonString("{\"name\":\"\xff\"}");
            r.recordJson({{"name", "\xc3"}}); // cut UTF-8 sequence
            r.recordPose("\xe9", {}); // Latin-1, not UTF-8
            r.recordGyro(1, {0, 0, 0});
        });
    });
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"b":1, "a":2})", R"({"a":2,"b":1})", R"({"b":1, "a":[2 ]})",
                         "[1,2,3]", R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":1.0})"}));
    // The first refused record is reported, the next ones only in the summary.
    const std::string &err = output.err;
    EXPECT_NE(err.find("Velmora WARN: A record was not written to " + folder + "/data.jsonl: [json.exception.parse_"),
        std::string::npos)
        << err;
    // First and last match are the same place, so the message appears just once.
    EXPECT_EQ(err.find("A record was not written"), err.rfind("A record was not written")) << err;
    EXPECT_NE(err.find("4 records were refused"), std::string::npos) << err;
}

TEST(RecorderDeathTest, ColourFormatsWithoutAName) {
    const std::string folder = velmora_test::scratchFolder();
    const odometry::Parameters parameters = velmora_test::rawStreamParameters();
    // The recorder is created inside the lambda, so it lives in the child process of each death
    // test. No pictures are passed: the format is checked even without them.
    auto rgbdWithColourFormat = [&](int code) {
        auto recorder = Recorder::create(folder, parameters);
        recorder->recordRGBDFrame(0, 4, 2, 2, 2, kNoPicture, kNoPicture, static_cast<ColorFormat>(code),
            ColorFormat::GRAY16, 1.0, 30, true);
    };
    EXPECT_DEATH(rgbdWithColourFormat(8), "Velmora ERROR: Unsupported recorder color format 8");
    EXPECT_DEATH(rgbdWithColourFormat(-1), "Velmora ERROR: Unsupported recorder color format -1");
    EXPECT_EQ(recorder::colorFormatName(static_cast<ColorFormat>(4)), std::string("rgba"));
    // BGR is refused with a message of its own, unlike an unknown code. The pattern is a regular
    // expression, so the brackets of "BGR(A)" are escaped.
    EXPECT_DEATH(recorder::colorFormatName(ColorFormat::BGR), "Velmora ERROR: BGR\\(A\\) color formats should not "
                                                             "be used in JSONL");
}

} // namespace

} // namespace test_recording_lines
