#ifndef VELMORA_TRACKER_CAMERA_CAMERA_BASE_HPP
#define VELMORA_TRACKER_CAMERA_CAMERA_BASE_HPP

// What every camera model shares: the image size and the intrinsic matrix.
// Internal to the camera models; everything else sees only tracker::Camera.

#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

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

    // Validity for models with a limited view: inside the image and
    // unprojectable.
    bool isInsideImageAndUnprojectable(const Eigen::Vector2d &pixel) const {
        if (!isInsideImage(pixel)) return false;
        Eigen::Vector3d ray;
        return pixelToRay(pixel, ray);
    }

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

// Inverts a 2-D distortion by Newton's method from the distorted point:
// `distort(point, &jacobian)` returns the distorted point and its 2x2
// Jacobian. Stops after a step no longer than 1e-5 (that step applied) or
// after 100 steps, keeping the last estimate either way.
template <class Distort>
Eigen::Vector2d undistortByNewton(const Eigen::Vector2d &distorted, const Distort &distort) {
    Eigen::Vector2d point = distorted;
    for (int iteration = 0; iteration < 100; ++iteration) {
        Eigen::Matrix2d jacobian;
        const Eigen::Vector2d current = distort(point, &jacobian);
        const Eigen::Vector2d step = jacobian.inverse() * (distorted - current);
        // A singular Jacobian far outside the calibrated radius would make
        // the estimate NaN; keep the last finite one.
        if (!step.allFinite()) break;
        point += step;
        if (step.norm() <= 1e-5) break;
    }
    return point;
}

// Half of a full opening angle given in degrees, in radians.
double halfAngleRadians(float fieldOfViewDegrees);

} // namespace tracker

#endif
