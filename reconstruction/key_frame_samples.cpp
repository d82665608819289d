/*
 * Turns a camera-space point cloud into world-space samples appended to the caller's list. One
 * loop takes a point through position, distance test, normal, colour and, with a colour view,
 * projection into that view's image. A rejected point leaves the loop before the final push, so
 * the list receives only finished samples. Existing entries are left alone, so several clouds can
 * accumulate in one list.
 */
#include "reconstruction/key_frame_samples.hpp"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>

namespace reconstruction {
namespace {

// The i-th vector of one of the cloud's arrays of three floats, or the
// index-checked getter's answer for a cloud that offers no array.
Eigen::Vector3f cloudVector(const velmora::mapping::PointCloud &cloud, const float *data, std::size_t i,
    velmora::Vector3f (velmora::mapping::PointCloud::*get)(std::size_t) const) {
    // Vectors are packed without padding: i = 2 reads floats 6, 7 and 8. The array path does no
    // bounds check, so i must be below the cloud's size.
    if (data) return Eigen::Vector3f(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
    const velmora::Vector3f v = (cloud.*get)(i);
    return Eigen::Vector3f(v.x, v.y, v.z);
}

} // namespace

void appendKeyFrameSamples(const velmora::mapping::PointCloud &cloud, const Eigen::Matrix4f &cameraToWorld,
    const Eigen::Vector3f &cameraPosition, const odometry::SlamParameters &parameters, Samples &samples,
    const SampleColorView *colorView) {
    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
    const float minDistance = parameters.meshMinDistance;
    const float maxDistance = parameters.meshMaxDistance;
    const bool hasNormals = cloud.hasNormals();
    const bool hasColors = cloud.hasColors();
    const std::size_t count = cloud.size();
    const float *positions = cloud.getPositionData();
    const float *normals = hasNormals ? cloud.getNormalData() : nullptr;
    const std::uint8_t *colors = hasColors ? cloud.getRGB24Data() : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f p = cloudVector(cloud, positions, i, &velmora::mapping::PointCloud::getPosition);
        const Eigen::Vector4f homogeneous = cameraToWorld * p.homogeneous();
        Sample sample;
        sample.position = homogeneous.head<3>() / homogeneous.w();
        const float distance = (sample.position - cameraPosition).norm();
        // Also drops points that are not numbers.
        if (!(minDistance <= distance && distance <= maxDistance)) continue;
        sample.rayDirection = (sample.position - cameraPosition) / distance;
        if (hasNormals) {
            const Eigen::Vector3f n = cloudVector(cloud, normals, i, &velmora::mapping::PointCloud::getNormal);
            // Clouds' normals face the camera; samples' point into the surface.
            sample.normal = -(rotation * n);
        } else {
            // The ray runs from the camera towards the surface, so it follows the same inward
            // convention as the negated normal above.
            sample.normal = sample.rayDirection;
        }
        sample.distance = distance;
        if (hasColors) {
            std::array<std::uint8_t, 3> rgb;
            if (colors) {
                rgb = {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]};
            } else {
                rgb = cloud.getRGB24(i);
            }
            for (int k = 0; k < 3; ++k) sample.color[k] = static_cast<float>(rgb[static_cast<std::size_t>(k)] / 255.0);
            // Black is tested before the projection below, so a point dropped here costs no camera
            // call. The test sits inside the colour branch: a cloud without colours keeps its
            // points even under coloredPointsOnly.
            if (parameters.coloredPointsOnly && !(sample.color.squaredNorm() > 0.0f)) continue;
            if (colorView) {
                const Eigen::Vector3d q = p.cast<double>();
                velmora::PixelCoordinates pixel;
                // The projection takes the untransformed point, not the world position. Upper
                // bounds are strict: with width 640, x = 639.5 is inside and 640 is not. A null
                // camera takes the same path as a miss.
                if (colorView->camera && colorView->camera->rayToPixel({q.x(), q.y(), q.z()}, pixel) && pixel.x >= 0.0f &&
                    pixel.x < static_cast<float>(colorView->width) && pixel.y >= 0.0f &&
                    pixel.y < static_cast<float>(colorView->height)) {
                    sample.keyFrameId = colorView->keyFrameId;
                } else {
                    // Its colour may not be what the image shows there.
                    sample.color.setZero();
                    if (parameters.coloredPointsOnly) continue;
                }
            }
        }
        samples.push_back(sample);
    }
}

} // namespace reconstruction
