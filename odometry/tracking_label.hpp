#ifndef VELMORA_ODOMETRY_TRACKING_LABEL_HPP
#define VELMORA_ODOMETRY_TRACKING_LABEL_HPP

// The back end's tracking label of an output (odometry::Output::label, an
// int in that record). The values are written into recordings and compared
// by the odometry control, so they never change.

namespace odometry {

enum TrackingLabel : int {
    TRACKING_LABEL_INITIALIZING = 0,
    // Tracking, but the SLAM map or prior the estimate is meant to be tied
    // to is not attached yet; reported as initialising.
    TRACKING_LABEL_AWAITING_MAP = 1,
    TRACKING_LABEL_TRACKING = 2,
    TRACKING_LABEL_LOST = 3,
};

} // namespace odometry

#endif
