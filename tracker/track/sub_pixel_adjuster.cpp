/*
 * Runs OpenCV's corner refinement directly on the caller's point list, then puts back the saved
 * position of a corner that ended outside the image.
 */
#include "tracker/track/sub_pixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

namespace tracker {

SubPixelAdjuster::~SubPixelAdjuster() = default;

namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters)
        : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) final {
        if (points.empty()) return;
        backup = points;
        cv::Mat pointMat(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
        const int window = parameters.subPixelWindowSize;
        // pointMat wraps the vector's own storage, so refined positions land in points without a
        // copy back. The window is a half-size: 5 searches 11 x 11 pixels. The size (-1, -1)
        // leaves no dead zone at its centre.
        cv::cornerSubPix(image, pointMat, cv::Size(window, window), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                parameters.subPixelMaxIterations, parameters.subPixelEpsilon));
        for (size_t i = 0; i < points.size(); ++i) {
            const Feature::Point &p = points[i];
            // The negated test also catches NaN, for which these comparisons are false.
            if (!(p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows)) points[i] = backup[i];
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    std::vector<Feature::Point> backup;
};

} // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::create(const odometry::TrackerParameters &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

} // namespace tracker
