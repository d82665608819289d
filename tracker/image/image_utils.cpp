/*
 * Compares frames to find duplicates, moves brightness and contrast towards a target, and turns
 * images by quarter turns. The pyramid comparison applies the image comparison to the last entries
 * and then to the first. Intensity matching measures the reference and leaves the pixel work to
 * the adjusting function.
 */
#include "tracker/image/image_utils.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>

#include "core/util/logging.hpp"

namespace tracker {

bool imagesMatch(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    // cv::norm requires equal types, so a mismatch has to be settled before it is called.
    if (a.type() != b.type()) return false;
    // The strict comparison below would reject even identical images at tolerance 0, since 0 < 0
    // is false.
    if (tolerance <= 0) return cv::norm(a, b, cv::NORM_INF) == 0;
    // For 640x480 and a tolerance of 2, the summed difference must stay below 614400. The cast
    // makes the product a double before it can overflow an int.
    return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
}

bool imagePyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double tolerance) {
    VELMORA_ASSERT(!a.empty() && !b.empty());
    // The coarsest entry is cheap to compare and rejects most moving frames.
    if (!imagesMatch(a.back(), b.back(), 2.0)) return true;
    return !imagesMatch(a.front(), b.front(), tolerance);
}

void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double factor) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(reference, mean, deviation);
    // Works in place, because the statistics are complete before the first pixel is written.
    adjustImageIntensity(image, image, mean[0], deviation[0], factor);
}

void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination,
    double targetMean, double targetStandardDeviation, double factor)
{
    VELMORA_ASSERT(source.type() == CV_8UC1 && destination.type() == CV_8UC1);
    VELMORA_ASSERT(source.size() == destination.size());
    if (source.empty()) return;
    cv::Scalar mean, deviation;
    cv::meanStdDev(source, mean, deviation);
    const double s = deviation[0];
    std::int64_t sum = 0;
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t *row = source.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) sum += row[x];
    }
    // A flat source has no contrast to scale: keep the gain at 1 and only
    // move the mean.
    const double gain = s > 0 ? ((targetStandardDeviation - s) * factor + s) / s : 1.0;
    // The mean after the gain. With deviation 20, target 40 and factor 0.5 the gain is 1.5, so a
    // mean of 100 becomes 150. For a target mean of 120 the shifted mean is 135 and the offset
    // -15.
    const double m = static_cast<double>(sum) * gain / (static_cast<double>(source.rows) * source.cols);
    const double shiftedMean = (targetMean - m) * factor + m;
    const double offset = shiftedMean - m;
    for (int y = 0; y < destination.rows; ++y) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(y);
        std::uint8_t *out = destination.ptr<std::uint8_t>(y);
        for (int x = 0; x < destination.cols; ++x) {
            const double v = std::round(in[x] * gain + offset);
            // Clamped before the cast, since converting an out-of-range double to an 8-bit integer
            // is undefined.
            out[x] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
    // C++ remainders keep the sign, so 4 is added: -1 becomes 3, one turn counter-clockwise, and 5
    // becomes 1.
    const int q = ((quarterTurns % 4) + 4) % 4;
    switch (q) {
    case 1: cv::rotate(source, destination, cv::ROTATE_90_CLOCKWISE); break;
    case 2: cv::rotate(source, destination, cv::ROTATE_180); break;
    case 3: cv::rotate(source, destination, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default:
        if (&source != &destination) source.copyTo(destination);
        break;
    }
}

} // namespace tracker
