/*
 * Checks the auto-exposure controller by feeding it synthetic frames at chosen times and reading
 * the corrections it hands to a callback. The first frame only starts its clock, so a test needs
 * at least two updates before a correction can appear. Most expected numbers follow one law: the
 * brightness error plus its time integral over the integral time, scaled by the damping, limited
 * to 255 either way and rounded. Other tests cover which pixels are sampled, when the controller
 * counts as settled, and which parameters and colour formats it refuses.
 */
#include "api/auto_exposure.hpp"

#include "codegen/parameters.hpp"

#include "core/util/timing_stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_auto_exposure {

namespace {

using util::AutoExposure;
using velmora::AutoExposureOutput;
using velmora::ColorFormat;

// Records every correction handed to the callback.
struct Recorder {
    std::vector<AutoExposureOutput> outputs;
    // The callback points at this recorder, so the recorder is declared before the controller in
    // the tests and outlives it.
    std::function<void(const AutoExposureOutput &)> callback() {
        return [this](const AutoExposureOutput &o) { outputs.push_back(o); };
    }
};

struct Frame {
    int width, height;
    std::vector<std::uint8_t> pixels;
    Frame(int width, int height, std::uint8_t value, int channels = 1)
        : width(width), height(height), pixels(std::size_t(width) * height * channels, value) {}
};

void feed(AutoExposure &ae, double time, const Frame &frame, int tag = 0) {
    // The 0 before the tag is the bytes per row and means packed rows, which is how Frame stores
    // its pixels.
    ae.update(time, frame.width, frame.height, frame.pixels.data(), ColorFormat::GRAY, 0, tag);
}

TEST(AutoExposure, DarkFrameGivesWorkedExampleCorrection) {
    const odometry::Parameters parameters;
    Recorder recorder;
    auto ae = AutoExposure::create(parameters, recorder.callback());
    const Frame black(64, 48, 0);
    feed(*ae, 0.0, black, 1);  // starts the clock only
    EXPECT_TRUE(recorder.outputs.empty());
    feed(*ae, 0.15, black, 2);
    ASSERT_EQ(recorder.outputs.size(), 1u);
    // integral 127 x 0.15 = 19.05; u = 19.05 / 5 + 127 = 130.81.
    const AutoExposureOutput &o = recorder.outputs[0];
    // 130.81 is rounded, not cut off. The time and tag below belong to the measured frame, not to
    // the one that started the clock.
    EXPECT_EQ(o.brightnessChange, 131);
    EXPECT_EQ(o.brightness, 0);
    EXPECT_EQ(o.minExposureTime, 1000);
    EXPECT_EQ(o.maxExposureTime, 30000);
    EXPECT_EQ(o.minSensitivity, 100);
    EXPECT_EQ(o.maxSensitivity, 800);
    EXPECT_EQ(o.time, 0.15);
    EXPECT_EQ(o.tag, 2);
    EXPECT_FALSE(ae->hasAdjusted());
}

TEST(AutoExposure, FirstFrameOnlyStartsTheClock) {
    const odometry::Parameters parameters;
    Recorder recorder;
    auto ae = AutoExposure::create(parameters, recorder.callback());
    // 127 is exactly the target, so a measurement would have settled at once; the flag staying
    // false shows that none was made.
    feed(*ae, 5.0, Frame(64, 48, 127));  // on target, but not measured
    EXPECT_FALSE(ae->hasAdjusted());
    EXPECT_TRUE(recorder.outputs.empty());
}

TEST(AutoExposure, CloseFramesAreSkippedAndIntervalRunsFromLastMeasured) {
    const odometry::Parameters parameters;
    Recorder recorder;
    auto ae = AutoExposure::create(parameters, recorder.callback());
    const Frame black(64, 48, 0);
    feed(*ae, 0.0, black);
    feed(*ae, 0.15, black);   // integral 19.05
    feed(*ae, 0.25, black);   // 0.1 s later: ignored
    EXPECT_EQ(recorder.outputs.size(), 1u);
    // The integral grows by 127 x 0.25 = 31.75 to 50.8. Counted from the ignored frame at 0.25 it
    // would reach only 38.1, and the correction would be 135 instead of 137.
    feed(*ae, 0.40, black);   // dt 0.25 from 0.15: integral 50.8, u = 137.16
    ASSERT_EQ(recorder.outputs.size(), 2u);
    EXPECT_EQ(recorder.outputs[1].brightnessChange, 137);
}

TEST(AutoExposure, ToleranceBandSettles) {
    struct Case {
        std::uint8_t value;
        bool settles;
    };
    // The target is 127 and the band is 10 to each side with its ends included: 117 and 137
    // settle, 116 and 138 are off by 11 and do not. A settled frame sends no correction.
    for (const Case c : {Case{117, true}, Case{137, true}, Case{127, true}, Case{116, false}, Case{138, false}}) {
        const odometry::Parameters parameters;
        Recorder recorder;
        auto ae = AutoExposure::create(parameters, recorder.callback());
        feed(*ae, 0.0, Frame(64, 48, c.value));
        feed(*ae, 1.0, Frame(64, 48, c.value));
        EXPECT_EQ(ae->hasAdjusted(), c.settles) << int(c.value);
        EXPECT_EQ(recorder.outputs.size(), c.settles ? 0u : 1u) << int(c.value);
        // Once settled, later frames far from the target do not clear the flag.
        feed(*ae, 2.0, Frame(64, 48, 0));
        EXPECT_EQ(ae->hasAdjusted(), c.settles);
    }
}

TEST(AutoExposure, WithoutCallbackFarFramesNeverSettle) {
    const odometry::Parameters parameters;
    auto ae = AutoExposure::create(parameters, {});
    // An error of 127 - 250 = -123 lies far outside the band. An empty callback is accepted, and
    // the controller must not count as adjusted just because nobody receives its corrections.
    for (int i = 0; i < 10; ++i) feed(*ae, i * 1.0, Frame(64, 48, 250));
    EXPECT_FALSE(ae->hasAdjusted());
}

TEST(AutoExposure, CorrectionLawLimitsAndRounding) {
    struct Case {
        const char *name;
        float integralTime, damping;
        unsigned target;
        std::uint8_t value;
        std::vector<int> expected;  // corrections of the measured frames, 1 s apart
    };
    // In the negative case the error is 127 - 255 = -128, so u = -128 / 0.5 - 128 = -384, which is
    // limited to -255. An integral time of 0 switches the integral off instead of dividing by it.
    const Case cases[] = {
        // No integral term: purely proportional, the same every frame.
        {"proportional", 0.0f, 1.0f, 127, 0, {127, 127, 127}},
        // Integral 127, then 254, then capped at 255; u = 2 x integral + 127, capped at 255.
        {"saturation", 0.5f, 1.0f, 127, 0, {255, 255, 255}},
        {"negative saturation", 0.5f, 1.0f, 127, 255, {-255, -255, -255}},
        // -127 x 0.5 = -63.5 rounds away from zero; 127 x 0.5 = 63.5 as well.
        {"halves away from zero", 0.0f, 0.5f, 128, 255, {-64, -64}},
        {"halves up", 0.0f, 0.5f, 127, 0, {64, 64}},
        // Integral over 1 s of error 100: 100 / 5 + 100 = 120, then 200 / 5 + 100.
        {"integral", 5.0f, 1.0f, 200, 100, {120, 140}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.aeIntegralTime = c.integralTime;
        parameters.odometry.aeDampingFactor = c.damping;
        parameters.odometry.aeTargetBrightness = c.target;
        Recorder recorder;
        auto ae = AutoExposure::create(parameters, recorder.callback());
        // One frame more than there are expected values, because the first only starts the clock.
        for (std::size_t i = 0; i <= c.expected.size(); ++i) feed(*ae, double(i), Frame(64, 48, c.value));
        std::vector<int> got;
        for (const auto &o : recorder.outputs) got.push_back(o.brightnessChange);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AutoExposure, SamplesStrideGridInsideMarginOfEachFormat) {
    // 30 x 30, margin 10, stride 5: rows and columns 10 and 15 are read.
    const int w = 30, h = 30;
    struct Case {
        ColorFormat format;
        int channels;
        int paddedRow;  // bytes per row, 0 for packed
    };
    for (const Case c : {Case{ColorFormat::GRAY, 1, 0}, Case{ColorFormat::GRAY, 1, 40}, Case{ColorFormat::RGB, 3, 0},
             Case{ColorFormat::BGR, 3, 100}, Case{ColorFormat::RGBA, 4, 0}, Case{ColorFormat::BGRA, 4, 128}}) {
        const int rowBytes = c.paddedRow ? c.paddedRow : w * c.channels;
        // Pixels that must not be read are 255, so a wrong margin, stride or row length shows up
        // in the mean: one such extra sample would lift the grey result from 62 / 4 to 317 / 5 =
        // 63.
        std::vector<std::uint8_t> pixels(std::size_t(rowBytes) * h, 255);
        // Colour pixels count as the truncated mean of their first three
        // bytes: (10 + 20 + 33) / 3 = 21; the fourth byte is ignored.
        const std::uint8_t sampled[4][4] = {{21, 21, 21, 0}, {10, 20, 33, 255}, {0, 0, 3, 9}, {0, 0, 0, 0}};
        const int singles[4] = {21, 40, 1, 0};
        int k = 0;
        for (int row : {10, 15}) {
            for (int column : {10, 15}) {
                // Offset in bytes, with padding counted per row: row 15, column 10 of the BGR case
                // with 100-byte rows is 15 * 100 + 10 * 3 = 1530.
                std::uint8_t *p = &pixels[std::size_t(row) * rowBytes + std::size_t(column) * c.channels];
                if (c.channels == 1) {
                    p[0] = std::uint8_t(singles[k]);
                } else {
                    for (int b = 0; b < c.channels; ++b) p[b] = sampled[k][b];
                }
                ++k;
            }
        }
        Recorder recorder;
        const odometry::Parameters parameters;
        auto ae = AutoExposure::create(parameters, recorder.callback());
        ae->update(0.0, w, h, pixels.data(), c.format, c.paddedRow, 0);
        ae->update(1.0, w, h, pixels.data(), c.format, c.paddedRow, 0);
        ASSERT_EQ(recorder.outputs.size(), 1u);
        // Grey: (21 + 40 + 1 + 0) / 4 = 15.5; colour: (21 + 21 + 1 + 0) / 4 = 10.75.
        EXPECT_EQ(recorder.outputs[0].brightness, c.channels == 1 ? 15 : 10) << int(c.format) << " " << c.paddedRow;
    }
}

TEST(AutoExposure, ImageInsideMarginSamplesNothing) {
    const odometry::Parameters parameters;
    Recorder recorder;
    auto ae = AutoExposure::create(parameters, recorder.callback());
    const Frame white(640, 20, 255);  // margin 10 on both sides leaves no row
    feed(*ae, 0.0, white);
    feed(*ae, 1.0, white);
    ASSERT_EQ(recorder.outputs.size(), 1u);
    // With no samples the brightness is reported as 0 although the picture is white, so no
    // division by a zero count may happen.
    EXPECT_EQ(recorder.outputs[0].brightness, 0);
    // Also with a margin larger than the image.
    odometry::Parameters wide;
    wide.odometry.aeMargin = 1000;
    auto ae2 = AutoExposure::create(wide, recorder.callback());
    feed(*ae2, 0.0, white);
    feed(*ae2, 1.0, white);
    // Both controllers share the recorder, so the second one's correction is entry 1.
    ASSERT_EQ(recorder.outputs.size(), 2u);
    EXPECT_EQ(recorder.outputs[1].brightness, 0);
}

TEST(AutoExposure, ParametersAreReadAtEveryUpdate) {
    odometry::Parameters parameters;
    Recorder recorder;
    auto ae = AutoExposure::create(parameters, recorder.callback());
    feed(*ae, 0.0, Frame(64, 48, 0));
    // Changed after create(), so the controller must read the caller's object and not a copy. The
    // parameters therefore have to outlive it.
    parameters.odometry.aeMaxSensitivity = 1600;
    feed(*ae, 1.0, Frame(64, 48, 0));
    ASSERT_EQ(recorder.outputs.size(), 1u);
    EXPECT_EQ(recorder.outputs[0].maxSensitivity, 1600);
}

TEST(AutoExposure, EveryUpdateOpensATimingIteration) {
    util::createSharedTimingStats(false);
    auto stats = util::sharedTimingStats(util::SharedTimingStats::AutoExposure);
    ASSERT_TRUE(stats);
    // The statistics are shared within the process and may already hold iterations, so the test
    // compares the difference.
    const double before = stats->iterationCount();
    const odometry::Parameters parameters;
    auto ae = AutoExposure::create(parameters, {});
    feed(*ae, 0.0, Frame(64, 48, 0));
    feed(*ae, 0.01, Frame(64, 48, 0));  // skipped, still counted
    feed(*ae, 1.0, Frame(64, 48, 0));
    EXPECT_EQ(stats->iterationCount() - before, 3.0);
}

using AutoExposureDeathTest = testing::Test;

// The ae* values come from configuration: refusing them is an exception out
// of the call that reads them, with the message naming the value.
std::string refusal(const odometry::Parameters &parameters) {
    try {
        AutoExposure::create(parameters, {});
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    // Matches none of the expected messages, so a value that wrongly passes fails the comparison.
    // Exceptions of other types are not caught here and fail the test themselves.
    return "accepted";
}

TEST(AutoExposure, InvalidParametersAreRefused) {
    odometry::Parameters target;
    target.odometry.aeTargetBrightness = 256;
    EXPECT_EQ(refusal(target), "Auto-exposure: invalid target brightness value 256 (0-255)");
    struct Case {
        float damping;
        const char *shown;
    };
    // NaN compares false with everything, so a check written as below 0.1 or above 1.0 would let
    // it through; this case requires it to be refused.
    const Case dampings[] = {{0.09f, "0.090000"}, {1.01f, "1.010000"}, {-1.0f, "-1.000000"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"}, {std::numeric_limits<float>::infinity(), "inf"}};
    for (const Case &c : dampings) {
        odometry::Parameters p;
        p.odometry.aeDampingFactor = c.damping;
        EXPECT_EQ(refusal(p), std::string("Auto-exposure: aeDampingFactor (") + c.shown +
                                  ") must be in interval (0.1, 1.0)");
    }
    odometry::Parameters stride;
    stride.odometry.aeStride = 0;
    EXPECT_EQ(refusal(stride), "Auto-exposure: aeStride must be > 0");
    // The checks run in that order.
    stride.odometry.aeTargetBrightness = 300;
    stride.odometry.aeDampingFactor = 2.0f;
    EXPECT_EQ(refusal(stride), "Auto-exposure: invalid target brightness value 300 (0-255)");
    stride.odometry.aeTargetBrightness = 255;
    EXPECT_EQ(refusal(stride), "Auto-exposure: aeDampingFactor (2.000000) must be in interval (0.1, 1.0)");
}

TEST(AutoExposure, DampingEndValuesPass) {
    // Both ends are accepted, although the refusal message writes the interval with round
    // brackets.
    for (float damping : {0.1f, 1.0f}) {
        odometry::Parameters p;
        p.odometry.aeDampingFactor = damping;
        EXPECT_NE(AutoExposure::create(p, {}), nullptr);
    }
}

TEST_F(AutoExposureDeathTest, UnsupportedColorFormatsAreFatal) {
    const odometry::Parameters parameters;
    // Four bytes per pixel, enough for the widest format used in these tests.
    std::vector<std::uint8_t> pixels(64 * 48 * 4, 0);
    for (int format : {0, 4, 7, 8}) {
        auto ae = AutoExposure::create(parameters, {});
        // Starts the clock with a supported format, so that the next update measures and gets as
        // far as the format under test.
        ae->update(0.0, 64, 48, pixels.data(), ColorFormat::GRAY, 0, 0);
        // The fatal error ends only the child process that EXPECT_DEATH runs the call in, so the
        // loop goes on. The pattern is anchored at both ends, so the message must be all that the
        // child writes to stderr.
        EXPECT_DEATH(ae->update(1.0, 64, 48, pixels.data(), ColorFormat(format), 0, 0),
            "^Velmora ERROR: Auto-exposure: Unsupported color format: " + std::to_string(format) + "\n$");
    }
}

} // namespace

} // namespace test_auto_exposure
