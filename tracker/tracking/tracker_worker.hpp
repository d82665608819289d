#ifndef VELMORA_TRACKER_TRACKING_TRACKER_WORKER_HPP
#define VELMORA_TRACKER_TRACKING_TRACKER_WORKER_HPP

// The per-camera work of the optical-flow tracker: propagate tracks from the
// previous frame set into the current one, match them into the second camera
// of each stereo pair, and detect new features.
//
// TrackerLegacy serves frame sets with image frames (a primary and an optional
// secondary tracker::Image); TrackerMulti serves frame sets with camera
// frames, any number of cameras paired by overlap rectangles.

#include <memory>
#include <vector>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;
struct OverlapRect;

class TrackerWorker {
public:
    virtual ~TrackerWorker() = default;

    // Moves every track of `current` (initially a copy of `previous`, same
    // order) into the input's frame set, updating points, statuses and camera
    // indices in place. `previous` is read only.
    virtual void track(const TrackerInput &input, const FrameSet &previousFrameSet,
        const std::vector<Feature> &previous, std::vector<Feature> &current,
        odometry::FrameVisualization *visualization) = 0;

    // New features of the input's frame set, away from observation 0 of the
    // valid tracks of `exclusion` by at least minDistance pixels.
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &exclusion,
        std::vector<Feature> &detections, int minDistance, odometry::FrameVisualization *visualization) = 0;
};

// For frame sets with image frames; frameCount is the number of tracking
// frames.
std::unique_ptr<TrackerWorker> createTrackerLegacy(int frameCount, const odometry::Parameters &parameters);

// For frame sets with camera frames. The overlap list belongs to the caller,
// is read anew for every frame set and must keep its length. Detection masks
// come from the first frame set's frame sizes and the overlaps.
std::unique_ptr<TrackerWorker> createTrackerMulti(const FrameSet &firstFrameSet,
    const std::vector<OverlapRect> *overlaps, const odometry::Parameters &parameters);

} // namespace tracker

#endif
