// The two-view stage's choice between the rotation-only model and the
// relative pose, with the counts of both given by hand.

#include <cstddef>
#include <optional>

#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "tracker/ransac/two_view_choice.hpp"

namespace test_two_view_choice {

namespace {

using tracker::TwoViewModel;

// One call of the choice and its expected outcome. Rotation inliers are judged as a share of the
// pairs, so 91 of 100 is pure rotation while 2 of 3 is not (2 < 2.7).
struct Case {
    const char *what;
    std::size_t pairs;
    bool rotationRan;
    std::size_t rotationInliers;
    // Relative pose: no value when its estimate fails.
    std::optional<std::size_t> relativeInliers;
    TwoViewModel expected;
    // Whether the relative pose callback must be called. It can be true with a failed estimate, as
    // in the single pair row, and is false only where rotation alone decides.
    bool relativeRun;
};

TEST(TwoViewChoice, DefaultsChooseAsDocumented) {
    const odometry::TrackerParameters defaults;
    // The rows below are worked out for these three ratios, so a changed default stops the test
    // here and not in a string of puzzling row failures.
    ASSERT_EQ(defaults.rotationOnlyInlierRatio, 0.9);
    ASSERT_EQ(defaults.rotationPreferenceRatio, 0.9);
    ASSERT_EQ(defaults.ransacMinInlierRatio, 0.1);
    const Case cases[] = {
        // 50 < 0.9 x 60 = 54: the relative pose; 55 > 54: the rotation.
        {"both acceptable, relative pose clearly better", 100, true, 50, 60, TwoViewModel::RELATIVE_POSE, true},
        {"both acceptable, rotation close enough", 100, true, 55, 60, TwoViewModel::ROTATION, true},
        {"rotation exactly 0.9 of the relative pose loses", 100, true, 54, 60, TwoViewModel::RELATIVE_POSE, true},
        // More than 90 % rotation inliers: pure rotation, relative pose not run.
        {"pure rotation", 100, true, 91, std::nullopt, TwoViewModel::ROTATION, false},
        {"exactly 90 % is not pure", 100, true, 90, 100, TwoViewModel::RELATIVE_POSE, true},
        {"exactly 90 %, relative pose failed", 100, true, 90, std::nullopt, TwoViewModel::ROTATION, true},
        // Shares below ransacMinInlierRatio are not acceptable.
        {"relative share below 0.1", 100, true, 30, 9, TwoViewModel::ROTATION, true},
        {"relative share exactly 0.1", 100, true, 5, 10, TwoViewModel::RELATIVE_POSE, true},
        {"rotation share below 0.1", 100, true, 9, 8, TwoViewModel::NONE, true},
        {"neither model", 100, true, 0, std::nullopt, TwoViewModel::NONE, true},
        // Groups of 2 to 4 pairs: the relative pose cannot succeed.
        {"small group by rotation", 3, true, 3, std::nullopt, TwoViewModel::ROTATION, false},
        {"small group, two of three is not pure", 3, true, 2, std::nullopt, TwoViewModel::ROTATION, true},
        // One pair: no rotation sample.
        {"single pair", 1, false, 0, std::nullopt, TwoViewModel::NONE, true},
        {"rotation not run, relative pose accepted", 6, false, 0, 6, TwoViewModel::RELATIVE_POSE, true},
    };
    for (const Case &c : cases) {
        bool relativeRun = false;
        const TwoViewModel chosen = tracker::chooseTwoViewModel(
            c.pairs, c.rotationRan, c.rotationInliers,
            [&](std::size_t &inliers) {
                // Set on entry, so a failed estimate still counts as a run.
                relativeRun = true;
                inliers = c.relativeInliers.value_or(0);
                return c.relativeInliers.has_value();
            },
            defaults);
        EXPECT_EQ(chosen, c.expected) << c.what;
        // The chosen model can't show whether the relative pose was skipped: 91 and 90 rotation
        // inliers with no relative pose both end in ROTATION.
        EXPECT_EQ(relativeRun, c.relativeRun) << c.what;
    }
}

TEST(TwoViewChoice, RatiosComeFromTheParameters) {
    odometry::TrackerParameters parameters;
    // Fixes 100 pairs, a rotation that ran and a relative pose that succeeds, so counts read as
    // percentages. The flag is only ever set to true; the caller clears it first.
    const auto choose = [&](std::size_t rotation, std::size_t relative, bool *ran = nullptr) {
        return tracker::chooseTwoViewModel(100, true, rotation,
            [&](std::size_t &inliers) {
                if (ran) *ran = true;
                inliers = relative;
                return true;
            },
            parameters);
    };
    parameters.rotationPreferenceRatio = 0.5;
    // 31 is above 0.5 x 60 = 30. Exactly 30, in the next call, is a tie and goes to the relative
    // pose.
    EXPECT_EQ(choose(31, 60), TwoViewModel::ROTATION);
    EXPECT_EQ(choose(30, 60), TwoViewModel::RELATIVE_POSE);
    parameters.rotationOnlyInlierRatio = 0.5;
    bool ran = false;
    // 51 of 100 is above the lowered limit of 50, so the relative pose is not even asked for its
    // 100 inliers.
    EXPECT_EQ(choose(51, 100, &ran), TwoViewModel::ROTATION);
    EXPECT_FALSE(ran);
    parameters.ransacMinInlierRatio = 0.5;
    // Shares of 0.40 and 0.49 both miss the 0.5 minimum.
    EXPECT_EQ(choose(40, 49), TwoViewModel::NONE);
}

} // namespace

} // namespace test_two_view_choice
