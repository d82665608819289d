#ifndef VELMORA_SLAM_MAPPING_ALIGNER_HPP
#define VELMORA_SLAM_MAPPING_ALIGNER_HPP

// Renders a key frame's depth map as another camera of the rig sees it
// (velmora::mapping::FrameSet::getAlignedDepthFrame), so that colour and
// depth line up pixel for pixel. Built once per target camera object from
// the relative pose of the first key frame that asks (the rig is rigid),
// then read-only: several threads may align with one object at once.
//
// Each depth sample is lifted along its pixel's ray, moved into the target
// camera and projected; its depth along the target's optical axis is written
// over a square of target pixels as large as one depth pixel covers there,
// and where samples meet, the nearest surface wins.

#include <velmora/mapping.hpp>

#include "slam/mapping/camera_cache.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace slam {

class Aligner {
public:
    // For depth frames like `depthFrame` seen from `target`'s camera. Throws
    // std::invalid_argument when either frame lacks a camera or an image, or
    // the depth image is not GRAY16.
    static std::shared_ptr<const Aligner> create(
        const velmora::mapping::Frame &depthFrame, const velmora::mapping::Frame &target);

    // A new frame with the target's pose and camera, the depth frame's depth
    // scale and a zeroed GRAY16 image of the target's size holding, at every
    // pixel a sample lands on, the smallest target-frame depth in depth
    // units. Samples that do not project, fall outside the target image or
    // lie beyond 65535 units are left out. Throws std::invalid_argument for
    // images whose sizes differ from those this object was built for, or a
    // depth image that is not GRAY16.
    std::shared_ptr<velmora::mapping::Frame> align(
        const velmora::mapping::Frame &target, const velmora::mapping::Frame &depthFrame) const;

    const Eigen::Matrix4d &getDepthToTarget() const { return depthToTarget; }
    int getRadiusX() const { return radiusX; }
    int getRadiusY() const { return radiusY; }

    Aligner(const Aligner &) = delete;
    Aligner &operator=(const Aligner &) = delete;

private:
    Aligner() = default;

    std::shared_ptr<const velmora::Camera> depthCamera;
    // The target camera it was built for, whose projection it may do itself.
    std::shared_ptr<const velmora::Camera> targetCamera;
    // Depth-camera coordinates to target-camera coordinates.
    Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
    // Per depth pixel (i + j * depthWidth), with (x / z, y / z) of its ray:
    // depthToTarget (x / z, y / z, 1, 0), so that a sample of depth z lies
    // at z * direction + the last column of depthToTarget, in homogeneous
    // target coordinates. NaN when the pixel has no ray in front of the
    // camera (-1 would be a valid coordinate: the edge of a 90-degree view).
    std::vector<Eigen::Vector4d> directions;
    // The target's projection when it is a distortion-free pinhole without
    // rectification: u = fx x / z + cx, v = fy y / z + cy.
    bool pinholeTarget = false;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    int targetWidth = 0;
    int targetHeight = 0;
    int depthWidth = 0;
    int depthHeight = 0;
    // Half sizes of the square each depth sample covers in the target image.
    int radiusX = 0;
    int radiusY = 0;
};

// One aligner per target camera object, for the mapper's whole life.
using AlignerCache = CameraCache<Aligner>;

} // namespace slam

#endif
