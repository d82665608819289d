#include "slam/features/image_pyramid.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace slam {

ImagePyramid::~ImagePyramid() = default;

namespace {

// Pixels along one side of a level: size * x rounded half up, in double.
// False when the result is not a positive int (NaN included).
bool levelSide(int size, double x, int &side) {
    const double value = static_cast<double>(size) * x + 0.5;
    if (!(value >= 1.0 && value < static_cast<double>(INT_MAX))) return false;
    side = static_cast<int>(value);
    return true;
}

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::SlamParameters &parameters) {
        const unsigned count = parameters.orbPyramidLevels;
        // Bounded: the count is configuration, checked level by level below.
        levels.reserve(std::min(count, 64u));
        double x = 1.0;
        for (unsigned i = 0; i < count; ++i) {
            int rows = 0, cols = 0;
            if (!levelSide(height, x, rows) || !levelSide(width, x, cols)) {
                throw std::invalid_argument("ORB image pyramid: level " + std::to_string(i) + " of a "
                    + std::to_string(width) + " x " + std::to_string(height)
                    + " image would be empty or too large (orbPyramidLevels "
                    + std::to_string(parameters.orbPyramidLevels) + ", orbScaleFactor "
                    + std::to_string(parameters.orbScaleFactor) + ")");
            }
            levels.emplace_back(rows, cols, CV_8UC1);
            x /= static_cast<double>(parameters.orbScaleFactor);
        }
    }

    void compute(const cv::Mat &image) final {
        if (levels.empty()) return;
        // copyTo would silently reallocate level 0 for another size, and the
        // detector's level bitmaps refer to these buffers.
        CV_Assert(image.type() == CV_8UC1 && image.size() == levels[0].size());
        image.copyTo(levels[0]);
        for (std::size_t i = 1; i < levels.size(); ++i) {
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    std::size_t levelCount() const final { return levels.size(); }

    const cv::Mat &getLevel(std::size_t index) const final {
        if (index >= levels.size()) util::throwInvalidSubscript();
        return levels[index];
    }

    cv::Mat renderLevels() const final {
        if (levels.empty()) util::throwInvalidSubscript();
        cv::Mat out = levels[0].clone();
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // Clipped: a scale factor below 1 makes later levels larger.
            const cv::Rect area(0, 0, std::min(levels[i].cols, out.cols), std::min(levels[i].rows, out.rows));
            levels[i](area).copyTo(out(area));
        }
        return out;
    }

private:
    std::vector<cv::Mat> levels;
};

} // namespace

std::unique_ptr<ImagePyramid> ImagePyramid::create(
    int width, int height, const odometry::SlamParameters &parameters) {
    return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

} // namespace slam
