// A recording whose writer stopped in the middle of a line: data.jsonl cut at
// 100 pseudo-random byte offsets. Every cut reads the records of the whole
// lines before it, then ends with the last line itself when the cut left it
// whole, or with the error that names the cut line as cut short.

#include "recording_fixture.hpp"

#include "replay/input_jsonl.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace test_recording_cut {

namespace {

using odometry::InputRecord;

// Every kind of line, objects only (so that no proper prefix of a line is
// valid JSON), with a non-ASCII name so that cuts fall inside UTF-8 too.
const char kLines[] =
    "{\"version\":\"1.0.0\"}\n"
    "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.1,0.2,0.3]},\"time\":1.5}\n"
    "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[0.0,9.81,-0.5]},\"time\":1.501}\n"
    "{\"sensor\":{\"type\":\"altitude\",\"values\":[12.300000190734863]},\"time\":1.6}\n"
    "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLengthX\":400.0,\"focalLengthY\":401.5,"
    "\"principalPointX\":320.0,\"principalPointY\":240.0},\"colorFormat\":\"gray\",\"height\":480,\"width\":640},"
    "{\"cameraInd\":1,\"colorFormat\":\"gray\",\"features\":[{\"id\":3,\"point\":[1.5,2.5]}],\"height\":480,"
    "\"width\":640}],\"number\":0,\"time\":1.7}\n"
    "{\"gps\":{\"accuracy\":2.0,\"altitude\":30.0,\"enuPositionCovariance\":[[4,0,0],[0,4,0],[0,0,4]],"
    "\"latitude\":60.17,\"longitude\":24.94},\"time\":1.8}\n"
    "{\"rtkgps\":{\"accuracy\":0.1,\"altitude\":30.0,\"latitude\":60.17,\"longitude\":24.94,"
    "\"verticalAccuracy\":0.2},\"time\":1.9}\n"
    "{\"lidar\":{\"dataFile\":\"sweep.bin\",\"model\":\"Livox MID-70\"},\"time\":2.0}\n"
    "{\"depth\":{},\"time\":2.1}\n"
    "{\"externalPose\":{\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},\"orientationVariance\":0.01,"
    "\"position\":{\"x\":1.0,\"y\":2.0,\"z\":3.0},\"positionCovariance\":[[1,0,0],[0,1,0],[0,0,1]]},\"time\":2.2}\n"
    "{\"time\":2.3,\"trigger\":{\"tag\":17}}\n"
    "{\"droppedFrame\":true,\"time\":2.4}\n"
    "{\"groundTruth\":{\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},\"position\":{\"x\":0.5,\"y\":0.5,"
    "\"z\":0.5}},\"name\":\"K\xc3\xa4yr\xc3\xa4\",\"time\":2.5}\n"
    "{\"output\":{\"status\":\"TRACKING\"},\"time\":2.6}\n"
    "{\"time\":2.7,\"vps\":{\"points\":[[1,2,3]],\"pose\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},"
    "\"rays\":[[0,0,1]]}}\n"
    "{\"frames\":[{\"cameraInd\":0,\"missingBitmap\":true}],\"number\":1,\"time\":2.8}\n";

// What the test compares of a record.
std::string describe(const InputRecord &r) {
    std::ostringstream s;
    s.precision(17);
    s << r.time << " #" << r.frameNumber << " tag " << r.triggerTag;
    if (r.accelerometer) s << " acc " << r.accelerometer->y;
    if (r.gyroscope) s << " gyro " << r.gyroscope->z;
    if (r.altitude) s << " alt " << *r.altitude;
    if (r.vps) s << " vps " << r.vps->size();
    if (r.frames) {
        s << " frames";
        for (const odometry::InputRecordFrame &f : *r.frames) {
            s << " [" << f.width << "x" << f.height << " " << f.colorFormat << " " << f.features.size() << " "
              << f.cameraParameters.focalLengthY << (f.missingBitmap ? " missing" : "") << "]";
        }
    }
    if (r.gnss) s << " gnss " << r.gnss->covariance[2][2];
    if (r.lidar) s << " lidar " << r.lidar->points.size();
    if (r.pose) s << " pose " << r.pose->pose.position.z << " " << r.pose->orientationVariance;
    if (r.referencePoseLine) s << " line " << *r.referencePoseLine;
    return s.str();
}

TEST(RecordingCut, EveryCutEndsCleanly) {
    const std::string text = kLines;
    const std::string folder = velmora_test::writeRecording("whole", text);
    velmora_test::writeTextFile(folder + "/sweep.bin", std::string(19 * 3, '\x01'));
    const velmora_test::ReadBack whole = velmora_test::readRecording(folder);
    ASSERT_EQ(whole.warnings, "");
    std::vector<std::size_t> lineEnds;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') lineEnds.push_back(i + 1);
    }
    ASSERT_EQ(whole.records.size(), lineEnds.size());

    std::mt19937 generator(2024);
    int cutInside = 0;
    for (int cutIndex = 0; cutIndex < 100; ++cutIndex) {
        const std::size_t cut = generator() % (text.size() + 1);
        velmora_test::writeTextFile(folder + "/data.jsonl", text.substr(0, cut));
        std::size_t wholeLines = 0;
        while (wholeLines < lineEnds.size() && lineEnds[wholeLines] <= cut) ++wholeLines;
        const std::size_t lineStart = wholeLines == 0 ? 0 : lineEnds[wholeLines - 1];
        // A cut just before a line end leaves that line whole, without its
        // newline: it is read normally.
        const bool lastWhole = wholeLines < lineEnds.size() && cut == lineEnds[wholeLines] - 1;

        auto input = createInputJSONL(folder, nullptr);
        std::vector<std::string> got;
        std::vector<std::string> errors;
        const std::string warnings = velmora_test::captureOutput([&] {
            InputRecord record;
            // A line that cannot be read is raised; the reader goes on.
            for (int calls = 0; calls < 100; ++calls) {
                try {
                    if (!input->next(record)) break;
                    got.push_back(describe(record));
                } catch (const RecordingLineError &error) {
                    const bool cut = error.problem() == RecordingLineError::Problem::CUT_SHORT;
                    errors.push_back(std::string(cut ? "cut" : "other") + " line " + std::to_string(error.line()));
                }
            }
        }).err;
        EXPECT_EQ(warnings, "") << "cut at " << cut;

        const std::size_t expectedCount = wholeLines + (lastWhole ? 1 : 0);
        ASSERT_GE(got.size(), wholeLines) << "cut at " << cut;
        for (std::size_t i = 0; i < wholeLines; ++i) {
            ASSERT_EQ(got[i], describe(whole.records[i])) << "cut at " << cut << ", record " << i;
        }
        if (lastWhole) {
            EXPECT_EQ(got.size(), expectedCount) << "cut at " << cut;
            EXPECT_TRUE(errors.empty()) << "cut at " << cut;
        } else if (cut == lineStart) {
            EXPECT_EQ(got.size(), wholeLines);
            EXPECT_TRUE(errors.empty()) << "cut at a line start";
        } else {
            EXPECT_EQ(got.size(), wholeLines) << "cut at " << cut;
            EXPECT_EQ(errors, std::vector<std::string>{"cut line " + std::to_string(wholeLines + 1)})
                << "cut at " << cut;
            ++cutInside;
        }
    }
    // The draw covers both outcomes, not only cuts at line ends.
    EXPECT_GT(cutInside, 50);
}

} // namespace

} // namespace test_recording_cut
