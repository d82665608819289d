#ifndef VELMORA_TYPES_HPP
#define VELMORA_TYPES_HPP

// Plain value types of the native interface.
//
// Conventions: time is seconds on the device's monotonic clock, positions are
// metres, and a pose maps local coordinates (of the IMU, the output frame or a
// camera) to world coordinates. Quaternions are Hamilton quaternions stored
// vector part first (x, y, z, w). Matrices are row-major nested arrays:
// element [r][c] is row r, column c.

#include <velmora/export.hpp>

#include <array>
#include <cstdint>

namespace velmora {

using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

struct Vector3d {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Vector3f {
    float x = 0;
    float y = 0;
    float z = 0;
};

// Not normalised by any operation of the library: a quaternion of squared
// norm s turns into s times the rotation matrix of its normalised form.
struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 1;
};

struct VELMORA_API Pose {
    double time = 0;
    Vector3d position;
    // Local-to-world rotation.
    Quaternion orientation;

    // Row-major 4x4 local-to-world matrix [R p; 0 0 0 1].
    Matrix4d asMatrix() const;
    // Position from the last column, orientation from the upper-left 3x3
    // block; the bottom row is not read and nothing is validated.
    static Pose fromMatrix(double time, const Matrix4d &localToWorld);
};

// Pixel position, x to the right and y down, (0, 0) the centre of the
// top-left pixel.
struct PixelCoordinates {
    float x = 0;
    float y = 0;
};

struct MonocularFeature {
    int id = 0;
    PixelCoordinates point;
};

struct StereoFeature {
    int id = 0;
    PixelCoordinates leftPoint;  // primary camera
    PixelCoordinates rightPoint; // secondary camera
};

struct WgsCoordinates {
    double latitude = 0;  // degrees
    double longitude = 0; // degrees
    double altitude = 0;  // metres
};

// One visual-positioning correspondence: the viewing ray of a feature in the
// positioning camera's frame and the world point it was matched to.
struct CameraRayTo3DMatch {
    Vector3d ray;
    Vector3d point;
};

enum class TrackingStatus : std::int32_t {
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
};

} // namespace velmora

namespace util {

// Intrinsics given with one input frame; -1 (any negative value) means
// "not given".
struct CameraParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

} // namespace util

#endif
