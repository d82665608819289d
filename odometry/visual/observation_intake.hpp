#ifndef VELMORA_ODOMETRY_VISUAL_OBSERVATION_INTAKE_HPP
#define VELMORA_ODOMETRY_VISUAL_OBSERVATION_INTAKE_HPP

// Moves the tracker's features of the current frame into the track store's
// entry 0: normalized image coordinates, rolling-shutter data and, for
// features matched in both cameras of a stereo pair, a stereo point with its
// Jacobian and covariance. Produces the frame's candidate list for the visual
// update and prunes the older window entries.

#include "tracker/feature.hpp"

#include <cstddef>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

struct FrameVisualization;
struct Parameters;
class TrackStore;

// One stored feature: its index in the frame's feature list and the score the
// visual update gives it.
struct TrackCandidate {
    std::size_t featureIndex = 0;
    float score = 0;
};

// Call after entry 0 of the store has been given the frame's id and time.
//  - focalLength receives the focal length of tracking frame 0's camera
//    (pixels; the output record's value);
//  - features: the tracker's features; a feature's depth, secondary camera
//    and slot-1 status may be rewritten (stereo distance as depth, far
//    stereo given up as mono);
//  - candidates is emptied and receives one entry per stored feature, in
//    feature order.
// A feature whose pixel a camera cannot map, or whose stereo triangulation
// fails, is dropped for this frame. An empty tracking-frame list or a camera
// index without a tracking frame throws std::out_of_range.
void storeFrameObservations(TrackStore &store, std::vector<tracker::Feature> &features, double &focalLength,
    std::vector<TrackCandidate> &candidates, const std::vector<tracker::Frame *> &trackingFrames,
    const Parameters &parameters, FrameVisualization *visualization);

} // namespace odometry

#endif
