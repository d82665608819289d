#include "slam/pipeline/map_reorientation.hpp"

#include "slam/map/map.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace slam {

bool reorientEarlyMap(Map &map, double minAngleDegrees) {
    if (map.keyFrameCount() == 0) return false;
    const KeyFrame &newest = map.keyFramesReversed().begin()->second;
    // Map orientation into odometry orientation: R Rm = Ro.
    const Eigen::Matrix3d correction = newest.vioPose.rotationMatrix() * newest.pose.rotationMatrix().inverse();
    // Rounding can push the cosine of a (nearly) zero or half turn just past
    // [-1, 1], where acos has no value.
    const double cosine = std::clamp((correction.trace() - 1.0) / 2.0, -1.0, 1.0);
    const double angleDegrees = std::acos(cosine) * 180.0 / std::acos(-1.0);
    if (minAngleDegrees > angleDegrees) return false;

    // A turn about the first key frame's position c: x -> R (x - c) + c.
    const Eigen::Vector3d center = map.keyFrames().begin()->second.pose.t;
    const util::SE3 transform(center - correction * center, Eigen::Quaterniond(correction).normalized());
    applyMapTransform(map, transform);
    return true;
}

void applyMapTransform(Map &map, const util::SE3 &transform) {
    for (auto &[id, keyFrame] : map.keyFrames()) keyFrame.pose = transform * keyFrame.pose;
    const Eigen::Matrix3d rotation = transform.rotationMatrix();
    for (auto &[id, mapPoint] : map.mapPoints()) mapPoint.position = rotation * mapPoint.position + transform.t;
}

} // namespace slam
