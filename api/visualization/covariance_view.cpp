/*
 * Copies the selected states of the covariance into a smaller square matrix, turns each element
 * into a grey value between black (0) and white (1), enlarges the result and draws the block lines
 * over it. The counts worked out first (leading, extra and their sum m) fix both the copied blocks
 * and the line positions, so a change to the selection has to be made in both places.
 */
#include "api/visualization/covariance_view.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/filter/ekf_state_layout.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace api_visualization_helpers {

void renderCovariance(cv::Mat &target, const Eigen::MatrixXd &covariance, int extraStart, bool correlation,
    const odometry::Parameters *parameters) {
    VELMORA_ASSERT(covariance.rows() == covariance.cols());
    const int n = static_cast<int>(covariance.rows());
    // No extra vectors when their start is not inside the state.
    const int start = extraStart >= 0 && extraStart <= n ? extraStart : n;
    // Whole vectors only: one or two states left over at the end are not counted.
    const int extraVectors = (n - start) / 3;

    int leading = std::min(n, kCovarianceLeadingStates);
    int extra = std::min(extraVectors, kCovarianceExtraVectors) * 3;
    // A state smaller than the selection is shown whole: each state once.
    const bool whole = leading + extra > n;
    if (whole) {
        leading = n;
        extra = 0;
    }
    // For n = 100 and start = 60 this is 47 + 9 = 56. For n = 50 and start = 41 the selection
    // would need 56 states and show some twice, so all 50 are shown once.
    const int m = leading + extra;

    Eigen::MatrixXd shown(m, m);
    shown.topLeftCorner(leading, leading) = covariance.topLeftCorner(leading, leading);
    if (extra > 0) {
        shown.topRightCorner(leading, extra) = covariance.block(0, start, leading, extra);
        shown.bottomLeftCorner(extra, leading) = covariance.block(start, 0, extra, leading);
        shown.bottomRightCorner(extra, extra) = covariance.block(start, start, extra, extra);
    }

    cv::Mat picture(m, m, CV_32F, cv::Scalar(0));
    if (!correlation) {
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                // A zero element gives minus infinity, which the clamp raises to -12, so it is
                // drawn white. A value of 1e-4 gives 1 - 8 / 11, about 0.27.
                const double magnitude = std::clamp(std::log10(std::abs(shown(i, j))), -12.0, -1.0);
                picture.at<float>(i, j) = static_cast<float>(1.0 - (magnitude + 12.0) / 11.0);
            }
        }
    } else {
        // A state without variance (a locked bias) has no correlation: its
        // row and column are drawn white, its diagonal cell black like the
        // others.
        std::vector<double> inverseDeviation(m);
        for (int i = 0; i < m; ++i) inverseDeviation[i] = shown(i, i) > 0 ? std::pow(shown(i, i), -0.5) : 0.0;
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                // Covariance divided by both standard deviations: variances 4 and 9 with
                // covariance 3 give 3 / (2 * 3) = 0.5.
                const double r = inverseDeviation[i] * shown(i, j) * inverseDeviation[j];
                picture.at<float>(i, j) = static_cast<float>(1.0 - std::abs(r));
            }
            if (inverseDeviation[i] == 0.0) picture.at<float>(i, i) = 0.0f;
        }
    }

    const int size = kCovarianceCellSize * m;
    // Nearest neighbour keeps each cell one flat value with sharp edges.
    cv::resize(picture, target, cv::Size(size, size), 0, 0, cv::INTER_NEAREST);
    if (!parameters || m == 0) return;

    const odometry::EkfStateLayout layout(*parameters);
    std::vector<int> separators;
    for (int v = static_cast<int>(odometry::EkfVariable::POS); v <= static_cast<int>(odometry::EkfVariable::SFT); ++v) {
        const int blockStart = layout.index(static_cast<odometry::EkfVariable>(v));
        // A variable with a negative index gets no line.
        if (blockStart >= 0) separators.push_back(blockStart);
    }
    // The camera trail's poses (7 states each) up to the extra vectors,
    // then the extra vectors (3 states each).
    const int trail = layout.index(odometry::EkfVariable::CAM);
    // Lines are placed by picture position. Shown whole, the extra vectors stay at `start`;
    // otherwise they were moved up to follow the leading states directly.
    const int trailEnd = whole ? start : leading;
    const int extraFirst = whole ? start : leading;
    for (int d = trail; trail >= 0 && d < trailEnd; d += 7) separators.push_back(d);
    for (int d = extraFirst; d < m; d += 3) separators.push_back(d);
    for (int d : separators) {
        const int at = kCovarianceCellSize * d;
        cv::line(target, cv::Point(0, at), cv::Point(size, at), cv::Scalar(0), 1, cv::LINE_8);
        cv::line(target, cv::Point(at, 0), cv::Point(at, size), cv::Scalar(0), 1, cv::LINE_8);
    }
}

} // namespace api_visualization_helpers
