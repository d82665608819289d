/*
 * Converts a pose, held as position and quaternion, to a 4x4 local-to-world matrix and back, and
 * carries pixels and points between a camera and the world. Public matrices are indexed
 * [row][column] and go through Eigen for the arithmetic. CameraPose supplies the placement, while
 * the camera object maps between pixels and camera-space rays.
 */
#include <velmora/camera.hpp>

#include "core/util/rotation.hpp"

#include <Eigen/LU>

namespace velmora {
namespace {

// Rotation matrix of a public quaternion, not normalised (see types.hpp).
Eigen::Matrix3d rotationOf(const Quaternion &q) {
    return util::quaternionToRotationMatrix(Eigen::Vector4d(q.w, q.x, q.y, q.z));
}

Eigen::Matrix4d toEigen(const Matrix4d &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    }
    return out;
}

Matrix4d fromEigen(const Eigen::Matrix4d &m) {
    Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
    }
    return out;
}

} // namespace

Matrix4d Pose::asMatrix() const {
    const Eigen::Matrix3d R = rotationOf(orientation);
    const double p[3] = {position.x, position.y, position.z};
    Matrix4d m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = R(r, c);
        m[r][3] = p[r];
    }
    m[3][3] = 1;
    return m;
}

Pose Pose::fromMatrix(double time, const Matrix4d &localToWorld) {
    Eigen::Matrix3d R;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R(r, c) = localToWorld[r][c];
    }
    const Eigen::Vector4d q = util::rotationMatrixToQuaternion(R);
    Pose pose;
    pose.time = time;
    pose.position = {localToWorld[0][3], localToWorld[1][3], localToWorld[2][3]};
    // The utility vector holds w first, so the identity (1, 0, 0, 0) becomes {0, 0, 0, 1} here.
    pose.orientation = {q(1), q(2), q(3), q(0)};
    return pose;
}

Camera::~Camera() = default;

Matrix4d CameraPose::getCameraToWorldMatrix() const {
    return pose.asMatrix();
}

Matrix4d CameraPose::getWorldToCameraMatrix() const {
    // A general inverse, not a transposed rotation, so it still holds when an unnormalised
    // quaternion makes the rotation part non-orthogonal.
    return fromEigen(toEigen(pose.asMatrix()).inverse());
}

Vector3d CameraPose::getPosition() const {
    return pose.position;
}

// Without a camera the origin is still set but the ray is left untouched. The ray is a direction,
// so it is rotated and never translated; use it only when the result is true.
bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &ray) const {
    origin = pose.position;
    if (!camera) return false;
    const bool ok = camera->pixelToRay(pixel, ray);
    const Eigen::Vector3d world = rotationOf(pose.orientation) * Eigen::Vector3d(ray.x, ray.y, ray.z);
    ray = {world.x(), world.y(), world.z()};
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    if (!camera) return false;
    // The trailing 1 applies the translation: with identity orientation and the camera at (1, 0,
    // 0), the point (1, 0, 5) becomes (0, 0, 5).
    const Eigen::Vector4d q = toEigen(getWorldToCameraMatrix()) * Eigen::Vector4d(point.x, point.y, point.z, 1);
    return camera->rayToPixel({q(0), q(1), q(2)}, pixel);
}

} // namespace velmora
