/*
 * Builds the grey and derivative levels that OpenCV's Lucas-Kanade flow takes, and draws them for
 * debugging. A build takes a pyramid from the pool, lets OpenCV fill its level list in place and
 * returns it as a shared pointer. The window size and level count are read from the parameters on
 * each build. Drawing tells the kinds of entry apart by their channel count alone.
 */
#include "tracker/image/image_pyramid.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"

namespace tracker {

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    void uploadToDevice() final { util::fatal("TODO"); }
    void downloadFromDevice() final { util::fatal("TODO"); }
    const std::vector<cv::Mat> &getLevels() const final { return levels; }

    // Overwritten in place by each build so that OpenCV can reuse the level
    // buffers of a recycled pyramid.
    std::vector<cv::Mat> levels;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
        : parameters(parameters), pyramidPool("CPU image pyramid") {
        // A tracker image keeps its pyramid, and a caller may keep images
        // through a kept output's frame visualisation.
        pyramidPool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    }

    std::shared_ptr<ImagePyramid> createPyramid(const cv::Mat &image) final {
        std::shared_ptr<CpuImagePyramid> pyramid = pyramidPool.next();
        const int window = parameters.opticalFlowWindowSize;
        // The level parameter is the highest level index: 3 asks for 4 levels, which with
        // derivatives makes 8 entries. OpenCV stops earlier once a level is no larger than the
        // window. The last argument lets level 0 share the input's memory when the input is a view
        // with enough margin around it.
        cv::buildOpticalFlowPyramid(image, pyramid->levels, cv::Size(window, window),
            parameters.opticalFlowPyramidLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> createPyramidFromBitmap(const util::Bitmap &bitmap) final;

    void renderPyramid(const ImagePyramid &pyramid, cv::Mat &output) final {
        const std::vector<cv::Mat> &levels = pyramid.getLevels();
        // Checked first because levels[0] is read below.
        if (levels.empty()) util::throwInvalidSubscript();
        VELMORA_ASSERT(output.depth() == CV_8U && (output.channels() == 3 || output.channels() == 4));
        VELMORA_ASSERT(output.cols >= levels[0].cols && output.rows >= levels[0].rows);
        output.setTo(cv::Scalar::all(0));
        const bool bgra = output.channels() == 4;
        int derivativeLevels = 0;
        // Goes from the largest level to the smallest, so each grey level covers only a corner of
        // the one before. In the opposite order level 0 would hide them all.
        for (const cv::Mat &level : levels) {
            const cv::Rect topLeft(0, 0, level.cols, level.rows);
            if (level.channels() == 1) {
                // A view into output. Its size and type already fit, so cvtColor writes into the
                // picture instead of allocating.
                cv::Mat target = output(topLeft);
                cv::cvtColor(level, target, bgra ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
            } else if (level.channels() == 2) {
                // Only the derivatives of pyramid level 1 are shown: level 0's
                // would cover the whole view.
                if (++derivativeLevels != 2) continue;
                cv::Mat channels[2];
                cv::split(level, channels);
                cv::Mat dx, dy;
                // A zero derivative becomes 127, 1000 becomes 221, and -2000 falls below zero and
                // saturates to 0.
                channels[0].convertTo(dx, CV_8U, 0.09375, 127);
                channels[1].convertTo(dy, CV_8U, 0.09375, 127);
                std::vector<cv::Mat> parts = {cv::Mat(level.size(), CV_8U, cv::Scalar(127)), dx, dy};
                if (bgra) parts.push_back(cv::Mat(level.size(), CV_8U, cv::Scalar(255)));
                // Ends at level 0's last row: with 480 rows at level 0 and 240 here, drawing
                // starts at row 240.
                cv::Mat target = output(cv::Rect(0, levels[0].rows - level.rows, level.cols, level.rows));
                cv::merge(parts, target);
            } else if (level.channels() == 4) {
                level.copyTo(output(topLeft));
            }
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    util::Allocator<CpuImagePyramid> pyramidPool;
};

std::shared_ptr<ImagePyramid> CpuImagePyramidFactory::createPyramidFromBitmap(const util::Bitmap &bitmap) {
    return createPyramid(bitmap.getMat());
}

} // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::create(const odometry::TrackerParameters &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

} // namespace tracker
