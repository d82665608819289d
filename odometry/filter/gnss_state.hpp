#ifndef VELMORA_ODOMETRY_FILTER_GNSS_STATE_HPP
#define VELMORA_ODOMETRY_FILTER_GNSS_STATE_HPP

// GNSS fusion of the back end. Fixes arrive as positions in the local
// east-north-up (ENU) frame of the engine's GNSS converter. Until the
// odometry world is tied to ENU, every fix is kept with the antenna position
// the filter had at its time. The tie is the rigid transform A (a turn about
// the vertical axis, then a shift) that fits the fixes onto those antenna
// positions best (weighted least squares, far-off fixes left out); it is
// made once a fix lies more than gnssAlignmentDistance from the first (both
// among the fixes that agree), and its own uncertainty then goes into the
// filter's (world_frame_uncertainty.hpp). Every later fix, moved into the odometry
// world by the inverse of A, measures the filter's position with the fix's
// own covariance times gnssNoiseScale^2 (with gnssUpdateFilter) once it
// passes the innovation test (innovation_gate.hpp); a run of refused fixes
// long enough to mean that the ENU frame itself moved takes A's shift anew
// from them. Every output can carry the filter's estimate in ENU, with
// covariances in physical units.
//
// The antenna sits at `imuToGnss` (IMU frame, metres) of the parameter
// record. Fixes whose horizontal uncertainty (square root of the Frobenius
// norm of the covariance's horizontal 2x2 block, metres) exceeds
// gnssMaxUncertainty (when that is positive) are dropped, as are fixes with
// a number that is not finite: they are neither stored, nor counted for the
// alignment, nor applied.
//
// Runs on the back end's thread only; no lock.

#include "odometry/absolute_input_counts.hpp"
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
    // filter, advances the alignment or, once aligned, tests it and updates
    // the filter's current position with it. The fixes that make the
    // alignment do not update the filter.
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

    // What became of the fixes that met an aligned filter.
    virtual const AbsoluteInputCount &getCounts() const = 0;
};

} // namespace odometry

#endif
