#ifndef VELMORA_TRACKER_IMAGE_DEPTH_FRAME_HPP
#define VELMORA_TRACKER_IMAGE_DEPTH_FRAME_HPP

// Depth of one camera frame, queried in that frame's pixel coordinates. Three
// kinds of input share the interface:
//  - an aligned raw depth bitmap (uint16, registered to the frame's image,
//    possibly at another resolution);
//  - an unaligned raw depth bitmap seen by a second camera with a known rigid
//    transform to the frame's camera;
//  - a stereo disparity bitmap with the StereoDisparity that made it (the
//    depth sampler), which turns disparities into points.
//
// Point queries return the squared distance of the point (metres squared) or
// a negative value when the pixel has no valid depth; distance queries return
// its square root or the same negative value. Depth frames come from pools and
// are reused: setDepth, then setDepthBitmap, prepares one for a new frame.

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "codegen/parameters.hpp"

namespace util {
class Bitmap;
struct PointCloud;
} // namespace util

namespace tracker {

class Camera;
class Frame;
class StereoDisparity;

class DepthFrame {
public:
    virtual ~DepthFrame();

    // `pose` and `secondPose` map a common body frame into the camera and
    // the second (depth) camera, as IMU-to-camera matrices do; `pose` is
    // required, a null `secondPose` means the depth is seen by the camera
    // itself. Drops the depth bitmap, the sampler and the cached point cloud.
    virtual void setDepth(int width, int height, double depthScale, bool aligned,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const Eigen::Matrix4d *pose, const Eigen::Matrix4d *secondPose) = 0;

    // `sampler` is null for raw depth; otherwise `bitmap` is its disparity
    // map. The sampler is not owned and must outlive the depth frame's use.
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap, const StereoDisparity *sampler) = 0;

    virtual float getDistanceAt(const Eigen::Vector2f &pixel) const = 0;
    // The point (camera coordinates) seen at a frame pixel. From a raw depth
    // bitmap it lies on that pixel's own ray, with the depth of the whole
    // pixel it falls in.
    virtual float unprojectAt(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const = 0;

    // Built once per setDepth; the object stays the same for the frame's
    // lifetime. Positions and (when enabled) normals are index-aligned.
    virtual util::PointCloud &getPointCloud() = 0;

    virtual bool hasDepthBitmap() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getSecondCamera() const = 0;

    // Point at an integer frame pixel.
    virtual float unprojectPixel(int x, int y, Eigen::Vector3f &point) const = 0;
    // Point at an integer pixel of the depth bitmap.
    virtual float getDepthAt(int x, int y, Eigen::Vector3f &point) const = 0;

    // An empty depth frame; the maker of every depth-frame pool.
    static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

// Stereo depth for a pair of frames that have no tracker images.
class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory();

    // Attaches a disparity depth frame to the first of a rectified stereo pair.
    // Does nothing with fewer than two frames, when the first already has a
    // depth frame, when either lacks a bitmap, or when the pair carries no
    // disparity-to-depth matrix.
    virtual void computeStereoDepth(std::vector<Frame *> frames) = 0;

    static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
