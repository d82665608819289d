/*
 * Runs an estimator from outside this system on one synchronised sample at a time. For each sample
 * the estimator first gets the IMU readings and returns a predicted pose. A frame is then tracked
 * with help from that prediction, the frame input is assembled, and the estimator's frame step
 * fills the output. The resulting output is fed back into the adapter, which supplies the poses
 * for tracking and lidar placement on the next frame. State that must survive a restart lives in a
 * separate resources object, which a new session takes over from the old one before the old one is
 * destroyed.
 */
#include "odometry/session/next_gen_session.hpp"

#include "codegen/parameters.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/filter/gnss_state.hpp"
#include "odometry/session/next_gen_vio_adapter.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/slam_records.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/tracker_control.hpp"
#include "odometry/tracking_label.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>

namespace odometry {

NextGenEstimator::~NextGenEstimator() = default;

std::unique_ptr<NextGenEstimator> createUnsupportedNextGenEstimator(const Parameters &parameters) {
    // The estimator would come with the SLAM stage's factory, which this
    // build does not have: SLAM on is fatal there, off yields nothing.
    slam::Slam::createUnsupported(parameters);
    return nullptr;
}

namespace {

// Queued lidar scans: the oldest are dropped while this many or more remain.
constexpr std::size_t kLidarQueueLimit = 16;
// Compared with the largest absolute component. A unit quaternion has one of at least 0.5, so a
// real orientation cannot be mistaken for the unset value.
constexpr double kZeroOrientation = 1e-12;

bool isZeroOrientation(const Eigen::Vector4d &q) {
    return q.cwiseAbs().maxCoeff() <= kZeroOrientation;
}

// What outlives a re-creation of the back end.
struct NextGenResources {
    explicit NextGenResources(const Parameters &parameters) : parameters(parameters) {}

    const Parameters &parameters;
    DebugAPI *debugSlot = nullptr;
    Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
    // All zero until set: no initial pose.
    Eigen::Vector4d initialOrientation = Eigen::Vector4d::Zero();
    // Kept between samples: an IMU-only sample leaves the frame number at that of the last frame.
    NextGenFrameInput frameInput;
    TrackerControlOutput trackerOutput;
    std::vector<tracker::Frame *> trackingFrames;
    PointCloudHandler::LidarSamples lidarQueue;
    Output newestOutput;
};

class NextGenSession : public BackEnd {
public:
    // The resources are declared first and so initialised first; the parameter reference and the
    // helpers built from it depend on that. The reference names the caller's record, not the
    // resources object, so it stays valid after takeResources.
    NextGenSession(std::unique_ptr<NextGenResources> resourcesIn, NextGenEstimatorFactory factoryIn)
        : resources(std::move(resourcesIn)), parameters(resources->parameters), factory(std::move(factoryIn)),
          trackerControl(TrackerControl::create(parameters)), adapter(NextGenVioAdapter::create(parameters)),
          pointClouds(PointCloudHandler::create(parameters)),
          externalPose(parameters.odometry.useExternalPoseFusion ? ExternalPoseState::create(parameters) : nullptr),
          gnss(parameters.odometry.useGnssFusion ? GnssState::create(parameters) : nullptr),
          quality(TrackingQualityEstimator::create(parameters)), emptyStore(parameters) {
        // Resources taken over from an earlier session may already hold a debug handle, and the
        // helpers made just now have not been given its observer yet.
        if (resources->debugSlot) attachObserver(resources->debugSlot->observer);
    }

    // Leaves this session with a null pointer that its other methods dereference, so the session
    // may only be destroyed afterwards.
    std::unique_ptr<NextGenResources> takeResources() { return std::move(resources); }

    // No filter: nothing to lock or condition.
    void lockBiases() override {}
    void conditionOnLastPose() override {}

    // Keeps the address, not a copy, and hands it on to a re-created session, so the handle must
    // outlive them all.
    void connectDebugAPI(DebugAPI &debugAPI) override {
        resources->debugSlot = &debugAPI;
        attachObserver(debugAPI.observer);
    }

    std::string getDebugStatus() const override {
        std::ostringstream text;
        const Output &newest = resources->newestOutput;
        if (newest.label != TRACKING_LABEL_INITIALIZING) {
            const std::size_t trail = newest.poseTrail ? newest.poseTrail->size() : 0;
            // A missing list is written as the unsigned count -1, so that
            // it stands out from an empty one.
            const std::uint64_t points =
                newest.pointFeatures ? newest.pointFeatures->size() : static_cast<std::uint64_t>(-1);
            // The current pose is not in the trail, hence the one added: a trail of 5 poses is
            // shown as 6.
            text << "KFs " << trail + 1 << ", MPs " << points << ", t " << newest.time << ", quality "
                 << quality->getStatusText();
        } else {
            text << "UNINITIALIZED";
        }
        text << ", frame " << resources->frameInput.frameNumber << ", KPs "
             << resources->frameInput.trackerOutput.features.size();
        return text.str();
    }

    int processSyncedSample(SyncedSample &sample, Output &out) override;

    void addPoseSample(const SampleSync::PoseSample &sample) override {
        // Without a filter the sample is only stored for the frame input.
        if (externalPose) externalPose->addSample(sample, nullptr, emptyStore);
    }

    void computeOutput(double t, Output &, bool) override {
        util::logWarn("ignoring trigger %g", t);
    }

    // A zero orientation rejects the whole call, so the position is not taken either and an
    // earlier initial pose stays in force.
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        if (isZeroOrientation(orientation)) return;
        resources->initialPosition = position;
        resources->initialOrientation = orientation;
    }

    // The time is written even when the result is false. The result turns true with the first
    // frame step that fills an output, which may belong to an IMU-only sample.
    bool getTime(double &t) const override {
        t = lastSampleTime;
        return hasTime;
    }

    double getTimeShift() const override { return 0.0; }
    // The initial pose doubles as the last good one, because processSyncedSample overwrites it
    // whenever tracking quality is good.
    Eigen::Vector3d getLastGoodPosition() const override { return resources->initialPosition; }
    Eigen::Vector4d getOrientation() const override { return resources->initialOrientation; }
    Eigen::MatrixXd copyCovariance() const override { return Eigen::MatrixXd(0, 0); }
    int getTrackStateStart() const override { return 0; }

    void copyOutputState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override {
        state.resize(0);
        covariance.resize(0, 0);
    }

private:
    void attachObserver(DebugObserver *observer) {
        pointClouds->setDebugAPI(observer);
        trackerControl->setDebugAPI(observer);
    }

    // Looked up through the handle at each use, whereas the helpers keep the pointer that
    // attachObserver last gave them.
    DebugObserver *observer() const { return resources->debugSlot ? resources->debugSlot->observer : nullptr; }

    void prepareFrameInput(const SyncedSample &sample);

    std::unique_ptr<NextGenResources> resources;
    const Parameters &parameters;
    NextGenEstimatorFactory factory;
    std::unique_ptr<NextGenEstimator> estimator;
    bool estimatorTried = false;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<NextGenVioAdapter> adapter;
    std::unique_ptr<PointCloudHandler> pointClouds;
    std::unique_ptr<ExternalPoseState> externalPose;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<TrackingQualityEstimator> quality;
    // The external-pose store's signature asks for a window; this back end
    // has none.
    TrackStore emptyStore;
    // Not part of the resources: after a re-creation getTime reports false again until the new
    // estimator fills an output.
    bool hasTime = false;
    double lastSampleTime = 0.0;
};

// Returns 1 when a frame produced an output and 0 otherwise. The sample's visualisation record is
// moved into the output only in the first case.
int NextGenSession::processSyncedSample(SyncedSample &sample, Output &out) {
    lastSampleTime = sample.imu.time;
    if (!estimatorTried) {
        // Set before the factory runs, so a factory that returns nothing or throws is not called
        // again for later samples and the warning appears once.
        estimatorTried = true;
        estimator = factory ? factory(parameters) : nullptr;
        if (!estimator) util::logWarn("no next-generation estimator in this build: samples produce no output");
    }
    if (!estimator) return 0;
    // Stored before the IMU step, so a fix is not lost when the estimator ends the sample there.
    if (gnss && sample.hasGnss) gnss->addSample(sample.gnss, nullptr);

    NextGenEstimator::ImuStep step;
    step.time = sample.imu.time;
    step.gyroscope = sample.imu.gyroscope.cast<float>();
    step.accelerometer = sample.imu.accelerometer.cast<float>();
    // Sent with every step, not just the first. Once tracking has been good, this is the last good
    // pose rather than the one the caller set.
    step.initialPosition = resources->initialPosition;
    step.initialOrientation =
        isZeroOrientation(resources->initialOrientation) ? Eigen::Vector4d(1, 0, 0, 0) : resources->initialOrientation;
    step.hasFrame = sample.frameSet != nullptr;
    Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d predictedOrientation(1, 0, 0, 0);
    if (!estimator->imuStep(step, predictedPosition, predictedOrientation)) return 0;

    TrackerControlOutput &trackerOutput = resources->trackerOutput;
    if (sample.frameSet) {
        tracker::FrameSet &frameSet = *sample.frameSet;
        // Comes before the prediction is set, so the observer sees the adapter still holding the
        // last estimate.
        if (observer() && adapter->isTracking()) observer()->publishFrame(sample.imu.time, *adapter, frameSet);
        // Must precede the tracker control, which reads its poses from the adapter.
        if (parameters.tracker.usePredictedTrackingPose) {
            adapter->setPredictedPose(sample.imu.time, predictedPosition, predictedOrientation);
        }
        trackerControl->apply(*adapter, sample.frameSet, sample.visualization.get(), trackerOutput);
        frameSet.getTrackingFrames(resources->trackingFrames);
        // Writes depths into the features just tracked, so it has to run after the tracking and
        // before prepareFrameInput copies them.
        pointClouds->computeFeatureDepths(frameSet, resources->trackingFrames, trackerOutput.features);
    } else {
        // The tracker output persists between samples; without clearing it, an IMU-only sample
        // would pass the previous frame's tracks to the estimator again.
        trackerOutput.features.clear();
        trackerOutput.descriptors.clear();
        trackerOutput.moved = false;
        trackerOutput.stationary = false;
        trackerOutput.frameInterval = 0;
    }

    prepareFrameInput(sample);

    int result = 0;
    // The estimator gets this step for IMU-only samples too, but what it fills then is not
    // reported as a result.
    if (estimator->frameStep(resources->frameInput, out)) {
        hasTime = true;
        if (sample.frameSet) {
            tracker::FrameSet &frameSet = *sample.frameSet;
            // Done before the time and label are changed below, so the adapter keeps the
            // estimator's own values and its tracking state does not depend on the quality status.
            adapter->updateFromOutput(out);
            out.time = sample.imu.time;
            out.tag = frameSet.index;
            const int succeeded = out.pointFeatures ? static_cast<int>(out.pointFeatures->size()) : 0;
            quality->update(trackerOutput.stationary, static_cast<int>(trackerOutput.features.size()), succeeded,
                out.time);
            // The quality status replaces only a tracking label; any other label from the
            // estimator passes through unchanged.
            if (out.label == TRACKING_LABEL_TRACKING) {
                out.label = quality->getStatus();
                if (quality->isGood()) {
                    // Updated only while quality is good, so that a re-created back end starts
                    // from a pose that was still reliable rather than from a degraded one.
                    resources->initialPosition = out.position;
                    resources->initialOrientation = out.orientation;
                }
            }
            resources->newestOutput = out;
            if (observer()) observer()->publishOutputPose(out.time, out.position, out.orientation);
            out.frameVisualization = std::move(sample.visualization);
            result = 1;
        }
    }
    if (observer() && adapter->isTracking()) observer()->publishFrameEnd();
    return result;
}

void NextGenSession::prepareFrameInput(const SyncedSample &sample) {
    NextGenFrameInput &input = resources->frameInput;
    input.trackerOutput = resources->trackerOutput;
    input.frameSet = sample.frameSet;
    if (sample.frameSet) input.frameNumber = sample.frameSet->index;
    // The constraint and the lidar flag are reset for each sample. The lidar cloud itself is not,
    // so it has meaning only while the flag is set.
    input.constraint = ExternalPoseConstraint();
    input.hasLidar = false;
    if (!sample.frameSet) return;

    // The tracking frames were collected when the frame set was tracked.
    const double t = sample.frameSet->time;
    input.trackingFrames = resources->trackingFrames;
    std::unique_ptr<SampleSync::PoseSample> pose = externalPose ? externalPose->takeNearestSample(t) : nullptr;
    if (pose) {
        input.constraint = makeExternalPoseConstraint(*pose, *adapter, true, false, input.trackingFrames, parameters);
    }
    // The fix is consumed even when the external pose wins.
    const std::optional<SampleSync::GnssSample> fix = gnss ? gnss->takeNearestSample(t) : std::nullopt;
    if (fix && !pose) {
        // The fix is recast as a pose sample so that both sources share one constraint builder. It
        // has no orientation, so those fields are filled with zeros.
        SampleSync::PoseSample fromFix;
        fromFix.time = fix->time;
        fromFix.position = fix->position;
        fromFix.orientation = Eigen::Vector4d::Zero();
        fromFix.positionCovariance = fix->covariance;
        fromFix.orientationVariance = 0.0;
        input.constraint = makeExternalPoseConstraint(fromFix, *adapter, true, true, input.trackingFrames, parameters);
    }

    // A lidar is named by its calibration kind (negative: every lidar).
    const int lidarIndex = parameters.odometry.lidarIndex;
    PointCloudHandler::LidarSamples &queue = resources->lidarQueue;
    for (const std::shared_ptr<util::LidarSample> &scan : sample.lidar) {
        if (lidarIndex < 0 || scan->kind == lidarIndex) queue.push_back(scan);
    }
    const int pastFrames = adapter->getPastFrameCount();
    if (pastFrames > 0) {
        // The trail runs from newest to oldest, so the last index gives the oldest pose. Scans
        // from before it have no pose to be placed with.
        const double oldest = adapter->getTrailTime(pastFrames - 1);
        // Counts first and erases once. With 20 scans, 3 of them too old, the first loop gives 3
        // and the second raises it to 5, so 15 remain.
        std::size_t drop = 0;
        while (drop < queue.size() && queue[drop]->time < oldest) ++drop;
        while (queue.size() - drop >= kLidarQueueLimit) ++drop;
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (!queue.empty() && !input.trackingFrames.empty()) {
        // Says that a scan was queued, not that the cloud has points: the handler clears the cloud
        // and may return without filling it. It uses up at most one scan per call and leaves later
        // ones queued.
        input.hasLidar = true;
        const Eigen::Matrix4d target =
            adapter->getCurrentCameraPose(input.trackingFrames.front()->getImuToCamera());
        pointClouds->computeLidarPointCloud(*adapter, queue, input.lidarPointCloud,
            static_cast<unsigned>(std::max(input.frameNumber, 0)), t, target);
    }
}

} // namespace

std::unique_ptr<BackEnd> createNextGenSession(const Parameters &parameters, NextGenEstimatorFactory factory) {
    return std::make_unique<NextGenSession>(std::make_unique<NextGenResources>(parameters), std::move(factory));
}

std::unique_ptr<BackEnd> recreateNextGenSession(
    const Parameters &parameters, std::unique_ptr<BackEnd> previous, NextGenEstimatorFactory factory) {
    auto *session = dynamic_cast<NextGenSession *>(previous.get());
    // Resources taken over keep the parameter record they were made with; the argument is used
    // only for fresh ones. A null previous back end also gets fresh ones.
    std::unique_ptr<NextGenResources> resources =
        session ? session->takeResources() : std::make_unique<NextGenResources>(parameters);
    std::unique_ptr<BackEnd> next = std::make_unique<NextGenSession>(std::move(resources), std::move(factory));
    previous.reset();
    return next;
}

} // namespace odometry
