/*
 * Keeps a copy of the estimator's newest output and answers pose, trail and feature queries from
 * it. Within a frame, setPredictedPose may first shift the current pose to the prediction, and
 * updateFromOutput later replaces everything with the new estimate. The queries in between
 * therefore see the predicted pose together with the previous output's label and feature points.
 */
#include "odometry/session/next_gen_vio_adapter.hpp"

#include "core/util/rotation.hpp"
#include "odometry/odometry_output.hpp"
#include "odometry/tracking_label.hpp"

#include <Eigen/LU>

#include <cmath>
#include <map>

namespace odometry {
namespace {

class NextGenVioAdapterImpl final : public NextGenVioAdapter {
public:
    explicit NextGenVioAdapterImpl(const Parameters &) : trail(std::make_shared<Output::PoseTrail>()) {}

    bool isTracking() const override { return output.label == TRACKING_LABEL_TRACKING; }

    Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        return getCurrentCameraPose(imuToCamera).inverse();
    }

    Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &imuToCamera) const override {
        // Without a past pose the current camera stands in, so a caller comparing the two sees no
        // motion.
        if (!hasTrailPose()) return getCurrentCameraMatrix(imuToCamera);
        const Output::PoseTrailPose &pose = output.poseTrail->front();
        return util::poseMatrixTimesInverse(pose.position, pose.orientation, imuToCamera);
    }

    Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        if (!isTracking()) return Eigen::Matrix4d::Identity();
        return util::inversePoseMatrixTimes(output.position, output.orientation, imuToCamera);
    }

    Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &imuToCamera) const override {
        if (!hasTrailPose()) return getCurrentCameraPose(imuToCamera);
        const Output::PoseTrailPose &pose = output.poseTrail->front();
        return util::inversePoseMatrixTimes(pose.position, pose.orientation, imuToCamera);
    }

    // The unnamed arguments are ignored. On an unknown id the point is left as it was.
    bool getFeaturePoint(int trackId, bool, double, double, double, Eigen::Vector3d &point) const override {
        const auto found = points.find(trackId);
        if (found == points.end()) return false;
        point = found->second.position;
        return true;
    }

    // Depends on the label, while findTrailIndex searches the trail whatever the label is.
    int getPastFrameCount() const override { return isTracking() ? output.getPoseTrailSize() : 0; }

    Eigen::Vector3d getTrailPosition(int i) const override {
        return i == -1 ? output.position : output.getPoseTrailPosition(i);
    }
    Eigen::Vector4d getTrailOrientation(int i) const override {
        return i == -1 ? output.orientation : output.getPoseTrailOrientation(i);
    }
    double getTrailTime(int i) const override { return i == -1 ? output.time : output.getPoseTrailTime(i); }
    int getFrameId(int i) const override { return i == -1 ? output.frameId : output.getPoseTrailFrameId(i); }

    // The first of equally near entries; 0 for an empty trail.
    int findTrailIndex(double t) const override {
        int nearest = 0;
        double nearestDistance = 0;
        for (int i = 0; i < output.getPoseTrailSize(); ++i) {
            const double distance = std::abs(output.getPoseTrailTime(i) - t);
            // The strict comparison keeps the earlier index on a tie: for trail times 3, 2 and 1
            // and t = 2.5, index 0 is returned, the newer pose.
            if (i == 0 || distance < nearestDistance) {
                nearest = i;
                nearestDistance = distance;
            }
        }
        return nearest;
    }

    void setPredictedPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        trail->clear();
        // Must be taken before the pose and time are overwritten below. A second prediction
        // without an update in between would store the first prediction here, not an estimate.
        trail->push_back(output.getCurrentPoseTrailPose());
        output.position = position;
        output.orientation = orientation;
        // Attaches the adapter's own list instead of editing the output's, which other copies of
        // that output still share.
        output.poseTrail = trail;
        output.time = t;
    }

    void updateFromOutput(const Output &newest) override {
        output = newest;
        // Cleared before the early return, so an output without a feature list leaves no points
        // from the one before.
        points.clear();
        if (!newest.pointFeatures) return;
        for (const PointFeature &feature : *newest.pointFeatures) {
            if (feature.id >= 0) points[feature.id] = feature;
        }
    }

private:
    bool hasTrailPose() const { return isTracking() && output.getPoseTrailSize() > 0; }

    // The newest output; its lists are shared with whoever made it, except
    // the trail that setPredictedPose attaches, which is the adapter's own.
    Output output;
    std::shared_ptr<Output::PoseTrail> trail;
    std::map<int, PointFeature> points;
};

} // namespace

std::unique_ptr<NextGenVioAdapter> NextGenVioAdapter::create(const Parameters &parameters) {
    return std::make_unique<NextGenVioAdapterImpl>(parameters);
}

} // namespace odometry
