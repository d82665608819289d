#include "odometry/session/slam_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "core/util/rotation.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/filter/gnss_state.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/session/session.hpp"
#include "odometry/slam_factory.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/tracking_label.hpp"
#include "odometry/visual/visual_update.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace odometry {

SlamHandler::~SlamHandler() = default;

void checkSlamTrailBudget(const Parameters &parameters) {
    const SlamParameters &s = parameters.slam;
    if (!s.useSlam) return;
    const int trailLength = parameters.odometry.cameraTrailLength;
    // Compared as unsigned values: a negative trail length fails too.
    if (static_cast<unsigned>(trailLength) > s.delayFrames + s.waitForResultsFrames + 1u) return;
    char message[200];
    std::snprintf(message, sizeof(message),
        "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
        "slam.waitForResultsFrames (%d) + 1",
        trailLength, static_cast<int>(s.delayFrames), static_cast<int>(s.waitForResultsFrames));
    throw std::invalid_argument(message);
}

namespace {

// Eigenvalues of a pose's covariance below this share of the largest are
// directions the filter knows exactly.
constexpr double kExactlyKnownShare = 1e-12;

// Conditional covariance of the pose at state offset `first` given the pose
// at `second`: what remains uncertain about the first once the second is
// known. The result is in physical units: the filter holds its covariance
// multiplied by covarianceScale (the parameter's square), while SLAM weighs
// the links built from this against reprojection errors of physical noise;
// left in held units, every link would count that many times too little
// (250000 by default).
Eigen::Matrix<double, 7, 7> conditionalPoseCovariance(
    const Eigen::MatrixXd &covariance, int first, int second, double covarianceScale) {
    const Eigen::Matrix<double, 7, 7> sii = covariance.block<7, 7>(first, first);
    const Eigen::Matrix<double, 7, 7> sij = covariance.block<7, 7>(first, second);
    const Eigen::Matrix<double, 7, 7> sjj = covariance.block<7, 7>(second, second);
    const Eigen::Matrix<double, 7, 7> sji = covariance.block<7, 7>(second, first);
    // The filter keeps its quaternions at unit length, so pose j's own block
    // has no variance along its quaternion and is singular: an LU solve with
    // it gives NaN now and then, and a NaN link drops out of every SLAM
    // problem. A direction without variance tells nothing about pose i, so
    // the conditioning inverts the block only over the directions that vary.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 7, 7>> eigen(0.5 * (sjj + sjj.transpose()));
    const Eigen::Matrix<double, 7, 1> &values = eigen.eigenvalues();
    const double floor = kExactlyKnownShare * std::max(values.maxCoeff(), 0.0);
    Eigen::Matrix<double, 7, 1> inverses;
    for (int k = 0; k < 7; ++k) inverses[k] = values[k] > floor ? 1.0 / values[k] : 0.0;
    const Eigen::Matrix<double, 7, 7> &vectors = eigen.eigenvectors();
    const Eigen::Matrix<double, 7, 7> sjjInverse = vectors * inverses.asDiagonal() * vectors.transpose();
    return (sii - sij * sjjInverse * sji) / covarianceScale;
}

// The hand-over layout of a pose covariance: s I, with s the Frobenius norm
// of the quaternion block, beside the position block.
Eigen::Matrix<double, 3, 6> motionUncertaintyLayout(const Eigen::Matrix<double, 7, 7> &s) {
    Eigen::Matrix<double, 3, 6> out;
    out.leftCols<3>() = s.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = s.block<3, 3>(0, 0);
    return out;
}

// Candidate frames whose odometry pose the hand-over remembers, the newest:
// more than the candidates waiting to be sent or applied under any usable
// delays, and than the key frames a result names.
constexpr std::size_t kKeptCandidatePoses = 64;

// Lidar scans waiting for a key frame, at most this many (the newest).
constexpr std::size_t kMaxQueuedLidarScans = 15;

// Appends the step's scans of the chosen lidar (a negative index: every
// lidar, identified by its calibration kind); scans that started before the
// oldest trail pose can no longer be placed and leave, and so do all but the
// newest kMaxQueuedLidarScans.
void queueLidarScans(const EKF &filter, const SyncedSample &sample, int lidarIndex,
    PointCloudHandler::LidarSamples &lidarScans) {
    for (const std::shared_ptr<util::LidarSample> &scan : sample.lidar) {
        if (lidarIndex < 0 || scan->kind == lidarIndex) lidarScans.push_back(scan);
    }
    if (lidarScans.empty()) return;
    const double oldestTrailTime = filter.getTrailTime(filter.getPoseCount() - 2);
    std::size_t drop = 0;
    while (drop < lidarScans.size() && oldestTrailTime > lidarScans[drop]->time) ++drop;
    drop = std::max(drop, lidarScans.size() > kMaxQueuedLidarScans ? lidarScans.size() - kMaxQueuedLidarScans : 0);
    lidarScans.erase(lidarScans.begin(), lidarScans.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The hand-over without a SLAM stage. Its only users of the frame's clouds
// are a debug observer's: the depth cloud is coloured every frame, and the
// newest lidar scan is turned into a cloud in the current camera's frame
// while an observer is connected (without one nothing would see the cloud,
// and a scan still being recorded would warn at every frame that it runs
// past the filter's time).
class SlamHandlerWithoutSlam : public SlamHandler {
public:
    explicit SlamHandlerWithoutSlam(PointCloudHandler &pointCloudHandler) : pointCloudHandler(pointCloudHandler) {}

    bool handleFrame(EKF &filter, TrackStore &, EKFVioAdapter &adapter, ExternalPoseState *, GnssState *,
        VisualUpdate &, int, const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
        const TrackerControlOutput &, bool, bool &becameCandidate) override {
        becameCandidate = false;
        queueLidarScans(filter, sample, -1, lidarScans);
        if (!sample.frameSet || trackingFrames.empty()) return false;
        pointCloudHandler.computeDepthPointCloud(*sample.frameSet, trackingFrames);
        if (observer) {
            const Eigen::Matrix4d worldToCamera = adapter.getCurrentCameraPose(trackingFrames[0]->getImuToCamera());
            pointCloudHandler.computeLidarPointCloud(adapter, lidarScans, lidarCloud,
                static_cast<unsigned>(sample.frameSet->frameNumber), -1.0, worldToCamera);
        }
        return false;
    }
    std::shared_ptr<const void> getLatestSlamOutput() const override { return nullptr; }
    bool getSlamState() const override { return false; }
    void connectDebugPublisher(DebugAPI *debugAPI) override {
        if (debugAPI && debugAPI->observer) observer = debugAPI->observer;
    }
    void restartOdometry() override { lidarScans.clear(); }
    const std::vector<slam::Slam::Result::MapPoint> &getMapPoints() const override { return mapPoints; }
    const MapPointIndex &getMapPointIndex() const override { return mapPointIndex; }

private:
    PointCloudHandler &pointCloudHandler;
    DebugObserver *observer = nullptr;
    PointCloudHandler::LidarSamples lidarScans;
    util::PointCloud lidarCloud;
    const std::vector<slam::Slam::Result::MapPoint> mapPoints;
    const MapPointIndex mapPointIndex;
};

class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(SessionResources &resources, std::unique_ptr<slam::Slam> slam, CoordinateTransformer &transformer,
        PointCloudHandler &pointCloudHandler)
        : parameters(resources.parameters), resources(resources), transformer(transformer),
          pointCloudHandler(pointCloudHandler), slam(std::move(slam)),
          everyFrameMode(parameters.slam.keyframeCandidateInterval == 0) {}

    ~SlamHandlerImpl() override {
        // Every candidate already sent finishes before the stage goes (its
        // pipeline's shutdown saves the map); a result's failure is of no
        // use to anyone any more and is dropped with it.
        for (const Pending &pending : pendingResults) pending.second->future.wait();
        pendingResults.clear();
        slam.reset();
    }

    bool handleFrame(EKF &filter, TrackStore &store, EKFVioAdapter &adapter, ExternalPoseState *externalPose,
        GnssState *gnss, VisualUpdate &visualUpdate, int trackingLabel, const SyncedSample &sample,
        const std::vector<tracker::Frame *> &trackingFrames, const TrackerControlOutput &trackerOutput,
        bool keepFlag, bool &becameCandidate) override;

    const std::vector<slam::Slam::Result::MapPoint> &getMapPoints() const override { return mapPoints; }
    const MapPointIndex &getMapPointIndex() const override { return mapPointIndex; }
    std::shared_ptr<const void> getLatestSlamOutput() const override { return latestSlamOutput; }
    bool getSlamState() const override { return state; }

    void restartOdometry() override {
        candidates.clear();
        mapPoints.clear();
        mapPointIndex.clear();
        lidarScans.clear();
        // Poses in the old odometry's world: nothing of the new one links or
        // aligns through them.
        candidatePoses.clear();
        lastSentFrame = -1;
        odometryRestarted = true;
    }

    void connectDebugPublisher(DebugAPI *debugAPIIn) override {
        if (!debugAPIIn) return;
        debugAPI = debugAPIIn;
        slam::DebugPublisher *publisher = debugAPI->getSlamDebugPublisher(1);
        if (publisher) slam->setDebugPublisher(publisher);
    }

private:
    using Candidate = std::pair<int, std::shared_ptr<slam::Slam::Input>>;

    // Where the odometry has a candidate's frame: the camera pose of its trail
    // entry while the frame is in the track store's window, the last such
    // pose once the trail thinning has dropped it. SLAM needs it after the
    // candidate step: the next candidate's trail links to it, and a result
    // aligns the odometry world to the map through it. Keeping the frame in
    // the window instead would decide, for SLAM's sake, which poses the
    // odometry's trail holds.
    struct CandidatePose {
        int frameId = 0;
        double time = 0.0;
        Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    };
    using Pending = std::pair<int, std::shared_ptr<slam::Slam::AsyncResult>>;

    bool hasImageData(const tracker::FrameSet &frameSet) const {
        const std::shared_ptr<tracker::Image> &image = frameSet.images[0];
        return frameSet.hasCameraFrames() || (image && image->hasBitmap()) || frameSet.hasDescriptorKind();
    }

    bool isCandidate(const TrackStore &store, const tracker::FrameSet &frameSet, int trackingLabel, bool keepFlag);
    void makeCandidate(const EKF &filter, EKFVioAdapter &adapter, const TrackStore &store,
        ExternalPoseState *externalPose, const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
        const TrackerControlOutput &trackerOutput, int frameNumber);
    void sendDueCandidates(EKF &filter, TrackStore &store, EKFVioAdapter &adapter, ExternalPoseState *externalPose,
        GnssState *gnss, const tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames,
        int trackingLabel, int frameNumber);
    bool buildPoseTrail(const EKF &filter, const TrackStore &store, const Eigen::Matrix4d &imuToCamera,
        int frameNumber, int candidateFrame, std::vector<slam::Slam::Input::TrailPose> &trail) const;
    void addLinkedKeyFrame(std::vector<slam::Slam::Input::TrailPose> &trail) const;
    void refreshCandidatePoses(const EKF &filter, const TrackStore &store, const Eigen::Matrix4d &imuToCamera);
    const CandidatePose *findCandidatePose(int frameId) const;
    bool collectResults(EKF &filter, TrackStore &store, VisualUpdate &visualUpdate,
        const std::vector<tracker::Frame *> &trackingFrames, int frameNumber);
    bool applyResult(EKF &filter, TrackStore &store, VisualUpdate &visualUpdate,
        const std::vector<tracker::Frame *> &trackingFrames, slam::Slam::AsyncResult &asyncResult);
    void updateAlignment(const Eigen::Matrix4d &odometryToCamera, const Eigen::Matrix4d &mapToCamera);

    const Parameters &parameters;
    SessionResources &resources;
    CoordinateTransformer &transformer;
    PointCloudHandler &pointCloudHandler;
    std::unique_ptr<slam::Slam> slam;
    DebugAPI *debugAPI = nullptr;
    bool everyFrameMode;
    std::vector<slam::Slam::Result::MapPoint> mapPoints;
    MapPointIndex mapPointIndex;
    std::shared_ptr<const void> latestSlamOutput;
    std::deque<Candidate> candidates;
    std::deque<Pending> pendingResults;
    bool state = false;
    PointCloudHandler::LidarSamples lidarScans;
    std::vector<SlamFrameMatch> matches;
    std::vector<int> matchedFrameIds;
    std::vector<tracker::Frame *> candidateTrackingFrames;
    std::vector<tracker::Frame *> depthScratch;
    bool warnedWithoutDepth = false;
    // Odometry poses of the newest candidates' frames, oldest first.
    std::deque<CandidatePose> candidatePoses;
    // Frame of the newest candidate sent: SLAM links the next one to it.
    int lastSentFrame = -1;
    // Told to the next candidate sent.
    bool odometryRestarted = false;
};

bool SlamHandlerImpl::handleFrame(EKF &filter, TrackStore &store, EKFVioAdapter &adapter,
    ExternalPoseState *externalPose, GnssState *gnss, VisualUpdate &visualUpdate, int trackingLabel,
    const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
    const TrackerControlOutput &trackerOutput, bool keepFlag, bool &becameCandidate) {
    becameCandidate = false;
    adapter.update(trackingFrames);
    queueLidarScans(filter, sample, parameters.odometry.lidarIndex, lidarScans);
    if (!sample.frameSet || trackingFrames.empty()) return false;
    tracker::FrameSet &frameSet = *sample.frameSet;
    const int frameNumber = frameSet.frameNumber;
    refreshCandidatePoses(filter, store, trackingFrames[0]->getImuToCamera());

    if (isCandidate(store, frameSet, trackingLabel, keepFlag)) {
        makeCandidate(filter, adapter, store, externalPose, sample, trackingFrames, trackerOutput, frameNumber);
        becameCandidate = true;
    }

    const TrackerParameters &t = parameters.tracker;
    if (becameCandidate && t.keyframeStereoDepth && (t.useRectification || t.inputsRectified)) {
        pointCloudHandler.computeStereoDepth(frameSet);
    }
    if (becameCandidate || t.pointCloudEveryFrame) pointCloudHandler.computeDepthPointCloud(frameSet, trackingFrames);
    // Key frames take their clouds from the frame set's depth (with lidar,
    // from the scans): without depth the switch has no effect, which stereo
    // input without keyframeStereoDepth gives and nothing else would tell.
    // Texturing switches the colouring on by itself (engine building): the
    // warning names the switch the user set.
    if (becameCandidate && t.computeStereoPointCloud && !parameters.odometry.useLidar && !warnedWithoutDepth &&
        !frameSet.hasDepth(depthScratch)) {
        warnedWithoutDepth = true;
        const SlamParameters &s = parameters.slam;
        const bool texturing = s.meshTextures && s.denseReconstruction;
        util::logWarn("%s is set, but key frames have no depth to make their point clouds from (with stereo input, "
                      "set keyframeStereoDepth)",
            texturing ? "meshTextures" : "computeStereoPointCloud");
    }

    sendDueCandidates(filter, store, adapter, externalPose, gnss, frameSet, trackingFrames, trackingLabel, frameNumber);
    return collectResults(filter, store, visualUpdate, trackingFrames, frameNumber);
}

bool SlamHandlerImpl::isCandidate(
    const TrackStore &, const tracker::FrameSet &frameSet, int trackingLabel, bool keepFlag) {
    const SlamParameters &s = parameters.slam;
    const bool imageData = hasImageData(frameSet);
    // A source without images (a pre-tracked feed) has no frame numbers
    // worth a pattern: from then on every frame is considered.
    if (!imageData) everyFrameMode = true;
    if (everyFrameMode && frameSet.hasDescriptorKind()) util::logWarn("Switching SLAM mode.");
    const bool immediate = s.delayFrames + s.waitForResultsFrames == 0 && s.keyframeCandidateInterval <= 1;
    if (!keepFlag && !immediate) return false;
    // everyFrameMode is set whenever the interval is 0, so the modulo never
    // divides by zero.
    if (!everyFrameMode && static_cast<unsigned>(frameSet.frameNumber) % s.keyframeCandidateInterval != 0) {
        return false;
    }
    if (trackingLabel != TRACKING_LABEL_TRACKING || !imageData) return false;
    if (s.maxPendingSlamFrames != 0 && pendingResults.size() > s.maxPendingSlamFrames) return false;
    return candidates.size() + pendingResults.size() < kMaxSlamInputsInFlight;
}

void SlamHandlerImpl::makeCandidate(const EKF &filter, EKFVioAdapter &adapter, const TrackStore &store,
    ExternalPoseState *externalPose, const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
    const TrackerControlOutput &trackerOutput, int frameNumber) {
    std::shared_ptr<slam::Slam::Input> input = resources.slamInputPool.next();
    // The trail as it is now, while the candidate is the current pose: it is
    // sent as it is when the candidate's frame has left the window by the
    // time the candidate is due (a delay that reaches the thinned part of the
    // trail); otherwise it is rebuilt then with the refined poses.
    const Eigen::Matrix4d imuToCamera = trackingFrames[0]->getImuToCamera();
    buildPoseTrail(filter, store, imuToCamera, frameNumber, frameNumber, input->poseTrail);
    CandidatePose pose;
    pose.frameId = frameNumber;
    pose.time = filter.getTrailTime(-1);
    pose.worldToCamera =
        util::inversePoseMatrixTimes(filter.getTrailPosition(-1), filter.getTrailOrientation(-1), imuToCamera);
    candidatePoses.push_back(pose);
    if (candidatePoses.size() > kKeptCandidatePoses) candidatePoses.pop_front();
    input->features = trackerOutput.features;
    input->descriptors = trackerOutput.descriptors;
    input->frameSet = sample.frameSet;
    input->externalPoseAligned = externalPose && externalPose->isAligned();
    input->odometryRestarted = false;
    input->frameNumber = frameNumber;
    input->externalPoseConstraint = ExternalPoseConstraint();
    for (tracker::Feature &feature : input->features) {
        Eigen::Vector3d point;
        const int camera = feature.cameraIndex[0];
        const bool inRange = camera >= 0 && camera < static_cast<int>(trackingFrames.size());
        if (inRange && VioAdapter::getFeaturePointWithinLimits(adapter, feature.id, parameters, true, point)) {
            const Eigen::Matrix4d cameraToWorld =
                adapter.getCurrentCameraMatrix(trackingFrames[static_cast<std::size_t>(camera)]->getImuToCamera());
            feature.depth = static_cast<float>((point - cameraToWorld.block<3, 1>(0, 3)).norm());
        } else {
            feature.depth = -1.0f;
        }
    }
    candidates.emplace_back(frameNumber, std::move(input));
}

bool SlamHandlerImpl::buildPoseTrail(const EKF &filter, const TrackStore &store, const Eigen::Matrix4d &imuToCamera,
    int frameNumber, int candidateFrame, std::vector<slam::Slam::Input::TrailPose> &trail) const {
    trail.clear();
    const int n = static_cast<int>(store.size());
    const EkfStateLayout &layout = filter.getStateLayout();
    const int trailLength = static_cast<int>(layout.trailLength());
    const Eigen::MatrixXd &covariance = filter.getCovariance();
    const double covarianceScale = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    // SLAM sums the entries from the candidate back to the previous key
    // frame into the link between the two. Summing step-wise conditional
    // covariances would treat the steps' errors as independent, while the
    // filter's errors over neighbouring steps are strongly correlated: a
    // chain of such links claims a small part of its real error. So each
    // entry holds the growth of the candidate's conditional covariance given
    // the older pose, and any such sum is the conditional covariance over the
    // whole span.
    int candidate = -1;
    Eigen::Matrix<double, 3, 6> spanUncertainty = Eigen::Matrix<double, 3, 6>::Zero();
    for (int i = 0; i + 1 < n; ++i) {
        // Frames newer than the candidate are not SLAM's yet.
        if (parameters.slam.delayFrames != 0 && store.getFrameId(i + 1) > candidateFrame) continue;
        if (candidate < 0) candidate = i;
        slam::Slam::Input::TrailPose pose;
        if (i + 1 < n - 1 && i + 1 < trailLength) {
            const Eigen::Matrix<double, 3, 6> span = motionUncertaintyLayout(conditionalPoseCovariance(
                covariance, layout.trailPositionIndex(candidate), layout.trailPositionIndex(i + 1), covarianceScale));
            pose.motionUncertainty = span - spanUncertainty;
            spanUncertainty = span;
        }
        const int filterIndex = i == 0 ? -1 : i;
        pose.time = filter.getTrailTime(filterIndex);
        pose.frameId = i == 0 ? frameNumber : store.getFrameId(i + 1);
        pose.worldToCamera = util::inversePoseMatrixTimes(
            filter.getTrailPosition(filterIndex), filter.getTrailOrientation(filterIndex), imuToCamera);
        trail.push_back(pose);
    }
    return !trail.empty();
}

void SlamHandlerImpl::refreshCandidatePoses(
    const EKF &filter, const TrackStore &store, const Eigen::Matrix4d &imuToCamera) {
    for (CandidatePose &pose : candidatePoses) {
        // Entry x of the window is trail pose x - 1 (entry 0, the current
        // pose, shares its id with entry 1 between steps).
        const int x = store.findFrameIndex(pose.frameId);
        if (x < 0) continue;
        pose.time = filter.getTrailTime(x - 1);
        pose.worldToCamera = util::inversePoseMatrixTimes(
            filter.getTrailPosition(x - 1), filter.getTrailOrientation(x - 1), imuToCamera);
    }
}

const SlamHandlerImpl::CandidatePose *SlamHandlerImpl::findCandidatePose(int frameId) const {
    for (const CandidatePose &pose : candidatePoses) {
        if (pose.frameId == frameId) return &pose;
    }
    return nullptr;
}

void SlamHandlerImpl::addLinkedKeyFrame(std::vector<slam::Slam::Input::TrailPose> &trail) const {
    // SLAM links the candidate to the previous one sent through the trail
    // entry of that frame; once the thinning has dropped the frame, the
    // remembered pose stands in, placed by time. The motion uncertainty
    // summed up to it is then the candidate's conditional covariance given
    // the next older trail pose: somewhat more than given the linked frame
    // itself, never less. Its own entry adds nothing, so the sums up to the
    // older entries stay what they were. Older than the whole trail (only
    // after long gaps) nothing bounds that sum, and SLAM gets no link.
    if (lastSentFrame < 0 || trail.empty()) return;
    for (const slam::Slam::Input::TrailPose &entry : trail) {
        if (entry.frameId == lastSentFrame) return;
    }
    const CandidatePose *pose = findCandidatePose(lastSentFrame);
    if (!pose) return;
    std::size_t k = 1;
    while (k < trail.size() && trail[k].time >= pose->time) ++k;
    if (k >= trail.size()) return;
    slam::Slam::Input::TrailPose linked;
    linked.worldToCamera = pose->worldToCamera;
    linked.time = pose->time;
    linked.frameId = pose->frameId;
    trail.insert(trail.begin() + static_cast<std::ptrdiff_t>(k), linked);
}

void SlamHandlerImpl::sendDueCandidates(EKF &filter, TrackStore &store, EKFVioAdapter &adapter,
    ExternalPoseState *externalPose, GnssState *gnss, const tracker::FrameSet &frameSet,
    const std::vector<tracker::Frame *> &trackingFrames, int trackingLabel, int frameNumber) {
    const Eigen::Matrix4d imuToCamera = trackingFrames[0]->getImuToCamera();
    while (!candidates.empty()) {
        const int f = candidates.front().first;
        if (static_cast<long long>(frameNumber) - f < static_cast<long long>(parameters.slam.delayFrames)) return;
        std::shared_ptr<slam::Slam::Input> input = std::move(candidates.front().second);
        candidates.pop_front();
        if (trackingLabel != TRACKING_LABEL_TRACKING) continue;
        // The trail taken when the candidate was made stays when the
        // candidate's frame is no longer in the window.
        if (f == frameNumber || store.findFrameIndex(f) >= 0) {
            buildPoseTrail(filter, store, imuToCamera, frameNumber, f, input->poseTrail);
        }
        if (input->poseTrail.empty()) return;
        addLinkedKeyFrame(input->poseTrail);
        const slam::Slam::Input::TrailPose &newest = input->poseTrail.front();

        input->pointCloud.positions.clear();
        input->pointCloud.normals.clear();
        input->pointCloud.colors.clear();
        input->pointCloud.centroid.setZero();
        if (!lidarScans.empty()) {
            adapter.update(trackingFrames);
            pointCloudHandler.computeLidarPointCloud(adapter, lidarScans, input->pointCloud,
                static_cast<unsigned>(newest.frameId), newest.time, newest.worldToCamera);
        }
        frameSet.getTrackingFrames(candidateTrackingFrames);

        std::unique_ptr<SampleSync::PoseSample> pose;
        if (externalPose) pose = externalPose->takeNearestSample(newest.time);
        std::optional<SampleSync::GnssSample> fix;
        if (gnss) fix = gnss->takeNearestSample(newest.time);
        if (pose) {
            input->externalPoseConstraint =
                makeExternalPoseConstraint(*pose, adapter, true, false, candidateTrackingFrames, parameters);
        } else if (fix) {
            SampleSync::PoseSample fromFix;
            fromFix.time = fix->time;
            fromFix.position = fix->position;
            fromFix.orientation.setZero();
            fromFix.positionCovariance = fix->covariance;
            fromFix.orientationVariance = 0;
            input->externalPoseConstraint =
                makeExternalPoseConstraint(fromFix, adapter, true, true, candidateTrackingFrames, parameters);
        }
        input->odometryRestarted = odometryRestarted;
        odometryRestarted = false;
        lastSentFrame = f;
        pendingResults.emplace_back(f, slam->process(std::move(input)));
    }
}

bool SlamHandlerImpl::collectResults(EKF &filter, TrackStore &store, VisualUpdate &visualUpdate,
    const std::vector<tracker::Frame *> &trackingFrames, int frameNumber) {
    const SlamParameters &s = parameters.slam;
    const long long due = static_cast<long long>(s.delayFrames) + s.waitForResultsFrames;
    bool applied = false;
    while (!pendingResults.empty()) {
        Pending &pending = pendingResults.front();
        if (static_cast<long long>(frameNumber) - pending.first < due) break;
        if (!s.blockingSlamResults &&
            pending.second->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            break;
        }
        // Taken off the queue first: a result that rethrows the pipeline's
        // failure is not waited for again at destruction.
        const std::shared_ptr<slam::Slam::AsyncResult> asyncResult = std::move(pending.second);
        pendingResults.pop_front();
        if (!applied) {
            applied = applyResult(filter, store, visualUpdate, trackingFrames, *asyncResult);
        } else {
            // At most one result per frame: a newer one that is also due is
            // only waited for, so that its failure still surfaces.
            asyncResult->future.get();
        }
    }
    return applied;
}

bool SlamHandlerImpl::applyResult(EKF &filter, TrackStore &store, VisualUpdate &visualUpdate,
    const std::vector<tracker::Frame *> &trackingFrames, slam::Slam::AsyncResult &asyncResult) {
    const std::shared_ptr<slam::Slam::Result> result = asyncResult.future.get();
    matches.clear();
    matchedFrameIds.clear();
    // The alignment goes through the newest key frame still in the window;
    // when none is, through the newest one whose pose the hand-over
    // remembers.
    VELMORA_ASSERT(transformer.isImuToCameraKnown());
    std::optional<std::pair<std::size_t, Eigen::Matrix4d>> aligning;
    for (std::size_t r = 0; r < result->keyFrames.size(); ++r) {
        const int frameId = result->keyFrames[r].frameId;
        const int x = store.findFrameIndex(frameId);
        if (x < 0) continue;
        matches.push_back({x, r, frameId});
        matchedFrameIds.push_back(frameId);
    }
    for (std::size_t r = 0; r < result->keyFrames.size() && !aligning && matches.empty(); ++r) {
        const CandidatePose *pose = findCandidatePose(result->keyFrames[r].frameId);
        if (pose) aligning.emplace(r, pose->worldToCamera);
    }
    if (matches.empty() && !aligning) return false;
    state = result->state;

    const SlamParameters &s = parameters.slam;
    if ((s.fixedMap || s.slamFeedback) && s.slamFeedbackMode != 0 && !matches.empty()) {
        visualUpdate.updateStateTracks(filter, store, trackingFrames, *result, matches);
        store.setProtectedFrames(matchedFrameIds);
    }

    if (!matches.empty()) {
        // After the feedback, which may have moved the trail.
        const SlamFrameMatch &first = matches.front();
        const int trailIndex = first.trackStoreIndex - 1;
        aligning.emplace(first.resultIndex, util::inversePoseMatrixTimes(filter.getTrailPosition(trailIndex),
                                                filter.getTrailOrientation(trailIndex),
                                                trackingFrames[0]->getImuToCamera()));
    }
    updateAlignment(aligning->second, result->keyFrames[aligning->first].pose);

    if (result->mesh) {
        latestSlamOutput = result->mesh;
        if (debugAPI && debugAPI->observer) debugAPI->observer->publishSlamOutput(latestSlamOutput);
    }

    mapPointIndex.clear();
    mapPoints.clear();
    const Eigen::Matrix4d &odometryFromMap = transformer.getPoseTransform();
    for (std::size_t n = 0; n < result->mapPoints.size(); ++n) {
        const slam::Slam::Result::MapPoint &point = result->mapPoints[n];
        if (point.trackId >= 0) mapPointIndex[point.trackId] = n;
        mapPoints.push_back(point);
        mapPoints.back().position = (odometryFromMap * point.position.homogeneous()).head<3>();
    }
    return true;
}

void SlamHandlerImpl::updateAlignment(const Eigen::Matrix4d &odometryToCamera, const Eigen::Matrix4d &mapToCamera) {
    // Outputs are T_map = mapFromOdometry T_odometry: the transformer's pose
    // transform holds odometryFromMap, its point transform mapFromOdometry.
    const Eigen::Matrix4d cameraToOdometry = odometryToCamera.inverse();
    const Eigen::Matrix4d odometryFromMap = cameraToOdometry * mapToCamera;
    const Eigen::Matrix4d mapFromOdometry = mapToCamera.inverse() * odometryToCamera;
    // A small change of alignment is noise of SLAM's pose: keeping the old
    // one spares outputs a jitter of that size.
    const Eigen::Vector4d centre = cameraToOdometry.col(3);
    const double limit = parameters.odometry.slamAlignmentUpdateDistance;
    const Eigen::Vector4d moved = transformer.getPointTransform() * centre - mapFromOdometry * centre;
    if (moved.head<3>().squaredNorm() <= limit * limit) return;
    transformer.setPoseTransform(odometryFromMap);
    transformer.setPointTransform(mapFromOdometry);
}

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(
    SessionResources &resources, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler) {
    const Parameters &parameters = resources.parameters;
    if (!parameters.slam.useSlam) return std::make_unique<SlamHandlerWithoutSlam>(pointCloudHandler);
    if (!resources.slamFactory) {
        util::fatal("useSlam is set, but no SLAM stage factory was handed to the back end");
    }
    checkSlamTrailBudget(parameters);
    std::unique_ptr<slam::Slam> slam = resources.slamFactory->create(parameters);
    VELMORA_ASSERT(slam);
    return std::make_unique<SlamHandlerImpl>(resources, std::move(slam), transformer, pointCloudHandler);
}

} // namespace odometry
