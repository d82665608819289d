// The covariance pictures: which states are shown, the cell values of both
// views, and the grid at the starts of the state's blocks.

#include "api/visualization/covariance_view.hpp"
#include "codegen/parameters.hpp"
#include "odometry/filter/ekf_state_layout.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace test_covariance_view {

namespace {

using api_visualization_helpers::renderCovariance;

// A covariance whose entries span magnitudes from 1e-14 to 10, with some
// exact zeros.
Eigen::MatrixXd spreadCovariance(int n, unsigned seed) {
    std::mt19937 generator(seed);
    Eigen::MatrixXd a(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int exponent = static_cast<int>(generator() % 16) - 14;
            const double sign = generator() % 2 ? 1 : -1;
            a(i, j) = generator() % 7 == 0 ? 0.0 : sign * 1.37 * std::pow(10.0, exponent);
        }
    }
    return (a + a.transpose()) / 2;
}

// State index shown in row k of the picture: the leading 47 states, then the
// extra vectors from `extraStart`.
int shownState(int k, int extraStart) {
    return k < 47 ? k : extraStart + (k - 47);
}

float cell(const cv::Mat &picture, int i, int j) {
    // The middle of a cell, clear of the grid lines on its edges.
    return picture.at<float>(10 * i + 5, 10 * j + 5);
}

TEST(CovarianceView, SelectedStatesAndMagnitudes) {
    struct Case {
        int n;
        int extraStart;
        int shown;
    };
    for (const Case &c : {Case{60, 54, 53}, Case{100, 85, 56}, Case{157, 157, 47}}) {
        SCOPED_TRACE(std::to_string(c.n) + " states");
        const Eigen::MatrixXd covariance = spreadCovariance(c.n, 5);
        cv::Mat picture;
        renderCovariance(picture, covariance, c.extraStart, false, nullptr);
        ASSERT_EQ(picture.type(), CV_32FC1);
        ASSERT_EQ(picture.rows, 10 * c.shown);
        ASSERT_EQ(picture.cols, 10 * c.shown);
        for (int i = 0; i < c.shown; ++i) {
            for (int j = 0; j < c.shown; ++j) {
                const double value = std::abs(covariance(shownState(i, c.extraStart), shownState(j, c.extraStart)));
                // 1e-12 and below white, 0.1 and above black, log-linear between.
                double expected = 1.0;
                if (value >= 0.1) {
                    expected = 0.0;
                } else if (value > 1e-12) {
                    expected = 1.0 - (std::log10(value) + 12.0) / 11.0;
                }
                ASSERT_NEAR(cell(picture, i, j), expected, 1e-6) << "cell " << i << ", " << j;
            }
        }
    }
}

TEST(CovarianceView, Correlations) {
    const int n = 60;
    Eigen::MatrixXd covariance = spreadCovariance(n, 6);
    covariance.diagonal().array() = covariance.diagonal().array().abs() + 1.0;
    // State 5 is twice state 4: perfectly correlated. State 12 has no
    // variance (a locked bias) and no covariance.
    covariance.row(5) = 2 * covariance.row(4);
    covariance.col(5) = 2 * covariance.col(4);
    covariance.row(12).setZero();
    covariance.col(12).setZero();
    cv::Mat picture;
    renderCovariance(picture, covariance, 54, true, nullptr);
    ASSERT_EQ(picture.rows, 530);
    for (int i = 0; i < 53; ++i) {
        for (int j = 0; j < 53; ++j) {
            const int a = shownState(i, 54), b = shownState(j, 54);
            double expected = 1.0 - std::abs(covariance(a, b)) / std::sqrt(covariance(a, a) * covariance(b, b));
            if (a == 12 || b == 12) expected = a == b ? 0.0 : 1.0;
            ASSERT_NEAR(cell(picture, i, j), expected, 1e-6) << "cell " << i << ", " << j;
        }
    }
    EXPECT_NEAR(cell(picture, 4, 5), 0.0, 1e-6);
    EXPECT_NEAR(cell(picture, 7, 7), 0.0, 1e-6);
}

TEST(CovarianceView, SmallStatesAreShownWhole) {
    // 30 states with two extra vectors: 47 leading states and the extra
    // vectors do not fit, so every state is shown once.
    const Eigen::MatrixXd covariance = spreadCovariance(30, 7);
    cv::Mat picture;
    renderCovariance(picture, covariance, 24, false, nullptr);
    ASSERT_EQ(picture.rows, 300);
    for (int i = 0; i < 30; ++i) {
        const double value = std::abs(covariance(i, 29));
        const double expected = value >= 0.1 ? 0.0 : value <= 1e-12 ? 1.0 : 1.0 - (std::log10(value) + 12) / 11;
        EXPECT_NEAR(cell(picture, i, 29), expected, 1e-6) << i;
    }
}

TEST(CovarianceView, GridAtBlockStarts) {
    // Inertial blocks with the accelerometer transform and without time
    // shift (19 states), 5 trail poses and 2 extra vectors: 60 states.
    odometry::Parameters parameters;
    parameters.odometry.initialAccelerometerTransformStd = 0.01;
    parameters.odometry.estimateTimeShift = false;
    parameters.odometry.cameraTrailLength = 5;
    parameters.odometry.extraStateVectorCount = 2;
    ASSERT_EQ(odometry::EkfStateLayout(parameters).size(), 60);

    Eigen::MatrixXd covariance = Eigen::MatrixXd::Constant(60, 60, 1e-13);
    cv::Mat picture;
    renderCovariance(picture, covariance, 54, false, &parameters);
    ASSERT_EQ(picture.rows, 530);
    // Position, velocity, orientation, the two biases, the transform, the
    // trail poses below state 47, then the extra vectors.
    const std::set<int> starts = {0, 3, 6, 10, 13, 16, 19, 26, 33, 40, 47, 50};
    for (int row = 0; row < 530; ++row) {
        const bool line = row % 10 == 0 && starts.count(row / 10) > 0;
        const cv::Mat pixels = picture.row(row);
        if (line) {
            EXPECT_EQ(cv::countNonZero(pixels), 0) << "row " << row;
        } else {
            // Only the vertical lines cross it.
            EXPECT_EQ(cv::countNonZero(pixels), 530 - static_cast<int>(starts.size())) << "row " << row;
        }
    }
}

} // namespace

} // namespace test_covariance_view
