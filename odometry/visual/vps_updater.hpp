#ifndef VELMORA_ODOMETRY_VISUAL_VPS_UPDATER_HPP
#define VELMORA_ODOMETRY_VISUAL_VPS_UPDATER_HPP

// The VPS fusion of the visual update: a visual-positioning sample's rays of
// one camera, matched to known world points, each become a reprojection
// measurement of the window entry nearest to the sample's time
// (known_point_measurement.hpp). What VisualUpdate::fuseVps documents.
//
// Runs on the back end's thread; one object per visual update.

#include "odometry/visual/visual_update.hpp"

#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
struct Parameters;
class TrackStore;

class VpsUpdater {
public:
    // The parameters are referenced and must outlive the object.
    static std::unique_ptr<VpsUpdater> create(const Parameters &parameters);

    virtual ~VpsUpdater() = default;
    // As VisualUpdate::fuseVps; returns a VpsFusionResult.
    virtual int fuse(EKF &filter, const TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization,
        const VpsFusionOptions *options) = 0;
};

} // namespace odometry

#endif
