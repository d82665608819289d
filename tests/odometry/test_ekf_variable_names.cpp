/*
 * Checks that the name table maps the state variables 0 to 7 to their short names and throws just
 * past either end.
 */
#include "odometry/filter/ekf_variable_names.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_ekf_variable_names {

namespace {

TEST(EkfVariableNames, EveryStateBlockHasItsName) {
    using odometry::EkfVariable;
    const auto &names = util::ekfVariableNames();
    // The order matters: entry v is the name expected for EkfVariable(v).
    const char *expected[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
    ASSERT_EQ(names.size(), 8u);
    for (int v = 0; v < 8; ++v) EXPECT_EQ(names.at(EkfVariable(v)), expected[v]);
    EXPECT_EQ(names.at(EkfVariable::CAM), "CAM");
    EXPECT_THROW(names.at(EkfVariable(8)), std::out_of_range);
    EXPECT_THROW(names.at(EkfVariable(-1)), std::out_of_range);
}

} // namespace

} // namespace test_ekf_variable_names
