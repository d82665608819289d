// What the recorder writes, the reader reads back: a short stereo recording
// with every kind of side sample, through the reader and the image filter
// with the video inputs of both cameras.

#include "recorder/recorder.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_jsonl.hpp"

#include "codegen/parameters.hpp"

#include "support/image_synthetic.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace test_recording_round_trip {

namespace {

using odometry::InputRecord;

constexpr int kWidth = 48;
constexpr int kHeight = 32;

// The comparisons at the end call this again with the same frame and camera instead of keeping the
// originals, so the result has to depend on nothing but these two arguments.
cv::Mat picture(int frame, int camera) {
    return velmora_test::makeTexturedImage(kWidth, kHeight, 5 + camera, 2.0 * frame, 0.5 * frame);
}

TEST(RecordingRoundTrip, ReaderReadsWhatTheRecorderWrites) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder() + "/recording";
    {
        // The recorder handle lives only inside this block, so it is gone before the reader opens
        // the same folder below.
        odometry::Parameters parameters;
        // FFV1 is lossless. The picture check at the end tolerates no differing pixel, so a lossy
        // encoder would fail it.
        parameters.odometry.videoEncoderOptions = "ffv1";
        auto recorder = recorder::Recorder::create(folder, parameters);
        // The two focal lengths differ, so a reader that swapped them would be noticed: 31.0 is
        // expected back as focalLengthY and 24.0 as principalPointX.
        const recorder::Intrinsics left{30.0, 31.0, 24.0, 16.0};
        for (int frame = 0; frame < 3; ++frame) {
            // The frames are stamped 10.002, 10.102 and 10.202; the last of these is also the time
            // expected of the end record.
            const double t = 10.0 + 0.1 * frame;
            recorder->recordGyro(t, {0.1 * frame, 0.2, 0.3});
            recorder->recordAcc(t + 0.001, {0.0, 9.81, -0.5 * frame});
            const cv::Mat l = picture(frame, 0);
            const cv::Mat r = picture(frame, 1);
            recorder->recordStereoFrame(
                t + 0.002, kWidth, kHeight, l.data, r.data, &left, nullptr, velmora::ColorFormat::GRAY, 30.0);
        }
        recorder->recordAltitude(11.0, 12.3f);
        // The covariance given here does not come back as it went in. Its last diagonal element is
        // 9, but the reader returns 4.0, the square of the accuracy 2.0.
        recorder->recordGnss(11.1, {60.0, 25.0, 10.0}, {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}}, 2.0);
        recorder->recordVps(11.2, {{{0, 0, 1}, {1, 2, 3}}, {{0, 1, 0}, {4, 5, 6}}});
        velmora::Pose pose;
        pose.time = 11.3;
        pose.position = {1, 2, 3};
        pose.orientation = {0, 0, 0, 1};
        recorder->recordExternalPose(pose, {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}}, 0.25);
        recorder->recordPose("groundTruth", pose);
        recorder->recordJson({{"time", 11.4}, {"trigger", {{"tag", 8}}}});
    }

    std::shared_ptr<odometry::InputI> reader = createInputJSONL(folder, nullptr);
    ASSERT_EQ(reader->getVideoCount(), 2);
    double fps = 0;
    EXPECT_TRUE(reader->scanFrames(&fps));
    EXPECT_EQ(fps, 10.0) << "from the second frame record to the third";
    std::vector<int> cameraIndices = {0, 1};
    VideoSetup setup;
    for (int camera : cameraIndices) {
        VideoInputOptions options;
        // Starts as true so that the check below proves getVideoPath wrote false for a video file.
        bool isImageFolder = true;
        options.path = reader->getVideoPath(camera, &isImageFolder);
        EXPECT_FALSE(isImageFolder);
        setup.videoInputs[camera] = createVideoInput(options);
        setup.cameraInfos[camera] = CameraInfo{kWidth, kHeight, kWidth, kHeight, 1.0};
    }
    InputFilterPtr input = createFilterReadImages(reader, &cameraIndices, std::move(setup), true, false);

    std::vector<InputRecord> records;
    InputRecord record;
    while (input->next(record)) records.push_back(record);
    // The header, three frames with their samples, the side samples and the
    // recording's end.
    ASSERT_EQ(records.size(), 1u + 3 * 3 + 6 + 1);
    EXPECT_EQ(records[0].time, 0.0) << "the header";
    for (int frame = 0; frame < 3; ++frame) {
        // Record 0 is the header and a frame takes three records: gyroscope, accelerometer,
        // pictures. Frame 2 therefore sits at indices 7, 8 and 9, and the side samples begin at
        // 10.
        const InputRecord &gyro = records[1 + 3 * frame];
        ASSERT_TRUE(gyro.gyroscope);
        // Compared without tolerance: a double has to survive being written as text and parsed
        // again.
        EXPECT_EQ(gyro.gyroscope->x, 0.1 * frame);
        EXPECT_EQ(gyro.time, 10.0 + 0.1 * frame);
        ASSERT_TRUE(records[2 + 3 * frame].accelerometer);
        EXPECT_EQ(records[2 + 3 * frame].accelerometer->z, -0.5 * frame);
        const InputRecord &frames = records[3 + 3 * frame];
        EXPECT_EQ(frames.frameNumber, frame);
        ASSERT_TRUE(frames.frames);
        ASSERT_EQ(frames.frames->size(), 2u);
        const odometry::InputRecordFrame &entry = (*frames.frames)[0];
        EXPECT_EQ(entry.width, kWidth);
        EXPECT_EQ(entry.height, kHeight);
        EXPECT_EQ(entry.colorFormat, 1);
        EXPECT_EQ(entry.cameraParameters.focalLengthY, 31.0);
        EXPECT_EQ(entry.cameraParameters.principalPointX, 24.0);
        for (int camera = 0; camera < 2; ++camera) {
            const cv::Mat &image = frames.images->at(camera)->getMat();
            ASSERT_EQ(image.type(), CV_8UC1);
            // The comparison yields a mask that is nonzero where pixels differ, so a count of zero
            // means the pictures are identical. countNonZero takes a single channel, which the
            // type check before it ensures.
            EXPECT_EQ(cv::countNonZero(image != picture(frame, camera)), 0) << frame << " " << camera;
        }
    }
    // Points into the vector, which no longer grows. side[0] to side[5] are records 10 to 15, in
    // the order they were recorded.
    const InputRecord *side = &records[10];
    EXPECT_EQ(*side[0].altitude, 12.3f);
    ASSERT_TRUE(side[1].gnss);
    EXPECT_EQ(side[1].gnss->coordinates.longitude, 25.0);
    EXPECT_EQ(side[1].gnss->covariance[2][2], 4.0) << "rebuilt from the accuracy";
    ASSERT_TRUE(side[2].vps);
    EXPECT_EQ((*side[2].vps)[1].point.y, 5.0);
    ASSERT_TRUE(side[3].pose);
    EXPECT_EQ(side[3].pose->pose.position.z, 3.0);
    EXPECT_EQ(side[3].pose->pose.orientation.w, 1.0);
    EXPECT_EQ(side[3].pose->positionCovariance[1][1], 2.0);
    EXPECT_EQ(side[3].pose->orientationVariance, 0.25);
    ASSERT_TRUE(side[4].referencePoseLine);
    EXPECT_NE(side[4].referencePoseLine->find("\"groundTruth\""), std::string::npos);
    EXPECT_EQ(side[5].triggerTag, 8);
    // The end line says what became of the pictures; to a replay it is a
    // record of the last frame's time and nothing else.
    const InputRecord &end = records.back();
    // That is 10.0 + 0.1 * 2 + 0.002. The side samples before it reach 11.4, so the time steps
    // back at the last record.
    EXPECT_EQ(end.time, 10.202);
    EXPECT_FALSE(end.frames || end.gyroscope || end.referencePoseLine);
}

} // namespace

} // namespace test_recording_round_trip
