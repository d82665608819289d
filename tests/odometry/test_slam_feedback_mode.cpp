#include "codegen/parameters.hpp"
#include "odometry/visual/slam_feedback_mode.hpp"
#include "odometry/visual/visual_update.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace test_slam_feedback_mode {

namespace {

using odometry::FeedbackMode;

// Every position of the parameter converts to the mode of that name.
TEST(SlamFeedbackModeTest, EveryParameterValueNamesItsMode) {
    struct Case {
        int value;
        FeedbackMode mode;
    };
    const Case cases[] = {
        {odometry::SlamFeedbackMode::NONE, FeedbackMode::NONE},
        {odometry::SlamFeedbackMode::POINTS, FeedbackMode::POINTS},
        {odometry::SlamFeedbackMode::POINTS_STACKED, FeedbackMode::POINTS_STACKED},
        {odometry::SlamFeedbackMode::KNOWN_POINTS, FeedbackMode::KNOWN_POINTS},
        {odometry::SlamFeedbackMode::STATE_TRACKS, FeedbackMode::STATE_TRACKS},
        {odometry::SlamFeedbackMode::POSES, FeedbackMode::POSES},
        {odometry::SlamFeedbackMode::ICP_POSES, FeedbackMode::ICP_POSES},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(odometry::feedbackModeFromParameter(c.value), c.mode) << c.value;
        odometry::Parameters parameters;
        parameters.slam.slamFeedbackMode = c.value;
        EXPECT_NE(odometry::VisualUpdate::create(parameters), nullptr) << c.value;
    }
}

// A value the configuration reader would never give (it takes the names)
// can still be written by code: the visual update refuses it when it is
// created, whether or not feedback is switched on, since the track update
// reads the mode too.
TEST(SlamFeedbackModeTest, AnIntegerThatNamesNoModeIsRefused) {
    for (const int value : {-1, 7, 100}) {
        SCOPED_TRACE(value);
        try {
            odometry::feedbackModeFromParameter(value);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()),
                "slamFeedbackMode must be one of 0 to 6 (it is " + std::to_string(value) + ")");
        }
        for (const bool feedback : {false, true}) {
            odometry::Parameters parameters;
            parameters.slam.slamFeedback = feedback;
            parameters.slam.slamFeedbackMode = value;
            EXPECT_THROW(odometry::VisualUpdate::create(parameters), std::invalid_argument);
        }
    }
}

} // namespace

} // namespace test_slam_feedback_mode
