#ifndef VELMORA_TESTS_RECONSTRUCTION_SUPPORT_PLANE_SAMPLES_HPP
#define VELMORA_TESTS_RECONSTRUCTION_SUPPORT_PLANE_SAMPLES_HPP

// Samples lying exactly on a plane, on a regular grid, for the octree tests.

#include "reconstruction/sample_octree.hpp"

#include <Eigen/Geometry>

namespace velmora_test {

struct PlaneSamples {
    // A point of the plane and its unit normal pointing into the surface
    // (away from the cameras).
    Eigen::Vector3d point;
    Eigen::Vector3d intoSurface;
    reconstruction::Samples samples;

    // Positive in front of the plane (against intoSurface).
    double signedDistance(const Eigen::Vector3d &p) const { return -(p - point).dot(intoSurface); }
};

// count x count samples spaced `spacing` apart on the plane through `point`
// with the normal, all coloured `color`.
inline PlaneSamples makePlaneSamples(const Eigen::Vector3d &point, const Eigen::Vector3d &intoSurface, int count,
    double spacing, const Eigen::Vector3f &color = Eigen::Vector3f::Zero()) {
    PlaneSamples plane;
    plane.point = point;
    plane.intoSurface = intoSurface.normalized();
    const Eigen::Vector3d u = plane.intoSurface.unitOrthogonal();
    const Eigen::Vector3d v = plane.intoSurface.cross(u);
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            reconstruction::Sample sample;
            const Eigen::Vector3d p = point + (i - count / 2) * spacing * u + (j - count / 2) * spacing * v;
            sample.position = p.cast<float>();
            sample.normal = plane.intoSurface.cast<float>();
            sample.rayDirection = sample.normal;
            sample.color = color;
            sample.distance = 1.5f;
            plane.samples.push_back(sample);
        }
    }
    return plane;
}

} // namespace velmora_test

#endif
