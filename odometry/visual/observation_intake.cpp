#include "odometry/visual/observation_intake.hpp"

#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/visual/track_store.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/geometry/triangulation.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/LU>

#include <cmath>

namespace odometry {
namespace {

double readoutTime(const std::vector<tracker::Frame *> &trackingFrames, int camera) {
    return checkedAt(trackingFrames, camera)->getRollingShutter().rollTime;
}

// Scales the stereo point's uncertainty along its viewing ray by `scale`
// (variance by scale^2), leaving the directions across the ray unchanged:
// in Cartesian camera coordinates the covariance becomes S C S^T with
// S = I + (scale - 1) r r^T, r the unit ray; the inverse-depth covariance
// follows through the Jacobians of the inverse-depth map (its own inverse).
void scaleAlongRay(TrackObservation &o, const Eigen::Vector3d &ray, double scale) {
    Eigen::Matrix3d toCartesian;
    const Eigen::Vector3d cartesian = util::pointToInverseDepth(o.stereoPoint, toCartesian);
    Eigen::Matrix3d toInverseDepth;
    util::pointToInverseDepth(cartesian, toInverseDepth);
    const Eigen::Matrix3d S = Eigen::Matrix3d::Identity() + (scale - 1.0) * ray * ray.transpose();
    const Eigen::Matrix3d A = toInverseDepth * S * toCartesian;
    const Eigen::Matrix3d scaled = A * o.stereoPointCovariance * A.transpose();
    // Only a finite result replaces the covariance (a point at zero depth
    // has no along-ray direction to scale).
    if (scaled.allFinite()) o.stereoPointCovariance = 0.5 * (scaled + scaled.transpose());
}

// The feature's camera indices and, per camera, its pixel, normalised
// coordinates and rolling-shutter fraction; false when a pixel does not map.
bool mapFeature(const tracker::Feature &feature, const std::vector<tracker::Frame *> &trackingFrames,
    TrackObservation &o) {
    o.cameraIndex[0] = feature.cameraIndex[0];
    if (tracker::isValidTrackStatus(feature.status[1])) o.cameraIndex[1] = feature.cameraIndex[1];

    bool mapped = true;
    for (std::size_t s = 0; s < 2 && mapped; ++s) {
        if (o.cameraIndex[s] < 0) continue;
        const tracker::Frame &frame = *checkedAt(trackingFrames, o.cameraIndex[s]);
        TrackObservation::CameraMeasurement &m = o.camera[s];
        m.pixel = Eigen::Vector2d(feature.point[s].x, feature.point[s].y);
        // A pixel that is not a number would become a measurement that
        // no gate rejects (every comparison with it is false).
        mapped = m.pixel.allFinite() && frame.camera->pixelToNormalized(m.pixel, m.normalized) &&
            m.normalized.allFinite();
        m.rawNormalized = m.normalized;
        m.rollingShutterFraction = frame.getRollingShutter().leftToRight ? m.pixel.x() / frame.getWidth()
                                                                         : m.pixel.y() / frame.getHeight();
    }
    return mapped;
}

// The stereo point of a pair's observation, and the feature's depth from it;
// a point farther than farStereoDistance makes the feature a monocular one
// when farStereoAsMono is set. False when triangulation fails.
bool triangulateObservation(tracker::Feature &feature, TrackObservation &o, const Eigen::Matrix4d &secondToFirst,
    const VioParameters &p) {
    if (!triangulateStereoPoint(o.camera[0].normalized, o.camera[1].normalized, secondToFirst, o.stereoPoint,
            &o.stereoPointCovariance, &o.stereoPointJacobian)) {
        return false;
    }
    o.hasStereoPoint = true;
    const Eigen::Vector3d &s = o.stereoPoint;
    if (feature.depth < 0) feature.depth = static_cast<float>(Eigen::Vector3d(s(0), s(1), 1.0).norm() / std::abs(s(2)));
    if (p.farStereoAsMono && feature.depth > p.farStereoDistance) {
        o.hasStereoPoint = false;
        o.cameraIndex[1] = -1;
        feature.cameraIndex[1] = -1;
        feature.depth = -1.0f;
        feature.status[1] = tracker::TRACK_NO_OBSERVATION;
    }
    return true;
}

// The stereo point of a pair's stored observation as depth along the first
// ray (stereoAsDepth), or triangulated again from the rolling-shutter
// corrected coordinates; then its uncertainty scaled along the ray.
void correctStereoPoint(const tracker::Feature &feature, TrackObservation &o, const Eigen::Matrix4d &secondToFirst,
    const std::vector<tracker::Frame *> &trackingFrames, const VioParameters &p) {
    const Eigen::Vector2d &n0 = o.camera[0].normalized;
    const Eigen::Vector3d ray = Eigen::Vector3d(n0.x(), n0.y(), 1.0).normalized();
    if (p.stereoAsDepth) {
        o.cameraIndex[1] = -1;
        const Eigen::Vector3d point = static_cast<double>(feature.depth) * ray;
        o.stereoPoint = Eigen::Vector3d(point.x() / point.z(), point.y() / point.z(), 1.0 / point.z());
    } else if (p.rollingShutterCorrection && readoutTime(trackingFrames, o.cameraIndex[0]) > 0) {
        if (readoutTime(trackingFrames, o.cameraIndex[1]) <= 0) {
            // A global-shutter second camera: its observation at the
            // corrected first ray's point.
            const Eigen::Vector4d point(feature.depth * ray.x(), feature.depth * ray.y(),
                feature.depth * ray.z(), 1.0);
            const Eigen::Vector4d inSecond = secondToFirst.inverse() * point;
            if (inSecond.z() > 0) o.camera[1].normalized = inSecond.head<2>() / inSecond.z();
        }
        // On failure the observation keeps the point of the
        // uncorrected coordinates.
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        if (triangulateStereoPoint(
                o.camera[0].normalized, o.camera[1].normalized, secondToFirst, point, &covariance, &jacobian)) {
            o.stereoPoint = point;
            o.stereoPointCovariance = covariance;
            o.stereoPointJacobian = jacobian;
        }
    }
    if (p.depthErrorScale != 1.0f) scaleAlongRay(o, ray, p.depthErrorScale);
}

} // namespace

void storeFrameObservations(TrackStore &store, std::vector<tracker::Feature> &features, double &focalLength,
    std::vector<TrackCandidate> &candidates, const std::vector<tracker::Frame *> &trackingFrames,
    const Parameters &parameters, FrameVisualization *visualization) {
    const VioParameters &p = parameters.odometry;
    focalLength = checkedAt(trackingFrames, 0)->camera->getFocalLength();
    candidates.clear();
    TrackStore::Frame &newest = store.frame(0);

    for (std::size_t f = 0; f < features.size(); ++f) {
        tracker::Feature &feature = features[f];
        TrackObservation o;
        if (!mapFeature(feature, trackingFrames, o)) continue;

        const bool stereoPair = o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0;
        // Second camera's coordinates to the first camera's.
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
        if (stereoPair) {
            secondToFirst = checkedAt(trackingFrames, o.cameraIndex[0])->getImuToCamera() *
                checkedAt(trackingFrames, o.cameraIndex[1])->getImuToCamera().inverse();
        }
        if (stereoPair && p.useStereoTriangulation && !triangulateObservation(feature, o, secondToFirst, p)) continue;

        // Into entry 0 (a later feature of the same track replaces an
        // earlier one), then velocities and rolling-shutter correction.
        const int trackId = feature.id;
        newest.observations[trackId] = o;
        store.updateObservationVelocities(trackId, readoutTime(trackingFrames, o.cameraIndex[0]));
        o = newest.observations.at(trackId);

        if (p.useStereoTriangulation && o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) {
            correctStereoPoint(feature, o, secondToFirst, trackingFrames, p);
        }

        candidates.push_back({f, 0.0f});
        newest.observations[trackId] = o;
    }

    store.pruneObservations();
    if (visualization) store.collectTrackHistories(visualization->trackHistories);
}

} // namespace odometry
