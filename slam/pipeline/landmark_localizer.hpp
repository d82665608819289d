#ifndef VELMORA_SLAM_PIPELINE_LANDMARK_LOCALIZER_HPP
#define VELMORA_SLAM_PIPELINE_LANDMARK_LOCALIZER_HPP

// Places the SLAM map in the world frame of the AprilTag markers
// (useLandmarks). The first time the map holds enough landmark observations,
// the whole map (key frames and map points, the pending ones included) is
// moved rigidly so that the pending key frame sits where its first landmark
// observation puts it; then every key frame that observes a landmark has the
// loop-closure optimiser re-optimise the map under the landmark constraints.
// The SLAM pipeline uses this in place of relocalisation while the map is not
// localised yet, and in place of the loop-closure search afterwards.
//
// One thread (the SLAM stage's).

#include "slam/loop/re_recognition.hpp"

#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class LoopClosureOptimizer;
class Map;

class LandmarkLocalizer {
public:
    virtual ~LandmarkLocalizer();

    // Set by the first successful optimisation, never cleared.
    virtual bool isLocalized() const = 0;
    // Localises the map's pending key frame (there must be one; fatal
    // otherwise). False without counting a failure when the key frame
    // observes no landmark, or, before the first success, when the map's
    // landmarks have fewer than minLandmarkObservations observations in all
    // (the map is then not moved). Before the first success the map is moved
    // into the landmarks' frame first (again on every call until an
    // optimisation succeeds). A rejected optimisation counts as a failure;
    // a success resets the count. The result record's recognised key frame
    // is cleared and its statistics continued by the optimiser.
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    // True once minLandmarkKeyFrames consecutive optimisations have failed
    // on a map with key frames (never when that parameter is 0); the count
    // then starts again.
    virtual bool shouldReset(const Map &map) = 0;

    // The record and the optimiser (not owned) must outlive the localiser.
    static std::unique_ptr<LandmarkLocalizer> create(
        const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer);
};

} // namespace slam

#endif
