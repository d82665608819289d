/*
 * Samples an 8-bit image between its pixels by weighting the four neighbours, after which
 * bilinearGrey averages the three channels.
 */
#include "support/image_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora_test {

cv::Vec3d bilinearAt(const cv::Mat &image, double x, double y) {
    // floor instead of a plain cast keeps the weights in [0, 1) left of the image: x = -0.5 gives
    // x0 = -1 and fx = 0.5, and both columns clamp to 0.
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    const auto at = [&image](int xi, int yi) {
        xi = std::clamp(xi, 0, image.cols - 1);
        yi = std::clamp(yi, 0, image.rows - 1);
        if (image.channels() == 1) return cv::Vec3d::all(image.at<std::uint8_t>(yi, xi));
        return cv::Vec3d(image.at<cv::Vec3b>(yi, xi));
    };
    // At x = 2.25, column 2 weighs 0.75 and column 3 weighs 0.25.
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

double bilinearGrey(const cv::Mat &image, double x, double y) {
    const cv::Vec3d value = bilinearAt(image, x, y);
    return (value[0] + value[1] + value[2]) / 3.0;
}

} // namespace velmora_test
