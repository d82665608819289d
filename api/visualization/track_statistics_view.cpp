/*
 * Shows four track histograms as one floating-point picture, stacked from top to bottom. The
 * counts are first written one pixel per cell, then enlarged to a fifth of the input resolution,
 * and separators and labels are drawn last so that the enlargement does not distort them. Without
 * cells or a usable size the target is released, so callers get an empty picture.
 */
#include "api/visualization/track_statistics_view.hpp"

#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace api_visualization_helpers {

void drawTrackStatistics(cv::Mat &target, const tracker::TrackStatistics::Histograms &statistics) {
    const int rows = static_cast<int>(statistics.allOrigin.rows());
    const int cols = static_cast<int>(statistics.allOrigin.cols());
    if (rows == 0 || cols == 0) {
        target.release();
        return;
    }
    cv::Mat picture(4 * rows, cols, CV_32F, cv::Scalar(0));
    const Eigen::MatrixXd *blocks[4] = {
        &statistics.recentOrigin, &statistics.recentLost, &statistics.allOrigin, &statistics.allLost};
    for (int k = 0; k < 4; ++k) {
        const Eigen::MatrixXd &histogram = *blocks[k];
        if (histogram.rows() == 0) continue;
        // The producer gives the four histograms one size.
        VELMORA_ASSERT(histogram.rows() == rows && histogram.cols() == cols);
        const double largest = histogram.maxCoeff();
        // Each block is scaled by its own maximum, so counts of 0, 5 and 20 become 0, 0.25 and 1,
        // and brightness cannot be compared between blocks. A block of zeros stays black instead
        // of being divided by zero.
        if (!(largest > 0)) continue;
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                picture.at<float>(k * rows + i, j) = static_cast<float>(histogram(i, j) / largest);
            }
        }
    }

    // A fifth of the input resolution per cell.
    const double fx = statistics.cellWidth * 0.2;
    const double fy = statistics.cellHeight * 0.2;
    const cv::Size size(cvRound(picture.cols * fx), cvRound(picture.rows * fy));
    // cv::resize rejects an empty size, which small cells can round down to.
    if (!(fx > 0 && fy > 0) || size.width <= 0 || size.height <= 0) {
        target.release();
        return;
    }
    cv::resize(picture, target, size, fx, fy, cv::INTER_NEAREST);
    const int blockHeight = target.rows / 4;
    for (int k = 1; k < 4; ++k) {
        cv::line(target, cv::Point(0, k * blockHeight), cv::Point(target.cols, k * blockHeight), cv::Scalar(1.0), 1,
            cv::LINE_8);
    }
    const char *labels[4] = {"recent origin", "recent lost", "all origin", "all lost"};
    for (int k = 0; k < 4; ++k) {
        cv::putText(target, labels[k], cv::Point(10, k * blockHeight + 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
            cv::Scalar(1.0), 1, cv::LINE_8);
    }
}

} // namespace api_visualization_helpers
