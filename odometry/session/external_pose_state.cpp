#include "odometry/session/external_pose_state.hpp"

#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/innovation_gate.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "odometry/filter/world_frame_uncertainty.hpp"
#include "odometry/sync/nearest_sample.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/vio_adapter.hpp"
#include "tracker/frame/frame.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>

namespace odometry {

ExternalPoseState::~ExternalPoseState() = default;

namespace {

constexpr std::size_t kMaxStoredSamples = 10;

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    explicit ExternalPoseStateImplementation(const Parameters &parameters)
        : parameters(&parameters), gate("External pose") {}

    void addSample(const SampleSync::PoseSample &sample, EKF *filter, const TrackStore &store) override;
    bool isAligned() const override { return aligned; }

    void reset() override {
        aligned = false;
        samples.clear();
        gate.endRun();
    }

    std::unique_ptr<SampleSync::PoseSample> takeNearestSample(double t) override {
        std::optional<SampleSync::PoseSample> nearest = odometry::takeNearestSample(samples, t);
        if (!nearest) return nullptr;
        return std::make_unique<SampleSync::PoseSample>(std::move(*nearest));
    }

    const AbsoluteInputCount &getCounts() const override { return gate.count(); }

private:
    void align(const SampleSync::PoseSample &sample, EKF &filter, int trailIndex, bool addUncertainty);
    void update(const SampleSync::PoseSample &sample, EKF &filter, const TrackStore &store, int k);

    const Parameters *parameters;
    std::deque<SampleSync::PoseSample> samples;
    bool aligned = false;
    InnovationGate gate;
};

void ExternalPoseStateImplementation::addSample(const SampleSync::PoseSample &sample, EKF *filter,
    const TrackStore &store) {
    const VioParameters &o = parameters->odometry;
    if (aligned && o.resetExternalPoseOnVps) return;
    // Numbers that are not finite would turn the filter's state into NaN,
    // a covariance that is not one its uncertainty into nonsense.
    if (!std::isfinite(sample.time) || !sample.position.allFinite() || !sample.orientation.allFinite() ||
        !InnovationGate::isCovariance(sample.positionCovariance) || !std::isfinite(sample.orientationVariance)) {
        gate.refuseMalformed(sample.time);
        return;
    }
    // Window entry k has trail index k - 1 (-1 the current pose). The
    // oldest entry is left alone: it leaves the trail with the next frame.
    int k = -1;
    if (filter) {
        k = store.nearestFrameIndex(sample.time);
        if (k == filter->getCameraTrailLength()) return;
    }
    if (o.externalPoseMaxUncertainty > 0 &&
        horizontalUncertainty(sample.positionCovariance) > o.externalPoseMaxUncertainty) {
        return;
    }
    if (!samples.empty() && samples.back().time > sample.time) return;
    samples.push_back(sample);
    if (samples.size() > kMaxStoredSamples) samples.pop_front();
    if (!o.externalPoseUpdateFilter || !filter) return;

    if (!aligned) {
        align(sample, *filter, k - 1, true);
        gate.countAccepted();
    } else if (o.externalPoseAlwaysReset) {
        // Every pose is taken as the truth here, as asked: no test, and no
        // uncertainty added again for each one.
        align(sample, *filter, k - 1, false);
        gate.countAccepted();
    } else {
        update(sample, *filter, store, k);
    }
}

void ExternalPoseStateImplementation::align(
    const SampleSync::PoseSample &sample, EKF &filter, int trailIndex, bool addUncertainty) {
    // Heading from the outside pose, roll and pitch from the filter: with
    // m = R(qc)^T R(qt) taking the filter's world into the outside one,
    // the filter orientation turned by m's yaw about the vertical.
    const Eigen::Vector4d &q = sample.orientation;
    const Eigen::Vector4d worldToDevice(q(0), -q(1), -q(2), -q(3));
    const Eigen::Matrix3d filterWorldToImu = util::quaternionToRotationMatrix(filter.getTrailOrientation(trailIndex));
    const Eigen::Matrix3d m = util::quaternionToRotationMatrix(worldToDevice).transpose() * filterWorldToImu;
    const Eigen::Matrix3d yaw = util::yawRotation(m);
    const Eigen::Vector4d aligned4 = util::rotationMatrixToQuaternion(filterWorldToImu * yaw.transpose());
    filter.resetPose(sample.position, aligned4, trailIndex);
    aligned = true;
    if (!addUncertainty) return;
    // The world is now tied to this one pose, which is only as good as its
    // covariance says: that uncertainty goes into the estimate, so that the
    // next poses can correct it (see world_frame_uncertainty.hpp). A
    // variance that is not positive states no heading uncertainty.
    const double e = parameters->odometry.externalPoseNoiseScale;
    const double yawVariance = sample.orientationVariance > 0 ? e * e * sample.orientationVariance : 0.0;
    addWorldFrameUncertainty(filter, *parameters, sample.position, e * e * sample.positionCovariance, yawVariance);
}

void ExternalPoseStateImplementation::update(
    const SampleSync::PoseSample &sample, EKF &filter, const TrackStore &store, int k) {
    const VioParameters &o = parameters->odometry;
    const int trailIndex = k - 1;
    const double s = o.covarianceScale * o.covarianceScale;
    // The sample is of its own time, the window entry of the entry's: the
    // motion in between is carried by the current velocity (the entry is
    // at most a frame or so old), with its uncertainty.
    // An empty store (no frame yet) means the current pose at the sample's
    // own time.
    const double dt = k < static_cast<int>(store.size()) ? sample.time - store.getFrameTime(k) : 0.0;
    const Eigen::Vector3d motion = dt * filter.getVelocity();
    const double e = o.externalPoseNoiseScale;
    const Eigen::Matrix3d noise = e * e * sample.positionCovariance + (dt * dt / s) * filter.getVelocityCovariance();
    const Eigen::Vector3d measured = sample.position - motion;
    const int at = filter.getStateLayout().trailPositionIndex(trailIndex);
    const Eigen::Vector3d innovation = measured - filter.getTrailPosition(trailIndex);
    const Eigen::Matrix3d predicted = filter.getCovariance().block<3, 3>(at, at) / s;
    if (gate.test(sample.time, innovation, predicted + noise)) {
        updatePosition(filter, measured, noise, trailIndex);
        return;
    }
    if (!gate.realignDue()) return;
    align(sample, filter, trailIndex, true);
    gate.realigned(sample.time);
}

// The filter's pose helpers: M(p, q) = [R(q)^T | p] is IMU-to-world for a
// world-to-IMU q.
Eigen::Isometry3d imuToWorld(const Eigen::Vector3d &position, const Eigen::Vector4d &worldToImu) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = util::quaternionToRotationMatrix(worldToImu).transpose();
    pose.translation() = position;
    return pose;
}

} // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::create(const Parameters &parameters) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters);
}

double horizontalUncertainty(const Eigen::Matrix3d &covariance) {
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

ExternalPoseConstraint makeExternalPoseConstraint(const SampleSync::PoseSample &sample, const VioAdapter &adapter,
    bool useTrailTime, bool fromGnss, const std::vector<tracker::Frame *> &trackingFrames,
    const Parameters &parameters) {
    ExternalPoseConstraint constraint;
    const bool orientationWanted = !fromGnss && parameters.odometry.externalPoseOrientationConstraint;
    const double x = sample.time;

    // Bracket: trail indices (i - 1, i) with t_i < x <= T.
    double newerTime = adapter.getTrailTime(-1);
    double olderTime = 0;
    int older = -1;
    const int pastFrames = adapter.getPastFrameCount();
    for (int i = 0; i < pastFrames; ++i) {
        if (useTrailTime) newerTime = adapter.getTrailTime(i - 1);
        const double t = adapter.getTrailTime(i);
        if (x > newerTime) return constraint;
        if (x > t) {
            older = i;
            olderTime = t;
            break;
        }
    }
    if (older < 0) return constraint;
    const int newer = older - 1;

    // The odometry's motion from the sample's time to the bracket's newer
    // pose: Rel = M(newer)^-1 M(at x), IMU at x into the IMU of the newer
    // pose.
    Eigen::Isometry3d relative = Eigen::Isometry3d::Identity();
    if (orientationWanted) {
        const double h = newerTime > olderTime ? (x - olderTime) / (newerTime - olderTime) : 0.0;
        const Eigen::Vector3d olderPosition = adapter.getTrailPosition(older);
        const Eigen::Vector3d newerPosition = adapter.getTrailPosition(newer);
        const Eigen::Vector4d a = adapter.getTrailOrientation(older);
        const Eigen::Vector4d b = adapter.getTrailOrientation(newer);
        // Eigen's slerp: sin weights of the angle between the two, linear
        // ones when they (nearly) coincide, the shorter way round.
        const Eigen::Quaterniond q = util::toEigenQuaternion(a).slerp(h, util::toEigenQuaternion(b));
        const Eigen::Vector3d position = olderPosition + h * (newerPosition - olderPosition);
        relative = imuToWorld(newerPosition, b).inverse() *
            imuToWorld(position, util::fromEigenQuaternion(q));
    }

    constraint.valid = true;
    constraint.time = newerTime;
    constraint.transform = Eigen::Matrix4f::Identity();
    constraint.hasOrientation = orientationWanted;
    const double scale =
        fromGnss ? parameters.odometry.gnssNoiseScale : static_cast<double>(parameters.odometry.externalPoseNoiseScale);
    const double a = scale * scale;
    constraint.positionCovariance = a * sample.positionCovariance;

    if (orientationWanted) {
        // Camera-to-IMU when the key frame is a camera pose.
        Eigen::Isometry3d cameraToImu = Eigen::Isometry3d::Identity();
        if (!useTrailTime) {
            const Eigen::Matrix4d imuToCamera = checkedAt(trackingFrames, 0)->getImuToCamera();
            cameraToImu = Eigen::Isometry3d(util::invertRigidTransform(imuToCamera));
        }
        const Eigen::Vector4d &q = sample.orientation;
        Eigen::Isometry3d external = Eigen::Isometry3d::Identity();
        external.linear() = util::toEigenQuaternion(q).normalized().toRotationMatrix();
        external.translation() = sample.position;
        const Eigen::Isometry3d carried = external * relative.inverse() * cameraToImu;
        constraint.position = carried.translation();
        constraint.orientation = Eigen::Quaterniond(carried.linear());
        constraint.orientationCovariance.setZero();
        constraint.orientationCovariance.diagonal().setConstant(a * sample.orientationVariance);
    } else {
        constraint.position = sample.position;
        constraint.orientation = Eigen::Quaterniond::Identity();
        constraint.orientationCovariance.setZero();
        constraint.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
    }
    return constraint;
}

} // namespace odometry
