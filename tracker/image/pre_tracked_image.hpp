#ifndef VELMORA_TRACKER_IMAGE_PRE_TRACKED_IMAGE_HPP
#define VELMORA_TRACKER_IMAGE_PRE_TRACKED_IMAGE_HPP

// Tracker images for callers that track features themselves. The images of
// one frame set answer the optical-flow tracker from the caller's feature
// list instead of from pixels:
//  - detection returns the features that flow into the image has not matched
//    yet, in a seeded shuffled order;
//  - flow from the previous frame set's primary finds each previous point's
//    feature id (by its exact position there) and returns the same id's
//    position here; an id missing here gives status 3;
//  - flow into the secondary returns the feature's second-camera position,
//    or, for depth input, the point lifted with the depth map and projected
//    into the second camera.
// So the tracker's bookkeeping, culling and outlier rejection run unchanged.
//
// Images keep a pointer to the factory's shared data: the factory must
// outlive them. One thread at a time.

#include "tracker/image/image.hpp"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

class Image::PreTrackedFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    // In every operation `features` holds per record the id and the point in
    // the first (point 0) and second (point 1) camera; for an id or a point-0
    // position given twice the later record wins. The first call fixes the
    // size of all images of the factory and its camera matrices (IMU-to-
    // camera, one per camera); later values are ignored.

    // A primary image without a secondary.
    virtual std::unique_ptr<Image> createImage(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // Primary and stereo secondary. Each image given (either may be null) is
    // made grey and undistorted by the base image factory and kept for
    // mapping; the cameras that describe those bitmaps replace the given ones.
    virtual ImagePair createStereoImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap *firstImage, const util::Bitmap *secondImage,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // Primary with a copy of the 16-bit depth map (metres per unit:
    // depthScale; registered to the first camera when aligned, else seen by
    // the second) and a secondary that reprojects through it.
    virtual ImagePair createDepthImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, const util::Bitmap &depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // The same with the first image (required) and an optional second one,
    // prepared by the base image factory with the first camera.
    virtual ImagePair createDepthImagesWithBitmaps(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, const util::Bitmap &depth,
        const util::Bitmap &firstImage, const util::Bitmap *secondImage, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    virtual ~PreTrackedFactory();

    // `parameters` must outlive the factory; detection shuffles with
    // randomSeed.
    static std::unique_ptr<PreTrackedFactory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
