/*
 * Drives a SampleSync through scripted inputs, with its worker thread off, and checks which steps
 * reach the callback, what each step carries and what is warned on stderr. An input is a closure
 * over the synchroniser; run() builds a fresh one, applies the closures in order, and returns the
 * recorded steps with the captured text. Tests that must look at state between two inputs build
 * the synchroniser themselves. Input order matters throughout, because a step runs inside the call
 * that makes it possible. Times are in seconds, and many are compared exactly, so expected values
 * are either exact in binary or computed by the same expression as the input.
 */
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_sample_sync {

namespace {

using odometry::SampleSync;
using sync_test::frameAt;
using sync_test::pairAt;
using sync_test::parametersWithoutThread;
using sync_test::Recorder;
using sync_test::Step;

using Input = std::function<void(SampleSync &)>;

// The closure holds only the time, by value; the pair itself is built when the input is applied.
// One input list can therefore be written out before any synchroniser exists.
Input imu(double t) {
    return [t](SampleSync &s) { s.addImu(pairAt(t)); };
}
Input frame(double t) {
    return [t](SampleSync &s) { s.addFrame(frameAt(t)); };
}
// Both ends are included: imuRange(0, 5, 0.01) gives six pairs, from 0.0 to 0.05. Each time is a
// product rather than a running sum, so rounding errors don't pile up.
std::vector<Input> imuRange(int first, int last, double spacing) {
    std::vector<Input> inputs;
    for (int i = first; i <= last; ++i) inputs.push_back(imu(spacing * i));
    return inputs;
}
// Has to keep the same expression, spacing * i, as imuRange: the results are compared with == on
// doubles, and a time reached by another route could differ in the last bit.
std::vector<double> timeRange(int first, int last, double spacing) {
    std::vector<double> times;
    for (int i = first; i <= last; ++i) times.push_back(spacing * i);
    return times;
}
// Appends b after a, so inputs run in the order they are written. The left operand is taken by
// value, which leaves the caller's list unchanged and lets a temporary be moved in.
std::vector<Input> operator+(std::vector<Input> a, const std::vector<Input> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Large IMU gaps are warned about; scenarios with sparse IMU pairs leave
// those lines out of what they compare.
std::string withoutGapWarnings(const std::string &warnings) {
    // The gap line ends in a measured length, so only its start can be matched. The advice line is
    // fixed and is compared whole, including its newline.
    const std::string gap = "Velmora WARN: Large time gap between IMU samples: ";
    const std::string advice = "Velmora WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n";
    std::string out;
    size_t start = 0;
    while (start < warnings.size()) {
        size_t end = warnings.find('\n', start);
        // Each piece keeps its newline, so lines that stay are copied through unchanged. A last
        // line without a newline runs to the end of the text, which also ends the loop.
        end = end == std::string::npos ? warnings.size() : end + 1;
        const std::string line = warnings.substr(start, end - start);
        // rfind with position 0 can only match at the very start, which makes it a prefix test
        // that doesn't search the rest of the line.
        if (line.rfind(gap, 0) != 0 && line != advice) out += line;
        start = end;
    }
    return out;
}

struct RunResult {
    std::vector<Step> steps;
    std::string allWarnings;
    std::string warnings; // without the IMU gap warnings
};

// The recorder comes in by value, so a caller can preset what its callback returns, as the trigger
// test does. The steps are read from this copy, not from the caller's object.
RunResult run(const odometry::Parameters &parameters, const std::vector<Input> &inputs, Recorder recorder = {}) {
    testing::internal::CaptureStderr();
    {
        // The inner block destroys the synchroniser before the capture ends and before the steps
        // are read. Anything it printed while being torn down would therefore count as a warning,
        // and the recorder outlives it.
        auto sync = SampleSync::create(parameters, recorder.callback());
        for (const Input &input : inputs) input(*sync);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    return {recorder.steps, warnings, withoutGapWarnings(warnings)};
}

std::vector<double> imuTimes(const std::vector<Step> &steps) {
    std::vector<double> times;
    for (const Step &s : steps) times.push_back(s.imuTime);
    return times;
}

TEST(SampleSyncTest, StepsFollowTheReadinessRule) {
    // emitted lists the IMU times of the expected steps, in order. An empty configure, written as
    // {}, leaves the default parameters in place.
    struct Case {
        const char *name;
        std::function<void(odometry::VioParameters &)> configure;
        std::vector<Input> inputs;
        std::vector<double> emitted;
        std::string warnings;
    };
    auto noVisualUpdate = [](odometry::VioParameters &p) { p.useVisualUpdate = false; };
    const std::vector<Case> cases = {
        {"one pair is not enough", noVisualUpdate, {imu(0.0)}, {}, ""},
        {"two pairs without visual update", noVisualUpdate, {imu(0.0), imu(0.01)}, {0.0}, ""},
        {"every pair but the newest without visual update", noVisualUpdate, imuRange(0, 5, 0.01),
            timeRange(0, 4, 0.01), ""},
        {"processing delay",
            [](odometry::VioParameters &p) {
                // With a delay of 0.25 and a newest pair at 0.5, the pair at 0.25 is just old
                // enough and the one at 0.375 is not. Spacing and delay are exact in binary, so
                // this checks that the limit itself is included.
                p.useVisualUpdate = false;
                p.imuProcessingDelay = 0.25f;
            },
            imuRange(0, 4, 0.125), {0.0, 0.125, 0.25}, ""},
        // Before the first frame the queue keeps the newest 15 pairs; the
        // frame at 0.193 then rides the pair at 0.19.
        {"newest pairs kept before the first frame", {}, imuRange(0, 19, 0.01) + std::vector<Input>{frame(0.193)} +
                                                          imuRange(20, 21, 0.01),
            timeRange(5, 19, 0.01), ""},
        {"negative first-frame queue waits for a frame",
            [](odometry::VioParameters &p) {
                // All twenty pairs are held until the frame arrives and none is lost, so the limit
                // of 0 doesn't count as a full buffer. The pair at 0.2 then lets everything up to
                // 0.19 out.
                p.imuQueueBeforeFirstFrame = -1;
                p.maxQueuedImuSamples = 0;
            },
            imuRange(0, 19, 0.01) + std::vector<Input>{frame(0.193)} + imuRange(20, 20, 0.01),
            timeRange(0, 19, 0.01), ""},
        {"full IMU buffer stops waiting for frames",
            [](odometry::VioParameters &p) {
                // No frame ever comes, so only the full buffer can release steps. Ten pairs go in
                // and six steps come out, leaving four queued: the buffer counts as full once it
                // holds five. The six steps produce just two warnings, so the warning is rate
                // limited.
                p.imuQueueBeforeFirstFrame = -1;
                p.maxQueuedImuSamples = 5;
            },
            imuRange(0, 9, 0.01), timeRange(0, 5, 0.01),
            "Velmora WARN: IMU buffer max size exceeded, not waiting for more frames\n"
            "Velmora WARN: IMU buffer max size exceeded, not waiting for more frames\n"},
        // Steps wait until the IMU reaches the queued frame, then stop
        // again with no frame queued.
        {"frames gate the steps", {}, std::vector<Input>{frame(0.05)} + imuRange(0, 10, 0.01),
            timeRange(0, 5, 0.01), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = parametersWithoutThread();
        // Calling an empty std::function throws std::bad_function_call, so cases that keep the
        // defaults have to be skipped here.
        if (c.configure) c.configure(parameters.odometry);
        const RunResult result = run(parameters, c.inputs);
        EXPECT_EQ(imuTimes(result.steps), c.emitted);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

TEST(SampleSyncTest, FrameRidesTheNearerPair) {
    struct Case {
        double frameTime;
        double pairTime;
    };
    // Pairs at 1.0, 1.5, 2.0 and 2.5; on a tie the frame waits for the later pair.
    for (const Case &c : {Case{1.125, 1.0}, Case{1.25, 1.5}, Case{1.0, 1.0}, Case{0.5, 1.0}, Case{1.75, 2.0},
             Case{1.8, 2.0}}) {
        // With pairs at 1.0 and 1.5 the midpoint is 1.25: a frame at 1.125 goes with 1.0, while
        // 1.25 itself goes with 1.5. A frame at 0.5 is older than every pair and takes the first
        // one. The frame is queued before the pairs, so each choice is made as IMU data arrives.
        SCOPED_TRACE(c.frameTime);
        const RunResult result =
            run(parametersWithoutThread(), {frame(c.frameTime), imu(1.0), imu(1.5), imu(2.0), imu(2.5)});
        std::vector<double> withFrame;
        for (const Step &s : result.steps) {
            // A step without a frame reports a frame time of -1. Comparing the whole list
            // afterwards also proves that the frame was emitted exactly once.
            if (s.frameTime >= 0) withFrame.push_back(s.imuTime);
        }
        EXPECT_EQ(withFrame, std::vector<double>{c.pairTime});
    }
}

TEST(SampleSyncTest, WarnsAboutIMUGapsAboveATenthOfASecond) {
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.useVisualUpdate = false;
    // 0.1 s exactly is no gap; an empty queue has nothing to compare with.
    RunResult result = run(parameters, {imu(0.1), imu(0.2), imu(0.25)});
    EXPECT_EQ(result.allWarnings, "");
    // run() starts with a new synchroniser, so 1.0 is not measured against the 0.25 of the run
    // before. The only gap is 0.125, which is exact in binary and prints as 0.1250. allWarnings is
    // used here because warnings has these very lines removed.
    result = run(parameters, {imu(1.0), imu(1.125)});
    EXPECT_EQ(result.allWarnings, "Velmora WARN: Large time gap between IMU samples: 0.1250s\n"
                                  "Velmora WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

// A clock that steps back by more than maxImuGap (0.5 s) restarts: a frame
// still queued from before would otherwise ride the new clock's pair at its
// old stamp, a picture of another moment. A smaller step back changes nothing.
TEST(SampleSyncTest, FramesOfAClockThatSteppedBackAreDropped) {
    // frames holds the frame times in the order they must be emitted. In the second case 2.67
    // comes before 3.1 although it was added later, so the older stamp goes out first.
    const struct {
        const char *name;
        double back;
        std::vector<double> frames;
    } cases[] = {
        {"step back beyond the bound", 2.0, {3.0, 1.07}},
        {"step back within the bound", 0.4, {3.0, 2.67, 3.1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Frames at 3.0 and 3.1 s with pairs up to 3.05 s; then the clock
        // steps back, a frame on the new clock follows, and the new clock
        // runs on past 3.1 s.
        std::vector<Input> inputs = std::vector<Input>{frame(3.0), frame(3.1)} + imuRange(600, 610, 0.005);
        // A step back of 2.0 restarts the clock at 1.05 with a new frame at 1.07, and the queued
        // frame at 3.1 must vanish. A step back of 0.4 restarts at 2.65 with a frame at 2.67, and
        // 3.1 must survive.
        const double restart = 3.05 - c.back;
        inputs.push_back(imu(restart));
        inputs.push_back(frame(restart + 0.02));
        // The pairs run until almost 0.2 s past 3.05 in both cases, well beyond 3.1. A frame at
        // 3.1 that was still queued would therefore show up as a step, so its absence in the first
        // case means it was dropped.
        for (int i = 1; 0.005 * i < c.back + 0.2; ++i) inputs.push_back(imu(restart + 0.005 * i));
        const RunResult result = run(parametersWithoutThread(), inputs);
        std::vector<double> withFrame;
        for (const Step &s : result.steps) {
            if (s.frameTime >= 0) withFrame.push_back(s.frameTime);
        }
        // Has to be an ASSERT: the loop below indexes both lists by the expected length. The times
        // are compared with a tolerance because restart and the sums built on it are rounded.
        ASSERT_EQ(withFrame.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_NEAR(withFrame[i], c.frames[i], 1e-9);
    }
}

TEST(SampleSyncTest, DuplicateFrameTimesAreDiscardedComparedUnshifted) {
    Recorder recorder;
    odometry::Parameters parameters = parametersWithoutThread();
    auto sync = SampleSync::create(parameters, recorder.callback());
    auto first = frameAt(1.0);
    // The test keeps its own pointer to each frame, because addFrame writes the shifted time and
    // the frame number into the frame object, and both are checked below.
    sync->addFrame(first);
    // The shift changes the stored time, but the input time repeats.
    sync->setTimeShift(0.25);
    auto duplicate = frameAt(1.0);
    testing::internal::CaptureStderr();
    sync->addFrame(duplicate);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Velmora WARN: Received frame with duplicate timestamp (1.000000 s), discarding it\n");
    // The time is still the unshifted 1.0, so the duplicate was turned away before the shift was
    // applied to it.
    EXPECT_EQ(duplicate->time, 1.0);
    // 1.25 shifted equals the first frame's stored time, yet is a new input.
    auto sameShiftedTime = frameAt(1.25);
    testing::internal::CaptureStderr();
    sync->addFrame(sameShiftedTime);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sameShiftedTime->time, 1.0);
    EXPECT_EQ(first->frameNumber, 0);
    // The numbers run 0, 1 across the discarded frame: a duplicate does not use up a frame number.
    EXPECT_EQ(sameShiftedTime->frameNumber, 1);
    // Only the last input time counts: 1.0 again is accepted now.
    auto again = frameAt(1.0);
    sync->addFrame(again);
    EXPECT_EQ(again->time, 0.75);
    // The pairs span 0.9 to 1.1, enough to release all three frames. 0.75 was added last but is
    // emitted first, and the two frames with an equal stored time of 1.0 each get a step of their
    // own.
    for (int i = 0; i <= 20; ++i) sync->addImu(pairAt(0.9 + 0.01 * i));
    EXPECT_EQ(recorder.frameTimes(), (std::vector<double>{0.75, 1.0, 1.0}));
}

TEST(SampleSyncTest, OverflowKeepsEverySecondFrameAndTheNewOne) {
    odometry::Parameters parameters = parametersWithoutThread();
    // The eleven frames and the buffer size quoted in the warning depend on this default, so a
    // changed default stops the test here instead of failing in a confusing way further down.
    ASSERT_EQ(parameters.odometry.maxQueuedFrames, 10u);
    Recorder recorder;
    auto sync = SampleSync::create(parameters, recorder.callback());
    for (int i = 1; i <= 10; ++i) sync->addFrame(frameAt(0.1 * i));
    testing::internal::CaptureStderr();
    // The eleventh frame finds ten queued. Every second one of those goes, leaving 1, 3, 5, 7 and
    // 9, and the new one is added. The lead over the IMU is 1.1 - (-1) = 2.1.
    sync->addFrame(frameAt(0.1 * 11));
    // No IMU yet: its newest time is still the initial -1. (The too-fast
    // diagnosis may follow, depending on the clock.)
    const std::string expected = "Velmora WARN: Dropping frames!\n"
                                 "Velmora WARN:   VIO may be running too slow, data is being input too fast, or IMU "
                                 "samples are missing / time-offset from frames. (buffer size 10)\n"
                                 "Velmora WARN:   Frames are ahead of IMU by 2.1000s\n";
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.substr(0, expected.size()), expected);
    for (int i = 0; i <= 130; ++i) sync->addImu(pairAt(0.01 * i));
    // The times are written as products because 0.1 * 3 is not the same double as 0.3, and the
    // comparison is exact.
    EXPECT_EQ(recorder.frameTimes(), (std::vector<double>{0.1 * 1, 0.1 * 3, 0.1 * 5, 0.1 * 7, 0.1 * 9, 0.1 * 11}));
    std::vector<int> numbers;
    for (const Step &s : recorder.steps) {
        if (s.frameTime >= 0) numbers.push_back(s.frameNumber);
    }
    // Numbers are given out on arrival, before the overflow drops anything, so the dropped frames
    // remain visible as gaps.
    EXPECT_EQ(numbers, (std::vector<int>{0, 2, 4, 6, 8, 10}));
}

TEST(SampleSyncTest, OverflowReportsWhichStreamIsAhead) {
    struct Case {
        double imuTime;
        std::string lastLine;
    };
    // The difference is taken between the newest pair and the frame being added, 1.1, not the
    // queued one at 5.0: 1.1 - 0.5 = 0.6 and 3.0 - 1.1 = 1.9. With a pair at 1.09 the streams are
    // only 0.01 apart and no third line is printed.
    for (const Case &c : {Case{0.5, "Velmora WARN:   Frames are ahead of IMU by 0.6000s\n"},
             Case{3.0, "Velmora WARN:   IMU is ahead of frames by 1.9000s\n"}, Case{1.09, ""}}) {
        SCOPED_TRACE(c.imuTime);
        odometry::Parameters parameters = parametersWithoutThread();
        parameters.odometry.maxQueuedFrames = 1;
        parameters.odometry.imuQueueBeforeFirstFrame = -1;
        auto sync = SampleSync::create(parameters, Recorder().callback());
        sync->addImu(pairAt(c.imuTime));
        sync->addFrame(frameAt(5.0));
        testing::internal::CaptureStderr();
        sync->addFrame(frameAt(1.1));
        const std::string warnings = testing::internal::GetCapturedStderr();
        const std::string prefix = "Velmora WARN: Dropping frames!\n"
                                   "Velmora WARN:   VIO may be running too slow, data is being input too fast, or "
                                   "IMU samples are missing / time-offset from frames. (buffer size 1)\n";
        EXPECT_EQ(warnings, prefix + c.lastLine);
    }
}

TEST(SampleSyncTest, InputFasterThanTheClockIsDiagnosedOnce) {
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.maxQueuedFrames = 2;
    auto sync = SampleSync::create(parameters, Recorder().callback());
    testing::internal::CaptureStderr();
    // A second of data per frame, input within microseconds.
    for (int i = 0; i < 20; ++i) sync->addFrame(frameAt(1.0 * i));
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string diagnosis = "Velmora WARN: Data is likely being input too fast to VIO (ratio ";
    const size_t at = warnings.find(diagnosis);
    ASSERT_NE(at, std::string::npos) << warnings;
    // Searching from one past the first hit finds only a second copy. The ratio itself is left out
    // of the checks, since it depends on how fast the machine runs.
    EXPECT_EQ(warnings.find(diagnosis, at + 1), std::string::npos);
    EXPECT_NE(warnings.find("), causing frames to be dropped.\n"
                            "Velmora WARN:   If you are playing back data from the disk, please add delay between "
                            "inputs, or set the parameter `blockingReplay: True` or `vioThread: False` to make VIO "
                            "API calls blocking.\n"),
        std::string::npos);
}

TEST(SampleSyncTest, AltitudeWindowOnEveryStep) {
    struct Case {
        const char *name;
        std::vector<double> altitudeTimes;
        double atFirstStep;  // attached to the step at 2.0, -1 none
        double atSecondStep; // attached to the step at 2.5
    };
    // A sample fits a step if it is no newer than the step and at most 1 s older, both ends
    // included. In the first case 1.5 would also fit the step at 2.5, being exactly 1 s old, so
    // the -1 there shows that attaching a sample consumes it. In the last case 2.2 is thrown away
    // together with the matched 1.5 and never reaches the second step.
    const std::vector<Case> cases = {
        {"half a second old", {1.5}, 1.5, -1},
        {"a second and a half old", {0.5}, -1, -1},
        {"exactly a second old", {1.0}, 1.0, -1},
        {"same time", {2.0}, 2.0, -1},
        {"later than the step waits", {2.2}, -1, 2.2},
        {"the last in queue order wins", {1.5, 1.2}, 1.2, -1},
        // Only the freshest sample matters: a match empties the whole queue.
        {"attachment empties the whole queue", {1.5, 2.2}, 1.5, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = parametersWithoutThread();
        parameters.odometry.useVisualUpdate = false;
        std::vector<Input> inputs;
        for (double t : c.altitudeTimes) {
            // The value is derived from the time, so checking it at the first step proves that
            // value and time came from the same sample.
            inputs.push_back([t](SampleSync &s) { s.addAltitude(t, static_cast<float>(100 + t)); });
        }
        inputs = inputs + std::vector<Input>{imu(2.0), imu(2.5), imu(3.0)};
        const RunResult result = run(parameters, inputs);
        // Three pairs give two steps, since the newest pair waits for a later one. This has to be
        // an ASSERT because the lines below index the steps.
        ASSERT_EQ(result.steps.size(), 2u);
        EXPECT_EQ(result.steps[0].altitudeTime, c.atFirstStep);
        EXPECT_EQ(result.steps[1].altitudeTime, c.atSecondStep);
        if (c.atFirstStep >= 0) {
            EXPECT_EQ(result.steps[0].altitude, static_cast<float>(100 + c.atFirstStep));
        }
    }
}

TEST(SampleSyncTest, FrameStepsCollectLidarVpsGnssAndDuePoses) {
    // The VPS samples differ in their number of matches, which tells them apart in the result. The
    // poses are added out of time order on purpose, and 12.0 is later than any step here, so it
    // must not appear.
    std::vector<Input> inputs = {
        [](SampleSync &s) {
            s.addLidar(sync_test::lidarAt(6.0));
            s.addLidar(sync_test::lidarAt(8.0));
            s.addLidar(sync_test::lidarAt(10.2));
            s.addVps(4.9, std::vector<velmora::CameraRayTo3DMatch>(3));
            s.addVps(5.0, std::vector<velmora::CameraRayTo3DMatch>(2));
            s.addGnss(9.85, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
            s.addGnss(9.95, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
            s.addPose(sync_test::poseAt(10.3));
            s.addPose(sync_test::poseAt(9.0));
            s.addPose(sync_test::poseAt(10.0));
            s.addPose(sync_test::poseAt(12.0));
        },
        frame(10.0), frame(11.0), imu(10.0), imu(10.5),
        // Newer than the first frame: they wait for the second.
        [](SampleSync &s) {
            // 10.5 is not newer than the step at 10.5, so time alone would let that step take this
            // sample. It stays queued because that step has no frame.
            s.addVps(10.5, std::vector<velmora::CameraRayTo3DMatch>(1));
            s.addGnss(10.95, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
        },
        imu(11.0), imu(11.5)};
    const RunResult result = run(parametersWithoutThread(), inputs);
    ASSERT_EQ(result.steps.size(), 3u);
    const Step &first = result.steps[0];
    EXPECT_EQ(first.frameTime, 10.0);
    // 6.0 is more than 3 s older than the step; 10.2 is newer and waits.
    EXPECT_EQ(first.lidarTimes, std::vector<double>{8.0});
    // Windows of 5 s (VPS) and 0.1 s (GNSS) before the frame time.
    EXPECT_EQ(first.vpsTime, 5.0);
    EXPECT_EQ(first.vpsMatches, 2u);
    EXPECT_EQ(first.gnssTime, 9.95);
    EXPECT_EQ(first.poseTimes, (std::vector<double>{9.0, 10.0}));
    // Without a frame, nothing but altitude is looked at.
    const Step &second = result.steps[1];
    EXPECT_EQ(second.frameTime, -1);
    EXPECT_TRUE(second.lidarTimes.empty());
    EXPECT_EQ(second.vpsTime, -1);
    EXPECT_EQ(second.gnssTime, -1);
    EXPECT_TRUE(second.poseTimes.empty());
    const Step &third = result.steps[2];
    EXPECT_EQ(third.frameTime, 11.0);
    EXPECT_EQ(third.lidarTimes, std::vector<double>{10.2});
    EXPECT_EQ(third.vpsTime, 10.5);
    EXPECT_EQ(third.gnssTime, 10.95);
    EXPECT_EQ(third.poseTimes, std::vector<double>{10.3});
    // Only the stale lidar sample is reported. The VPS sample at 4.9 and the GNSS sample at 9.85
    // are passed over without a warning.
    EXPECT_EQ(result.warnings, "Velmora WARN: discarding lidar sample at 6.000000\n");
}

TEST(SampleSyncTest, TriggersWaitUntilTheCallbackFirstReturnsTrue) {
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.useVisualUpdate = false;
    Recorder recorder;
    // The step index counts from 0, so the third callback is the one that returns true.
    recorder.result = [](size_t step) { return step == 2; };
    std::vector<Input> inputs = {[](SampleSync &s) {
        s.addTrigger(0.015, 2);
        s.addTrigger(0.0, 1);
        s.addTrigger(0.5, 3);
    }};
    inputs = inputs + imuRange(0, 6, 0.01);
    const RunResult result = run(parameters, inputs, recorder);
    ASSERT_EQ(result.steps.size(), 6u);
    // Step 2 returned true; triggers flow from the step after it, also
    // when later steps return false.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(result.steps[i].triggerTags.empty()) << i;
    // Step 3 is at 0.03, so the triggers at 0.0 and 0.015 are both due and arrive together, sorted
    // by time although they were added the other way round. The one at 0.5 lies beyond the last
    // pair and is not delivered.
    EXPECT_EQ(result.steps[3].triggerTags, (std::vector<int>{1, 2}));
    EXPECT_EQ(result.steps[3].triggerTimes, (std::vector<double>{0.0, 0.015}));
    EXPECT_TRUE(result.steps[4].triggerTags.empty());
    EXPECT_TRUE(result.steps[5].triggerTags.empty());
}

TEST(SampleSyncTest, WithoutVisualUpdateTriggersFlowFromTheSecondStep) {
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.useVisualUpdate = false;
    // The trigger at 0.0 is already due at the first step, which is also at 0.0. Its absence there
    // is therefore caused by the wait for the callback and not by its time.
    std::vector<Input> inputs = {[](SampleSync &s) { s.addTrigger(0.0, 7); }};
    const RunResult result = run(parameters, inputs + imuRange(0, 3, 0.01));
    ASSERT_EQ(result.steps.size(), 3u);
    EXPECT_TRUE(result.steps[0].triggerTags.empty());
    EXPECT_EQ(result.steps[1].triggerTags, std::vector<int>{7});
}

TEST(SampleSyncTest, FullQueuesDropTheirOldestWithRateLimitedWarnings) {
    struct Case {
        const char *name;
        std::function<void(odometry::VioParameters &)> limit;
        std::function<void(SampleSync &, double)> add;
        std::string warning;
    };
    // Shared by the GNSS, altitude, VPS and pose cases: one parameter limits each of these queues.
    // Lidar samples and triggers have limits of their own.
    auto sideLimit = [](odometry::VioParameters &p) { p.maxQueuedSideSamples = 2; };
    const std::vector<Case> cases = {
        {"gnss", sideLimit,
            [](SampleSync &s, double t) { s.addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity()); },
            "dropping gnssSamples"},
        {"altitude", sideLimit, [](SampleSync &s, double t) { s.addAltitude(t, 1.0f); }, "dropping altitudeSamples"},
        {"vps", sideLimit, [](SampleSync &s, double t) { s.addVps(t, {}); }, "dropping vpsSamples"},
        {"pose", sideLimit, [](SampleSync &s, double t) { s.addPose(sync_test::poseAt(t)); }, "dropping poseSamples"},
        {"lidar", [](odometry::VioParameters &p) { p.maxQueuedLidarSamples = 2; },
            [](SampleSync &s, double t) { s.addLidar(sync_test::lidarAt(t)); }, "dropping lidarSamples"},
        {"trigger", [](odometry::VioParameters &p) { p.maxQueuedTriggers = 2; },
            [](SampleSync &s, double t) { s.addTrigger(t, 0); }, "dropping triggers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = parametersWithoutThread();
        c.limit(parameters.odometry);
        auto sync = SampleSync::create(parameters, Recorder().callback());
        std::string expected;
        // Seven samples into a queue of two: five drops, warned at the
        // first, the third and the fifth.
        testing::internal::CaptureStderr();
        // With no IMU data no step runs, so nothing leaves a queue except by overflow. The third
        // to the seventh sample each push one out, which makes the five drops.
        for (int i = 0; i < 7; ++i) c.add(*sync, 1.0 + i);
        const std::string line = "Velmora WARN: " + c.warning + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
    }
    // A limit of 0 keeps everything.
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.maxQueuedSideSamples = 0;
    auto sync = SampleSync::create(parameters, Recorder().callback());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) sync->addAltitude(i, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SampleSyncTest, FullQueuesKeepTheNewestInTheirOrder) {
    // Poses are ordered by time: the earliest goes. Altitude is first in,
    // first out: the first added goes, whatever its time.
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.maxQueuedSideSamples = 2;
    // The limit of two lets one of three samples go: pose 9.5, the earliest, and altitude 9.7, the
    // first added. The altitudes left are 9.5 and 9.6, of which the last added is attached. The
    // frame is needed because poses are delivered only on steps that carry one.
    const RunResult result = run(parameters,
        {[](SampleSync &s) {
             for (double t : {9.7, 9.5, 9.6}) s.addPose(sync_test::poseAt(t));
             for (double t : {9.7, 9.5, 9.6}) s.addAltitude(t, 0);
         },
            frame(10.0), imu(10.0), imu(10.5)});
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].poseTimes, (std::vector<double>{9.6, 9.7}));
    EXPECT_EQ(result.steps[0].altitudeTime, 9.6);
}

TEST(SampleSyncTest, TimeShiftAppliesToFramesAndVpsAddedLater) {
    const RunResult result = run(parametersWithoutThread(),
        {frame(1.0), [](SampleSync &s) { s.addVps(0.9, std::vector<velmora::CameraRayTo3DMatch>(1)); },
            [](SampleSync &s) { s.setTimeShift(0.25); }, frame(2.0), imu(1.0), imu(1.5),
            [](SampleSync &s) {
                // The shift is subtracted, so VPS 1.9 is stored as 1.65 and the frame at 2.0 as
                // 1.75. GNSS at 1.7 keeps its time; shifted to 1.45 it would fall outside the 0.1
                // s window before the frame and be missing from the step.
                s.addVps(1.9, std::vector<velmora::CameraRayTo3DMatch>(2));
                s.addGnss(1.7, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
                s.addPose(sync_test::poseAt(1.75));
                s.addAltitude(1.5, 3.0f);
            },
            imu(1.75), imu(2.0)});
    ASSERT_EQ(result.steps.size(), 3u);
    // Queued before the shift changed: both keep their times.
    EXPECT_EQ(result.steps[0].frameTime, 1.0);
    EXPECT_EQ(result.steps[0].vpsTime, 0.9);
    // Side samples other than VPS are never shifted.
    EXPECT_EQ(result.steps[1].altitudeTime, 1.5);
    const Step &shifted = result.steps[2];
    EXPECT_EQ(shifted.frameTime, 1.75);
    EXPECT_EQ(shifted.vpsTime, 1.65);
    EXPECT_EQ(shifted.vpsMatches, 2u);
    EXPECT_EQ(shifted.gnssTime, 1.7);
    EXPECT_EQ(shifted.poseTimes, std::vector<double>{1.75});
}

TEST(SampleSyncTest, FrameRateLimiterDropsAtTheRateProcessingFallsBehind) {
    // Frames at 20 Hz, IMU pairs at 10 Hz: each step takes at most one
    // frame, so processing runs at half the input rate. The limiter then
    // drops the earliest queued frame on every second frame number
    // (1 - 10/20 = 0.5, padded by 10 % to 0.55, every ceil(1/0.55) = 2).
    for (bool limiter : {false, true}) {
        SCOPED_TRACE(limiter);
        odometry::Parameters parameters = parametersWithoutThread();
        parameters.odometry.frameRateLimiter = limiter;
        // Far more than the 80 frames added, so the ordinary overflow can't drop any and each
        // missing frame is the limiter's doing.
        parameters.odometry.maxQueuedFrames = 1000;
        Recorder recorder;
        auto sync = SampleSync::create(parameters, recorder.callback());
        size_t added = 0;
        size_t drops = 0;
        for (int i = 0; i < 80; ++i) {
            const double t = 0.05 * i;
            const size_t processed = recorder.frameTimes().size();
            // The queue length is worked out from outside, as frames added less those emitted and
            // those dropped. It is taken before the new frame goes in, which is the state the
            // limiter's decision is predicted from.
            const size_t queued = added - processed - drops;
            testing::internal::CaptureStderr();
            sync->addFrame(frameAt(t));
            const std::string warnings = testing::internal::GetCapturedStderr();
            ++added;
            // Besides the even frame number, a drop needs more than two frames already queued and
            // at least two processed. The loop index serves as the frame number because no two
            // frames share a time.
            const bool expectDrop = limiter && queued > 2 && processed >= 2 && i % 2 == 0;
            if (expectDrop) {
                EXPECT_EQ(warnings, "Velmora WARN: Dropping frames! VIO is running too slow or data is being input "
                                    "too fast. (warning from frame rate limiter)\n")
                    << "frame " << i;
                ++drops;
            } else {
                EXPECT_EQ(warnings, "") << "frame " << i;
            }
            if (i % 2 == 0) {
                testing::internal::CaptureStderr(); // IMU gaps of 0.1 s may be warned about
                sync->addImu(pairAt(t));
                testing::internal::GetCapturedStderr();
            }
        }
        // Guards against an empty success: with the limiter on, at least one drop must really have
        // been predicted and seen.
        EXPECT_EQ(drops > 0, limiter);
        // No frame is emitted twice, and emitted frames stay in time order.
        const std::vector<double> emitted = recorder.frameTimes();
        for (size_t k = 1; k < emitted.size(); ++k) EXPECT_LT(emitted[k - 1], emitted[k]);
    }
}

TEST(SampleSyncTest, CommandRunsInsideTheCallWithoutTheThread) {
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait);
        Recorder recorder;
        const odometry::Parameters parameters = parametersWithoutThread(); // must outlive the synchroniser
        auto sync = SampleSync::create(parameters, recorder.callback());
        int runs = 0;
        sync->enqueueCommand([&] { ++runs; }, wait);
        // Ran inside the call, with no IMU data queued at all.
        EXPECT_EQ(runs, 1);
        // A frame makes a step possible, but adding it runs nothing; the
        // command runs first, then the step, both inside the call.
        sync->addImu(pairAt(0.0));
        sync->addImu(pairAt(0.01));
        // The frame completes what the step at 0.0 needs, yet addFrame leaves it pending. Without
        // the thread, steps run from calls such as addImu and enqueueCommand.
        sync->addFrame(frameAt(0.005));
        EXPECT_TRUE(recorder.steps.empty());
        // 99 is a count the command could not store here, so the check below also fails if the
        // command never ran.
        size_t stepsSeenByCommand = 99;
        sync->enqueueCommand([&] { stepsSeenByCommand = recorder.steps.size(); }, wait);
        EXPECT_EQ(stepsSeenByCommand, 0u);
        EXPECT_EQ(recorder.steps.size(), 1u);
    }
}

TEST(SampleSyncTest, CallbackExceptionWithoutTheThreadReachesTheCaller) {
    odometry::Parameters parameters = parametersWithoutThread();
    parameters.odometry.useVisualUpdate = false;
    int calls = 0;
    auto sync = SampleSync::create(parameters, [&](odometry::SyncedSample &, const auto &, const auto &) -> bool {
        if (++calls == 1) throw std::out_of_range("invalid vector subscript");
        return true;
    });
    sync->addImu(pairAt(0.0));
    // The second pair releases the step at 0.0, whose callback throws, and the exception passes
    // through addImu to the caller.
    EXPECT_THROW(sync->addImu(pairAt(0.01)), std::out_of_range);
    // The failed step is consumed; the next ones go on.
    sync->addImu(pairAt(0.02));
    // The third pair brings one more call, for the step at 0.01. Had the failed step stayed in the
    // queue and been tried again, the count would be higher.
    EXPECT_EQ(calls, 2);
}

TEST(SampleSyncTest, DestructionWithoutTheThreadReleasesQueuedData) {
    std::weak_ptr<tracker::FrameSet> frame;
    std::weak_ptr<util::LidarSample> lidar;
    Recorder recorder;
    {
        const odometry::Parameters parameters = parametersWithoutThread(); // must outlive the synchroniser
        auto sync = SampleSync::create(parameters, recorder.callback());
        auto f = frameAt(5.0);
        auto l = sync_test::lidarAt(4.0);
        frame = f;
        lidar = l;
        // Moving hands over the test's own references, so the weak pointers show whether the
        // synchroniser let go of what it had queued.
        sync->addFrame(std::move(f));
        sync->addLidar(std::move(l));
        // The frame at 5.0 is far ahead of both pairs, so no step becomes possible and everything
        // is still queued when the block ends. The empty step list at the end shows that
        // destruction discards this data instead of delivering it.
        sync->addImu(pairAt(1.0));
        sync->addImu(pairAt(1.01));
    }
    EXPECT_TRUE(frame.expired());
    EXPECT_TRUE(lidar.expired());
    EXPECT_TRUE(recorder.steps.empty());
}

} // namespace

} // namespace test_sample_sync
