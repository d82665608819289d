// Recordings read back into input records: one table of hand-written
// data.jsonl fixtures with what each must give, then the errors, the
// stream lookup, the frame-rate estimate, lidar sweeps and reference tracks.

#include "recording_fixture.hpp"

#include "replay/recording_json.hpp"
#include "replay/reference_tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace test_recording_reader {

namespace {

using odometry::InputRecord;
using odometry::InputRecordFrame;
using velmora_test::BinaryRecord;
using velmora_test::ReadBack;
using velmora_test::readRecording;
using velmora_test::writeRecording;
using velmora_test::writeTextFile;

// Nothing but the time (and defaults) is set.
void expectOnlyTime(const InputRecord &r, double time) {
    // The record handed in may be one that was used for an earlier line, so these defaults also
    // show that nothing from that line was left behind.
    EXPECT_DOUBLE_EQ(r.time, time);
    EXPECT_EQ(r.frameNumber, -1);
    EXPECT_EQ(r.triggerTag, -1);
    // One check over all the optional parts: a failure says that something was set, but not which
    // part.
    EXPECT_FALSE(r.accelerometer || r.gyroscope || r.altitude || r.vps || r.frames || r.images || r.gnss ||
        r.lidar || r.pose || r.referencePoseLine || r.featureData);
}

// The ASSERT leaves this helper and not the calling test, so an absent vector is reported without
// being dereferenced while the caller's remaining checks still run.
void expectVector(const std::optional<velmora::Vector3d> &v, double x, double y, double z) {
    ASSERT_TRUE(v.has_value());
    EXPECT_DOUBLE_EQ(v->x, x);
    EXPECT_DOUBLE_EQ(v->y, y);
    EXPECT_DOUBLE_EQ(v->z, z);
}

// Checks the nine entries one by one, the off-diagonal ones against zero, so a value written to
// the wrong row or column shows with its position.
void expectDiagonal(const velmora::Matrix3d &m, double a, double b, double c) {
    const double diagonal[3] = {a, b, c};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(m[r][k], r == k ? diagonal[r] : 0.0) << r << "," << k;
    }
}

// What a frame entry looks like when its line says nothing about that camera. The list is indexed
// by cameraInd, so the places below the highest index are filled with such entries: they take the
// time of the record, and -1 stands for a size, focal length or scale that was not given.
void expectNewEntry(const InputRecordFrame &f, double time) {
    EXPECT_DOUBLE_EQ(f.time, time);
    EXPECT_EQ(f.colorFormat, 5);
    EXPECT_EQ(f.width, -1);
    EXPECT_EQ(f.height, -1);
    EXPECT_EQ(f.depthWidth, -1);
    EXPECT_TRUE(f.features.empty());
    EXPECT_DOUBLE_EQ(f.cameraParameters.focalLengthX, -1);
    EXPECT_DOUBLE_EQ(f.depthScale, -1);
    EXPECT_FALSE(f.hasDepthScale || f.missingBitmap || f.unalignedDepth || f.withoutVideo);
}

// One row of the table below. The name serves twice, as the recording's folder and as the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct ReadingCase {
    const char *name;
    const char *dataJsonl;
    // Called with the records read and the warnings written.
    std::function<void(const ReadBack &)> check;
};

// A complete external pose, used as the first and the last line of the positioning test below: the
// same text has to give a pose the first time and nothing but its time the second.
const char kExternalPose[] =
    R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.5,)"
    R"("position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[1,0,0],[0,2,0],[0,0,3]]},"time":4.0})";

// The texts are written to data.jsonl byte for byte, so line ends, a missing last newline and the
// order of the keys are part of what a row tests.
const ReadingCase kReadingCases[] = {
    {"HeaderOnly", "{\"version\":\"1.0.0\"}\n",
        [](const ReadBack &b) {
            // The header is not swallowed: it comes out as a record of its own at time 0. Tests
            // further down therefore call next once before they reach the line they are about.
            ASSERT_EQ(b.records.size(), 1u);
            expectOnlyTime(b.records[0], 0);
        }},
    {"HeaderWithOtherKeysAndAnyVersion", "{\"time\":3.0,\"version\":7,\"sensor\":{}}\n",
        [](const ReadBack &b) {
            // A version key alone makes the line a header. Its time of 3.0 is not taken over, and
            // the sensor without a type, an error on another line, is not looked at.
            ASSERT_EQ(b.records.size(), 1u);
            expectOnlyTime(b.records[0], 0);
        }},
    {"CarriageReturnReadsLikeWithout",
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.1,0.2,0.3]},\"time\":1.5}\r\n"
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.1,0.2,0.3]},\"time\":1.5}\n"
        "{\"output\":{\"a\":1},\"time\":2}\r\n",
        [](const ReadBack &b) {
            // The first two lines differ in nothing but the carriage return and must give the same
            // values.
            ASSERT_EQ(b.records.size(), 3u);
            for (int i = 0; i < 2; ++i) {
                EXPECT_DOUBLE_EQ(b.records[i].time, 1.5);
                expectVector(b.records[i].gyroscope, 0.1, 0.2, 0.3);
            }
            // The line is passed on as text, so a carriage return left at its end would show here.
            // The key output is renamed to outputPrevious on the way.
            EXPECT_EQ(*b.records[2].referencePoseLine, "{\"outputPrevious\":{\"a\":1},\"time\":2}");
        }},
    {"LastLineWithoutNewline", "{\"time\":1.0}\n{\"time\":2.0,\"trigger\":{\"tag\":5}}",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 2u);
            // The end of the file closes the last line as well as a newline does, as long as the
            // JSON is whole.
            EXPECT_EQ(b.records[1].triggerTag, 5);
        }},
    {"TimeWithoutKindAndNoTimeAndArray", "{\"time\":1.5,\"droppedFrame\":true,\"whatever\":[1]}\n{\"a\":1}\n[1,2,3]\n\"x\"\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 4u);
            expectOnlyTime(b.records[0], 1.5);
            // An object without a time, an array and a bare string are valid JSON, so they give
            // empty records at time 0 and not errors.
            for (int i = 1; i < 4; ++i) expectOnlyTime(b.records[i], 0);
        }},
    {"IntegerTimes", "{\"time\":2,\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,-2,9.81,7]}}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 1u);
            EXPECT_DOUBLE_EQ(b.records[0].time, 2.0);
            // Integers are accepted as numbers, and the fourth value, 7, is ignored: at least
            // three are needed, more do no harm.
            expectVector(b.records[0].accelerometer, 1, -2, 9.81);
            EXPECT_FALSE(b.records[0].gyroscope);
        }},
    {"AltitudeAndUnknownSensor",
        "{\"sensor\":{\"type\":\"altitude\",\"values\":[12.300000190734863]},\"time\":1.0}\n"
        "{\"sensor\":{\"type\":\"magnetometer\",\"values\":[1,2,3]},\"time\":2.0}\n"
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]},\"frames\":[{\"cameraInd\":0}],\"number\":0,"
        "\"time\":3.0}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 3u);
            ASSERT_TRUE(b.records[0].altitude);
            // The altitude is held as a float. The text 12.300000190734863 is the float nearest to
            // 12.3 written out as a double, so an exact comparison is right here.
            EXPECT_EQ(*b.records[0].altitude, 12.3f);
            expectOnlyTime(b.records[1], 2.0);
            // A line with both a sensor and frames is read as the sensor's alone: neither the
            // frame list nor the frame number is taken from it.
            expectVector(b.records[2].gyroscope, 1, 2, 3);
            EXPECT_FALSE(b.records[2].frames);
            EXPECT_EQ(b.records[2].frameNumber, -1);
        }},
    {"FrameRecordCameraTwo",
        "{\"frames\":[{\"cameraInd\":2,\"colorFormat\":\"gray16\",\"width\":640,\"height\":480,\"depthScale\":0.001,"
        "\"aligned\":false,\"missingBitmap\":true,\"time\":7.25,\"descriptorPath\":\"freak3/00000009.bin\","
        "\"features\":[{\"id\":4,\"point\":[1.5,2.5]},{\"id\":9,\"point\":[3,true]}]}],\"number\":9,\"time\":7.0}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 1u);
            const InputRecord &r = b.records[0];
            EXPECT_EQ(r.frameNumber, 9);
            ASSERT_TRUE(r.frames);
            // The single entry has cameraInd 2, so the list is three long and the places 0 and 1
            // hold entries that the line did not describe.
            ASSERT_EQ(r.frames->size(), 3u);
            expectNewEntry((*r.frames)[0], 7.0);
            expectNewEntry((*r.frames)[1], 7.0);
            const InputRecordFrame &f = (*r.frames)[2];
            // The entry's own time of 7.25 goes before the record's 7.0, which the two filled-in
            // entries got.
            EXPECT_DOUBLE_EQ(f.time, 7.25);
            EXPECT_EQ(f.colorFormat, 7);
            EXPECT_EQ(f.width, 640);
            EXPECT_EQ(f.height, 480);
            // Without a depth size of its own the entry takes the picture's, 640 by 480.
            EXPECT_EQ(f.depthWidth, 640);
            EXPECT_EQ(f.depthHeight, 480);
            EXPECT_TRUE(f.hasDepthScale);
            EXPECT_DOUBLE_EQ(f.depthScale, 0.001);
            // The flag is the inverse of the key: aligned false sets it, while a missing key
            // leaves it unset, as the filled-in entries show.
            EXPECT_TRUE(f.unalignedDepth);
            EXPECT_TRUE(f.missingBitmap);
            EXPECT_EQ(f.descriptorPath, "freak3/00000009.bin");
            ASSERT_EQ(f.features.size(), 2u);
            EXPECT_EQ(f.features[0].id, 4);
            EXPECT_EQ(f.features[0].x, 1.5f);
            EXPECT_EQ(f.features[0].y, 2.5f);
            // The point is [3, true]: the integer becomes 3.0 and the boolean 1.0.
            EXPECT_EQ(f.features[1].x, 3.0f);
            EXPECT_EQ(f.features[1].y, 1.0f);
            EXPECT_FALSE(r.images);
        }},
    {"FrameEntriesLaterReplacesAndColourNames",
        "{\"frames\":[{\"cameraInd\":1,\"colorFormat\":\"rgba\",\"width\":10,\"height\":20,\"depthWidth\":5,"
        "\"depthHeight\":6},{\"cameraInd\":0,\"colorFormat\":\"none\"},{\"cameraInd\":1,\"colorFormat\":\"rgb\"},"
        "{\"cameraInd\":4,\"time\":null,\"colorFormat\":\"gray\",\"number\":3,\"type\":\"depth\"}],\"number\":1.9,"
        "\"time\":1.0}\n",
        [](const ReadBack &b) {
            const InputRecord &r = b.records.at(0);
            // The number 1.9 is cut to 1, not rounded to 2.
            EXPECT_EQ(r.frameNumber, 1);
            // Four entries name the cameras 1, 0, 1 and 4. The highest index decides the length,
            // hence five places, with 2 and 3 filled in.
            ASSERT_EQ(r.frames->size(), 5u);
            EXPECT_EQ((*r.frames)[0].colorFormat, 0);
            // The second entry of camera 1 replaced the first whole.
            EXPECT_EQ((*r.frames)[1].colorFormat, 2);
            // A merge of the two entries would have kept the width of 10 from the first one.
            EXPECT_EQ((*r.frames)[1].width, -1);
            expectNewEntry((*r.frames)[2], 1.0);
            expectNewEntry((*r.frames)[3], 1.0);
            EXPECT_EQ((*r.frames)[4].colorFormat, 1);
            // A time of null counts as not given, so the record's 1.0 is used.
            EXPECT_DOUBLE_EQ((*r.frames)[4].time, 1.0);
        }},
    {"DepthSizeGivenApart",
        "{\"frames\":[{\"cameraInd\":0,\"width\":640,\"height\":480,\"depthWidth\":320,\"depthHeight\":240,"
        "\"aligned\":true}],\"number\":0,\"time\":1.0}\n",
        [](const ReadBack &b) {
            const InputRecordFrame &f = (*b.records.at(0).frames)[0];
            // A depth size that is given goes before the picture's 640 by 480.
            EXPECT_EQ(f.depthWidth, 320);
            EXPECT_EQ(f.depthHeight, 240);
            EXPECT_FALSE(f.unalignedDepth);
        }},
    {"FocalLength",
        "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLength\":500,\"principalPointX\":320.5,"
        "\"principalPointY\":240}}],\"number\":0,\"time\":1.0}\n"
        "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLength\":500,\"focalLengthX\":400,"
        "\"focalLengthY\":410}}],\"number\":1,\"time\":2.0}\n"
        "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLength\":500,\"focalLengthX\":400,"
        "\"focalLengthY\":null}}],\"number\":2,\"time\":3.0}\n"
        "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":null}],\"number\":3,\"time\":4.0}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 4u);
            const util::CameraParameters &a = (*b.records[0].frames)[0].cameraParameters;
            // The focalLength of 500 stands for both axes when neither is given separately.
            EXPECT_DOUBLE_EQ(a.focalLengthX, 500);
            EXPECT_DOUBLE_EQ(a.focalLengthY, 500);
            EXPECT_DOUBLE_EQ(a.principalPointX, 320.5);
            EXPECT_DOUBLE_EQ(a.principalPointY, 240);
            const util::CameraParameters &c = (*b.records[1].frames)[0].cameraParameters;
            // With both axes given, 400 and 410 are used and the 500 beside them is ignored.
            EXPECT_DOUBLE_EQ(c.focalLengthX, 400);
            EXPECT_DOUBLE_EQ(c.focalLengthY, 410);
            // A principal point that is not given stays at -1; it is not derived from the picture
            // size.
            EXPECT_DOUBLE_EQ(c.principalPointX, -1);
            // One focal length missing: "focalLength" serves both.
            const util::CameraParameters &d = (*b.records[2].frames)[0].cameraParameters;
            EXPECT_DOUBLE_EQ(d.focalLengthX, 500);
            EXPECT_DOUBLE_EQ(d.focalLengthY, 500);
            // A null in place of the whole object reads like a missing one and leaves the
            // defaults.
            EXPECT_DOUBLE_EQ((*b.records[3].frames)[0].cameraParameters.focalLengthX, -1);
        }},
    {"GnssAccuracies",
        "{\"gps\":{\"accuracy\":2,\"altitude\":30.5,\"latitude\":60.1,\"longitude\":24.9,"
        "\"enuPositionCovariance\":\"ignored\"},\"time\":5.0}\n"
        "{\"gps\":{\"accuracy\":2.0,\"verticalAccuracy\":3,\"altitude\":0,\"latitude\":0,\"longitude\":0},\"time\":6}\n"
        "{\"rtkgps\":{\"accuracy\":0.5,\"altitude\":1,\"latitude\":2,\"longitude\":3},\"time\":7}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 3u);
            const odometry::InputGnssSample &g = *b.records[0].gnss;
            EXPECT_DOUBLE_EQ(g.coordinates.latitude, 60.1);
            EXPECT_DOUBLE_EQ(g.coordinates.longitude, 24.9);
            EXPECT_DOUBLE_EQ(g.coordinates.altitude, 30.5);
            EXPECT_DOUBLE_EQ(g.time, 5.0);
            // The accuracy is squared into a variance: 2 gives 4. Without a verticalAccuracy the
            // vertical entry takes the same value. The enuPositionCovariance is a string here, to
            // show that the key is not read at all.
            expectDiagonal(g.covariance, 4, 4, 4);
            // With a vertical accuracy of 3 the last entry alone changes, to 9.
            expectDiagonal(b.records[1].gnss->covariance, 4, 4, 9);
            ASSERT_TRUE(b.records[2].gnss);
            EXPECT_DOUBLE_EQ(b.records[2].gnss->coordinates.longitude, 3);
            // An rtkgps line fills the same field as a gps line, with 0.5 squared giving 0.25.
            expectDiagonal(b.records[2].gnss->covariance, 0.25, 0.25, 0.25);
        }},
    {"DepthLineAndTrigger",
        "{\"depth\":{\"a\":1},\"time\":1.0,\"trigger\":{\"tag\":3}}\n{\"time\":2.0,\"trigger\":{\"tag\":-4}}\n"
        "{\"time\":3.0,\"trigger\":{}}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 3u);
            // The depth key takes the whole line: the trigger beside it is not read, although its
            // tag of 3 would be valid.
            expectOnlyTime(b.records[0], 1.0);
            // Tags may be negative, so -1 as the mark of a missing tag cannot be told from a tag
            // of -1 in the record.
            EXPECT_EQ(b.records[1].triggerTag, -4);
            expectOnlyTime(b.records[2], 3.0);
        }},
    {"ExternalPoseVariants",
        "{\"externalPose\":{\"position\":{\"x\":1,\"y\":2,\"z\":3},\"positionCovariance\":[[1,2,3],[4,5,6],"
        "[7,8,9,10]]},\"time\":1.0}\n"
        "{\"externalPose\":{\"orientation\":{\"w\":0.5,\"x\":0.5,\"y\":-0.5,\"z\":0.5},\"orientationVariance\":0.1,"
        "\"positionCovariance\":[[1,0,0],[0,1,0],[0,0,1]]},\"time\":2.0}\n"
        "{\"externalPose\":{\"position\":{\"x\":null},\"positionCovariance\":[[1,0,0],[0,1,0],[0,0,1]]},\"time\":3}\n"
        "{\"externalPose\":{\"orientation\":{\"w\":1},\"position\":{\"x\":1,\"y\":1,\"z\":1},"
        "\"positionCovariance\":[[1,0,0],[0,1,0],[0,0,1]]},\"time\":4}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 4u);
            const odometry::InputPose &a = *b.records[0].pose;
            EXPECT_DOUBLE_EQ(a.pose.time, 1.0);
            EXPECT_DOUBLE_EQ(a.pose.position.z, 3);
            // An external pose without an orientation variance gets -1, where a pose from a vps
            // line gets 1 in its place, as the test further down shows.
            EXPECT_DOUBLE_EQ(a.orientationVariance, -1.0);
            // The matrix is read row by row: row 1, column 2 of [[1,2,3],[4,5,6],[7,8,9,10]] is 6.
            // The surplus 10 in the last row is ignored.
            EXPECT_DOUBLE_EQ(a.positionCovariance[1][2], 6);
            EXPECT_DOUBLE_EQ(a.positionCovariance[2][0], 7);
            // No orientation: an all-zero quaternion, and the pose is kept.
            EXPECT_EQ(a.pose.orientation.w, 0);
            EXPECT_EQ(a.pose.orientation.x, 0);
            const odometry::InputPose &c = *b.records[1].pose;
            // The second line has an orientation but no position. The pose is kept, placed at the
            // origin, and a warning is written.
            EXPECT_DOUBLE_EQ(c.pose.position.x, 0);
            EXPECT_DOUBLE_EQ(c.pose.orientation.y, -0.5);
            EXPECT_DOUBLE_EQ(c.pose.orientation.w, 0.5);
            EXPECT_DOUBLE_EQ(c.orientationVariance, 0.1);
            EXPECT_NE(b.warnings.find("Missing position in `externalPose` pose."), std::string::npos);
            // A null coordinate costs the pose but not the record: a warning is written and
            // reading goes on. Compare the row PositionWithoutZ among the errors, where a missing
            // coordinate stops the line.
            EXPECT_FALSE(b.records[2].pose);
            EXPECT_NE(b.warnings.find("Invalid position in `externalPose` pose."), std::string::npos);
            // An orientation with nothing but w drops the whole pose, even though its position is
            // complete.
            EXPECT_FALSE(b.records[3].pose);
            EXPECT_NE(b.warnings.find("Invalid orientation in `externalPose` pose."), std::string::npos);
        }},
    {"VpsThreeRaysTwoPoints", "{\"time\":1.0,\"vps\":{\"points\":[[1,2,3],[4,5,6]],\"rays\":[[0,0,1],[0,1,0],[1,0,0]]}}\n",
        [](const ReadBack &b) {
            const InputRecord &r = b.records.at(0);
            ASSERT_TRUE(r.vps);
            // Rays and points are paired by index, so the third ray, which has no point, is
            // dropped.
            ASSERT_EQ(r.vps->size(), 2u);
            EXPECT_DOUBLE_EQ((*r.vps)[1].ray.y, 1);
            EXPECT_DOUBLE_EQ((*r.vps)[1].point.x, 4);
            EXPECT_DOUBLE_EQ((*r.vps)[1].point.z, 6);
            // Matched points alone give no pose; that takes a pose object inside vps.
            EXPECT_FALSE(r.pose);
        }},
    {"ReferencePoseLines",
        "{\"groundTruth\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"time\":1.0}\n"
        "{\"output\":{\"output\":1},\"time\":2.0}\n"
        "{\"arcore\":{},\"output\":3,\"time\":3.0}\n"
        "{\"gnssEnu\":{\"mean\":[1,2,3]},\"time\":4.0}\n",
        [](const ReadBack &b) {
            ASSERT_EQ(b.records.size(), 4u);
            // Reference poses are not parsed here. The line is handed on as text, and the record's
            // own pose stays unset, so that a ground truth is not taken for an input.
            EXPECT_EQ(*b.records[0].referencePoseLine, "{\"groundTruth\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"time\":1.0}");
            EXPECT_FALSE(b.records[0].pose);
            // The outer key alone is renamed; the output inside it keeps its name.
            EXPECT_EQ(*b.records[1].referencePoseLine, "{\"outputPrevious\":{\"output\":1},\"time\":2.0}");
            // The line counts as arcore's, so the output key beside it is left as it is.
            EXPECT_EQ(*b.records[2].referencePoseLine, "{\"arcore\":{},\"output\":3,\"time\":3.0}");
            // A gnssEnu line gives no reference text here, although the pose tracks tested at the
            // end of the file do read it.
            expectOnlyTime(b.records[3], 4.0);
        }},
    {"MissingLidarFileWarnedOnce",
        "{\"lidar\":{\"dataFile\":\"lidar/0.bin\",\"model\":\"Livox MID-70\"},\"time\":1.0}\n"
        "{\"lidar\":{\"dataFile\":\"lidar/1.bin\",\"model\":\"No such model\"},\"time\":2.0}\n",
        [](const ReadBack &b) {
            // The second line names an unknown model, yet raises no error: the file is looked for
            // first, and without it the model is not checked. The last line of the test on files
            // outside the folder shows the error once the file exists.
            ASSERT_EQ(b.records.size(), 2u);
            expectOnlyTime(b.records[0], 1.0);
            expectOnlyTime(b.records[1], 2.0);
            const std::string warning = "Lidar data file(s) not found: ";
            const std::size_t at = b.warnings.find(warning);
            ASSERT_NE(at, std::string::npos) << b.warnings;
            EXPECT_NE(b.warnings.find("lidar/0.bin", at), std::string::npos);
            // Searching on from just behind the first hit finds a second warning if there is one.
            EXPECT_EQ(b.warnings.find(warning, at + 1), std::string::npos) << "warned twice:\n" << b.warnings;
        }},
};

std::string caseName(const testing::TestParamInfo<ReadingCase> &info) { return info.param.name; }

class Reading : public testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, GivesTheRecords) {
    const ReadingCase &c = GetParam();
    const ReadBack back = readRecording(writeRecording(c.name, c.dataJsonl));
    // Calling an empty std::function throws, so a row may leave out its check and merely require
    // that reading succeeds.
    if (c.check) c.check(back);
}

INSTANTIATE_TEST_SUITE_P(RecordingReader, Reading, testing::ValuesIn(kReadingCases), caseName);

// Four lines: an external pose, two poses from vps, then the first line again. Once a vps pose has
// been read, external poses are ignored, and the reader keeps this knowledge across reset, so the
// second pass treats even its first line differently from the first pass.
TEST(RecordingReader, VpsPoseHidesLaterExternalPosesAlsoAfterReset) {
    const std::string folder = writeRecording("vps", std::string(kExternalPose) + "\n" +
            "{\"time\":5.0,\"vps\":{\"points\":[],\"rays\":[],\"pose\":{\"position\":{\"x\":7,\"y\":8,\"z\":9},"
            "\"orientationVariance\":0.25}}}\n" +
            "{\"time\":6.0,\"vps\":{\"points\":[],\"rays\":[],\"pose\":{\"orientation\":{\"x\":1,\"y\":0,\"z\":0,"
            "\"w\":0},\"position\":{\"x\":1,\"y\":1,\"z\":1},\"positionCovariance\":[[2,0,0],[0,2,0],[0,0,2]]}}}\n" +
            kExternalPose + "\n");
    auto input = createInputJSONL(folder, nullptr);
    const ReadBack first = velmora_test::readAll(*input);
    ASSERT_EQ(first.records.size(), 4u);
    ASSERT_TRUE(first.records[0].pose);
    EXPECT_DOUBLE_EQ(first.records[0].pose->orientationVariance, 0.5);
    expectDiagonal(first.records[0].pose->positionCovariance, 1, 2, 3);

    const odometry::InputPose &vps = *first.records[1].pose;
    EXPECT_DOUBLE_EQ(vps.pose.time, 5.0);
    // This vps pose has neither an orientation nor a covariance. It is kept, with a zero
    // quaternion and the identity matrix as covariance, whereas an external pose without a
    // covariance is an error.
    EXPECT_DOUBLE_EQ(vps.pose.position.y, 8);
    EXPECT_DOUBLE_EQ(vps.orientationVariance, 0.25);
    expectDiagonal(vps.positionCovariance, 1, 1, 1);
    EXPECT_EQ(vps.pose.orientation.w, 0) << "no orientation given";
    // Empty lists still set the field: the list is there, with no entries.
    EXPECT_EQ(first.records[1].vps->size(), 0u);

    const odometry::InputPose &second = *first.records[2].pose;
    // The second pose gives its covariance but no orientation variance, for which 1 is filled in.
    EXPECT_DOUBLE_EQ(second.orientationVariance, 1.0);
    EXPECT_DOUBLE_EQ(second.pose.orientation.x, 1);
    expectDiagonal(second.positionCovariance, 2, 2, 2);

    // The same text as the first line, which gave a pose above; now its time is what remains.
    expectOnlyTime(first.records[3], 4.0);

    // Rewinding does not forget the positioning poses seen.
    input->reset();
    const ReadBack again = velmora_test::readAll(*input);
    ASSERT_EQ(again.records.size(), 4u);
    // On the first pass this line had a pose. It now comes before any vps line again, so only
    // memory kept across the reset can hide it.
    expectOnlyTime(again.records[0], 4.0);
}

// One line that is valid JSON but has content the reader cannot use, with the exact message it
// must give.
struct ErrorCase {
    const char *name;
    const char *line;
    // Expected in the message after "<path> line 2: ".
    const char *problem;
};

// The problem starts with the path of the faulty value, with list positions counted from 0:
// frames[1].cameraInd is the second entry. Booleans pass for some numbers, such as a feature's
// coordinate, but not for the time. The value 1e39 is too large because a coordinate is a float,
// which ends near 3.4e38; 1e300 already fails as an integer, before the check for 0 to 4.
const ErrorCase kErrorCases[] = {
    {"TimeNotANumber", R"({"time":"1.0","sensor":{}})", "time: expected a number, got string"},
    {"BooleanTime", R"({"time":true})", "time: expected a number, got boolean"},
    {"SensorWithoutType", R"({"sensor":{"values":[1,2,3]},"time":1})", "sensor.type: missing"},
    {"SensorNotAnObject", R"({"sensor":3,"time":1})", "sensor: expected an object, got integer"},
    {"ShortValues", R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})",
        "sensor.values: expected at least 3 elements, got 2"},
    {"NullValue", R"({"sensor":{"type":"accelerometer","values":[1,null,3]},"time":1})",
        "sensor.values[1]: expected a number, got null"},
    {"FrameWithoutNumber", R"({"frames":[{"cameraInd":0}],"time":1})", "number: missing in a frame record"},
    {"FramesNotAnArray", R"({"frames":{"cameraInd":0},"number":0,"time":1})", "frames: expected an array, got object"},
    {"CameraIndexFive", R"({"frames":[{"cameraInd":5}],"number":0,"time":1})",
        "frames[0].cameraInd: camera index 5 outside 0 to 4"},
    {"NegativeCameraIndex", R"({"frames":[{"cameraInd":0},{"cameraInd":-1}],"number":0,"time":1})",
        "frames[1].cameraInd: camera index -1 outside 0 to 4"},
    {"CameraIndexMissing", R"({"frames":[{"width":3}],"number":0,"time":1})", "frames[0].cameraInd: missing"},
    {"CameraIndexHuge", R"({"frames":[{"cameraInd":1e300}],"number":0,"time":1})",
        "frames[0].cameraInd: integer 1e+300 out of range"},
    {"FrameNumberString", R"({"frames":[],"number":"3","time":1})", "number: expected an integer, got string"},
    {"UnknownColourFormat", R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":0,"time":1})",
        "frames[0].colorFormat: Unsupported recorder color format bgr"},
    {"MissingBitmapNotBoolean", R"({"frames":[{"cameraInd":0,"missingBitmap":1}],"number":0,"time":1})",
        "frames[0].missingBitmap: expected a boolean, got integer"},
    {"FeatureWithoutPoint", R"({"frames":[{"cameraInd":0,"features":[{"id":1}]}],"number":0,"time":1})",
        "frames[0].features[0].point: missing"},
    {"FeatureCoordinateTooLarge",
        R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1e39,0]}]}],"number":0,"time":1})",
        "frames[0].features[0].point[0]: number 1e+39 out of range"},
    {"GnssWithoutAccuracy", R"({"gps":{"altitude":1,"latitude":2,"longitude":3},"time":1})", "gps.accuracy: missing"},
    {"ExternalPoseWithoutCovariance", R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":1})",
        "externalPose.positionCovariance: missing"},
    {"ExternalPoseShortCovarianceRow",
        R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1],[0,0,1]]},"time":1})",
        "externalPose.positionCovariance[1]: expected at least 3 elements, got 2"},
    {"PositionWithoutZ",
        R"({"externalPose":{"position":{"x":1,"y":2},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})",
        "externalPose.position.z: missing"},
    {"VpsWithoutPoints", R"({"time":1,"vps":{"rays":[]}})", "vps.points: missing"},
    {"TriggerTagString", R"({"time":1,"trigger":{"tag":"5"}})", "trigger.tag: expected an integer, got string"},
    {"LidarModelNotAString", R"({"lidar":{"dataFile":"x.bin","model":3},"time":1})",
        "lidar.model: expected a string, got integer"},
};

class ReadingErrors : public testing::TestWithParam<ErrorCase> {};

// The error names the file and the line; the reader goes on with the next
// line.
TEST_P(ReadingErrors, NameFileLineAndProblem) {
    const ErrorCase &c = GetParam();
    const std::string folder =
        writeRecording(c.name, std::string("{\"version\":\"1.0.0\"}\n") + c.line + "\n{\"time\":9.0}\n");
    auto input = createInputJSONL(folder, nullptr);
    InputRecord record;
    ASSERT_TRUE(input->next(record));
    try {
        input->next(record);
        // Reached when next returned normally, whatever it returned.
        FAIL() << "no error for " << c.line;
    } catch (const RecordingFormatError &error) {
        // The whole message is compared, so a change of wording in the reader has to be repeated
        // in the table.
        EXPECT_EQ(std::string(error.what()), folder + "/data.jsonl line 2: " + c.problem);
    }
    // The faulty line was used up by the call that threw; if the reader stayed on it, this call
    // would throw again.
    ASSERT_TRUE(input->next(record));
    expectOnlyTime(record, 9.0);
    EXPECT_FALSE(input->next(record));
}

INSTANTIATE_TEST_SUITE_P(RecordingReader, ReadingErrors, testing::ValuesIn(kErrorCases),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST(RecordingReader, NumbersConvertAsTheFormatSays) {
    // Integers of every kind and floating-point numbers as ints (truncated
    // toward zero) and booleans as 0 and 1.
    auto tooLarge = createInputJSONL(writeRecording("numbers",
        "{\"frames\":[{\"cameraInd\":0,\"height\":18446744073709551615}],\"number\":4,\"time\":1}\n"), nullptr);
    InputRecord unused;
    // The height is 2 to the power of 64 less 1. It must be refused and not wrapped round to some
    // int.
    EXPECT_THROW(tooLarge->next(unused), RecordingFormatError);
    auto input = createInputJSONL(writeRecording("numbers2",
        "{\"frames\":[{\"cameraInd\":true,\"width\":-2.9,\"height\":7.5}],\"number\":4,\"time\":1}\n"
        "{\"frames\":[{\"cameraInd\":1.99,\"width\":2147483647,\"height\":-2147483648}],\"number\":-3,\"time\":1}\n"),
        nullptr);
    InputRecord record;
    ASSERT_TRUE(input->next(record));
    // The cameraInd of true counts as 1, hence two places. The sizes are cut toward zero: -2.9
    // gives -2, where rounding down would give -3.
    ASSERT_EQ(record.frames->size(), 2u);
    EXPECT_EQ((*record.frames)[1].width, -2);
    EXPECT_EQ((*record.frames)[1].height, 7);
    // Here the cameraInd of 1.99 is cut to 1, and the width and height are the largest and the
    // smallest 32-bit int, which still fit.
    ASSERT_TRUE(input->next(record));
    EXPECT_EQ(record.frameNumber, -3);
    EXPECT_EQ((*record.frames)[1].width, 2147483647);
    EXPECT_EQ((*record.frames)[1].height, -2147483648);
}

// What each call of `next` gives, up to the end: "t=<time>" for a record,
// "<problem> line <N>" for a line the reader could not read, "end".
std::vector<std::string> readOutcomes(odometry::InputFilter &input) {
    std::vector<std::string> outcomes;
    // A limit in place of an endless loop: a reader that stays on a bad line gives a wrong list of
    // outcomes and not a test that hangs. The longest list expected below has six entries.
    for (int call = 0; call < 20; ++call) {
        InputRecord record;
        try {
            if (!input.next(record)) {
                outcomes.push_back("end");
                return outcomes;
            }
            std::ostringstream text;
            // The stream's default format writes 1.0 as 1, so the tables say t=1.
            text << "t=" << record.time;
            outcomes.push_back(text.str());
        } catch (const RecordingLineError &error) {
            // The names are indexed by the numeric value of the problem, so they must stand in the
            // order of that enumeration, and a value added to it needs a name here.
            static const char *const names[] = {"NOT_JSON", "CUT_SHORT", "CONTENT", "NO_END_LINE", "READ_FAILED"};
            outcomes.push_back(std::string(names[static_cast<int>(error.problem())]) + " line " +
                std::to_string(error.line()));
        }
    }
    outcomes.push_back("no end");
    return outcomes;
}

// The text is a std::string because some rows are put together from the constants below, which
// must be defined before the table that uses them.
struct LineProblemCase {
    const char *name;
    std::string text;
    std::vector<std::string> outcomes;
};

// The pictureIndex is what makes this line special: a recording that has one is expected to finish
// with an end line.
const std::string kPictureLine =
    R"({"frames":[{"cameraInd":0,"pictureIndex":0}],"number":0,"time":1.0})" "\n";
// Written without a line end, so that a row can add one or cut the text short.
const std::string kEndLine =
    R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.mkv","handedOver":1,"lostFrames":[],"stored":1}]},)"
    R"("time":1.0})";

const LineProblemCase kLineProblems[] = {
    // A NaN is no JSON; the line is skipped and the reader goes on.
    {"NaN", "{\"version\":\"1.0.0\"}\n{\"time\":1.0}\n"
            "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[NaN,0,0]},\"time\":1.5}\n{\"time\":2.0}\n",
        {"t=0", "t=1", "NOT_JSON line 3", "t=2", "end"}},
    {"LineCutInTheMiddle", "{\"time\":1.0}\n{\"sensor\":{\"type\":\"gyro\n{\"time\":2.0}\n",
        {"t=1", "NOT_JSON line 2", "t=2", "end"}},
    {"ContentOfAnotherType",
        "{\"time\":1.0}\n{\"sensor\":{\"type\":\"gyroscope\",\"values\":[null,0,0]},\"time\":1.5}\n"
        "{\"time\":2.0}\n",
        {"t=1", "CONTENT line 2", "t=2", "end"}},
    // The writer stopped inside its last line.
    {"LastLineCut", "{\"time\":1.0}\n{\"time\":2.0}\n{\"sensor\":{\"ty", {"t=1", "t=2", "CUT_SHORT line 3", "end"}},
    // A last line without its line end that is whole is read.
    {"LastLineWholeWithoutItsEnd", "{\"time\":1.0}\n{\"time\":2.0}", {"t=1", "t=2", "end"}},
    // Blank lines hold nothing; they give empty records.
    {"BlankLines", "{\"time\":1.0}\n\n  \n{\"time\":2.0}\n\n", {"t=1", "t=0", "t=0", "t=2", "t=0", "end"}},
    // A recording that says where its pictures are ends with its end line.
    {"EndLinePresent", kPictureLine + kEndLine + "\n", {"t=1", "t=1", "end"}},
    {"EndLineMissing", kPictureLine + "{\"time\":2.0}\n", {"t=1", "t=2", "NO_END_LINE line 0", "end"}},
    // Cut inside the end line: reported as cut, not again as missing.
    {"EndLineCut", kPictureLine + kEndLine.substr(0, 30), {"t=1", "CUT_SHORT line 2", "end"}},
    // Without picture positions (older recorders) no end line is expected.
    {"NoPicturePositions", "{\"frames\":[{\"cameraInd\":0}],\"number\":0,\"time\":1.0}\n", {"t=1", "end"}},
};

class LineProblems : public testing::TestWithParam<LineProblemCase> {};

// Every problem names its line; the reader stays usable and reads on, and
// prints nothing itself (its caller reports).
TEST_P(LineProblems, AreRaisedOneLineAtATime) {
    const LineProblemCase &c = GetParam();
    const std::string folder = writeRecording(std::string("problem_") + c.name, c.text);
    auto input = createInputJSONL(folder, nullptr);
    std::vector<std::string> outcomes;
    // Only the reading is captured. The outcomes are compared outside, so that failure messages
    // are not swallowed.
    const std::string warnings = velmora_test::captureOutput([&] { outcomes = readOutcomes(*input); }).err;
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(warnings, "");
    // next takes its record by reference; the unique_ptr supplies an object that lives until the
    // end of this statement.
    EXPECT_FALSE(input->next(*std::make_unique<InputRecord>())) << "stays ended";
    // A rewound reader reads the same again.
    input->reset();
    // The reset also has to undo what was learnt at the end of the file: a missing end line must
    // be reported again on the second pass.
    EXPECT_EQ(readOutcomes(*input), c.outcomes);
}

INSTANTIATE_TEST_SUITE_P(RecordingReader, LineProblems, testing::ValuesIn(kLineProblems),
    [](const testing::TestParamInfo<LineProblemCase> &info) { return std::string(info.param.name); });

TEST(RecordingReader, MissingDataFileThrows) {
    const std::string folder = velmora_test::scratchFolder() + "/empty";
    // Makes the recording's folder together with an entry whose name merely starts like the data
    // file, which must not be taken for it.
    std::filesystem::create_directories(folder + "/data.jsonl.d");
    EXPECT_THROW(createInputJSONL(folder, nullptr), std::runtime_error);
    // A folder named data.jsonl is not a data file either.
    std::filesystem::create_directories(folder + "/data.jsonl");
    // The try block replaces EXPECT_THROW here because the text of the message, with the path in
    // it, is checked too.
    try {
        createInputJSONL(folder, nullptr);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Could not open " + folder + "/data.jsonl.");
    }
}

TEST(RecordingReader, ResetStartsAgainAndEndStaysEnded) {
    auto input = createInputJSONL(writeRecording("reset", "{\"time\":1.0}\n{\"time\":2.0}\n"), nullptr);
    InputRecord record;
    ASSERT_TRUE(input->next(record));
    // One record has been taken by now, so the list below starts with 1.0 only if the reader
    // really went back.
    input->reset();
    std::vector<double> times;
    while (input->next(record)) times.push_back(record.time);
    EXPECT_EQ(times, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(input->next(record));
    // The record held the time 2.0 before this call. Reaching the end clears it, so a caller that
    // overlooks the return value does not see the last record twice.
    expectOnlyTime(record, 0);
}

// The content is no video. That is enough here because the lookup goes by the names of files and
// does not open them as videos.
void touch(const std::string &path) { writeTextFile(path, "x"); }

TEST(RecordingReader, StreamLookupOrderAndGap) {
    const std::string folder = writeRecording("streams", "{\"version\":\"1.0.0\"}\n");
    // Three candidates for stream 0, of which data.mov is to win. Stream 1 has just a .bin file,
    // which is not read, and so leaves a gap before stream 2.
    touch(folder + "/data.mp4");
    touch(folder + "/data.mkv");
    touch(folder + "/data.mov");
    touch(folder + "/data3.mkv");
    touch(folder + "/data2.bin");
    auto input = createInputJSONL(folder, nullptr);
    // Counting stops at the first stream without a file, so data3.mkv is not counted, although
    // asking for stream 2 by its index below does find it.
    EXPECT_EQ(input->getVideoCount(), 1);
    // Set to the opposite of what is expected, so that a call that leaves it untouched is noticed.
    bool isFolder = true;
    EXPECT_EQ(input->getVideoPath(0, &isFolder), folder + "/data.mov");
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(input->getVideoPath(1, &isFolder), "") << "raw streams are not read";
    // Streams are counted from 0 and files from 1, with the first one bare: stream 0 is data,
    // stream 2 is data3.
    EXPECT_EQ(input->getVideoPath(2, &isFolder), folder + "/data3.mkv");
    EXPECT_EQ(input->getPath(), folder + "/data.jsonl");

    // The same reader is asked again after the files have changed, so the lookup goes to the disk
    // on each call. The new data.avi is chosen over the .mp4 and .mkv files that are still there.
    std::filesystem::remove(folder + "/data.mov");
    touch(folder + "/data.avi");
    EXPECT_EQ(input->getVideoPath(0, &isFolder), folder + "/data.avi");
}

TEST(RecordingReader, PngFolderStream) {
    const std::string folder = writeRecording("png", "{\"version\":\"1.0.0\"}\n");
    touch(folder + "/frames1/00000000.png");
    // This folder lacks 00000000.png, the picture by which a folder is recognised as a stream.
    touch(folder + "/frames2/00000001.png");
    touch(folder + "/data2.avi");
    auto input = createInputJSONL(folder, nullptr);
    bool isFolder = false;
    EXPECT_EQ(input->getVideoPath(0, &isFolder), folder + "/frames1");
    EXPECT_TRUE(isFolder);
    EXPECT_EQ(input->getVideoPath(1, &isFolder), folder + "/data2.avi") << "a video file comes first";
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(input->getVideoCount(), 2);
    // With the video file gone the lookup falls through to frames2, which does not qualify.
    std::filesystem::remove(folder + "/data2.avi");
    EXPECT_EQ(input->getVideoPath(1, &isFolder), "") << "a folder without its first picture";
}

// Seventeen significant digits bring a double back exactly, so the times the scan sees are those
// passed in. The longest possible line has 82 characters, well within the buffer.
std::string frameLine(int number, double time) {
    char line[160];
    std::snprintf(line, sizeof(line), "{\"frames\":[{\"cameraInd\":0}],\"number\":%d,\"time\":%.17g}\n", number, time);
    return line;
}

// Frames 0 to 300 at steps of 1/30 s. The first frame line is left out of the estimate, so it
// spans frames 1 to 300: 299 steps in 299/30 s, which is 30. The gyroscope lines in between have a
// constant time of 1 and would spoil the result if they were counted.
TEST(RecordingReader, ScanFramesEstimatesTheFrameRate) {
    std::string text = "{\"version\":\"1.0.0\"}\n";
    for (int n = 0; n <= 300; ++n) {
        text += frameLine(n, 10.0 + n / 30.0);
        text += "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0,0,0]},\"time\":1}\n";
    }
    auto input = createInputJSONL(writeRecording("fps", text), nullptr);
    InputRecord record;
    ASSERT_TRUE(input->next(record));
    double fps = 0;
    EXPECT_TRUE(input->scanFrames(&fps));
    // An exact comparison works because the estimate is rounded to a whole number.
    EXPECT_EQ(fps, 30.0);
    ASSERT_TRUE(input->next(record)) << "scanning does not move the reading position";
    EXPECT_EQ(record.frameNumber, 0);
}

// The estimate is the difference of the frame numbers divided by that of the times, from the
// second usable frame line to the last line, rounded. FirstLineIgnored: 15 less 5 over 0.5 s is
// 20. SecondLineUnreadable: 3 less 1 over 0.2 s is 10. BooleanNumber: true counts as 1, so 11 less
// 1 over 1 s is 10. With two frame lines, no time step or an unreadable last line there is no
// estimate.
TEST(RecordingReader, ScanFramesCases) {
    struct Case {
        const char *name;
        std::string text;
        bool estimated;
        double fps;
    };
    const Case cases[] = {
        {"TwoFrameLines", frameLine(0, 1.0) + frameLine(1, 2.0), false, -1},
        // The first frame line is not used: 10 frames from the second line on.
        {"FirstLineIgnored", frameLine(0, 0.0) + frameLine(5, 100.0) + frameLine(15, 100.5), true, 20},
        // An unreadable second frame line is replaced by the next one.
        {"SecondLineUnreadable",
            frameLine(0, 0.0) + "{\"frames\":[],\"time\":1}\n" + frameLine(1, 1.0) + frameLine(2, 1.1) +
                frameLine(3, 1.2),
            true, 10},
        {"UnreadableLastLine", frameLine(0, 0.0) + frameLine(1, 1.0) + frameLine(2, 1.1) + "{\"frames\":3,\n", false,
            -1},
        {"NoTimeStep", frameLine(0, 1.0) + frameLine(1, 2.0) + frameLine(2, 2.0), false, -1},
        // Halves round away from zero: 2.5 frames per second gives 3.
        {"HalfRoundsUp", frameLine(0, 0.0) + frameLine(0, 0.0) + frameLine(5, 2.0), true, 3},
        {"BooleanNumber",
            frameLine(0, 0.0) + "{\"frames\":[],\"number\":true,\"time\":0.5}\n" + frameLine(11, 1.5), true, 10},
    };
    for (const Case &c : cases) {
        auto input = createInputJSONL(writeRecording(c.name, c.text), nullptr);
        // Starts at 0 so that the -1 expected without an estimate is seen to be written by the
        // call.
        double fps = 0;
        EXPECT_EQ(input->scanFrames(&fps), c.estimated) << c.name;
        EXPECT_EQ(fps, c.fps) << c.name;
    }
}

// The five lidar models from hand-built binary sweeps.
class LidarSweeps : public testing::Test {
protected:
    // Joins the records without anything between them. The trailing bytes stand for a record cut
    // off at the end, so their number has to stay below the model's record size, or they would
    // count as one more point.
    void writeSweep(const std::string &file, const std::vector<BinaryRecord> &records, std::size_t trailing = 0) {
        std::string bytes;
        for (const BinaryRecord &r : records) bytes += r.bytes();
        bytes += std::string(trailing, '\x7f');
        writeTextFile(folder + "/" + file, bytes);
    }

    static std::string lidarLine(const char *model, const char *file, double time) {
        // The names go into the JSON unescaped, so they must hold no quotes or backslashes.
        // std::to_string writes six decimals, which is enough for the times used here.
        return std::string("{\"lidar\":{\"dataFile\":\"") + file + "\",\"model\":\"" + model +
            "\"},\"time\":" + std::to_string(time) + "}\n";
    }

    // Replaces data.jsonl by this one line and reads it. The sample returned lives in the
    // fixture's back, so the reference is good until the next call. With no record read, at throws
    // and the test fails there.
    const util::LidarSample &readSweep(const std::string &line, double offset = 0) {
        velmora_test::writeTextFile(folder + "/data.jsonl", line);
        odometry::Parameters parameters;
        parameters.odometry.lidarTimeOffset = offset;
        back = readRecording(folder, &parameters);
        // A missing sweep file would show as a warning, so this comes before the lidar field is
        // used.
        EXPECT_EQ(back.warnings, "");
        EXPECT_EQ(back.records.size(), 1u);
        EXPECT_TRUE(back.records.at(0).lidar);
        return *back.records.at(0).lidar;
    }

    const std::string folder = velmora_test::scratchFolder() + "/lidar";
    ReadBack back;
};

TEST_F(LidarSweeps, LivoxMid70) {
    // Records of 19 bytes: the coordinates, at byte 12 the time since the start of the sweep in
    // nanoseconds, at byte 16 the reflectivity. The 18 trailing bytes are one short of a third
    // record.
    writeSweep("sweeps/livox.bin",
        {BinaryRecord(19).put<float>(0, 1.5f).put<float>(4, -2).put<float>(8, 3).put<std::uint32_t>(12, 250000000u)
                .put<std::uint8_t>(16, 200),
            BinaryRecord(19).put<float>(0, 0).put<std::uint32_t>(12, 100000000u).put<std::uint8_t>(16, 7)},
        18);
    const util::LidarSample &s = readSweep(lidarLine("Livox MID-70", "sweeps/livox.bin", 5.0));
    EXPECT_EQ(s.kind, 0);
    EXPECT_DOUBLE_EQ(s.time, 5.0);
    ASSERT_EQ(s.points.size(), 2u) << "the partial record at the end is ignored";
    EXPECT_EQ(s.points[0].x, 1.5f);
    EXPECT_EQ(s.points[0].y, -2.0f);
    // The sweep starts at 5.0 and the point lies 250000000 ns, or 0.25 s, after it.
    EXPECT_DOUBLE_EQ(s.points[0].time, 5.25);
    EXPECT_EQ(s.points[0].reflectivity, 200.0f);
    // This model's record gives no intensity, which stays 0; its byte at 16 goes to the
    // reflectivity.
    EXPECT_EQ(s.points[0].intensity, 0.0f);
    EXPECT_TRUE(s.points[0].valid);
    EXPECT_DOUBLE_EQ(s.points[1].time, 5.1);
    // The end is the latest time among the points, not that of the last one, which is 5.1.
    EXPECT_DOUBLE_EQ(s.endTime, 5.25);
}

TEST_F(LidarSweeps, OusterSkipsPointsAtTheOrigin) {
    // The middle record has a time but no coordinates, which puts it at the origin. Its 9000 ns
    // would be the latest time if it were counted.
    writeSweep("ouster.bin",
        {BinaryRecord(48).put<float>(0, 1).put<float>(16, 0.75f).put<std::uint32_t>(20, 2000u)
                .put<std::uint16_t>(24, 300),
            BinaryRecord(48).put<std::uint32_t>(20, 9000u),
            BinaryRecord(48).put<float>(8, -4).put<std::uint32_t>(20, 1000u)});
    const util::LidarSample &s = readSweep(lidarLine("Ouster OS0-64", "ouster.bin", 2.0));
    EXPECT_EQ(s.kind, 1);
    ASSERT_EQ(s.points.size(), 2u);
    // The time is again in nanoseconds from the start of the sweep: 2000 ns after 2.0.
    EXPECT_DOUBLE_EQ(s.points[0].time, 2.000002);
    EXPECT_EQ(s.points[0].reflectivity, 300.0f);
    EXPECT_EQ(s.points[0].intensity, 0.75f);
    EXPECT_EQ(s.points[1].z, -4.0f);
    // Taken from the first point; the skipped record at 9000 ns has no part in it.
    EXPECT_DOUBLE_EQ(s.endTime, 2.000002);
}

TEST_F(LidarSweeps, HesaiFillsMissingRings) {
    // The records carry an absolute time at byte 24 and a ring number at byte 32. The rings are 0,
    // 1 and 3, so a place for ring 2 has to be added to keep the points in step with the rings.
    writeSweep("hesai.bin",
        {BinaryRecord(48).put<float>(0, 1).put<float>(16, 10).put<double>(24, 3.001).put<std::uint16_t>(32, 0),
            BinaryRecord(48).put<float>(0, 2).put<float>(16, 20).put<double>(24, 3.002).put<std::uint16_t>(32, 1),
            BinaryRecord(48).put<float>(0, 4).put<float>(16, 40).put<double>(24, 3.004).put<std::uint16_t>(32, 3)});
    const util::LidarSample &s = readSweep(lidarLine("Hesai PandarXT-32", "hesai.bin", 3.0));
    EXPECT_EQ(s.kind, 2);
    ASSERT_EQ(s.points.size(), 4u);
    const float xs[] = {1, 2, 0, 4};
    // The added point repeats the time of the point before it, 3.002, so the times do not run
    // backwards.
    const double times[] = {3.001, 3.002, 3.002, 3.004};
    const bool valid[] = {true, true, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.points[i].x, xs[i]) << i;
        EXPECT_DOUBLE_EQ(s.points[i].time, times[i]) << i;
        // The added point is told from a measured one by this flag; its coordinates of zero alone
        // would not say so.
        EXPECT_EQ(static_cast<bool>(s.points[i].valid), valid[i]) << i;
        EXPECT_EQ(s.points[i].reflectivity, 0.0f);
    }
    EXPECT_EQ(s.points[3].intensity, 40.0f);
    EXPECT_EQ(s.points[2].intensity, 0.0f);
    EXPECT_DOUBLE_EQ(s.endTime, 3.004);
}

TEST_F(LidarSweeps, HesaiRingStartsAtZeroWithTheSweepTime) {
    // Ring 2 first: two placeholders at the sweep's own time come before it.
    writeSweep("hesai2.bin", {BinaryRecord(48).put<float>(0, 5).put<double>(24, 7.5).put<std::uint16_t>(32, 2)});
    const util::LidarSample &s = readSweep(lidarLine("Hesai PandarXT-32", "hesai2.bin", 7.0));
    ASSERT_EQ(s.points.size(), 3u);
    // There is no earlier point whose time could be repeated, so the sweep's 7.0 is used and not
    // the 7.5 of the point that follows.
    EXPECT_DOUBLE_EQ(s.points[0].time, 7.0);
    EXPECT_FALSE(s.points[1].valid);
    EXPECT_TRUE(s.points[2].valid);
}

TEST_F(LidarSweeps, HesaiRingBeyondTheSensorIsAnError) {
    // Rings count from 0, so for this sensor of 32 rings the number 32 is the first one beyond the
    // end.
    writeSweep("hesai3.bin", {BinaryRecord(48).put<std::uint16_t>(32, 32)});
    writeTextFile(folder + "/data.jsonl", lidarLine("Hesai PandarXT-32", "hesai3.bin", 1.0));
    auto input = createInputJSONL(folder, nullptr);
    InputRecord record;
    try {
        // The ring is checked while the record is being read, so the error comes from next and
        // names the sweep file and the record's position in it.
        input->next(record);
        FAIL();
    } catch (const RecordingFormatError &error) {
        EXPECT_NE(std::string(error.what()).find("hesai3.bin: lidar record 0 has ring 32"), std::string::npos)
            << error.what();
    }
}

TEST_F(LidarSweeps, RoboSenseM1MovesTheFirstPointToTheSweepTime) {
    // The sensor's times are on a clock of their own, near 100, while the recording says 20. The
    // first record has an intensity of 0 and is dropped before the times are shifted.
    writeSweep("m1.bin",
        {BinaryRecord(32).put<float>(0, 1).put<float>(16, 0).put<double>(24, 100.0),
            BinaryRecord(32).put<float>(0, 2).put<float>(16, 5).put<double>(24, 100.5),
            BinaryRecord(32).put<float>(0, 3).put<float>(16, 6).put<double>(24, 100.75)});
    const util::LidarSample &s = readSweep(lidarLine("RoboSense M1", "m1.bin", 20.0), 99);
    EXPECT_EQ(s.kind, 3);
    ASSERT_EQ(s.points.size(), 2u) << "zero intensity is skipped";
    // The first point that is kept, at 100.5, is moved to 20.0. The next, at 100.75, keeps its
    // distance of 0.25 s and lands on 20.25.
    EXPECT_DOUBLE_EQ(s.points[0].time, 20.0);
    EXPECT_DOUBLE_EQ(s.points[1].time, 20.25);
    EXPECT_DOUBLE_EQ(s.endTime, 20.25);
    EXPECT_DOUBLE_EQ(s.time, 20.0) << "the time offset is not used";
    EXPECT_EQ(s.points[1].intensity, 6.0f);
}

TEST_F(LidarSweeps, RoboSenseXyzirtTakesTheEarliestTimeAndTheOffset) {
    // Records of 23 bytes, with the intensity as one byte at 12 and the time as a double at 15,
    // which is not aligned. The second record has no intensity; its time of 10.0 must not become
    // the earliest.
    writeSweep("xyzirt.bin",
        {BinaryRecord(23).put<float>(0, 1).put<std::uint8_t>(12, 9).put<double>(15, 50.5),
            BinaryRecord(23).put<float>(0, 2).put<std::uint8_t>(12, 0).put<double>(15, 10.0),
            BinaryRecord(23).put<float>(0, 3).put<std::uint8_t>(12, 255).put<double>(15, 50.25)});
    const util::LidarSample &s = readSweep(lidarLine("RoboSense M1 XYZIRT", "xyzirt.bin", 1.0), 0.5);
    EXPECT_EQ(s.kind, 4);
    ASSERT_EQ(s.points.size(), 2u);
    // The earliest time kept is 50.25, though it stands last in the file. With the offset of 0.5
    // this gives 50.75, which replaces the 1.0 written in the line.
    EXPECT_DOUBLE_EQ(s.time, 50.75);
    // The offset is added to the points as well: 50.5 becomes 51.0.
    EXPECT_DOUBLE_EQ(s.points[0].time, 51.0);
    EXPECT_DOUBLE_EQ(s.points[1].time, 50.75);
    EXPECT_DOUBLE_EQ(s.endTime, 51.0);
    EXPECT_EQ(s.points[1].intensity, 255.0f);
}

TEST_F(LidarSweeps, EmptyFileGivesAnEmptySweep) {
    // The 22 bytes are one short of a record, so there is a file but no point in it.
    writeSweep("empty.bin", {}, 22);
    const util::LidarSample &s = readSweep(lidarLine("RoboSense M1 XYZIRT", "empty.bin", 4.0), 0.5);
    EXPECT_TRUE(s.points.empty());
    // Without a point there is no earliest time to take, so the line's own time stays, and the
    // offset of 0.5 is not added to it.
    EXPECT_DOUBLE_EQ(s.time, 4.0);
    EXPECT_DOUBLE_EQ(s.endTime, 0.0);
}

TEST_F(LidarSweeps, FilesOutsideTheFolderAreRefusedLikeMissingOnes) {
    writeSweep("inside.bin", {BinaryRecord(19)});
    const std::string outside = velmora_test::scratchFolder() + "/outside.bin";
    writeTextFile(outside, BinaryRecord(19).bytes());
    // The first three lines name a file outside by a relative path, the same file by its absolute
    // path, and inside.bin by way of a parent step. The fourth names inside.bin plainly, and the
    // fifth combines it with an unknown model.
    const std::string lines = lidarLine("Livox MID-70", "../outside.bin", 1.0) +
        lidarLine("Livox MID-70", outside.c_str(), 2.0) + lidarLine("Livox MID-70", "sub/../inside.bin", 3.0) +
        lidarLine("Livox MID-70", "inside.bin", 4.0) + lidarLine("Unknown", "inside.bin", 5.0);
    writeTextFile(folder + "/data.jsonl", lines);
    auto input = createInputJSONL(folder, nullptr);
    InputRecord record;
    std::vector<bool> hasLidar;
    const std::string warnings = velmora_test::captureOutput([&] {
        for (int i = 0; i < 4; ++i) {
            // Inside the lambda a failed ASSERT leaves the lambda alone; the comparison of
            // hasLidar below then fails because the list is too short.
            ASSERT_TRUE(input->next(record));
            hasLidar.push_back(record.lidar.has_value());
        }
        try {
            input->next(record);
            // ADD_FAILURE records the failure without returning, so the captured output is still
            // collected.
            ADD_FAILURE() << "unknown model read";
        } catch (const RecordingFormatError &error) {
            EXPECT_NE(std::string(error.what()).find("line 5: lidar.model: Unknown lidar model `Unknown`."),
                std::string::npos)
                << error.what();
        }
    }).err;
    // The refused lines still give records, just without a sweep, so a recording with such paths
    // can be read to its end.
    EXPECT_EQ(hasLidar, (std::vector<bool>{false, false, false, true}));
    // One warning for the three refused lines, naming the first path as it was put together, with
    // its parent step left in.
    EXPECT_EQ(warnings, "Velmora WARN: Lidar data file(s) not found: " + folder + "/../outside.bin\n");
}

TEST(ReferenceTracks, PoseAndGnssTracks) {
    // The lines are chosen for their order: altitudes before and after the ground truth and the
    // first position fix, and lines with two candidates, of which one must win. The strings in
    // place of values and frames would be errors if they were parsed, so they show that the tracks
    // skip such lines.
    const std::string folder = writeRecording("tracks",
        "{\"version\":\"1.0.0\"}\n"
        "{\"sensor\":{\"type\":\"altitude\",\"values\":[5.0]},\"time\":0.5}\n"
        "{\"groundTruth\":{\"orientation\":{\"w\":1,\"x\":0,\"y\":0,\"z\":0},\"position\":{\"x\":1,\"y\":2,\"z\":3}},"
        "\"time\":1.0}\n"
        "{\"sensor\":{\"type\":\"altitude\",\"values\":[7.5]},\"time\":1.5}\n"
        "{\"sensor\":{\"type\":\"gyroscope\",\"values\":\"never parsed\"},\"time\":1.6}\n"
        "{\"frames\":\"never parsed\"}\n"
        "{\"gnssEnu\":{\"mean\":[4,5,6]},\"sensor\":{\"type\":\"altitude\",\"values\":[1]},\"time\":2.0}\n"
        "{\"time\":3.0,\"vps\":{\"points\":[],\"pose\":{\"position\":{\"x\":9,\"y\":9,\"z\":9}},\"rays\":[]}}\n"
        "{\"externalPose\":{\"position\":{\"x\":null}},\"time\":4.0}\n"
        "{\"quest\":{\"position\":{\"x\":1,\"y\":1,\"z\":1}},\"time\":5.0,\"unknownPose\":{}}\n"
        "{\"ARKit\":{\"position\":{\"x\":2,\"y\":2,\"z\":2}},\"output\":{},\"time\":6.0}\n"
        "{\"gps\":{\"accuracy\":1,\"altitude\":10,\"latitude\":60,\"longitude\":25},\"time\":7.0}\n"
        "{\"sensor\":{\"type\":\"altitude\",\"values\":[12]},\"time\":8.0}\n"
        "{\"rtkgps\":{\"accuracy\":2,\"altitude\":11,\"latitude\":61,\"longitude\":26},\"time\":9.0}\n"
        "{\"sensor\":{\"type\":\"other\",\"values\":[]},\"time\":10.0}\n");
    odometry::PoseTracks poses;
    const std::string warnings =
        velmora_test::captureOutput([&] { poses = readPoseTracks(folder + "/data.jsonl"); }).err;
    std::vector<int> ids;
    // The ids are collected before the tracks are looked at, because the subscript used below
    // would itself add a missing track to the map.
    for (const auto &track : poses) ids.push_back(track.first);
    // Going by the checks below, 1 is the ground truth, 5 ARKit, 8 gnssEnu, 9 the altitudes, 10
    // the vps pose, 11 the external pose and 19 quest. There is no track for the key unknownPose.
    EXPECT_EQ(ids, (std::vector<int>{1, 5, 8, 9, 10, 11, 19}));
    ASSERT_EQ(poses[1].size(), 1u);
    EXPECT_DOUBLE_EQ(poses[1][0].position.y, 2);
    // Altitude readings after the ground truth, placed on it.
    ASSERT_EQ(poses[9].size(), 2u);
    EXPECT_DOUBLE_EQ(poses[9][1].time, 8.0);
    EXPECT_DOUBLE_EQ(poses[9][1].position.z, 12);
    EXPECT_DOUBLE_EQ(poses[9][0].time, 1.5);
    EXPECT_DOUBLE_EQ(poses[9][0].position.x, 1);
    // Position x and the orientation come from the ground truth at 1.0, the height from the
    // sensor: 7.5 replaces the 3.
    EXPECT_DOUBLE_EQ(poses[9][0].position.z, 7.5);
    EXPECT_DOUBLE_EQ(poses[9][0].orientation.w, 1);
    ASSERT_EQ(poses[8].size(), 1u);
    EXPECT_DOUBLE_EQ(poses[8][0].position.z, 6);
    // A mean position has no orientation, which leaves the all-zero quaternion.
    EXPECT_DOUBLE_EQ(poses[8][0].orientation.w, 0);
    ASSERT_EQ(poses[10].size(), 1u);
    EXPECT_DOUBLE_EQ(poses[10][0].time, 3.0);
    EXPECT_TRUE(poses[11].empty()) << "created for an unusable pose";
    EXPECT_EQ(poses[19].size(), 1u);
    EXPECT_DOUBLE_EQ(poses[5][0].position.x, 2) << "ARKit comes before output";
    EXPECT_NE(warnings.find("Invalid position in `externalPose` pose."), std::string::npos);

    const odometry::GnssTracks gnss = readGnssTracks(folder + "/data.jsonl");
    // The three tracks are 7 for gps, 8 for rtkgps and 9 for the altitudes placed on a fix.
    ASSERT_EQ(gnss.size(), 3u);
    ASSERT_EQ(gnss.at(7).size(), 1u);
    EXPECT_DOUBLE_EQ(gnss.at(7)[0].coordinates.latitude, 60);
    ASSERT_EQ(gnss.at(8).size(), 1u);
    EXPECT_DOUBLE_EQ(gnss.at(8)[0].time, 9.0);
    expectDiagonal(gnss.at(8)[0].covariance, 4, 4, 4);
    // The altitude after the first fix, on that fix; the altitude before it
    // and the other sensor add nothing.
    ASSERT_EQ(gnss.at(9).size(), 1u);
    EXPECT_DOUBLE_EQ(gnss.at(9)[0].time, 8.0);
    EXPECT_DOUBLE_EQ(gnss.at(9)[0].coordinates.altitude, 12);
    // The latitude is that of the gps fix at 7.0; the rtkgps fix with 61 comes after the altitude.
    EXPECT_DOUBLE_EQ(gnss.at(9)[0].coordinates.latitude, 60);
}

// Lines that are not valid JSON cost their own poses only: the tracks before
// and after them are read, and the pose reader names them once.
TEST(ReferenceTracks, MalformedLinesArePassedOver) {
    const std::string folder = writeRecording("cut",
        "{\"groundTruth\":{\"position\":{\"x\":1,\"y\":2,\"z\":3}},\"time\":1.0}\n"
        "{\"groundTruth\":{\"pos\n"
        "{\"groundTruth\":{\"position\":{\"x\":NaN,\"y\":2,\"z\":3}},\"time\":1.5}\n"
        "{\"gps\":{\"accuracy\":1,\"altitude\":10,\"latitude\":60,\"longitude\":25},\"time\":1.7}\n"
        "{\"groundTruth\":{\"position\":{\"x\":4,\"y\":5,\"z\":6}},\"time\":2.0}\n"
        "{\"groundTruth\":{\"pos");
    odometry::PoseTracks poses;
    const std::string warnings =
        velmora_test::captureOutput([&] { poses = readPoseTracks(folder + "/data.jsonl"); }).err;
    ASSERT_EQ(poses[1].size(), 2u);
    EXPECT_DOUBLE_EQ(poses[1][0].position.x, 1);
    EXPECT_DOUBLE_EQ(poses[1][1].position.x, 4);
    // Neighbouring lines are joined into a range, so 2 and 3 become 2-3, and one warning covers
    // the whole file.
    EXPECT_EQ(warnings, "Velmora WARN: Reference tracks of " + folder +
                            "/data.jsonl: lines 2-3, 6 are not valid JSON, passed over.\n");
    odometry::GnssTracks gnss;
    const std::string gnssWarnings =
        velmora_test::captureOutput([&] { gnss = readGnssTracks(folder + "/data.jsonl"); }).err;
    EXPECT_EQ(gnss[7].size(), 1u);
    EXPECT_EQ(gnssWarnings, "") << "named by the pose reader only";
    // A file that is not there gives no tracks and no exception, unlike the reader of input
    // records, which throws when its data file is missing.
    EXPECT_TRUE(readPoseTracks(folder + "/missing.jsonl").empty());
    writeTextFile(folder + "/bad.jsonl", "{\"gps\":{\"accuracy\":1},\"time\":1}\n");
    // Lines that are no JSON are passed over, but valid JSON with a required value missing is an
    // error: this fix has an accuracy and no coordinates.
    EXPECT_THROW(readGnssTracks(folder + "/bad.jsonl"), RecordingFormatError);
}

} // namespace

} // namespace test_recording_reader
