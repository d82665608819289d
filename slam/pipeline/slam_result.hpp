#ifndef VELMORA_SLAM_PIPELINE_SLAM_RESULT_HPP
#define VELMORA_SLAM_PIPELINE_SLAM_RESULT_HPP

// What the pipeline hands back to odometry after a key frame: the map points
// the current key frame makes known, and the newest key frames (newest
// first) with their observations of those points in normalized image
// coordinates.
//
// Used on the SLAM thread only.

#include "odometry/slam_records.hpp"

#include <Eigen/Core>

#include <functional>

namespace slam {

class Map;
struct KeyFrame;

// With absolute pose priors, the SLAM state turns true once the key frames'
// external poses span absolutePriorMinSpan metres: before that the map's
// placement in the external frame is not settled.
struct AbsolutePriorState {
    // Position of the first key frame with an external pose constraint.
    Eigen::Vector3d priorOrigin = Eigen::Vector3d::Zero();
    // 0: no origin yet; 1: origin set; 2: moved far enough from it.
    int priorOriginState = 0;

    // Advances with the key frame's external pose constraint (a prior of
    // type 1 in the map) and tells whether the span has been reached.
    bool update(const Map &map, const KeyFrame &keyFrame, double minDistance);
};

// Fills `result` for the committed (or, when not tracked, pending) current
// key frame; `result.keyFrames` already holds the input's own entry.
//  - state: as given;
//  - includeAllMapPoints: every map point of the map, ascending id, track -1;
//  - not tracked: the input's entry gets the key frame's time, frame number
//    and inverse pose, and nothing else is added;
//  - otherwise (without includeAllMapPoints) the key frame's map points that
//    have descriptors and either another observer or an odometry track
//    (trackOfMapPoint, -1 for none), in observation order; then the key frame
//    and up to 4 predecessors, each with its observations of the listed map
//    points whose camera model takes the key point.
void fillSlamResult(const Map &map, const KeyFrame &current, bool state, bool tracked, bool includeAllMapPoints,
    const std::function<int(int)> &trackOfMapPoint, Slam::Result &result);

} // namespace slam

#endif
