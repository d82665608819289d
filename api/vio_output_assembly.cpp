/*
 * Converts back-end results to public outputs in two phases. The first builds a fresh output
 * without holding the lock: poses, motion, covariances and features, plus the current camera
 * snapshot. The second holds the mutex while it updates the travelled distance, writes the
 * extended JSON that reports it, calls the recorder and queues the output. Closing is tested in
 * both phases, and camera tables are exchanged atomically outside the mutex.
 */
#include "api/vio_output_assembly.hpp"

#include "api/conversions.hpp"
#include "api/extended_output.hpp"
#include "api/output.hpp"
#include "core/util/gnss_converter.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/enu_vio_output.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

namespace api {
namespace {

// Both lists are published together as one snapshot, so an output cannot combine the cameras of
// one setCameras call with the transforms of another.
struct CameraTables {
    std::vector<std::shared_ptr<const velmora::Camera>> cameras;
    std::vector<velmora::Matrix4d> cameraToOutput;
};

velmora::Vector3d toApiVector(const Eigen::Vector3d &v) {
    return {v.x(), v.y(), v.z()};
}

class VioOutputAssemblyImpl : public VioOutputAssembly {
public:
    VioOutputAssemblyImpl(const odometry::Parameters &parameters, OutputProcessor &processor,
        const util::GnssConverter &gnssConverter)
        : parameters(parameters), processor(processor), gnssConverter(gnssConverter) {}

    void assemble(const odometry::Output &in) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // This early exit only saves the conversion work. The test under the second lock
            // decides, as close may run while the output is being converted.
            if (closed) return;
        }
        // The transform is read per output: the engine settles it once, at
        // construction, before any output exists.
        const Eigen::Matrix4d &imuToOutput = parameters.imuToOutput;
        auto out = std::make_shared<InternalAPI::Output>();
        out->frameVisualization = in.frameVisualization;
        out->biasMeans = {toApiVector(in.gyroscopeAdditiveBias), toApiVector(in.accelerometerAdditiveBias),
            toApiVector(in.accelerometerTransform)};
        out->tag = in.tag;
        // Null until setCameras has run, and the output then carries no cameras. The local pointer
        // keeps this snapshot alive if another thread replaces it meanwhile.
        if (const std::shared_ptr<const CameraTables> tables = std::atomic_load(&cameraTables)) {
            out->cameras = tables->cameras;
            out->cameraToOutput = tables->cameraToOutput;
        }
        if (in.poseTrail) {
            out->poseTrail.reserve(in.poseTrail->size());
            for (const odometry::Output::PoseTrailPose &entry : *in.poseTrail) {
                out->poseTrail.push_back(toOutputPose(imuToOutput, entry.time, entry.position, entry.orientation));
            }
        }
        out->pose = toOutputPose(imuToOutput, in.time, in.position, in.orientation);
        const Eigen::Vector3d omega = in.angularVelocity.cast<double>();
        out->angularVelocity = toApiVector(omega);
        out->status = odometry::toTrackingStatus(in.label);
        setOutputFrameMotion(imuToOutput, in, omega, *out);
        out->positionCovariance = matrixToArray3(in.positionCovariance);
        out->velocityCovariance = matrixToArray3(in.velocityCovariance);
        if (in.pointFeatures) {
            out->pointFeatures.reserve(in.pointFeatures->size());
            for (const odometry::PointFeature &feature : *in.pointFeatures) {
                velmora::PointFeature point;
                point.id = feature.id;
                point.position = toApiVector(feature.position);
                point.kind = feature.status;
                out->pointFeatures.push_back(point);
            }
        }
        if (in.gnssOutput) {
            const odometry::EnuVioOutput &enu = *in.gnssOutput;
            // The global pose takes the same IMU-to-output transform and the same time as the
            // local pose, so both describe the same point of the device.
            const velmora::Pose enuPose = toOutputPose(imuToOutput, in.time, enu.position, enu.orientation);
            out->globalPose = velmora::GnssVioOutput::create(out, enuPose, enu, gnssConverter);
        }

        std::lock_guard<std::mutex> lock(mutex);
        // The mutex stays held from here to the end, so close waits for an output that has passed
        // this test, and an output arriving here later is dropped.
        if (closed) return;
        // Must come before the extended JSON, which takes the updated distances.
        updateTravelledDistance(in.time, in.position);
        if (parameters.odometry.outputJsonExtras) {
            // The trail passed on is the converted one in the output frame, not the back end's
            // own.
            out->extendedJson = extendedOutput.update(in, travelledDistance, travelledDistanceXY,
                parameters.odometry.outputJsonPoseTrail ? &out->poseTrail : nullptr);
        }
        std::shared_ptr<const velmora::VioOutput> handedOut = std::move(out);
        // Runs under the mutex, which is not recursive: a recorder that calls setRecorder, close
        // or assemble on this object would block itself.
        if (recorder) recorder(handedOut);
        processor.addVioOutput(std::move(handedOut));
    }

    void setCameras(const std::vector<std::shared_ptr<const velmora::Camera>> &cameraEntries,
        const std::vector<std::shared_ptr<const velmora::Camera>> &publicCameras,
        const std::vector<velmora::Matrix4d> &cameraToOutput) override {
        auto tables = std::make_shared<CameraTables>();
        tables->cameras = publicCameras.empty() ? cameraEntries : publicCameras;
        tables->cameraToOutput = cameraToOutput;
        // Pairs with the atomic load in assemble. An output already being converted keeps the
        // snapshot it loaded.
        std::atomic_store(&cameraTables, std::shared_ptr<const CameraTables>(std::move(tables)));
    }

    void setRecorder(Recorder newRecorder) override {
        // Waits for an output being recorded, so the old recorder is no longer running once this
        // returns.
        std::lock_guard<std::mutex> lock(mutex);
        recorder = std::move(newRecorder);
    }

    void close() override {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }

private:
    // t, p and q as the back end gives them (q rotates world into IMU
    // coordinates) to the output frame's local-to-world pose.
    static velmora::Pose toOutputPose(const Eigen::Matrix4d &imuToOutput, double t, const Eigen::Vector3d &p,
        const Eigen::Vector4d &q) {
        // Exact comparison: any other transform takes the general path.
        if (imuToOutput == Eigen::Matrix4d::Identity()) return poseFromInverseRotation(t, p, q);
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
        Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
        worldToImu.topLeftCorner<3, 3>() = R;
        // q takes a world point x to R * (x - p), which leaves -R * p as the translation.
        worldToImu.topRightCorner<3, 1>() = -R * p;
        // Inverting the world-to-output chain gives the local-to-world pose. With no rotation, p =
        // (1, 2, 3) and a transform translation of (0, 0, 0.1), the chain's translation is (-1,
        // -2, -2.9) and the output position (1, 2, 2.9).
        const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToImu).inverse();
        velmora::Pose pose;
        pose.time = t;
        pose.position = toApiVector(outputToWorld.topRightCorner<3, 1>());
        pose.orientation = toApiQuaternion(util::rotationMatrixToQuaternion(outputToWorld.topLeftCorner<3, 3>()));
        const velmora::Quaternion &o = pose.orientation;
        if (std::isnan(pose.position.x) || std::isnan(pose.position.y) || std::isnan(pose.position.z)
            || std::isnan(o.x) || std::isnan(o.y) || std::isnan(o.z) || std::isnan(o.w)) {
            util::fatal("Output pose at time %.9f is NaN after the IMU-to-output transform.", t);
        }
        return pose;
    }

    // Moves velocity and acceleration from the IMU to the output origin. Both stay in world axes;
    // the transform's rotation matters only for finding the lever arm.
    static void setOutputFrameMotion(const Eigen::Matrix4d &imuToOutput, const odometry::Output &in,
        const Eigen::Vector3d &omega, InternalAPI::Output &out) {
        const Eigen::Vector3d acceleration = in.acceleration.cast<double>();
        const Eigen::Vector3d c = imuToOutput.topRightCorner<3, 1>();
        // The squared length is compared, so an offset shorter than 1e-6 counts as none. The two
        // origins then coincide and move alike, whatever the rotation between the frames.
        if (c.squaredNorm() < 1e-12) {
            out.velocity = toApiVector(in.velocity);
            out.acceleration = toApiVector(acceleration);
            return;
        }
        // The output origin in IMU coordinates, then rotated into the world
        // frame with the IMU's local-to-world rotation R(q)^T.
        const Eigen::Vector3d r = -imuToOutput.topLeftCorner<3, 3>().transpose() * c;
        const Eigen::Vector3d w = util::quaternionToRotationMatrix(in.orientation).transpose() * r;
        // For omega = (0, 0, 2) and w = (1, 0, 0), the velocity gains (0, 2, 0) and the
        // acceleration below gains (-4, 0, 0), which points back at the IMU.
        out.velocity = toApiVector(in.velocity + omega.cross(w));
        // Centripetal term of a point fixed to the rotating IMU.
        out.acceleration = toApiVector(acceleration + omega.cross(omega.cross(w)));
    }

    // Counts movement between samples more than half a second apart, from
    // the unconverted IMU position; starts at (0, 0, 0) at time 0.
    void updateTravelledDistance(double time, const Eigen::Vector3d &position) {
        // The negated comparison also returns for a NaN time. After a sample at 10.0, one at 10.4
        // is skipped and one at 10.6 adds the straight line from the position at 10.0.
        if (!(time - lastDistanceTime > 0.5)) return;
        const Eigen::Vector3d step = position - lastDistancePosition;
        travelledDistance += step.norm();
        // Leaves out height: a step of (3, 4, 12) adds 13 to the full distance and 5 to this one.
        travelledDistanceXY += step.head<2>().norm();
        lastDistanceTime = time;
        lastDistancePosition = position;
    }

    const odometry::Parameters &parameters;
    OutputProcessor &processor;
    const util::GnssConverter &gnssConverter;
    // Accessed through std::atomic_load and std::atomic_store instead of the mutex; a published
    // table is not changed again.
    std::shared_ptr<const CameraTables> cameraTables;

    // The engine mutex: makes closing, the distance and extended-output
    // updates, recording and queuing of one output atomic with respect to
    // the next.
    std::mutex mutex;
    // Set by close and never cleared.
    bool closed = false;
    Recorder recorder;
    double travelledDistance = 0;
    double travelledDistanceXY = 0;
    double lastDistanceTime = 0;
    Eigen::Vector3d lastDistancePosition = Eigen::Vector3d::Zero();
    ExtendedOutput extendedOutput;
};

} // namespace

std::unique_ptr<VioOutputAssembly> VioOutputAssembly::create(const odometry::Parameters &parameters,
    OutputProcessor &processor, const util::GnssConverter &gnssConverter) {
    return std::make_unique<VioOutputAssemblyImpl>(parameters, processor, gnssConverter);
}

} // namespace api
