/*
 * Checks a colour container that takes grey or RGB entries, and the conversions between position
 * accuracies and covariance matrices. The colour tests push entries, read them back as bytes and
 * as floats scaled by 1/255, and clear the container before switching between grey and RGB.
 * Reading an empty container leaves the byte buffer alone or gives zeros, while an index past the
 * end of a filled one must throw.
 */
#include "core/util/colors.hpp"
#include "core/util/position_accuracy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace test_colors {

TEST(Colors, GrayAndRgbColours) {
    util::Colors colors;
    EXPECT_EQ(colors.size(), 0u);
    EXPECT_TRUE(colors.empty());
    std::uint8_t rgb[3] = {1, 2, 3};
    colors.getRgb(rgb, 0); // no colours: untouched
    EXPECT_EQ(rgb[0], 1);
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Zero());

    colors.pushGray(44);
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_FALSE(colors.empty());
    EXPECT_EQ(colors.getRgb(rgb, 0), rgb);
    EXPECT_EQ(rgb[0], 44);
    EXPECT_EQ(rgb[1], 44);
    EXPECT_EQ(rgb[2], 44);
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Constant(44 / 255.0f));

    colors.clear();
    EXPECT_TRUE(colors.empty());
    colors.pushRgb(10, 20, 30);
    // Channels are limited to 0..1, scaled by 255 and truncated: 0.5 gives 127.5 and is read back
    // as 127, while -0.5 and 2.0 end at 0 and 255.
    colors.pushRgbFloat(-0.5f, 0.5f, 2.0f);
    // NaN must become 0. It fails ordered comparisons, so a limit built from them can let it
    // through, and converting NaN to an integer is undefined.
    colors.pushRgbFloat(200.0f, 0, std::numeric_limits<float>::quiet_NaN());
    colors.pushRgbFloat(std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1e30f);
    EXPECT_EQ(colors.size(), 4u);
    colors.getRgb(rgb, 1);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 127);
    EXPECT_EQ(rgb[2], 255);
    colors.getRgb(rgb, 2);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 0);
    colors.getRgb(rgb, 3);
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 255);
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f(10 / 255.0f, 20 / 255.0f, 30 / 255.0f));

    // After clear a grey cloud starts again.
    colors.clear();
    colors.pushGray(9);
    colors.pushGray(8);
    EXPECT_EQ(colors.size(), 2u);
    colors.getRgb(rgb, 1);
    EXPECT_EQ(rgb[2], 8);
}

TEST(Colors, IndexPastTheColoursThrows) {
    util::Colors colors;
    for (int i = 0; i < 5; ++i) colors.pushRgb(1, 2, 3);
    EXPECT_THROW(colors.getRgbFloat(5), std::out_of_range);
    std::uint8_t rgb[3] = {7, 7, 7};
    EXPECT_THROW(colors.getRgb(rgb, 5), std::out_of_range);
    // A rejected index must leave the caller's buffer as it was.
    EXPECT_EQ(rgb[0], 7);
    EXPECT_NO_THROW(colors.getRgbFloat(4));

    util::Colors gray;
    gray.pushGray(1);
    EXPECT_THROW(gray.getRgbFloat(1), std::out_of_range);
    EXPECT_THROW(gray.getRgb(rgb, 1), std::out_of_range);
}

TEST(PositionAccuracy, ConversionsBetweenAccuracyAndCovariance) {
    const Eigen::Matrix3d C = util::covarianceFromAccuracy(2, 5);
    EXPECT_EQ(C, Eigen::Vector3d(4, 4, 25).asDiagonal().toDenseMatrix());
    // The result is the root of the Frobenius norm of the upper-left 2x2 block: sqrt(4² + 4²) =
    // 5.657, whose root is 2.378. It is therefore not the 2 that went in.
    EXPECT_NEAR(util::horizontalAccuracy(C), std::sqrt(std::sqrt(32.0)), 1e-15);
    EXPECT_NEAR(util::horizontalAccuracy(C), 2.3784, 1e-4);
    // h -> covariance -> h * 2^(1/4).
    EXPECT_NEAR(util::horizontalAccuracy(util::covarianceFromAccuracy(3, 1)), 3 * std::pow(2.0, 0.25), 1e-12);

    Eigen::Matrix3d vertical = Eigen::Matrix3d::Zero();
    vertical(2, 2) = 100;
    // Entries in the third row or column must not count as horizontal.
    vertical(0, 2) = vertical(2, 1) = 5;
    EXPECT_EQ(util::horizontalAccuracy(vertical), 0);

    Eigen::Matrix3d offDiagonal = Eigen::Matrix3d::Zero();
    offDiagonal(0, 1) = 3;
    offDiagonal(1, 0) = 4;
    // sqrt(3² + 4²) = 5. The largest singular value would be 4 and give 2, so this case tells the
    // two norms apart.
    EXPECT_NEAR(util::horizontalAccuracy(offDiagonal), std::sqrt(5.0), 1e-15);
}

} // namespace test_colors
