#ifndef VELMORA_TRACKER_RANSAC_ROT_RANSAC_HPP
#define VELMORA_TRACKER_RANSAC_ROT_RANSAC_HPP

// Rotation-only RANSAC: tests whether the camera motion between two frames is
// a pure rotation by fitting, over pairs of correspondences, the rotation that
// maps the most previous viewing rays onto their current rays.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class Camera;

class RotRansac {
public:
    static std::unique_ptr<RotRansac> create(const odometry::Parameters &parameters);
    virtual ~RotRansac() = default;

    // previousPoints and currentPoints are n >= 2 index-aligned pixels. Sets
    // mask[i] to 1 (inlier) or 4 (outlier); mask must already hold n entries.
    // The engine advances by two outputs per iteration.
    virtual void estimate(const std::vector<Feature::Point> &previousPoints,
        const std::vector<Feature::Point> &currentPoints, const Camera &previousCamera,
        const Camera &currentCamera, std::vector<std::int32_t> &mask, std::size_t &inlierCount,
        std::mt19937 &engine) = 0;
};

} // namespace tracker

#endif
