/*
 * Writes the filter's estimate into an Output and moves it, along with map and frame points, into
 * the output frame. computeOutput loads the main filter's whole state into a second, one-pose
 * filter, resets that filter's pose to the mapped one and reads pose, velocity, biases and
 * covariances back through fillOutputFromEkf. The trail is then filled from the main filter, pose
 * by pose, and the angular velocity comes last because it needs the finished trail. The transforms
 * and the camera matrix have to be set before the output that should use them.
 */
#include "odometry/session/coordinate_transformer.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/track_store.hpp"

#include <Eigen/Geometry>

#include <algorithm>

namespace odometry {

CoordinateTransformer::~CoordinateTransformer() = default;

namespace {

// The record of the one-pose filter: a trail of one pose is all it needs, and
// it never holds track points.
Parameters outputFilterParameters(const Parameters &parameters) {
    Parameters copy = parameters;
    copy.odometry.cameraTrailLength = 1;
    copy.odometry.extraStateVectorCount = 0;
    return copy;
}

Eigen::Vector4d slerp(const Eigen::Vector4d &from, const Eigen::Vector4d &to, double alpha) {
    const Eigen::Quaterniond q = util::toEigenQuaternion(from).slerp(alpha, util::toEigenQuaternion(to));
    return util::fromEigenQuaternion(q);
}

class CoordinateTransformerImplementation : public CoordinateTransformer {
public:
    explicit CoordinateTransformerImplementation(const Parameters &parameters)
        : outputParameters(outputFilterParameters(parameters)),
          outputFilter(EKF::create(outputParameters)), poseTrailPool("coordinate transformer pose trail") {}

    void setImuToCamera(const Eigen::Matrix4d &matrix) override {
        imuToCamera = matrix;
        imuToCameraKnown = true;
    }
    bool isImuToCameraKnown() const override { return imuToCameraKnown; }
    void setPoseTransform(const Eigen::Matrix4d &transform) override {
        poseTransform = transform;
        // Compared exactly: a matrix that differs from the identity by mere rounding still takes
        // the mapping path.
        poseTransformIsIdentity = transform == Eigen::Matrix4d::Identity();
    }
    void setPointTransform(const Eigen::Matrix4d &transform) override {
        pointTransform = transform;
        pointTransformIsIdentity = transform == Eigen::Matrix4d::Identity();
    }
    const Eigen::Matrix4d &getPoseTransform() const override { return poseTransform; }
    const Eigen::Matrix4d &getPointTransform() const override { return pointTransform; }

    void computeOutput(double t, Output &out, bool atTrigger, const EKF &filter, const TrackStore &store) override {
        out.time = t;

        // The full state is copied afresh for each output, so a pose reset made for the last one
        // is not applied twice.
        filter.copyState(stateBuffer, covarianceBuffer);
        outputFilter->setTrailState(stateBuffer, covarianceBuffer);
        if (!poseTransformIsIdentity) {
            Eigen::Vector3d p = outputFilter->getPosition();
            Eigen::Vector4d q = outputFilter->getOrientation();
            toOutputFrame(p, q);
            outputFilter->resetPose(p, q, -1);
        }

        fillOutputFromEkf(out, *outputFilter, store, poseTrailPool.next());
        // The filter holds its covariance scaled by covarianceScale^2; the
        // output carries it in physical units (m^2, (m/s)^2, ...), as the
        // callers read it.
        const double scale = outputParameters.odometry.covarianceScale * outputParameters.odometry.covarianceScale;
        // fillOutputFromEkf copies the scaled values as they are, so the division comes after it.
        // With a covarianceScale of 10, a filter variance of 4 goes out as 4 / 100 = 0.04.
        out.positionCovariance /= scale;
        out.velocityCovariance /= scale;
        out.gyroscopeAdditiveBiasVariance /= scale;
        out.accelerometerAdditiveBiasVariance /= scale;
        out.accelerometerTransformVariance /= scale;

        const int n = static_cast<int>(store.size()) - 1;
        // fillOutputFromEkf adds at most n - 1 poses, so this is true whenever the store has two
        // or more entries: with 5 entries n is 4 and at most 3 poses are there. The loop writes
        // poses 0 to n - 1, including trail pose 0, which fillOutputFromEkf leaves out.
        if (out.getPoseTrailSize() < n) {
            VELMORA_ASSERT(imuToCameraKnown);
            for (int i = 0; i < n; ++i) {
                Eigen::Vector3d p = filter.getTrailPosition(i);
                Eigen::Vector4d q = filter.getTrailOrientation(i);
                toOutputFrame(p, q);
                out.setPoseTrailPose(i, store.getFrameTime(i + 1), p, q);
                (*out.poseTrail)[static_cast<std::size_t>(i)].frameId = store.getFrameId(i + 1);
            }
        }

        const int trailSize = out.getPoseTrailSize();
        // No trail means fewer than two store entries, for which fillOutputFromEkf has already set
        // a zero angular velocity.
        if (trailSize == 0) return;
        double filterTime = 0;
        VELMORA_ASSERT(filter.getTime(filterTime));
        // The one-pose filter has no trail of its own to take a rotation rate
        // from, so without a pair of trail poses around t the rate is taken
        // from the output's trail (or is zero without a second pose).
        if (atTrigger && t < filterTime && interpolate(t, filterTime, out)) return;
        // Also reached when interpolate found t older than the trail; out then still holds the
        // current pose, so the rate ends at filterTime and not at t.
        if (trailSize > 1) {
            const Output::PoseTrailPose &previous = (*out.poseTrail)[1];
            out.angularVelocity = util::angularVelocityFromQuaternions(
                previous.orientation, out.orientation, filterTime - previous.time)
                                      .cast<float>();
        } else {
            out.angularVelocity = Eigen::Vector3f::Zero();
        }
    }

    void fillPointFeatures(std::vector<PointFeature> &out, const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints,
        const MapPointIndex &slamTracks, const TrackStore &store,
        const std::vector<PointFeature> &framePointFeatures) const override {
        out.clear();
        for (const slam::Slam::Result::MapPoint &mapPoint : slamMapPoints) {
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            std::size_t index = 0;
            int camera = -1;
            const bool found =
                mapPoint.trackId >= 0 && store.findRecentObservation(mapPoint.trackId, pixel, index, camera);
            if (found && camera != 0) continue;
            PointFeature feature;
            // Map point 7 without a track goes out as -7, which keeps it apart from track 7.
            feature.id = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.id;
            feature.status = 3;
            feature.u = found ? pixel.x() : -1.0f;
            feature.v = found ? pixel.y() : -1.0f;
            feature.position = mapPoint.position;
            out.push_back(feature);
        }
        for (const PointFeature &feature : framePointFeatures) {
            if (slamTracks.contains(feature.id)) continue;
            out.push_back(feature);
        }
        if (pointTransformIsIdentity) return;
        for (PointFeature &feature : out) {
            // homogeneous() appends the 1 that lets the translation act; head<3>() drops the
            // fourth component without dividing by it, so the matrix's last row is expected to be
            // 0 0 0 1.
            feature.position = (pointTransform * feature.position.homogeneous()).head<3>();
        }
    }

    void copyOutputState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override {
        // The covariance leaves here in the filter's own scaling, not divided by covarianceScale^2
        // as in Output.
        outputFilter->copyState(state, covariance);
    }

private:
    // The IMU pose (p, q) mapped by poseTransform^-1, through the camera of
    // tracking frame 0 as the SLAM map sees it.
    void toOutputFrame(Eigen::Vector3d &p, Eigen::Vector4d &q) const {
        if (poseTransformIsIdentity) return;
        // With C for imuToCamera and T for the pose, this is C T^-1, and C T^-1 poseTransform
        // equals C (poseTransform^-1 T)^-1, the world-to-camera matrix of the wanted pose. Reading
        // the pose back with the same C cancels it, so both calls must use the same matrix.
        const Eigen::Matrix4d worldToCamera = util::inversePoseMatrixTimes(p, q, imuToCamera);
        util::relativePoseFromTransforms(worldToCamera * poseTransform, imuToCamera, p, q);
    }

    // The pose at t between the trail poses around it (the newest one and the
    // current pose for t after it). False when t is older than the trail.
    bool interpolate(double t, double filterTime, Output &out) const {
        Eigen::Vector3d newerPosition = out.position;
        Eigen::Vector4d newerOrientation = out.orientation;
        double newerTime = filterTime;
        for (const Output::PoseTrailPose &pose : *out.poseTrail) {
            // The trail runs from newest to oldest, so each pose at or after t becomes the newer
            // end until the first older one closes the bracket. With filterTime 3, trail times 2
            // and 1 and t = 1.25, the pose at 2 becomes the newer end and the pose at 1 gives
            // alpha = 0.25. A t equal to a pose time ends with alpha 1, provided an older pose
            // follows.
            if (t <= pose.time) {
                newerPosition = pose.position;
                newerOrientation = pose.orientation;
                newerTime = pose.time;
                continue;
            }
            // The caller ensures t < filterTime, so pose.time < t <= newerTime holds here: the
            // divisor is positive and alpha lies above 0 and at most at 1.
            const double alpha = (t - pose.time) / (newerTime - pose.time);
            out.position = pose.position + alpha * (newerPosition - pose.position);
            out.orientation = slerp(pose.orientation, newerOrientation, alpha);
            out.angularVelocity =
                util::angularVelocityFromQuaternions(pose.orientation, newerOrientation, newerTime - pose.time)
                    .cast<float>();
            return true;
        }
        return false;
    }

    Eigen::Matrix4d poseTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
    bool poseTransformIsIdentity = true;
    bool pointTransformIsIdentity = true;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    bool imuToCameraKnown = false;
    // The one-pose filter refers to this record, so it lives as long.
    const Parameters outputParameters;
    // Declared after outputParameters, so it is built after and destroyed before the record it
    // refers to.
    std::unique_ptr<EKF> outputFilter;
    Eigen::VectorXd stateBuffer;
    Eigen::MatrixXd covarianceBuffer;
    util::Allocator<Output::PoseTrail> poseTrailPool;
};

} // namespace

std::unique_ptr<CoordinateTransformer> CoordinateTransformer::create(const Parameters &parameters) {
    return std::make_unique<CoordinateTransformerImplementation>(parameters);
}

void fillOutputFromEkf(Output &out, const EKF &filter, const TrackStore &store, std::shared_ptr<Output::PoseTrail> trail) {
    out.velocity = filter.getVelocity();
    out.positionCovariance = filter.getPositionCovariance();
    out.velocityCovariance = filter.getVelocityCovariance();
    out.gyroscopeAdditiveBias = filter.getGyroscopeBias();
    out.accelerometerAdditiveBias = filter.getAccelerometerBias();
    out.accelerometerTransform = filter.getAccelerometerTransform();
    out.gyroscopeAdditiveBiasVariance = filter.getGyroscopeBiasVariance();
    out.accelerometerAdditiveBiasVariance = filter.getAccelerometerBiasVariance();
    out.accelerometerTransformVariance = filter.getAccelerometerTransformVariance();
    out.position = filter.getPosition();
    out.orientation = filter.getOrientation();

    if (trail) {
        trail->clear();
        // Trail pose i pairs with window entry i + 1, so only poses with such
        // an entry are copied. Pose 0 is the frame just processed, which the
        // current pose already stands for.
        const int storeFrames = static_cast<int>(store.size());
        // With 5 entries in the store, i runs from 1 to 3 at most and reads entries 2 to 4.
        // Counting in int makes the bound -1 for an empty store, where an unsigned size would wrap
        // round.
        for (int i = 1; i < std::min(filter.getPoseCount(), storeFrames - 1); ++i) {
            Output::PoseTrailPose pose;
            pose.time = store.getFrameTime(i + 1);
            pose.frameId = store.getFrameId(i + 1);
            pose.position = filter.getTrailPosition(i);
            pose.orientation = filter.getTrailOrientation(i);
            trail->push_back(pose);
        }
    }
    out.poseTrail = std::move(trail);

    if (store.size() < 2) {
        out.angularVelocity = Eigen::Vector3f::Zero();
    } else {
        // Entry 0 is the newer frame, so dt is positive for frames in time order. It pairs with
        // the current pose, entry 1 with trail pose 0.
        const double dt = store.getFrameTime(0) - store.getFrameTime(1);
        out.angularVelocity =
            util::angularVelocityFromQuaternions(filter.getTrailOrientation(0), filter.getOrientation(), dt)
                .cast<float>();
    }
}

} // namespace odometry
