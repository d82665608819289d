#ifndef VELMORA_ODOMETRY_SESSION_NEXT_GEN_VIO_ADAPTER_HPP
#define VELMORA_ODOMETRY_SESSION_NEXT_GEN_VIO_ADAPTER_HPP

// The VIO adapter of the next-generation back end: a view of the newest
// output of an estimator outside the filter, kept as a copy.
//
// - Tracking means the kept output's label is 2 (TRACKING). While it is not,
//   the camera poses are the identity and there are no past frames.
// - The trail is the output's pose trail, newest first; trail index -1 is
//   the output's own (current) pose. An index past the trail, or any index
//   >= 0 when the output has no trail list, throws std::out_of_range.
// - Feature points are the output's point features with an id >= 0, looked
//   up by id (a later duplicate wins); triangulation and the distance limits
//   do not apply.
// - setPredictedPose moves the current pose to a predicted one and makes the
//   former current pose the only trail entry, so that tracking predicts from
//   the prediction and measures the motion from the last estimate.
//
// Pose matrices follow odometry/visual/vio_adapter.hpp. Used only on the thread that
// runs the back end.

#include "odometry/visual/vio_adapter.hpp"

#include <memory>

namespace odometry {

struct Output;
struct Parameters;

class NextGenVioAdapter : public VioAdapter {
public:
    // The parameter record is not read; it must outlive the adapter.
    static std::unique_ptr<NextGenVioAdapter> create(const Parameters &parameters);

    // At time t (seconds): the kept output's pose becomes the one trail
    // entry (its pose time, frame id, position and orientation), then the
    // output takes this position and world-to-IMU orientation (w, x, y, z)
    // and the time t.
    virtual void setPredictedPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    // Keeps a copy of the output (sharing its lists) and rebuilds the
    // feature points from its point features.
    virtual void updateFromOutput(const Output &output) = 0;
};

} // namespace odometry

#endif
