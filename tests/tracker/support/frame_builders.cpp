/*
 * Makes zeroed or copied single-channel bitmaps and an opaque image handle for the frame-set
 * tests.
 */
#include "frame_builders.hpp"

#include "core/util/bitmap.hpp"

#include <opencv2/core.hpp>

namespace frame_test {

std::shared_ptr<util::Bitmap> grayBitmap(int width, int height) {
    return util::Bitmap::createZeroed(width, height, 1, util::DataType::UINT8);
}

std::shared_ptr<util::Bitmap> depthBitmap(int width, int height) {
    return util::Bitmap::createZeroed(width, height, 1, util::DataType::UINT16);
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    const util::DataType type = image.depth() == CV_16U ? util::DataType::UINT16 : util::DataType::UINT8;
    // copyTo fills an existing buffer only if size and type agree, hence the matching allocation.
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(image.cols, image.rows, 1, type);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

std::shared_ptr<tracker::Image> someImage() {
    // The handle shares ownership of this int and points at it, so it must never be dereferenced
    // as an image.
    static auto owner = std::make_shared<int>(0);
    return std::shared_ptr<tracker::Image>(owner, reinterpret_cast<tracker::Image *>(owner.get()));
}

} // namespace frame_test
