/*
 * Turns stereo points seen both in a reference frame and in the current one into pose measurements
 * for the filter. captureReference stores the points by feature id in world coordinates; on later
 * calls measurePose looks up the same ids among the current features, gives the matches to the
 * solver and passes the re-anchored result to the filter. referenceCaptured decides which of the
 * two a call runs, and successCount when isInitialized turns true. Both read the newest entry of
 * the track store, so the frame's observations and stereo points have to be there first.
 */
#include "odometry/session/ekf_init.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/track_store.hpp"
#include "theia/find_pose.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <absl/container/flat_hash_map.h>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <array>

namespace odometry {
namespace {

// Reference points needed before the reference is taken.
constexpr std::size_t kMinReferencePoints = 20;
// Below this many correspondences the reference is given up.
constexpr std::size_t kMinCorrespondences = 3;

class EkfInitImplementation : public EkfInit {
public:
    // poseSolver is declared before the parameters member, so it is built first, from the
    // constructor's argument and not from the member.
    explicit EkfInitImplementation(const Parameters &parameters)
        : poseSolver(util::FindPose::create(parameters, parameters.odometry.ekfInitMinCorrespondences, false)),
          parameters(parameters) {
        if (!parameters.tracker.useStereo) util::fatal("EkfInit requires -useStereo.");
    }

    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

    bool isInitialized() const override {
        // With a cameraTrailLength of 20, ten measurements are enough.
        return noOverlap || successCount >= parameters.odometry.cameraTrailLength / 2;
    }

    bool initialize(EKF &filter, const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &features, const std::vector<tracker::Frame *> &trackingFrames,
        const tracker::FrameSet &frameSet) override {
        if (firstCall) {
            firstCall = false;
            // Asked once: an empty answer sets noOverlap, and isInitialized is true from then on.
            frameSet.getOverlappingFramePairs(trackingFrames, overlaps);
            if (overlaps.empty()) {
                noOverlap = true;
                return true;
            }
        }
        const Eigen::Matrix4d imuToCamera = trackingFrames.at(0)->getImuToCamera();
        if (!referenceCaptured) {
            captureReference(filter, trackStore, features, imuToCamera, frameSet.frameNumber);
            // The capturing frame feeds nothing to the filter, even when the capture succeeds, so
            // the first measurement comes a frame later at the earliest.
            return false;
        }
        return measurePose(filter, trackStore, camera, features, imuToCamera);
    }

private:
    // The track's stereo point in the camera frame of the newest window
    // entry, seen by camera 0. Older entries are not searched: their points
    // lie in older camera frames.
    static bool currentStereoPoint(const TrackStore &trackStore, int trackId, Eigen::Vector3d &point) {
        std::size_t index = 0;
        int cameraIndex = -1;
        if (!trackStore.findStoredPoint(trackId, index, cameraIndex, point, 0, 1)) return false;
        // captureReference moves the point by tracking frame 0's camera pose, so a point held in
        // another camera's frame would land in the wrong place.
        return cameraIndex == 0;
    }

    void captureReference(const EKF &filter, const TrackStore &trackStore,
        const std::vector<tracker::Feature> &features, const Eigen::Matrix4d &imuToCamera, int frameNumber) {
        referenceCameraToWorld = util::poseMatrixTimesInverse(filter.getPosition(), filter.getOrientation(), imuToCamera);
        debugPoints.clear();
        // Each attempt starts from nothing, because points kept from an earlier one would rest on
        // a different filter pose.
        referencePoints.clear();
        for (const tracker::Feature &feature : features) {
            Eigen::Vector3d P;
            if (!currentStereoPoint(trackStore, feature.id, P)) continue;
            referencePoints[feature.id] = (referenceCameraToWorld * P.homogeneous()).head<3>();
        }
        if (referencePoints.size() >= kMinReferencePoints) {
            referenceFrame = frameNumber;
            referenceCaptured = true;
        }
    }

    bool measurePose(EKF &filter, const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &features, const Eigen::Matrix4d &imuToCamera) {
        if (debug) debug->publishInitializationPoints(debugPoints);
        correspondences.clear();
        cameraPoints.clear();
        // Only this frame's matches are shown next time.
        debugPoints.clear();
        for (const tracker::Feature &feature : features) {
            const auto reference = referencePoints.find(feature.id);
            if (reference == referencePoints.end()) continue;
            Eigen::Vector2f pixel;
            std::size_t entry = 0;
            int cameraIndex = -1;
            if (!trackStore.findRecentObservation(feature.id, pixel, entry, cameraIndex)) continue;
            // An older pixel, or one from another camera, would not belong to the pose being
            // solved, which is camera 0's at the current frame.
            if (entry != 0 || cameraIndex != 0) continue;
            theia::FeatureCorrespondence2D3D correspondence;
            if (!camera.pixelToNormalized(pixel.cast<double>(), correspondence.feature)) continue;
            Eigen::Vector3d P;
            if (!currentStereoPoint(trackStore, feature.id, P)) continue;
            correspondence.worldPoint = reference->second;
            // Pushed together with the camera point after the last check, so index i means the
            // same feature in both lists.
            correspondences.push_back(correspondence);
            cameraPoints.push_back(P);
            if (debug) debugPoints.push_back(reference->second.cast<float>());
        }
        if (correspondences.size() < kMinCorrespondences) {
            referenceCaptured = false;
            successCount = 0;
            return false;
        }

        const Eigen::Matrix4d W0 = util::inversePoseMatrixTimes(filter.getPosition(), filter.getOrientation(), imuToCamera);
        if (!poseSolver->find(correspondences, cameraPoints, W0, solvedPose, theia::kSamplingRansac)) return false;

        // Window entry k has trail index k - 1: a reference at entry 3 is trail pose 2, and entry
        // 0 is the current pose, -1.
        const int k = trackStore.findFrameIndex(referenceFrame);
        if (k < 0) {
            referenceCaptured = false;
            return false;
        }
        // The present world-to-camera matrix of the reference frame. In M below,
        // referenceCameraToWorld * Wref is the identity while the filter still holds the reference
        // pose it had at capture, and M equals the solved pose. If the filter has since shifted
        // that pose by 0.1 m without turning it, the measured position shifts by the same 0.1 m.
        const Eigen::Matrix4d Wref = util::inversePoseMatrixTimes(
            filter.getTrailPosition(k - 1), filter.getTrailOrientation(k - 1), imuToCamera);
        // Current camera relative to the reference camera, re-anchored on the
        // filter's present estimate of the reference camera.
        const Eigen::Matrix4d M = solvedPose.pose * referenceCameraToWorld * Wref;
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        util::relativePoseFromTransforms(M, imuToCamera, p, q);

        // A measurement of the current pose relative to the reference pose:
        // the solver saw nothing of the world frame, so taking its answer as
        // an absolute pose would claim a certainty about position and heading
        // that the reference pose does not have.
        const double variance = parameters.odometry.ekfInitMeasurementVariance;
        relativePoses.resize(2);
        // Restates the filter's own estimate, so the new information lies in how pose -1 stands to
        // it.
        relativePoses[0] = {filter.getTrailPosition(k - 1), filter.getTrailOrientation(k - 1), k - 1};
        relativePoses[1] = {p, q, -1};
        filter.updateTrailPoseWithCovariance(relativePoses, variance, true);
        // An additive update can leave the quaternions off unit length.
        filter.normalizeOrientations(false);
        if (debug) {
            debug->publishInitializationPose(DebugObserver::rowMajor(M.inverse()));
        }
        ++successCount;
        return true;
    }

    std::unique_ptr<util::FindPose> poseSolver;
    const Parameters &parameters;
    DebugObserver *debug = nullptr;
    bool referenceCaptured = false;
    bool firstCall = true;
    bool noOverlap = false;
    int referenceFrame = -1;
    Eigen::Matrix4d referenceCameraToWorld = Eigen::Matrix4d::Identity();
    // Keyed by feature id, in world coordinates as the filter had them at capture; like
    // referenceCameraToWorld, they stay fixed until the next capture.
    absl::flat_hash_map<int, Eigen::Vector3d> referencePoints;
    util::FindPose::Result solvedPose;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<Eigen::Vector3f> debugPoints;
    std::vector<TrailPoseMeasurement> relativePoses;
    std::vector<tracker::FrameOverlap> overlaps;
    int successCount = 0;
};

} // namespace

EkfInit::~EkfInit() = default;

std::unique_ptr<EkfInit> EkfInit::create(const Parameters &parameters) {
    if (!parameters.odometry.useStereoTriangulation) return nullptr;
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
