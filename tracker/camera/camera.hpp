#ifndef VELMORA_TRACKER_CAMERA_CAMERA_HPP
#define VELMORA_TRACKER_CAMERA_CAMERA_HPP

// Projection model of one camera.
//
// Pixels are (x right, y down) with the centre of the top-left pixel at
// (0, 0). Rays are camera-frame directions: z forward along the optical axis,
// x right, y down; rays returned by pixelToRay have unit length. A camera never
// changes after construction and is shared between threads as
// std::shared_ptr<const Camera>.

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {

enum class CameraModel : int {
    PINHOLE = 0,
    KANNALA_BRANDT = 1,
    BROWN_CONRADY = 2,
    CYLINDRICAL = 3,
    OMNIDIR = 4,
};

struct CameraModelParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
    int model = 0; // a CameraModel value
    std::vector<double> distortionCoefficients;
    // Full opening angle in degrees; models with a field-of-view limit use
    // half of it.
    float fieldOfView = 180;
};

class Camera {
public:
    virtual ~Camera() = default;

    // Writes the unit camera-frame ray of the pixel; false when the pixel is
    // outside the model's valid region or cannot be unprojected.
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;
    // Projects a ray of any positive length; the optional Jacobian is d pixel /
    // d ray. False (outputs untouched) when the ray does not project.
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian = nullptr) const = 0;
    // (fx + fy) / 2 for every model.
    virtual double getFocalLength() const = 0;
    virtual void getImageSize(int &width, int &height) const = 0;
    virtual CameraModelParameters getParameters() const = 0;
    // Maps directions of the model's own (rectified) frame into the physical
    // camera's frame; identity for models without rectification.
    virtual Eigen::Matrix3d getRectification() const = 0;

    // (x/z, y/z) of the pixel's ray; false when unprojection fails or z <= 0.
    bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    // The only way to make a camera. `rectification` may be null; only the
    // pinhole and cylindrical models accept one.
    static std::unique_ptr<Camera> create(const CameraModelParameters &parameters,
        int width, int height, const Eigen::Matrix3d *rectification = nullptr);
};

// The part of camera B's image that camera A's view covers at `depth` metres
// (a negative depth maps rays by rotation only). Returns whether any edge of
// the rectangle was found; the bounds start as B's whole image.
bool estimateFrameOverlap(const Camera &cameraA, int widthA, int heightA, const Eigen::Matrix4d &imuToCameraA,
    const Camera &cameraB, int widthB, int heightB, const Eigen::Matrix4d &imuToCameraB,
    float depth, float &xMin, float &yMin, float &xMax, float &yMax);

} // namespace tracker

#endif
