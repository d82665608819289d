#ifndef VELMORA_TRACKER_CAMERA_CAMERA_BASE_HPP
#define VELMORA_TRACKER_CAMERA_CAMERA_BASE_HPP

// What every camera model shares: the image size and the intrinsic matrix.
// Internal to the camera models; everything else sees only tracker::Camera.

#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace tracker {

class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int &width, int &height) const override;
    Eigen::Matrix3d getRectification() const override;

protected:
    // K = [[fx, 0, ppx], [0, fy, ppy], [0, 0, 1]] from the parameter record.
    CameraBase(const CameraModelParameters &parameters, int width, int height);

    // Replaces K (the omnidirectional model adds a skew) and recomputes its
    // inverse.
    void setIntrinsicMatrix(const Eigen::Matrix3d &intrinsic);

    // The rounded pixel lies inside the image.
    bool isInsideImage(const Eigen::Vector2d &pixel) const;

    double fx() const { return K(0, 0); }
    double fy() const { return K(1, 1); }
    double ppx() const { return K(0, 2); }
    double ppy() const { return K(1, 2); }

    // A record carrying this camera's intrinsics and the given model number;
    // fieldOfView keeps its default, as the record does not carry it back.
    CameraModelParameters baseParameters(CameraModel model) const;

    int width;
    int height;
    Eigen::Matrix3d K;
    Eigen::Matrix3d Kinverse;
};

// Half of a full opening angle given in degrees, in radians.
double halfAngleRadians(float fieldOfViewDegrees);

} // namespace tracker

#endif
