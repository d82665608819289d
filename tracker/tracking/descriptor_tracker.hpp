#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACKER_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACKER_HPP

// The descriptor tracker: follows features that arrive already detected and
// described with the frames (ORB with 256-bit or FREAK with 512-bit
// descriptors). Instead of optical flow it links them across consecutive
// frame sets and across overlapping cameras by predicted descriptor matching,
// rejects inconsistent continuations with the RANSAC pipeline and keeps the
// number of tracks within a budget.
//
// It reports the same track records as the optical-flow tracker, plus, for
// every reported track and camera slot, the descriptor of its observation in
// this frame set. Tracks are reported from the frame set in which they start.
//
// Cameras are named by their position in the tracking-frame list given to
// track; overlap records use the same numbering. The camera layout and the
// size of the first tracking frame must stay the same from call to call.

#include <cstdint>
#include <memory>
#include <vector>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Frame;
class TrackObserver;

class DescriptorTracker {
public:
    // kind FRAME_DESCRIPTORS_ORB or FRAME_DESCRIPTORS_FREAK; any other kind
    // is fatal. With spatialCulling (the odometry configuration) the budget is
    // descriptorMaxFeatures, levelled over the image; without it,
    // maxDescriptorTrackCountByAge, youngest tracks culled first. The
    // overlaps are copied; the parameters are referenced and must outlive
    // the tracker. Track ids start at firstTrackId (at least 1; other values
    // than 1 serve tests near the end of the id range) and go round to 1
    // after the largest 32-bit id.
    static std::unique_ptr<DescriptorTracker> create(int kind, bool spatialCulling,
        const std::vector<OverlapRect> &overlaps, const odometry::Parameters &parameters,
        std::int32_t firstTrackId = 1);

    virtual ~DescriptorTracker() = default;

    // Processes one frame set: frames are its tracking frames, whose
    // orbFeatures or freakFeatures lists (by the tracker's kind) are read.
    // The hook must hold a function. Fills every member of output (emptied
    // first) and, when given, the visualization's prediction maps, epipolar
    // lists and track lists as the visualization parameters ask.
    virtual void track(const std::vector<Frame *> &frames, const FeaturePredictionHook &hook, double time,
        int frameNumber, odometry::TrackerControlOutput &output, odometry::FrameVisualization *visualization) = 0;

    // Not owned; null clears it. Called with every track of this frame set,
    // rejected and culled ones included, when trackerDebugObserver is set.
    virtual void setObserver(TrackObserver *observer) = 0;
};

} // namespace tracker

#endif
