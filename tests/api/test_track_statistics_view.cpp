// The track-statistics heat maps against a picture built cell by cell here.

#include "api/visualization/track_statistics_view.hpp"

#include "visualization_test_support.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace test_track_statistics_view {

namespace {

using velmora_test::samePicture;

// The expected picture stacks the four blocks from top to bottom. Each is 8 x 4 = 32 rows high and
// 12 x 4 = 48 columns wide, hence 128 x 48 in all.
TEST(TrackStatisticsView, FourNormalisedBlocksWithSeparatorsAndLabels) {
    // 20 x 20 pixel cells, 8 x 12 histograms: cells of 4 x 4 view pixels.
    tracker::TrackStatistics::Histograms statistics;
    statistics.cellWidth = 20;
    statistics.cellHeight = 20;
    statistics.recentOrigin = Eigen::MatrixXd::Zero(8, 12);
    statistics.recentLost = Eigen::MatrixXd::Zero(8, 12);
    statistics.allOrigin = Eigen::MatrixXd::Zero(8, 12);
    statistics.allLost = Eigen::MatrixXd::Zero(8, 12);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 12; ++j) {
            statistics.recentLost(i, j) = i + j;
            statistics.allOrigin(i, j) = (i * 7 + j * 3) % 5;
        }
    }
    // Recent origins stay all zero; all-time losses have one cell.
    statistics.allLost(3, 9) = 42;

    cv::Mat picture;
    api_visualization_helpers::drawTrackStatistics(picture, statistics);

    const Eigen::MatrixXd *blocks[4] = {
        &statistics.recentOrigin, &statistics.recentLost, &statistics.allOrigin, &statistics.allLost};
    // Each block is scaled by its own largest value: 7 + 11 = 18 for recentLost, and 4 as the
    // largest remainder modulo 5 for allOrigin. The 0 stands for the all-zero block, which must
    // not be divided by its maximum.
    const double largest[4] = {0, 18, 4, 42};
    cv::Mat expected(128, 48, CV_32FC1, cv::Scalar(0));
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 12; ++j) {
                const double value = largest[k] > 0 ? (*blocks[k])(i, j) / largest[k] : 0.0;
                expected(cv::Rect(4 * j, 32 * k + 4 * i, 4, 4)).setTo(value);
            }
        }
    }
    // Separators and labels come after the cells, since filling the cells would erase them.
    for (int row : {32, 64, 96}) cv::line(expected, {0, row}, {48, row}, cv::Scalar(1.0), 1, cv::LINE_8);
    const char *labels[4] = {"recent origin", "recent lost", "all origin", "all lost"};
    for (int k = 0; k < 4; ++k) {
        cv::putText(expected, labels[k], {10, 20 + 32 * k}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(1.0), 1,
            cv::LINE_8);
    }
    EXPECT_TRUE(samePicture(picture, expected));
    // Row 96 + 12 + 1 and column 36 + 1 lie inside cell (3, 9) of the last block.
    EXPECT_EQ(picture.at<float>(32 * 3 + 4 * 3 + 1, 4 * 9 + 1), 1.0f) << "the single cell at full brightness";
    // Column 1 lies left of the label, which starts at column 10, and row 28 above the separator
    // at 32.
    EXPECT_EQ(picture.at<float>(28, 1), 0.0f) << "the all-zero block stays black";
}

// The matrices are left at their default size of 0 x 0. The picture starts with 5 x 5 pixels, so
// that finding it empty proves the call cleared it.
TEST(TrackStatisticsView, EmptyHistogramsGiveAnEmptyPicture) {
    tracker::TrackStatistics::Histograms statistics;
    statistics.cellWidth = 20;
    statistics.cellHeight = 20;
    cv::Mat picture(5, 5, CV_32FC1);
    api_visualization_helpers::drawTrackStatistics(picture, statistics);
    EXPECT_TRUE(picture.empty());
}

} // namespace

} // namespace test_track_statistics_view
