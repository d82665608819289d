#ifndef VELMORA_ODOMETRY_VISUAL_EKF_VIO_ADAPTER_HPP
#define VELMORA_ODOMETRY_VISUAL_EKF_VIO_ADAPTER_HPP

// The VIO adapter of the extended Kalman filter and its track store. Besides
// answering from the filter, it keeps one camera pose record per window entry
// and camera, rebuilt by update; feature points are placed in the world with
// these records, so they describe the window as of the last update (an entry
// beyond them gives no point).

#include "odometry/visual/vio_adapter.hpp"

#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;
struct Parameters;

class EKFVioAdapter : public VioAdapter {
public:
    // The filter, store and parameters are referenced and must outlive the
    // adapter.
    static std::unique_ptr<EKFVioAdapter> create(const EKF &filter, const TrackStore &store,
        const Parameters &parameters);

    // Rebuilds the camera pose records: for each camera (the current frame
    // set's tracking frames, in camera-index order) one record per window
    // entry. Cameras beyond the list lose their records.
    virtual void update(const std::vector<tracker::Frame *> &frames) = 0;
};

} // namespace odometry

#endif
