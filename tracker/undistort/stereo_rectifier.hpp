#ifndef VELMORA_TRACKER_UNDISTORT_STEREO_RECTIFIER_HPP
#define VELMORA_TRACKER_UNDISTORT_STEREO_RECTIFIER_HPP

// Rectified cameras of a calibrated stereo pair.
//
// Both rectified cameras are distortion-free models (pinhole, or cylindrical)
// whose image rows are epipolar lines; each carries the rotation from its
// rectified frame into its physical camera's frame, so rays they produce are
// in the physical frames and undistorters can map them straight into the
// input cameras. Everything is computed at construction.

#include "tracker/camera/camera.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class StereoRectifier {
public:
    virtual ~StereoRectifier() = default;

    // First camera first.
    virtual std::array<std::shared_ptr<const Camera>, 2> getCameras() const = 0;

    // Maps (u, v, d, 1), with (u, v) a pixel of the first rectified image and
    // d the disparity (first image column minus second image column, pixels),
    // to a homogeneous point in the first physical camera's frame (metres).
    virtual Eigen::Matrix4d getDisparityToDepth() const = 0;

    // `width` and `height` are the input images' size; `imuToCameras` holds
    // at least the two cameras' IMU-to-camera transforms (fewer throws
    // std::out_of_range). Input distortion is ignored here: it is removed by
    // the undistorters that map into the rectified cameras. Fatal when the
    // cameras share a position, or when the stereo switch is off (the second
    // camera would have no camera matrix).
    static std::unique_ptr<StereoRectifier> create(int width, int height,
        const std::array<CameraModelParameters, 2> &cameraParameters,
        const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
