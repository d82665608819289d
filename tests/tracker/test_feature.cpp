/*
 * Pins down the track record that the tracker passes around as a plain value: what a fresh one
 * holds, which status codes count as valid, and how its two statuses together decide whether it is
 * alive, stereo or mono. The last test fixes the memory layout and copying.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "tracker/feature.hpp"

namespace test_feature {

namespace {

using tracker::Feature;

TEST(Feature, FreshRecordIsUnset) {
    const Feature f;
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.cameraIndex[0], -1);
    EXPECT_EQ(f.cameraIndex[1], -1);
    EXPECT_EQ(f.status[0], 0u);
    EXPECT_EQ(f.status[1], 0u);
    for (const auto &p : f.point) {
        EXPECT_EQ(p.x, -1.0f);
        EXPECT_EQ(p.y, -1.0f);
    }
    EXPECT_EQ(f.depth, -1.0f);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameNumber, -1);
    EXPECT_EQ(f.keypointIndex[0], -1);
    EXPECT_EQ(f.keypointIndex[1], -1);
    EXPECT_FALSE(f.isAlive());
}

TEST(Feature, OnlyCodesOneAndTwoAreValid) {
    // Statuses arrive as plain numbers from recordings and the visual
    // update; the validity test must agree with the numbering they use.
    for (std::uint32_t code = 0; code <= 12; ++code) {
        EXPECT_EQ(tracker::isValidTrackStatus(code), code == 1 || code == 2) << code;
    }
    // This is what -1 becomes as an unsigned status, so a negative code must not pass as valid.
    EXPECT_FALSE(tracker::isValidTrackStatus(0xffffffffu));
}

TEST(Feature, LivenessFollowsTheFirstObservation) {
    struct Case {
        std::uint32_t first, second;
        bool alive, stereo, mono;
    };
    // The first status alone decides liveness: {4, 1} is dead although its second is valid. A live
    // record is stereo if the second is valid too and mono otherwise, so {2, 3} is mono.
    const Case cases[] = {
        {1, 0, true, false, true},
        {2, 2, true, true, false},
        {1, 2, true, true, false},
        {2, 3, true, false, true},
        {4, 1, false, false, false},
        {0, 1, false, false, false},
        {3, 3, false, false, false},
        {9, 1, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << ", " << c.second);
        Feature f;
        f.status = {c.first, c.second};
        EXPECT_EQ(f.isAlive(), c.alive);
        EXPECT_EQ(f.isStereo(), c.stereo);
        EXPECT_EQ(f.isMono(), c.mono);
    }
}

TEST(Feature, PointIsTwoPackedFloats) {
    // Point lists are handed to OpenCV as two-float vectors without copying.
    static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "packed");
    // A member that owns memory, such as a vector, would stop the build here.
    static_assert(std::is_trivially_copyable<Feature>::value, "plain value");
    Feature a;
    a.id = 7;
    a.point[1] = {3.5f, 4.5f};
    const Feature b = a;
    EXPECT_EQ(b.id, 7);
    EXPECT_EQ(b.point[1].x, 3.5f);
}

} // namespace

} // namespace test_feature
