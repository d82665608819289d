#include "odometry/session/session.hpp"

#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "core/util/timing_stats.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/session/duplicate_frame_check.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/filter/gnss_state.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/filter/stationarity_detector.hpp"
#include "odometry/filter/stationarity_gate.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/tracker_control.hpp"
#include "odometry/tracking_label.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/visual/visual_update.hpp"
#include "odometry/visual/vps_alignment.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace odometry {

BackEndBase::~BackEndBase() = default;

SessionResources::SessionResources(const Parameters &parameters, SlamFactory *slamFactory)
    : parameters(parameters), slamFactory(slamFactory), pointCloudPool("session point cloud"),
      slamInputPool("SLAM input store") {
    // An input waiting in the pool would keep its frame set, with the
    // images, from going back to the frame-set pool until it is reused.
    slamInputPool.setRelease([](slam::Slam::Input &input) { input.frameSet.reset(); });
}

SessionResources::~SessionResources() = default;

namespace {

// Velocity uncertainty of a filter that starts from a carried-over pose
// (m/s, one standard deviation): motion at up to a brisk walk or a slow
// vehicle's pace.
constexpr double CARRIED_POSE_VELOCITY_STD = 1.0;

// What a filter hands its successor when that one keeps the pose and the
// motion of the moment is known (world frame, filter scale).
struct CarriedMotion {
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    // Of the orientation quaternion (w, x, y, z).
    Eigen::Matrix4d orientationCovariance = Eigen::Matrix4d::Zero();
};

// What a filter that has not tracked yet hands its successor when control
// restarts it without its pose: its velocity, orientation and IMU biases with
// their joint covariance (world frame, filter scale), learnt from all its IMU
// readings and pictures. They go together: the tilt read from the
// accelerometer and the accelerometer bias share the same readings, so their
// errors are bound to each other. The heading is the new world's own choice,
// so its variance is left out, as at a fresh start.
struct CarriedStart {
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    // From the velocity to the accelerometer bias, in the filter's order.
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
};

// Puts `block` in place of the covariance of the state entries from `first`
// on, dropping their correlations with the rest of the state: what a start
// takes over replaces what the fresh filter assumed of those entries.
void replaceCovarianceBlock(Eigen::MatrixXd &covariance, Eigen::Index first, const Eigen::MatrixXd &block) {
    const Eigen::Index size = block.rows();
    covariance.middleRows(first, size).setZero();
    covariance.middleCols(first, size).setZero();
    covariance.block(first, first, size, size) = block;
}

class Session : public BackEnd {
public:
    explicit Session(std::unique_ptr<SessionResources> resourcesIn)
        : resources(std::move(resourcesIn)), parameters(resources->parameters), ekf(EKF::create(parameters)),
          trackStore(parameters) {
        const VioParameters &o = parameters.odometry;
        trackStore.addFrame(0, 0.0);
        visualUpdate = VisualUpdate::create(parameters);
        vpsAlignment = VpsAlignment::create(parameters);
        if (o.useGnssFusion) gnss = GnssState::create(parameters);
        if (o.useExternalPoseFusion) externalPose = ExternalPoseState::create(parameters);
        quality = TrackingQualityEstimator::create(parameters);
        trackerControl = TrackerControl::create(parameters);
        vioAdapter = EKFVioAdapter::create(*ekf, trackStore, parameters);
        if (parameters.tracker.duplicateFrameCheck) duplicateCheck = DuplicateFrameCheck::create(parameters);
        if (o.useImuStationarityTest) {
            stationarityDetector = std::make_unique<StationarityDetector>(parameters);
            stationarityGate = std::make_unique<StationarityGate>(parameters);
        }
        if (!resources->slamHandler) {
            resources->coordinateTransformer = CoordinateTransformer::create(parameters);
            resources->pointCloudHandler = PointCloudHandler::create(parameters);
            resources->slamHandler =
                SlamHandler::create(*resources, *resources->coordinateTransformer, *resources->pointCloudHandler);
        } else {
            resources->slamHandler->restartOdometry();
        }
        coordinateTransformer = resources->coordinateTransformer.get();
        pointCloudHandler = resources->pointCloudHandler.get();
        slamHandler = resources->slamHandler.get();
        if (o.useEkfInit && parameters.tracker.useStereo) ekfInit = EkfInit::create(parameters);
        if (resources->debugSlot) connectDebugAPI(*resources->debugSlot);
    }

    std::unique_ptr<SessionResources> takeResources() { return std::move(resources); }

    // The motion a successor that keeps the pose may start from: the
    // velocity and its covariance, and the uncertainty of the orientation,
    // when tracking is good now, so that lastGoodPosition is of the last
    // frame and they all belong together. Otherwise nothing: after a loss
    // the velocity is no better than the position of long ago, and after a
    // gap of the IMU clock it is of the moment before, with a motion in
    // between that no sample measured.
    //
    // A clock that steps back is another matter: time cannot run backwards,
    // so the stamps were reset while the samples went on, and the motion of
    // the moment before (a fraction of a second: the earlier clock's samples
    // still queued at the step are dropped) is the motion now, at its own
    // uncertainty. Left open, or as uncertain as an open one, the velocity
    // of a monocular filter, whose visual updates do not fix the speed, is
    // learnt again from the first few frames' short baselines, and can
    // settle on a wrong scale.
    bool goodMotion(CarriedMotion &motion) const {
        if (!initialized || !quality->isGood()) return false;
        if (clockBroken && !clockSteppedBack) return false;
        motion.velocity = ekf->getVelocity();
        motion.velocityCovariance = ekf->getVelocityCovariance();
        const int ori = EkfStateLayout(parameters).index(EkfVariable::ORI);
        motion.orientationCovariance = ekf->getCovariance().block<4, 4>(ori, ori);
        return motion.velocity.allFinite() && motion.velocityCovariance.allFinite() &&
            motion.orientationCovariance.allFinite();
    }

    bool canRideOutLoss() const override {
        if (!initialized || clockBroken) return false;
        if (!ekf->getState().allFinite()) return false;
        // The filter keeps its covariance scaled by covarianceScale^2.
        const double scale = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
        const Eigen::Matrix3d covariance = ekf->getPositionCovariance() / scale;
        if (!covariance.allFinite()) return false;
        const double bound = parameters.odometry.lostResetPositionStd;
        return covariance.diagonal().maxCoeff() <= bound * bound;
    }

    void carryMotion(const CarriedMotion &motion) {
        carriedMotion = motion;
        carriedMotionSet = true;
    }

    // The start a successor that does not keep the pose may take over (see
    // CarriedStart). Restarted without it, a filter would read its tilt from
    // one accelerometer sample, which in motion is off by the acceleration
    // over g, and would hold a moving device to the start-up assumption of
    // rest. After a gap of the IMU clock nothing is handed over (the motion
    // in between went unmeasured).
    bool untrackedStart(CarriedStart &start) const {
        if (!initialized) return false;
        if (clockBroken && !clockSteppedBack) return false;
        const EkfStateLayout layout(parameters);
        const int first = layout.index(EkfVariable::VEL);
        const int size = layout.index(EkfVariable::BAA) + 3 - first;
        const int ori = layout.index(EkfVariable::ORI) - first;
        start.orientation = ekf->getOrientation();
        if (!start.orientation.allFinite() || start.orientation.norm() == 0) return false;
        start.state = ekf->getState().segment(first, size);
        start.covariance = ekf->getCovariance().block(first, first, size, size);
        // The projection removes the rotations about the world's vertical
        // (q (x) z) and along q itself, which is no rotation.
        const Eigen::Vector4d u = start.orientation.normalized();
        const Eigen::Vector4d heading(-u(3), u(2), -u(1), u(0));
        Eigen::MatrixXd T = Eigen::MatrixXd::Identity(size, size);
        T.block<4, 4>(ori, ori) -= u * u.transpose() + heading * heading.transpose();
        start.covariance = T * start.covariance * T.transpose();
        start.orientation = u;
        start.state.segment<4>(ori) = u;
        return start.state.allFinite() && start.covariance.allFinite();
    }

    void carryStart(const CarriedStart &start) {
        carriedStart = start;
        carriedStartSet = true;
    }

    void lockBiases() override { ekf->lockBiases(); }

    void conditionOnLastPose() override { condition(false); }

    void connectDebugAPI(DebugAPI &debugAPI) override {
        resources->debugSlot = &debugAPI;
        slamHandler->connectDebugPublisher(&debugAPI);
        DebugObserver *observer = debugAPI.observer;
        if (!observer) return;
        pointCloudHandler->setDebugAPI(observer);
        if (ekfInit) ekfInit->setDebugAPI(observer);
        visualUpdate->setDebugAPI(observer);
        trackerControl->setDebugAPI(observer);
    }

    std::string getDebugStatus() const override {
        std::ostringstream text;
        text << ekf->toDebugString() << ", trail len (s) "
             << trackStore.getFrameTime(0) - trackStore.getFrameTime(static_cast<int>(trackStore.size()) - 1);
        const std::string qualityText = quality->getStatusText();
        if (!qualityText.empty()) text << ", " << qualityText;
        return text.str();
    }

    int processSyncedSample(SyncedSample &sample, Output &out) override;

    void addPoseSample(const SampleSync::PoseSample &pose) override {
        VELMORA_ASSERT(initialized);
        if (!externalPose) return;
        externalPose->addSample(pose, ekf.get(), trackStore);
        if (externalPose->isAligned()) externalPoseApplied = true;
    }

    void computeOutput(double t, Output &out, bool atTrigger) override {
        coordinateTransformer->computeOutput(t, out, atTrigger, *ekf, trackStore);
        int label = quality->getStatus();
        const SlamParameters &s = parameters.slam;
        if (label == TRACKING_LABEL_TRACKING && s.useSlam && !slamHandler->getSlamState() &&
            (s.fixedMap || s.useLandmarks || s.useAbsolutePosePrior)) {
            label = TRACKING_LABEL_AWAITING_MAP;
        }
        if (parameters.odometry.requireExternalPoseForTracking && !externalPoseApplied) {
            label = TRACKING_LABEL_INITIALIZING;
        }
        // After a gap or a jump of the IMU clock nothing ties the estimate
        // to the motion any more: lost, for good (control resets it).
        if (clockBroken) label = TRACKING_LABEL_LOST;
        out.label = label;
        out.stationaryVisual = false;
        out.stationaryImu = ekf->getStatus();
        if (gnss) {
            out.gnssOutput = gnss->getEnuVioOutput(*ekf);
            out.absoluteInputs.gnss = gnss->getCounts();
        }
        if (externalPose) out.absoluteInputs.externalPose = externalPose->getCounts();
        out.absoluteInputs.vps = vpsAlignment->getCounts();
    }

    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        lastGoodPosition = position;
        initialOrientation = orientation;
        initialPoseSet = true;
    }

    bool getTime(double &t) const override { return ekf->getTime(t); }
    double getTimeShift() const override { return ekf->getTimeShift(); }
    Eigen::Vector3d getLastGoodPosition() const override { return lastGoodPosition; }
    Eigen::Vector4d getOrientation() const override { return ekf->getOrientation(); }
    Eigen::MatrixXd copyCovariance() const override { return ekf->copyCovariance(); }
    int getTrackStateStart() const override { return ekf->getExtraVectorIndex(0); }
    void copyOutputState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override {
        coordinateTransformer->copyOutputState(state, covariance);
    }

private:
    DebugObserver *observer() const { return resources->debugSlot ? resources->debugSlot->observer : nullptr; }

    void condition(bool periodic) {
        double t = 0;
        // Before the filter has a time there is no pose to condition on.
        if (!ekf->getTime(t)) return;
        if (periodic && lastConditionTime != 0 &&
            t - lastConditionTime < parameters.odometry.conditionOnLastPoseInterval) {
            return;
        }
        trackStore.slotTable().clear();
        ekf->conditionOnLastPose();
        lastConditionTime = t;
    }

    void propagate(const SyncedSample &sample);
    void publishImuSample(const ImuPair &imu);
    bool applyVisualStationarity(double dt, bool apply);
    void checkClock(double t);
    void startVelocity();
    void startFromCarriedStart();
    // Judges from the tracked view whether the device started in motion and
    // whether a still view holds it at rest.
    void judgeViewMotion();
    // The frame's output record after its updates: pose, flags, point
    // features and SLAM output; the frame's end is published.
    void completeOutput(double t, const tracker::FrameSet &frameSet, Output &out);
    void updateWindow(const SyncedSample &sample, tracker::FrameSet &frameSet, Output &out, bool candidate, bool keep);
    // The frame enters the window at its front, in place of the previous
    // one when that was no key frame.
    void placeInWindow(double t, int frameNumber, bool candidate, bool keep);
    // The visual update of the window, or the filter's initialisation; the
    // update counts go to updateStats.
    void updateFromWindow(tracker::FrameSet &frameSet, bool candidate, FrameVisualization *visualization);
    // The point features of the frame after its visual update.
    void computeFramePointFeatures(tracker::FrameSet &frameSet);
    // The session's part of the frame's visualisation record.
    void fillFrameVisualization(FrameVisualization &visualization);
    void fuseVps(const SyncedSample &sample);

    Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const {
        return vioAdapter->getCurrentCameraPose(imuToCamera);
    }

    std::unique_ptr<SessionResources> resources;
    const Parameters &parameters;
    std::unique_ptr<EKF> ekf;
    TrackStore trackStore;
    // These three are the resources' (they outlive a reset).
    SlamHandler *slamHandler = nullptr;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<VpsAlignment> vpsAlignment;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<ExternalPoseState> externalPose;
    std::unique_ptr<TrackingQualityEstimator> quality;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateCheck;
    std::unique_ptr<StationarityDetector> stationarityDetector;
    std::unique_ptr<StationarityGate> stationarityGate;
    CoordinateTransformer *coordinateTransformer = nullptr;
    PointCloudHandler *pointCloudHandler = nullptr;
    bool initialized = false;
    bool initialPoseSet = false;
    bool clockBroken = false;
    // The break was a step back of the clock (not a gap).
    bool clockSteppedBack = false;
    // The start took over the predecessor's motion (with its pose, or with
    // its tilt and velocity), not the assumption of a device at rest.
    bool startedFromCarriedPose = false;
    // Whether the camera has judged the first frame pair (still or moving),
    // and found the device moving: the start-up assumption of a device at
    // rest is then wrong.
    bool startMotionJudged = false;
    bool startedInMotion = false;
    bool previousFrameTracked = false;
    // The predecessor's motion, for a start from a carried-over pose.
    bool carriedMotionSet = false;
    CarriedMotion carriedMotion;
    // The predecessor's tilt, velocity and IMU biases, for a restart without
    // the pose.
    bool carriedStartSet = false;
    CarriedStart carriedStart;
    // The newest trail frame entered the window as a key frame (or as the
    // first frame): a still camera does not replace it, so that the visual
    // update keeps a baseline to it.
    bool newestIsKeyFrame = false;
    // The still-view zero-velocity update of this frame went in.
    bool stillViewApplied = false;
    // Time of the last window step that kept the newest frame, for the pace
    // of a still view.
    double lastWindowKeepTime = -std::numeric_limits<double>::infinity();
    // The picture stands still while the IMU says the device moves.
    bool pictureContradictsImu = false;
    Eigen::Vector3d lastGoodPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d initialOrientation = Eigen::Vector4d(1, 0, 0, 0);
    double lastConditionTime = 0;
    // Set once an external pose has reset the filter.
    bool externalPoseApplied = false;
    std::vector<PointFeature> framePointFeatures;
    bool requestKeyFrame = false;
    std::vector<TrackCandidate> storedFeatureIndices;
    TrackerControl::Output trackerOutput;
    VisualUpdateStats updateStats;
    std::vector<tracker::Frame *> trackingFrames;
    // Scratch of the frame visualisation.
    std::vector<Eigen::Vector3d> mapPointPositions;
    // Gyroscope readings since the previous frame.
    Eigen::Vector3d frameGyroscopeSum = Eigen::Vector3d::Zero();
    int frameGyroscopeCount = 0;
};

void Session::startVelocity() {
    // A filter that starts from a carried-over pose starts with the device in
    // whatever motion it was. The predecessor's velocity, when it was
    // tracking well up to the reset, is that motion with its uncertainty:
    // without it a monocular filter drifts by the unknown velocity times the
    // seconds its visual updates need to learn the motion again. Without it
    // the velocity is left open: a velocity prior of the start-up kind (a
    // device at rest) would hold the new filter back while it learns.
    const int vel = EkfStateLayout(parameters).index(EkfVariable::VEL);
    const double scale = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    Eigen::VectorXd state = ekf->getState();
    Eigen::MatrixXd covariance = ekf->getCovariance();
    if (carriedMotionSet) {
        state.segment<3>(vel) = carriedMotion.velocity;
        replaceCovarianceBlock(covariance, vel, carriedMotion.velocityCovariance);
    } else {
        replaceCovarianceBlock(covariance, vel,
            CARRIED_POSE_VELOCITY_STD * CARRIED_POSE_VELOCITY_STD * scale * Eigen::Matrix3d::Identity());
    }
    ekf->setState(state);
    ekf->setCovariance(covariance);
}

void Session::startFromCarriedStart() {
    // The origin stays the new world's own; the rest of the motion, with its
    // joint uncertainty, is the predecessor's. The device moves as the
    // predecessor last knew it: neither the start-up prior of a device at
    // rest nor a velocity reopened by the first moving views applies (see
    // startedFromCarriedPose).
    ekf->resetPose(ekf->getPosition(), carriedStart.orientation, -1);
    const EkfStateLayout layout(parameters);
    const int first = layout.index(EkfVariable::VEL);
    const auto size = carriedStart.state.size();
    Eigen::VectorXd state = ekf->getState();
    Eigen::MatrixXd covariance = ekf->getCovariance();
    state.segment(first, size) = carriedStart.state;
    replaceCovarianceBlock(covariance, first, carriedStart.covariance);
    ekf->setState(state);
    ekf->setCovariance(covariance);
    startedFromCarriedPose = true;
}

void Session::checkClock(double t) {
    double filterTime = 0;
    if (clockBroken || !initialized || !ekf->getTime(filterTime)) return;
    const double gap = t - filterTime;
    if (gap > parameters.odometry.maxImuGap || -gap > parameters.odometry.maxImuGap) {
        util::logWarn("IMU time jumps by %.3f s (at %.6f s): tracking is lost", gap, t);
        clockBroken = true;
        clockSteppedBack = gap < 0;
    }
}

void Session::propagate(const SyncedSample &sample) {
    const ImuPair &imu = sample.imu;
    const VioParameters &o = parameters.odometry;
    checkClock(imu.time);
    if (std::abs(imu.time - imu.accelerometerTime) > 0.025) {
        util::logWarn("Large acc-gyro timestamp difference: %.3f", imu.time - imu.accelerometerTime);
    }
    if (!initialized) {
        ekf->initializeOrientation(imu.accelerometer);
        if (initialPoseSet) {
            // The carried-over orientation is taken whole, tilt included. One
            // accelerometer reading taken in motion misreads the tilt by the
            // acceleration over g (a few degrees at a walk), and the gravity
            // that error leaks into the horizontal moves a filter that has
            // yet to learn its velocity by metres within seconds; the
            // predecessor's tilt is its estimate from all its readings and
            // pictures. It keeps the tilt uncertainty of a fresh start unless
            // the predecessor hands over its motion: then the orientation is
            // that of the moment, at the predecessor's own uncertainty, so
            // that the new filter's first visual updates, over short
            // baselines, do not turn it.
            ekf->resetPose(lastGoodPosition, initialOrientation, -1);
            if (carriedMotionSet) {
                const int ori = EkfStateLayout(parameters).index(EkfVariable::ORI);
                Eigen::MatrixXd covariance = ekf->getCovariance();
                replaceCovarianceBlock(covariance, ori, carriedMotion.orientationCovariance);
                ekf->setCovariance(covariance);
            }
            startVelocity();
            startedFromCarriedPose = true;
        } else if (carriedStartSet) {
            startFromCarriedStart();
        }
        initialized = true;
    }
    ekf->predict(imu.time, imu.gyroscope, imu.accelerometer);
    ekf->normalizeOrientations(true);
    frameGyroscopeSum += imu.gyroscope;
    ++frameGyroscopeCount;

    if (gnss && sample.hasGnss) gnss->addSample(sample.gnss, ekf.get());
    if (stationarityDetector) {
        // The accelerometer's verdict reaches the filter only where the
        // gyroscope and the filter's velocity allow a rest (see
        // StationarityGate).
        stationarityDetector->push(imu.accelerometer);
        stationarityGate->push(imu.time, imu.gyroscope);
        ekf->setStatus(stationarityDetector->isStationary() && stationarityGate->allows(*ekf));
    }
    // The start-up prior stands for a device that starts at rest; a filter
    // that takes over a pose after a reset starts with the device in
    // whatever motion it was, and one whose first frames moved did not
    // start at rest (see startVelocity).
    if (o.useStartupVelocityPrior && !startedFromCarriedPose && !startedInMotion) ekf->applyStartupVelocityPrior();
    if (o.useHorizontalSpeedLimit && ekf->getHorizontalSpeed() > o.horizontalSpeedLimit) {
        updateHorizontalSpeed(*ekf, o.horizontalSpeedTarget, o.horizontalSpeedVariance);
    }
    if (sample.hasAltitude && ekf->getPosition().z() > static_cast<double>(o.farStereoDistance)) {
        const int i = trackStore.nearestFrameIndex(sample.altitude.time);
        if (i < ekf->getCameraTrailLength()) updateAltitude(*ekf, sample.altitude.altitude, o.altitudeStd, i - 1);
    }
    if (o.conditionOnLastPoseInterval > 0) condition(true);
    if (observer()) publishImuSample(imu);
}

bool Session::applyVisualStationarity(double dt, bool apply) {
    const VioParameters &o = parameters.odometry;
    const double s = o.covarianceScale * o.covarianceScale;
    // A still picture is not yet a still device: at the start of a motion
    // the picture lags the IMU, and a camera can repeat its last picture.
    // The updates go in only when the IMU agrees, that is when the velocity
    // and the bias-corrected mean rate since the last frame are both
    // consistent with zero at the filter's own uncertainty (95 % tests).
    const double quantile = util::chiSquareQuantile95(3);
    const Eigen::Vector3d velocity = ekf->getVelocity();
    const Eigen::Matrix3d velocityCovariance =
        ekf->getVelocityCovariance() / s + (o.visualStationaryVelocityVariance / dt) * Eigen::Matrix3d::Identity();
    if (velocity.dot(velocityCovariance.ldlt().solve(velocity)) > quantile) return false;
    Eigen::Vector3d meanRate = Eigen::Vector3d::Zero();
    const bool haveRate = frameGyroscopeCount > 0;
    if (haveRate) {
        meanRate = frameGyroscopeSum / double(frameGyroscopeCount);
        const Eigen::Vector3d rate = meanRate - ekf->getGyroscopeBias();
        const double noise = o.gyroscopeNoiseStd * o.gyroscopeNoiseStd / dt;
        const Eigen::Vector3d variance = ekf->getGyroscopeBiasVariance() / s + Eigen::Vector3d::Constant(noise);
        if (rate.cwiseAbs2().cwiseQuotient(variance).sum() > quantile) return false;
    }
    if (!apply) return true;
    updateZeroVelocity(*ekf, o.visualStationaryVelocityVariance / dt);
    // The rate a still device reads is its bias: the mean over the frame
    // interval, whose white noise the variance per second describes.
    if (o.visualStationaryGyroBiasVariance > 0 && haveRate) {
        updateGyroscopeBias(*ekf, meanRate, o.visualStationaryGyroBiasVariance / dt);
    }
    ekf->normalizeOrientations(false);
    return true;
}

void Session::publishImuSample(const ImuPair &imu) {
    // Bias-corrected readings turned into the world frame (R(q) maps world
    // vectors into the IMU frame, so R(q)^T brings them back).
    const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(ekf->getOrientation()).transpose();
    const Eigen::Vector3d rate = imuToWorld * (imu.gyroscope - ekf->getGyroscopeBias());
    const Eigen::Vector3d force =
        imuToWorld * (imu.accelerometer.cwiseProduct(ekf->getAccelerometerTransform()) - ekf->getAccelerometerBias());
    observer()->publishImuSample(imu.time, rate.cast<float>(), force.cast<float>());
}

int Session::processSyncedSample(SyncedSample &sample, Output &out) {
    propagate(sample);
    framePointFeatures.clear();
    if (!sample.frameSet) return 0;
    tracker::FrameSet &frameSet = *sample.frameSet;
    const double t = sample.imu.time;

    frameSet.getTrackingFrames(trackingFrames);
    if (trackingFrames.empty()) {
        if (!resources->warnedNoTrackingFrame) {
            resources->warnedNoTrackingFrame = true;
            util::logWarn("A frame set without tracking frames is processed as an IMU sample without a frame");
        }
        return 0;
    }
    if (observer()) observer()->publishFrame(t, *vioAdapter, frameSet);
    coordinateTransformer->setImuToCamera(trackingFrames[0]->getImuToCamera());

    if (duplicateCheck && !duplicateCheck->check(sample.frameSet)) return 0;

    vioAdapter->update(trackingFrames);
    // Tracking is most of a frame's work; developer timing shows it apart.
    util::timeInSharedStats(util::SharedTimingStats::VioFunctions, "tracking", [&] {
        trackerControl->apply(*vioAdapter, sample.frameSet, sample.visualization.get(), trackerOutput);
    });
    pointCloudHandler->computeFeatureDepths(frameSet, trackingFrames, trackerOutput.features);
    judgeViewMotion();

    const VioParameters &o = parameters.odometry;
    const bool candidate =
        frameSet.frameNumber % visualUpdateFrameInterval(parameters) == 0 || trackStore.size() < 2;
    // The window keeps the frames of the odometry's own choosing; whether the
    // previous frame became a SLAM key-frame candidate counts only for the
    // hand-over's next candidate decision (it remembers its candidates'
    // poses itself), so that SLAM changes nothing the filter estimates.
    const bool keep = candidate && trackerOutput.moved;

    const bool windowFull = static_cast<int>(trackStore.size()) >= o.cameraTrailLength + 1;
    if (!o.useVisualUpdate || !ekf->getStatus() || !windowFull) {
        if (o.useVisualUpdate) updateWindow(sample, frameSet, out, candidate, keep);
        const int removed = trackStore.addFrame(frameSet.frameNumber, t);
        ekf->removeTrailPose(removed - 1);
    }

    if (sample.hasVps) fuseVps(sample);
    const bool slamResult = slamHandler->handleFrame(*ekf, trackStore, *vioAdapter, externalPose.get(), gnss.get(),
        *visualUpdate, quality->getStatus(), sample, trackingFrames, trackerOutput, keep || requestKeyFrame,
        requestKeyFrame);

    if (sample.visualization) {
        fillFrameVisualization(*sample.visualization);
        out.frameVisualization = std::move(sample.visualization);
    }
    completeOutput(t, frameSet, out);
    return slamResult ? 2 : 1;
}

void Session::judgeViewMotion() {
    const VioParameters &o = parameters.odometry;
    // The view is compared with the previous one only when both had tracks:
    // before that, tracker control reports any frame as moved.
    const bool viewCompared = trackerOutput.frameInterval > 0 && previousFrameTracked && !trackerOutput.features.empty();
    previousFrameTracked = !trackerOutput.features.empty();
    if (!startMotionJudged && viewCompared) {
        // The first frame pair with tracks shows whether the device started
        // at rest, as the initial velocity uncertainty and the start-up prior
        // take it. A view that moved says it did not: the velocity is left
        // open for the visual updates to find, as after a reset in motion.
        startMotionJudged = true;
        if (trackerOutput.moved && !startedFromCarriedPose) {
            startedInMotion = true;
            startVelocity();
        }
    }
    stillViewApplied = false;
    pictureContradictsImu = false;
    if (trackerOutput.stationary && trackerOutput.frameInterval > 0) {
        const bool agrees = applyVisualStationarity(trackerOutput.frameInterval, o.useVisualStationarity);
        stillViewApplied = agrees && o.useVisualStationarity;
        // A still picture of a moving device is a camera that repeats its
        // picture: its tracks would pull the filter to a standstill.
        pictureContradictsImu = !agrees;
    }
    frameGyroscopeSum.setZero();
    frameGyroscopeCount = 0;
}

void Session::completeOutput(double t, const tracker::FrameSet &frameSet, Output &out) {
    out.tag = frameSet.index;
    computeOutput(t, out, false);
    if (!parameters.odometry.useFrontend && observer()) {
        observer()->publishAngularVelocityAndAcceleration(out.angularVelocity, out.acceleration);
    }
    out.stationaryVisual = trackerOutput.stationary;
    out.stationaryImu = ekf->getStatus();
    if (quality->isGood()) lastGoodPosition = ekf->getPosition();

    std::shared_ptr<std::vector<PointFeature>> points = resources->pointCloudPool.next();
    coordinateTransformer->fillPointFeatures(
        *points, slamHandler->getMapPoints(), slamHandler->getMapPointIndex(), trackStore, framePointFeatures);
    out.pointFeatures = std::move(points);
    out.slamOutput = slamHandler->getLatestSlamOutput();

    if (observer()) {
        observer()->publishBackEndPose(out.time, out.position, out.orientation);
        observer()->publishFrameEnd();
    }
}

void Session::updateWindow(
    const SyncedSample &sample, tracker::FrameSet &frameSet, Output &out, bool candidate, bool keep) {
    const double t = sample.imu.time;
    placeInWindow(t, frameSet.frameNumber, candidate, keep);

    FrameVisualization *visualization = sample.visualization.get();
    double focalLength = out.focalLength;
    storeFrameObservations(trackStore, trackerOutput.features, focalLength, storedFeatureIndices, trackingFrames,
        parameters, visualization);
    out.focalLength = static_cast<float>(focalLength);

    updateFromWindow(frameSet, candidate, visualization);

    // A still picture counts as good while the still-view zero-velocity
    // update is on: it holds a resting device. It does not count on whether
    // that update went in this frame: its test against the filter's own
    // velocity fails now and then at rest (a 95 % test, and once missed the
    // drifting velocity keeps failing it for a while), and a resting device
    // is no loss of tracking. With that update off nothing but the visual
    // update constrains a still frame, and its own counts decide.
    const bool stillCounts = trackerOutput.stationary && parameters.odometry.useVisualStationarity;
    if (candidate) quality->update(stillCounts, updateStats.attempted, updateStats.succeeded, t);

    // A carried-over pose was placed when the filter was initialised; the
    // filter has moved on from there with the device, so it is not shifted
    // back to that (by now stale) position when tracking returns.

    if (parameters.odometry.usePointFeatureOutput) computeFramePointFeatures(frameSet);
}

void Session::placeInWindow(double t, int frameNumber, bool candidate, bool keep) {
    const VioParameters &o = parameters.odometry;
    // A still camera whose rest nothing else holds (the still-view
    // zero-velocity update is off) keeps the last key frame and replaces only
    // the frames after it: replacing the key frame too would leave no
    // baseline, and the visual update would constrain nothing while the device
    // rests. With the zero-velocity update in, the frames between those kept
    // at the still view's pace replace each other as in motion: every still
    // frame's visual update against a kept key frame would count that frame's
    // pixels once more, and the filter would grow ever more confident of a
    // pose those same pixels fixed at the start of the rest.
    const bool keepKeyFrame = trackerOutput.stationary && !stillViewApplied && !pictureContradictsImu &&
        newestIsKeyFrame;
    // A resting device's view still enters the window, at the pace of the
    // still-view test: otherwise each still frame replaces the previous one,
    // no track gathers the observations the visual update needs, and the
    // camera's sub-pixel account of the rest (and of a motion too slow for
    // the still-view test to see) is lost. A picture the IMU contradicts
    // (a camera repeating itself) stays out. Only the window keeps these
    // frames: they are no key frames for SLAM.
    // (The duration is a float: a microsecond's slack keeps the pace exact.)
    const bool keepStill = candidate && trackerOutput.stationary && !pictureContradictsImu &&
        t - lastWindowKeepTime >= static_cast<double>(o.visualStationaryDuration) - 1e-6;
    const bool kept = keep || keepStill;
    if (kept) lastWindowKeepTime = t;
    if (!kept && trackStore.size() >= 2 && !keepKeyFrame) {
        // The previous frame leaves the window and this one takes its place.
        trackStore.dropNewestFrame();
        ekf->removeNewestTrailPose();
        newestIsKeyFrame = false;
    } else {
        newestIsKeyFrame = kept || trackStore.size() < 2;
    }
    trackStore.frame(0).id = frameNumber;
    trackStore.frame(0).time = t;
}

void Session::updateFromWindow(tracker::FrameSet &frameSet, bool candidate, FrameVisualization *visualization) {
    if (ekfInit && !ekfInit->isInitialized()) {
        const bool ok = ekfInit->initialize(
            *ekf, trackStore, *trackingFrames[0]->camera, trackerOutput.features, trackingFrames, frameSet);
        // A pose measurement counts as a fully successful update.
        const int full = std::max(visualUpdateTrackTarget(parameters), 1);
        updateStats.attempted = full;
        updateStats.succeeded = ok ? full : 0;
        updateStats.rejectedTracks.clear();
    } else if (pictureContradictsImu) {
        // No visual update from a picture the IMU contradicts; the frame
        // counts as a failed one.
        updateStats.attempted = std::max(visualUpdateTrackTarget(parameters), 1);
        updateStats.succeeded = 0;
        updateStats.rejectedTracks.clear();
    } else if (candidate || parameters.odometry.visualUpdateOnEveryFrame) {
        const bool good = quality->isGood();
        const VisualUpdateInput input{*ekf, trackStore, *vioAdapter, trackingFrames, trackerOutput.features,
            slamHandler->getMapPoints(), slamHandler->getMapPointIndex(), candidate, good, visualization};
        visualUpdate->update(input, storedFeatureIndices, framePointFeatures, updateStats);
        for (int id : updateStats.rejectedTracks) trackerControl->removeTrack(id);
    }
}

void Session::computeFramePointFeatures(tracker::FrameSet &frameSet) {
    // The camera poses after this frame's visual update.
    vioAdapter->update(trackingFrames);
    const Eigen::Matrix4d cameraPose = worldToCamera(trackingFrames[0]->getImuToCamera());
    const auto featurePoint = [this](int trackId, Eigen::Vector3d &point) {
        return VioAdapter::getFeaturePointWithinLimits(*vioAdapter, trackId, parameters, true, point);
    };
    pointCloudHandler->computePointFeatures(cameraPose, featurePoint, trackStore, *trackingFrames[0]->camera,
        trackingFrames, frameSet, framePointFeatures);
}

void Session::fuseVps(const SyncedSample &sample) {
    // After the trail advance: the frame's own pose is in the trail, so a
    // sample at the frame's time corrects the pose the next frames build on.
    // The sample's own pose decides first what of it may reach the filter
    // (and may move the filter onto the VPS map).
    VpsFusionOptions options;
    const bool alignedElsewhere = externalPose && externalPose->isAligned();
    const bool checked =
        vpsAlignment->check(*ekf, trackStore, trackingFrames, sample.vps, alignedElsewhere, options);
    const int result = visualUpdate->fuseVps(
        *ekf, trackStore, trackingFrames, sample.vps, sample.visualization.get(), checked ? &options : nullptr);
    // Nothing of the sample agreed with the estimate: the outside positioning
    // is treated as lost, and the next external pose may align afresh.
    if (result == VPS_NONE_APPLIED && parameters.odometry.resetExternalPoseOnVps && externalPose) {
        externalPose->reset();
    }
    if (observer()) observer()->publishVpsSample(sample.vps);
}

void Session::fillFrameVisualization(FrameVisualization &visualization) {
    vioAdapter->update(trackingFrames);
    mapPointPositions.clear();
    for (const slam::Slam::Result::MapPoint &point : slamHandler->getMapPoints()) mapPointPositions.push_back(point.position);
    projectMapPoints([this](const Eigen::Matrix4d &imuToCamera) { return worldToCamera(imuToCamera); },
        trackingFrames, mapPointPositions, visualization.corners);
    // Every map point has a slot in each region's list (off-image ones at
    // (-1, -1)), so a feature's corner is its map point's position in the map.
    const MapPointIndex &table = slamHandler->getMapPointIndex();
    for (const tracker::Feature &feature : trackerOutput.features) {
        const auto found = table.find(feature.id);
        visualization.featureCorner.push_back(found == table.end() ? -1 : static_cast<int>(found->second));
    }
}

} // namespace

std::unique_ptr<BackEnd> createSession(std::unique_ptr<SessionResources> resources) {
    return std::make_unique<Session>(std::move(resources));
}

void refuseUnbuiltBackEnd(const Parameters &parameters) {
    if (!parameters.slam.useNextGenBackEnd) return;
    throw std::invalid_argument("Not built with support: useNextGenBackEnd needs the next-generation estimator, "
                                "which this build does not have; set it to false");
}

std::unique_ptr<BackEnd> createBackEnd(const Parameters &parameters, SlamFactory *slamFactory) {
    refuseUnbuiltBackEnd(parameters);
    return createSession(std::make_unique<SessionResources>(parameters, slamFactory));
}

std::unique_ptr<BackEnd> recreateBackEnd(const Parameters &parameters, std::unique_ptr<BackEnd> previous) {
    auto *session = dynamic_cast<Session *>(previous.get());
    // Another kind of back end has no resources to hand over: start afresh.
    std::unique_ptr<SessionResources> resources =
        session ? session->takeResources() : std::make_unique<SessionResources>(parameters);
    auto next = std::make_unique<Session>(std::move(resources));
    CarriedMotion motion;
    // Used only when control carries the pose over (setInitialPose).
    if (session && session->goodMotion(motion)) next->carryMotion(motion);
    // Used only when control restarts without the pose.
    CarriedStart start;
    if (session && session->untrackedStart(start)) next->carryStart(start);
    previous.reset();
    return next;
}

} // namespace odometry
