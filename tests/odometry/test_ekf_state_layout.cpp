/*
 * Checks how the parameters of the filter turn into start indices and a total size of its state
 * vector. Sixteen inertial entries are fixed; a transform block of three and a time shift of one
 * follow if enabled, then 7 entries for each trail slot and 3 for each extra vector. A block that
 * is switched off has index -1, and slot -1 stands for the current pose. An unknown variable also
 * gives -1 but prints an error, while negative counts end the process in the constructor.
 */
#include "codegen/parameters.hpp"
#include "odometry/filter/ekf_state_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace test_ekf_state_layout {

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;

// One table row: the first four fields are the parameters, the rest the expected results. A start
// index of -1 means that the block is absent.
struct LayoutCase {
    double transformStd;
    bool timeShift;
    int trailLength;
    int extraVectors;
    int bat;
    int sft;
    int cam;
    std::int64_t size;
};

TEST(EkfStateLayoutTest, BlockStartsAndSizes) {
    // A standard deviation as small as 1e-9 already adds the transform block. In the row with 3
    // slots and 2 extra vectors the blocks start at 16, 19 and 20, the trail ends at 41 and the
    // size is 47.
    const LayoutCase cases[] = {
        // The four inertial sizes without a trail.
        {0.0, false, 0, 0, -1, -1, 16, 16},
        {0.0, true, 0, 0, -1, 16, 17, 17},
        {0.1, false, 0, 0, 16, -1, 19, 19},
        {1e-9, true, 0, 0, 16, 19, 20, 20},
        // Default parameters: 17 + 7 * 20.
        {0.0, true, 20, 0, -1, 16, 17, 157},
        // Trail and extra vectors.
        {0.5, true, 3, 2, 16, 19, 20, 20 + 21 + 6},
        {0.0, false, 0, 4, -1, -1, 16, 28},
    };
    for (const LayoutCase &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.initialAccelerometerTransformStd = c.transformStd;
        parameters.odometry.estimateTimeShift = c.timeShift;
        parameters.odometry.cameraTrailLength = c.trailLength;
        parameters.odometry.extraStateVectorCount = c.extraVectors;
        const EkfStateLayout layout(parameters);
        SCOPED_TRACE(testing::Message() << "transformStd " << c.transformStd << " timeShift " << c.timeShift
                                        << " L " << c.trailLength << " E " << c.extraVectors);
        EXPECT_EQ(layout.index(EkfVariable::POS), 0);
        EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
        EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
        EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
        EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
        EXPECT_EQ(layout.index(EkfVariable::BAT), c.bat);
        EXPECT_EQ(layout.index(EkfVariable::SFT), c.sft);
        // CAM has an index even when the trail length is 0; it is then the place where the extra
        // vectors, if there are some, begin.
        EXPECT_EQ(layout.index(EkfVariable::CAM), c.cam);
        EXPECT_EQ(layout.size(), c.size);
        EXPECT_EQ(layout.trailLength(), c.trailLength);
        EXPECT_EQ(layout.extraVectorCount(), c.extraVectors);
        // The current pose whatever the trail length; slot 0 starts at CAM.
        EXPECT_EQ(layout.trailPositionIndex(-1), 0);
        // In the current pose the velocity lies between position and orientation, so the offset is
        // 6; in a trail slot it is 3.
        EXPECT_EQ(layout.trailOrientationIndex(-1), 6);
        EXPECT_EQ(layout.trailPositionIndex(0), c.cam);
        EXPECT_EQ(layout.trailOrientationIndex(0), c.cam + 3);
        if (c.trailLength > 0) {
            const int last = c.trailLength - 1;
            EXPECT_EQ(layout.trailPositionIndex(last), c.cam + 7 * last);
            // The last quaternion must end exactly where the extra vectors begin, 20 + 14 + 3 + 4
            // = 41 = 47 - 6 in the row with both.
            EXPECT_EQ(layout.trailOrientationIndex(last) + 4, c.size - 3 * c.extraVectors);
        }
    }
}

TEST(EkfStateLayoutTest, DefaultParameters) {
    // Braces are needed: with parentheses this line would declare a function. The temporary
    // parameters are gone after it, so the layout must work from values taken in its constructor.
    const EkfStateLayout layout{odometry::Parameters()};
    EXPECT_EQ(layout.index(EkfVariable::SFT), 16);
    EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
    EXPECT_EQ(layout.index(EkfVariable::CAM), 17);
    EXPECT_EQ(layout.size(), 157);
}

TEST(EkfStateLayoutTest, UnknownVariablePrintsAnErrorAndIsAbsent) {
    const EkfStateLayout layout{odometry::Parameters()};
    testing::internal::CaptureStderr();
    // The return value is the same as for an absent block, so only the error output tells the two
    // apart.
    EXPECT_EQ(layout.index(EkfVariable(8)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velmora ERROR: Invalid EkfVariable for index()\n");
    // An absent block is not an error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(layout.index(EkfVariable::BAT), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EkfStateLayoutDeathTest, NegativeCountsAreRefused) {
    odometry::Parameters trail;
    trail.odometry.cameraTrailLength = -1;
    // The braces make this an unnamed object; EkfStateLayout(trail) as a statement would declare a
    // new variable called trail. The parentheses of the message are escaped because the pattern is
    // a regular expression.
    EXPECT_DEATH(EkfStateLayout{trail}, "Velmora ERROR: odometry.cameraTrailLength must not be negative \\(got -1\\)");
    odometry::Parameters extra;
    extra.odometry.extraStateVectorCount = -2;
    EXPECT_DEATH(EkfStateLayout{extra}, "Velmora ERROR: odometry.extraStateVectorCount must not be negative \\(got -2\\)");
}

} // namespace

} // namespace test_ekf_state_layout
