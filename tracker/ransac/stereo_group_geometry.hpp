#ifndef VELMORA_TRACKER_RANSAC_STEREO_GROUP_GEOMETRY_HPP
#define VELMORA_TRACKER_RANSAC_STEREO_GROUP_GEOMETRY_HPP

// Geometry shared by the RANSAC stages: pixels of track records as vectors,
// the frames' cameras, and the points of stereo tracks triangulated from the
// previous frame set's camera pair.

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

class Camera;
class Frame;

inline Eigen::Vector2d toVector(const Feature::Point &p) { return Eigen::Vector2d(p.x, p.y); }

// The frame's camera; a frame without one is a broken invariant.
const Camera &cameraOf(const Frame &frame);

// The transform from B's camera coordinates to A's.
Eigen::Matrix4d secondToFirstCamera(const Frame &frameA, const Frame &frameB);

// Triangulates the pixels of one track seen at pixelA in frame A and at
// pixelB in frame B of a stereo pair (bToA from secondToFirstCamera) into
// A's camera coordinates. False when a pixel does not unproject to a forward
// ray, the triangulation fails or the point is not in front of camera A.
bool triangulateStereoPixels(const Frame &frameA, const Frame &frameB, const Eigen::Matrix4d &bToA,
    const Feature::Point &pixelA, const Feature::Point &pixelB, Eigen::Vector3d &point);

} // namespace tracker

#endif
