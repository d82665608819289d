#ifndef VELMORA_CAMERA_HPP
#define VELMORA_CAMERA_HPP

// Cameras and camera poses of the native interface.
//
// Camera coordinates: x right, y down, z forward along the optical axis.
// Pixels: x right, y down, (0, 0) the centre of the top-left pixel.

#include <velmora/export.hpp>
#include <velmora/types.hpp>

#include <memory>

namespace velmora {

// A calibrated projection model. Immutable after creation; shared between
// all outputs that refer to it and safe to use from several threads.
class VELMORA_API Camera {
public:
    // Camera-frame ray of the pixel as the model gives it (unit length for
    // the built-in models); false when the model has no ray for the pixel.
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    // Pixel of a camera-frame point; false when the point does not project
    // (behind the camera, outside the model's valid region).
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    // [[fx, 0, ppx], [0, fy, ppy], [0, 0, 1]] (no skew).
    virtual Matrix3d getIntrinsicMatrix() const = 0;
    // OpenGL projection for camera coordinates in the convention above: clip
    // w = z, pixel column u maps to device x = 2u/W - 1, row v to
    // y = 1 - 2v/H, depth near to device z = -1 and far to +1.
    virtual Matrix4d getProjectionMatrixOpenGL(double nearPlane, double farPlane) const = 0;
    virtual ~Camera();

    // Pinhole camera of the image size from K's fx = K[0][0], fy = K[1][1],
    // ppx = K[0][2], ppy = K[1][2]; the other entries are not read.
    static std::unique_ptr<Camera> buildPinhole(const Matrix3d &intrinsicMatrix, int width, int height);
};

// The pose of one camera (camera-to-world) with its intrinsics.
struct VELMORA_API CameraPose {
    Pose pose;
    std::shared_ptr<const Camera> camera;

    Matrix4d getCameraToWorldMatrix() const;
    // Full 4x4 inverse of the camera-to-world matrix.
    Matrix4d getWorldToCameraMatrix() const;
    Vector3d getPosition() const;
    // Writes the camera position into origin and the world-frame direction of
    // the pixel's ray (rotated, not normalised) into ray, also when the
    // result is false (the pixel does not unproject). False without a camera.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &ray) const;
    // Pixel of a world point; false when it does not project or there is no
    // camera.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

} // namespace velmora

#endif
