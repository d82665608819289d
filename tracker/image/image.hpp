#ifndef VELMORA_TRACKER_IMAGE_IMAGE_HPP
#define VELMORA_TRACKER_IMAGE_IMAGE_HPP

// What the feature tracker works on for image-based input: one camera's grey
// image with its pyramid, depth and camera, and the operations the tracker
// needs (detection, optical flow towards another image, stereo depth,
// duplicate detection, visualisation).
//
// Class tree: Image (interface) - CpuImage (adds the image matrix) -
// ImageWithDepthMap (adds a pooled depth frame and the factory's shared data).
// Concrete image kinds derive from CpuImage or ImageWithDepthMap. An image is
// used by one thread at a time.

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "core/util/allocator.hpp"
#include "tracker/feature.hpp"
#include "codegen/parameters.hpp"

namespace cv {
class Mat;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util
namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Camera;
class DepthFrame;

class Image {
public:
    // Turns camera bitmaps into images (tracker/undistort/image_factory.hpp).
    class Factory;
    // Images that answer from a caller's feature tracks
    // (tracker/image/pre_tracked_image.hpp).
    class PreTrackedFactory;
    // A colour image with a depth map as a stereo pair
    // (tracker/image/rgbd_image.hpp).
    class RGBDFactory;
    // Images whose detection and flow a caller's velmora::Frontend does
    // (tracker/image/frontend_image.hpp).
    class FrontendFactory;

    // Pixels; read directly by the API layer.
    int width = 0;
    int height = 0;
    // 0 for the primary and 1 for the secondary image of a stereo pair, or
    // the caller's value for single images.
    int cameraIndex = 0;
    // Colour frame kept with the image for mapping output; empty until set.
    std::shared_ptr<util::Bitmap> rgbBitmap;

    virtual void detectFeatures(const std::vector<Feature::Point> &existing, int minDistance,
        std::vector<Feature::Point> &output, odometry::FrameVisualization *visualization) = 0;
    // Flow from `source` into this image; see OpticalFlow::compute.
    virtual void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status,
        bool initialFlow, int iterationOverride) = 0;
    virtual void computeStereoDepth(Image &other);
    virtual bool hasDepthBitmap() const;
    // Only for images with depth; the base ends the process.
    virtual util::PointCloud &getPointCloud();
    // Metres along the pixel's ray, negative without depth.
    virtual float getDistanceAt(const Eigen::Vector2f &pixel) const = 0;
    virtual ~Image();
    virtual bool hasBitmap() const = 0;
    virtual bool isPreTracked() const = 0;
    virtual bool supportsEpipolarCheck(float threshold) const = 0;
    // True when the images differ; false means this image duplicates `other`.
    virtual bool differsFrom(Image &other) = 0;
    virtual util::Bitmap *getBitmap() = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap();
    virtual std::shared_ptr<util::Bitmap> getSharedRgbBitmap() const;
    virtual void setRgbBitmap(std::shared_ptr<util::Bitmap> bitmap);
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getFrameCamera() const = 0;
    virtual std::shared_ptr<const Camera> getSecondCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    virtual void renderVisualization(cv::Mat &output, int kind) = 0;
};

class CpuImage : public Image {
public:
    // The grey 8-bit image the tracker works on.
    virtual const cv::Mat &getImageMatrix() const = 0;
};

class ImageWithDepthMap : public CpuImage {
public:
    // Shared by all images of one factory and outliving them.
    class SharedDataBase {
    public:
        // `parameters` must outlive the shared data. `cameraMatrices` are the
        // IMU-to-camera matrices, one per camera.
        SharedDataBase(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &cameraMatrices);
        virtual ~SharedDataBase();

        // A pooled copy of the depth pixels. The pool's bitmaps take the size
        // and type of the first depth image copied.
        std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

        const odometry::Parameters &parameters;
        std::vector<Eigen::Matrix4d> cameraMatrices;
        // Camera-0 coordinates to camera-1 coordinates (identity with one camera).
        Eigen::Matrix4d secondFromFirst;
        Eigen::Matrix4d firstFromSecond;
        std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
        util::Allocator<DepthFrame> depthFramePool;
    };

    // Takes a depth frame from the shared data's pool and sets its geometry.
    // An empty `secondCamera` means the depth is seen by `camera`.
    ImageWithDepthMap(int width, int height, int cameraIndex,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        double depthScale, bool aligned, SharedDataBase &sharedData);

    bool hasDepthBitmap() const override;
    util::PointCloud &getPointCloud() override;
    float getDistanceAt(const Eigen::Vector2f &pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getFrameCamera() const override;
    std::shared_ptr<const Camera> getSecondCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;
    virtual float unprojectPixel(int x, int y, Eigen::Vector3f &point) const;
    virtual float getDepthAt(int x, int y, Eigen::Vector3f &point) const;

    // Maps each pixel into the second camera through its depth: status 1 and
    // the projected pixel, or status 3 and the pixel unchanged when the pixel
    // has no depth or does not project. One output per input, in order.
    void reprojectToSecondCamera(const std::vector<Feature::Point> &points,
        std::vector<Feature::Point> &output, std::vector<int> &status) const;

protected:
    std::shared_ptr<DepthFrame> depthFrame;
    SharedDataBase *sharedData;
};

} // namespace tracker

#endif
