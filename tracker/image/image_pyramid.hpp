#ifndef VELMORA_TRACKER_IMAGE_IMAGE_PYRAMID_HPP
#define VELMORA_TRACKER_IMAGE_IMAGE_PYRAMID_HPP

// Image pyramid of one grey image in the layout pyramidal Lucas-Kanade flow
// consumes: for each level from full resolution down, the grey level image
// followed by its two-channel (dx, dy) derivative image. Built once per image
// and shared by every flow computation and duplicate check on it.

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

#include "codegen/parameters.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
public:
    // Device-side pyramids are not part of this build; both end the process.
    virtual void uploadToDevice() = 0;
    virtual void downloadFromDevice() = 0;
    virtual const std::vector<cv::Mat> &getLevels() const = 0;
    virtual ~ImagePyramid();

    class Factory {
    public:
        // The returned pyramid is pooled: it goes back to the factory's pool
        // when its last holder releases it.
        virtual std::shared_ptr<ImagePyramid> createPyramid(const cv::Mat &image) = 0;
        virtual std::shared_ptr<ImagePyramid> createPyramidFromBitmap(const util::Bitmap &bitmap) = 0;
        // Debug view: grey levels stacked in the top-left corner, the level-1
        // derivatives in the bottom-left corner. `output` must be 8-bit with
        // 3 or 4 channels and at least the size of level 0.
        virtual void renderPyramid(const ImagePyramid &pyramid, cv::Mat &output) = 0;
        virtual ~Factory();

        // `parameters` must outlive the factory.
        static std::unique_ptr<Factory> create(const odometry::TrackerParameters &parameters);
    };
};

} // namespace tracker

#endif
