/*
 * Answers pose and window queries directly from the filter and the track store, so those results
 * follow the present state. Feature points take another path: update turns the window into camera
 * pose records, and getFeaturePoint later combines them with a stored or freshly triangulated
 * point. After the filter or window changes, update has to run again before feature points agree
 * with the other answers. Two index scales meet here: store entry 0 is the current frame, while
 * trail index 0 is the entry after it.
 */
#include "odometry/visual/ekf_vio_adapter.hpp"

#include "core/util/rotation.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/two_view_triangulation.hpp"

namespace odometry {
namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF &filter, const TrackStore &store, const Parameters &parameters)
        : parameters(parameters), filter(filter), store(store) {}

    bool isTracking() const override { return true; }

    // Camera-to-world: the IMU pose times the inverse of imuToCamera.
    Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        return util::poseMatrixTimesInverse(filter.getPosition(), filter.getOrientation(), imuToCamera);
    }

    Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        return util::poseMatrixTimesInverse(filter.getTrailPosition(0), filter.getTrailOrientation(0), imuToCamera);
    }

    Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return util::inversePoseMatrixTimes(filter.getPosition(), filter.getOrientation(), imuToCamera);
    }

    Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        return util::inversePoseMatrixTimes(filter.getTrailPosition(0), filter.getTrailOrientation(0), imuToCamera);
    }

    bool getFeaturePoint(int trackId, bool allowTriangulation, double minTriangulatedDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &point) const override;

    // The current frame occupies one entry and is not counted: 5 entries give 4 past frames.
    int getPastFrameCount() const override { return static_cast<int>(store.size()) - 1; }
    Eigen::Vector3d getTrailPosition(int trailIndex) const override { return filter.getTrailPosition(trailIndex); }
    Eigen::Vector4d getTrailOrientation(int trailIndex) const override {
        return filter.getTrailOrientation(trailIndex);
    }
    double getTrailTime(int trailIndex) const override { return filter.getTrailTime(trailIndex); }
    // Past frame 0 is store entry 1, so -1 addresses the current frame.
    int getFrameId(int pastFrame) const override { return store.getFrameId(pastFrame + 1); }
    // Converts a store entry to a trail index; -1 means the current frame is nearest to t.
    int findTrailIndex(double t) const override { return store.nearestFrameIndex(t) - 1; }

    void update(const std::vector<tracker::Frame *> &frames) override {
        records.resize(frames.size());
        for (std::size_t camera = 0; camera < frames.size(); ++camera) {
            // The pairs cover the whole window in entry order, which lets getFeaturePoint index a
            // camera's records by window entry.
            store.allFramesForCamera(pairs, static_cast<int>(camera));
            computeCameraPoses(filter, frames, pairs, records[camera]);
        }
    }

private:
    // Not read by the adapter itself; kept for the components that share it.
    const Parameters &parameters;
    const EKF &filter;
    const TrackStore &store;
    std::vector<ObservationPair> pairs;
    // Per camera, per window entry (as of the last update).
    std::vector<std::vector<CameraPoseRecord>> records;
};

// Prefers the point stored for the track and triangulates from two of its observations only when
// allowed. Either way P is in camera coordinates until the last step, so the distance limits are
// measured from that camera. On false, point is left unwritten.
bool EKFVioAdapterImpl::getFeaturePoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
    double minDistance, double maxDistance, Eigen::Vector3d &point) const {
    std::size_t entry = 0;
    int camera = -1;
    // In the camera frame of the entry that stands for the track.
    Eigen::Vector3d P;
    if (!store.findStoredPoint(trackId, entry, camera, P, 0, 0)) {
        if (!allowTriangulation) return false;
        std::size_t last = 0;
        Eigen::Vector2d normalizedFirst, normalizedLast;
        if (!store.findTriangulationPair(trackId, entry, last, camera, normalizedFirst, normalizedLast)) return false;
        const std::vector<CameraPoseRecord> &cameraRecords = checkedAt(records, camera);
        TwoViewInput input;
        input.first = &checkedAt(cameraRecords, static_cast<std::int64_t>(entry));
        input.second = &checkedAt(cameraRecords, static_cast<std::int64_t>(last));
        input.firstNormalized = &normalizedFirst;
        input.secondNormalized = &normalizedLast;
        P = triangulateTwoView(input);
        if (P.z() <= 0) return false;
        // Applies to freshly triangulated points only; a stored point skips it.
        if (minTriangulatedDistance * minTriangulatedDistance > P.squaredNorm()) return false;
    }
    const double g = P.squaredNorm();
    // Distances are compared squared, and a limit of zero or less is off: with minDistance 0.5, a
    // point at 0.4 has g = 0.16 < 0.25 and is refused.
    if (minDistance > 0 && g < minDistance * minDistance) return false;
    if (maxDistance > 0 && g > maxDistance * maxDistance) return false;
    const std::vector<CameraPoseRecord> &cameraRecords = checkedAt(records, camera);
    // Reached with an entry out of range only for stored points, as triangulation has already
    // indexed the records with its entry.
    if (entry >= cameraRecords.size()) return false;
    const CameraPoseRecord &record = cameraRecords[entry];
    // The transpose inverts the rotation: with no rotation and the centre at (1, 0, 0), P = (0, 0,
    // 2) becomes (1, 0, 2).
    point = record.worldToCamera.transpose() * P + record.cameraCentre;
    return true;
}

} // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF &filter, const TrackStore &store,
    const Parameters &parameters) {
    return std::make_unique<EKFVioAdapterImpl>(filter, store, parameters);
}

} // namespace odometry
