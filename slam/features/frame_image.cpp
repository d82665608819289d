/*
 * Borrows the image of one of the first two frames instead of copying it. Slot 0 alone picks the
 * source, so once it is filled, a missing second tracker image gives null and not frame 1's
 * bitmap.
 */
#include "slam/features/frame_image.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"

namespace slam {

const cv::Mat *frameImageAt(const tracker::FrameSet &frameSet, std::size_t index,
    const std::vector<tracker::Frame *> &frames) {
    if (index > 1) util::throwInvalidSubscript();
    if (frameSet.images[0]) {
        const auto *image = dynamic_cast<const tracker::CpuImage *>(frameSet.images[index].get());
        if (!image) return nullptr;
        return &image->getImageMatrix();
    }
    if (index >= frames.size() || !frames[index]->bitmap) return nullptr;
    return &frames[index]->bitmap->getMat();
}

} // namespace slam
