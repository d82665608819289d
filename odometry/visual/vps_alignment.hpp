#ifndef VELMORA_ODOMETRY_VISUAL_VPS_ALIGNMENT_HPP
#define VELMORA_ODOMETRY_VISUAL_VPS_ALIGNMENT_HPP

// What of a VPS sample may reach the filter, decided before its matches are
// fused one by one (VisualUpdate::fuseVps).
//
// The matches of one sample fix the camera's pose in the VPS map on their
// own: a robust perspective-n-point solution (RANSAC over three-point poses,
// then Gauss-Newton over its inliers) gives that pose, the matches that
// agree with it, their noise (the scatter of their residuals; never less
// than vpsUpdateNoiseStd, whatever the provider's matches claim to be
// worth) and the pose's covariance. Then:
//  - Before the filter is tied to an absolute frame (by VPS or by an
//    external pose), its world is its own: the map can lie anywhere in it,
//    and per-match updates linearised at such a pose would drag the filter
//    across the difference. The filter is first moved onto the sample's pose
//    (position and heading, roll and pitch staying the filter's, as for an
//    external pose) with that pose's uncertainty added
//    (world_frame_uncertainty.hpp), and the matches follow. It waits while
//    the tilt of the filter and of the sample differ by more than the
//    linearisation allows: a turn a makes a second-order reprojection error
//    of about a^2 / 2, which must stay below the matches' noise sigma, so
//    a <= sqrt(2 sigma) (normalized units).
//  - Afterwards each sample is tested (innovation_gate.hpp): the IMU
//    position its pose implies against the filter's pose of the window entry
//    nearest in time, with both covariances, and its orientation against
//    the same linearisation bound. A sample that passes has its agreeing
//    matches applied at their own noise; one that fails applies nothing. A
//    run of failures long enough to mean that the map itself moved aligns
//    the filter afresh to the map.
// Samples the fusion itself refuses (invalid camera index, no matches, too
// far in time) are left to it: check returns false for them.
//
// Runs on the back end's thread; no locks.

#include "odometry/absolute_input_counts.hpp"
#include "odometry/sync/sample_sync.hpp"

#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
struct Parameters;
class TrackStore;
struct VpsFusionOptions;

class VpsAlignment {
public:
    // Keeps a reference to the parameters, which must outlive the object.
    static std::unique_ptr<VpsAlignment> create(const Parameters &parameters);
    virtual ~VpsAlignment();

    // Fills `options` for fuseVps (and may move the filter onto the map);
    // false when the sample is for fuseVps to refuse as it stands.
    // `alignedElsewhere`: an external pose has tied the filter to the
    // absolute frame the VPS map shares.
    virtual bool check(EKF &filter, const TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, bool alignedElsewhere, VpsFusionOptions &options) = 0;

    virtual const AbsoluteInputCount &getCounts() const = 0;
};

} // namespace odometry

#endif
