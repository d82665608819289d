/*
 * Checks that five exact names parse to their LidarModel with a fixed integer value, and that near
 * misses end the process with an error message.
 */
#include "core/util/lidar_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace test_lidar_model {

namespace {

struct LidarCase {
    std::string name;
    util::LidarModel model;
    int value;
};

class LidarModelNames : public testing::TestWithParam<LidarCase> {};

TEST_P(LidarModelNames, SelectModelByExactName) {
    EXPECT_EQ(util::parseLidarModel(GetParam().name), GetParam().model);
    EXPECT_EQ(static_cast<int>(GetParam().model), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(LidarModel, LidarModelNames,
    testing::Values(LidarCase{"Livox MID-70", util::LidarModel::LIVOX_MID_70, 0},
        LidarCase{"Ouster OS0-64", util::LidarModel::OUSTER_OS0_64, 1},
        LidarCase{"Hesai PandarXT-32", util::LidarModel::HESAI_PANDAR_XT_32, 2},
        LidarCase{"RoboSense M1", util::LidarModel::ROBOSENSE_M1, 3},
        LidarCase{"RoboSense M1 XYZIRT", util::LidarModel::ROBOSENSE_M1_XYZIRT, 4}));

class LidarModelDeathTest : public testing::TestWithParam<std::string> {};

TEST_P(LidarModelDeathTest, UnknownNameIsFatal) {
    // The name is pasted into the regular expression unescaped, so a parameter holding characters
    // such as ( or + would no longer match itself.
    EXPECT_DEATH(util::parseLidarModel(GetParam()),
        "^Velmora ERROR: Unknown lidar model `" + GetParam() + "`\\.\n$");
}

// The near misses are wrong case, a trailing space, a bare prefix, a valid name with a foreign
// suffix, and the empty string.
INSTANTIATE_TEST_SUITE_P(LidarModel, LidarModelDeathTest,
    testing::Values("robosense m1", "RoboSense M1 ", "RoboSense", "Livox MID-70 XYZIRT", ""));

} // namespace

} // namespace test_lidar_model
