#ifndef VELMORA_ODOMETRY_FILTER_GNSS_STATE_HPP
#define VELMORA_ODOMETRY_FILTER_GNSS_STATE_HPP

// GNSS fusion of the back end. Fixes arrive as positions in the local
// east-north-up (ENU) frame of the engine's GNSS converter. The first fix
// and the antenna position the filter had then are remembered; once a fix
// lies more than gnssAlignmentDistance from the first one, the odometry
// world is tied to ENU by the rigid transform A (a turn about the vertical
// axis, then a shift) that brings the odometry heading of the travel onto
// the ENU heading and the current antenna position exactly onto the fix.
// The alignment is made once and never refined. Every later fix, moved into
// the odometry world by the inverse of A, measures the filter's position
// (with gnssUpdateFilter), and every output can carry the filter's estimate
// in ENU.
//
// The antenna sits at `imuToGnss` (IMU frame, metres) of the parameter
// record. Fixes whose horizontal uncertainty (square root of the Frobenius
// norm of the covariance's horizontal 2x2 block, metres) exceeds
// gnssMaxUncertainty (when that is positive) are dropped, as are fixes with
// a number that is not finite: they are neither stored, nor counted for the
// alignment, nor applied.
//
// Runs on the back end's thread only; no lock.

#include "odometry/enu_vio_output.hpp"
#include "odometry/sync/sample_sync.hpp"

#include <memory>
#include <optional>

namespace odometry {

class EKF;
struct Parameters;

class GnssState {
public:
    // Keeps a reference to the parameters, which must outlive the state.
    static std::unique_ptr<GnssState> create(const Parameters &parameters);

    virtual ~GnssState();

    // Stores the fix (the newest 10 are kept, in arrival order) and, with a
    // filter, advances the alignment or, once aligned, updates the filter's
    // current position with variance (u gnssNoiseScale)^2, u the fix's
    // horizontal uncertainty. The fix that completes the alignment does not
    // update the filter.
    virtual void addSample(const SampleSync::GnssSample &fix, EKF *filter) = 0;

    // The filter's current pose, velocity and their covariances in ENU;
    // empty before the alignment. The record comes from the pool "GNSS
    // output" and goes back to it when the last holder lets it go; a caller
    // keeping many outputs makes the pool grow (with a one-time warning),
    // never ends the process.
    virtual std::shared_ptr<const EnuVioOutput> getEnuVioOutput(const EKF &filter) = 0;

    // The stored fix nearest to time t (seconds), or none; removes it and
    // every fix stored before it. Ties go to the newer fix.
    virtual std::optional<SampleSync::GnssSample> takeNearestSample(double t) = 0;
};

} // namespace odometry

#endif
