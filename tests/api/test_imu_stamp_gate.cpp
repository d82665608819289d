// Which IMU samples the engine passes on by their time stamps: older samples
// and samples far ahead of everything known are refused one by one, and a
// stream whose clock really moved resynchronises after a consistent run.

#include "api/imu_stamp_gate.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace test_imu_stamp_gate {

namespace {

using api::ImuStampGate;
using Stream = ImuStampGate::Stream;

constexpr Stream kGyro = Stream::GYROSCOPE;
constexpr Stream kAcc = Stream::ACCELEROMETER;

struct Input {
    enum Kind { GYRO, ACC, FRAME } kind;
    double time;
    bool expected = true; // admitted (ignored for frames)
    bool finiteValue = true;
};

std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs the inputs through a gate with a lead of 1 s and resynchronisation
// after 3 consistent refusals; returns what was written.
std::string run(const std::vector<Input> &inputs) {
    ImuStampGate::Limits limits;
    limits.maxLead = 1.0;
    limits.resynchroniseAfter = 3;
    ImuStampGate gate(limits);
    return velmora_test::captureOutput([&] {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Input &in = inputs[i];
            if (in.kind == Input::FRAME) {
                gate.noteFrame(in.time);
                continue;
            }
            EXPECT_EQ(gate.admit(in.kind == Input::GYRO ? kGyro : kAcc, in.time, in.finiteValue), in.expected)
                << "input " << i << " at " << in.time;
        }
    }).err;
}

TEST(ImuStampGate, RefusesOldAndFarAheadStampsOneByOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        std::vector<Input> inputs;
        std::size_t refusalWarnings;
        std::size_t resynchronisations;
    } cases[] = {
        {"steady streams, repeats and a gap within the lead pass",
            {{Input::GYRO, 0.0}, {Input::ACC, 0.0}, {Input::GYRO, 0.01}, {Input::GYRO, 0.01}, {Input::ACC, 0.01},
                {Input::GYRO, 0.9}, {Input::ACC, 1.5}},
            0, 0},
        // The stamp of the issue: one sample 1e9 s ahead, then the stream
        // goes on as before.
        {"one far-ahead gyroscope stamp is refused alone",
            {{Input::GYRO, 0.0}, {Input::ACC, 0.0}, {Input::GYRO, 0.01}, {Input::GYRO, 1e9, false},
                {Input::GYRO, 0.02}, {Input::ACC, 0.02}, {Input::GYRO, 0.03}},
            1, 0},
        {"ahead of its own stream, the other one and the last frame",
            {{Input::GYRO, 5.0}, {Input::ACC, 3.0}, {Input::FRAME, 6.5}, {Input::ACC, 7.4}, {Input::ACC, 8.6, false},
                {Input::GYRO, 7.6}},
            1, 0},
        {"an older sample is refused; equal times pass",
            {{Input::GYRO, 1.0}, {Input::GYRO, 0.5, false}, {Input::GYRO, 1.0}, {Input::GYRO, 1.1}},
            1, 0},
        {"values that are not finite, and times that are not",
            {{Input::GYRO, 0.0}, {Input::GYRO, 0.01, false, false}, {Input::GYRO, nan, false},
                {Input::GYRO, std::numeric_limits<double>::infinity(), false}, {Input::GYRO, 0.02}},
            1, 0},
        // The first sample has nothing to be compared with.
        {"a first stamp far ahead of nothing passes", {{Input::GYRO, 1e9}}, 0, 0},
        // The whole rig's clock jumps by 100 s: each stream refuses two
        // samples and takes the third; the accelerometer then follows the
        // gyroscope's new times.
        {"a jump of the whole clock resynchronises after a consistent run",
            {{Input::GYRO, 0.0}, {Input::ACC, 0.0}, {Input::GYRO, 100.0, false}, {Input::GYRO, 100.01, false},
                {Input::GYRO, 100.02}, {Input::ACC, 100.02}, {Input::GYRO, 100.03}},
            1, 1},
        // A clock set back: the stream takes the older times after the run.
        {"a clock set back resynchronises too",
            {{Input::GYRO, 50.0}, {Input::GYRO, 1.0, false}, {Input::GYRO, 1.01, false}, {Input::GYRO, 1.02},
                {Input::GYRO, 1.03}},
            1, 1},
        // Garbage stamps that do not agree with each other never make a run.
        {"stamps that disagree among themselves do not resynchronise",
            {{Input::GYRO, 0.0}, {Input::ACC, 0.0}, {Input::GYRO, 1e9, false}, {Input::GYRO, 5e9, false},
                {Input::GYRO, 2e9, false}, {Input::GYRO, 7e9, false}, {Input::GYRO, 0.01}},
            1, 0},
        // A sample in the right place ends the run.
        {"a run broken by a good sample starts again",
            {{Input::GYRO, 0.0}, {Input::ACC, 0.0}, {Input::GYRO, 100.0, false}, {Input::GYRO, 100.01, false},
                {Input::GYRO, 0.01}, {Input::GYRO, 100.02, false}, {Input::GYRO, 100.03, false}},
            1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = run(c.inputs);
        EXPECT_EQ(count(err, "Velmora WARN: Ignoring "), c.refusalWarnings) << err;
        EXPECT_EQ(count(err, "times jumped"), c.resynchronisations) << err;
    }
}

TEST(ImuStampGate, RefusalsAreReportedAtTheFirstAndEveryHundredth) {
    ImuStampGate gate(ImuStampGate::Limits{});
    const std::string err = velmora_test::captureOutput([&] {
        ASSERT_TRUE(gate.admit(kGyro, 10.0, true));
        for (int i = 0; i < 250; ++i) EXPECT_FALSE(gate.admit(kGyro, 1.0, false));
    }).err;
    EXPECT_EQ(count(err, "Velmora WARN: Ignoring gyroscope sample"), 3u) << err;
    EXPECT_NE(err.find("(101 such samples so far)"), std::string::npos) << err;
    EXPECT_NE(err.find("(201 such samples so far)"), std::string::npos) << err;
}

} // namespace

} // namespace test_imu_stamp_gate
