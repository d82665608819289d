#ifndef VELMORA_TESTS_TRACKER_SUPPORT_FRAME_BUILDERS_HPP
#define VELMORA_TESTS_TRACKER_SUPPORT_FRAME_BUILDERS_HPP

// Small builders for frame-set tests.

#include "tracker/frame/frame_set.hpp"

#include <memory>

namespace tracker {
class Image;
}
namespace util {
class Bitmap;
}
namespace cv {
class Mat;
}

namespace frame_test {

std::shared_ptr<util::Bitmap> grayBitmap(int width, int height);
std::shared_ptr<util::Bitmap> depthBitmap(int width, int height);
// A copy of an 8-bit or 16-bit single-channel image.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image);

// A non-null image handle. The frame model only checks whether a frame
// set's image exists and never looks inside it.
std::shared_ptr<tracker::Image> someImage();

} // namespace frame_test

#endif
