#include "reconstruction/key_frame_samples.hpp"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>

namespace reconstruction {

void appendKeyFrameSamples(const velmora::mapping::PointCloud &cloud, const Eigen::Matrix4f &cameraToWorld,
    const Eigen::Vector3f &cameraPosition, const odometry::SlamParameters &parameters, Samples &samples) {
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
        Eigen::Vector3f p;
        if (positions) {
            p = Eigen::Vector3f(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
        } else {
            const velmora::Vector3f v = cloud.getPosition(i);
            p = Eigen::Vector3f(v.x, v.y, v.z);
        }
        const Eigen::Vector4f homogeneous = cameraToWorld * p.homogeneous();
        Sample sample;
        sample.position = homogeneous.head<3>() / homogeneous.w();
        const float distance = (sample.position - cameraPosition).norm();
        // Also drops points that are not numbers.
        if (!(minDistance <= distance && distance <= maxDistance)) continue;
        sample.rayDirection = (sample.position - cameraPosition) / distance;
        if (hasNormals) {
            Eigen::Vector3f n;
            if (normals) {
                n = Eigen::Vector3f(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
            } else {
                const velmora::Vector3f v = cloud.getNormal(i);
                n = Eigen::Vector3f(v.x, v.y, v.z);
            }
            // Clouds' normals face the camera; samples' point into the surface.
            sample.normal = -(rotation * n);
        } else {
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
            if (parameters.coloredPointsOnly && !(sample.color.squaredNorm() > 0.0f)) continue;
        }
        samples.push_back(sample);
    }
}

} // namespace reconstruction
