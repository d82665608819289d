/*
 * Finds corners in the left image, locates each in the right one by correlation over a window of
 * rows and columns, then refines the survivors with optical flow. The flow runs forwards and
 * backwards, and each pass starts from positions prepared beforehand.
 */
#include "stereo_matches.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace stereo_test {

std::vector<std::pair<cv::Point2f, cv::Point2f>> matchCorners(const cv::Mat &left, const cv::Mat &right) {
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(left, corners, 400, 0.01, 12);
    if (corners.empty()) return {};
    cv::cornerSubPix(left, corners, cv::Size(5, 5), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 0.001));

    const int half = 10;
    const int rowSearch = 12;
    const int maxDisparity = 100;
    const cv::Rect image(0, 0, left.cols, left.rows);
    std::vector<cv::Point2f> kept, matched;
    for (const cv::Point2f &corner : corners) {
        const int cx = cvRound(corner.x), cy = cvRound(corner.y);
        const cv::Rect patch(cx - half, cy - half, 2 * half + 1, 2 * half + 1);
        const cv::Rect search(cx - half - maxDisparity, cy - half - rowSearch,
            2 * half + 1 + maxDisparity + 4, 2 * half + 1 + 2 * rowSearch);
        // Corners whose patch or search window crosses the border are dropped, since a partial
        // window would shift the offsets used below.
        if ((patch & image) != patch || (search & image) != search) continue;
        cv::Mat score;
        cv::matchTemplate(right(search), left(patch), score, cv::TM_CCOEFF_NORMED);
        double best = 0;
        cv::Point at;
        cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
        if (best < 0.9) continue;
        // Repeated texture gives several near-equal peaks; only a clear best
        // is a match.
        cv::rectangle(score, cv::Rect(at.x - 3, at.y - 3, 7, 7), cv::Scalar(-1), cv::FILLED);
        // The best peak's 7x7 surroundings now hold -1, so this is the strongest rival elsewhere:
        // a best of 0.95 needs a rival of at most 0.85.
        double second = 0;
        cv::minMaxLoc(score, nullptr, &second);
        if (second > best - 0.1) continue;
        kept.push_back(corner);
        // Score column 100 means zero disparity; column 60 puts the match at cx - 40. The corner's
        // subpixel fraction is added back as a starting guess.
        matched.push_back(cv::Point2f(float(search.x + at.x + half) + (corner.x - float(cx)),
            float(search.y + at.y + half) + (corner.y - float(cy))));
    }
    if (kept.empty()) return {};

    // OPTFLOW_USE_INITIAL_FLOW reads the output vector as its first guess, so it must already have
    // one entry per corner.
    std::vector<cv::Point2f> back = kept;
    std::vector<uchar> status, backStatus;
    std::vector<float> error;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 0.001);
    cv::calcOpticalFlowPyrLK(left, right, kept, matched, status, error, cv::Size(21, 21), 1, criteria,
        cv::OPTFLOW_USE_INITIAL_FLOW);
    cv::calcOpticalFlowPyrLK(right, left, matched, back, backStatus, error, cv::Size(21, 21), 1, criteria,
        cv::OPTFLOW_USE_INITIAL_FLOW);
    std::vector<std::pair<cv::Point2f, cv::Point2f>> result;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!status[i] || !backStatus[i] || cv::norm(back[i] - kept[i]) > 0.1) continue;
        result.emplace_back(kept[i], matched[i]);
    }
    return result;
}

} // namespace stereo_test
