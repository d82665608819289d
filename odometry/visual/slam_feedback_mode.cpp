/*
 * Turns the integer parameter into the enumeration, with compile-time checks that both sides
 * number the modes alike.
 */
#include "odometry/visual/slam_feedback_mode.hpp"

#include "codegen/parameters.hpp"

#include <stdexcept>
#include <string>

namespace odometry {

// The cast below relies on these equalities; renumbering one side alone stops the build.
static_assert(static_cast<int>(FeedbackMode::NONE) == SlamFeedbackMode::NONE);
static_assert(static_cast<int>(FeedbackMode::POINTS) == SlamFeedbackMode::POINTS);
static_assert(static_cast<int>(FeedbackMode::POINTS_STACKED) == SlamFeedbackMode::POINTS_STACKED);
static_assert(static_cast<int>(FeedbackMode::KNOWN_POINTS) == SlamFeedbackMode::KNOWN_POINTS);
static_assert(static_cast<int>(FeedbackMode::STATE_TRACKS) == SlamFeedbackMode::STATE_TRACKS);
static_assert(static_cast<int>(FeedbackMode::POSES) == SlamFeedbackMode::POSES);
static_assert(static_cast<int>(FeedbackMode::ICP_POSES) == SlamFeedbackMode::ICP_POSES);

FeedbackMode feedbackModeFromParameter(int value) {
    // The cast itself would accept any integer, so the range is tested first: 6 passes, 7 and -1
    // throw. Two bounds suffice because the modes run without gaps; a mode added after ICP_POSES
    // needs the upper bound and the message changed.
    if (value < static_cast<int>(FeedbackMode::NONE) || value > static_cast<int>(FeedbackMode::ICP_POSES)) {
        throw std::invalid_argument("slamFeedbackMode must be one of 0 to 6 (it is " + std::to_string(value) + ")");
    }
    return static_cast<FeedbackMode>(value);
}

} // namespace odometry
