#include "odometry/session/control.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/sync/imu_anomaly_filter.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/tracking_label.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

namespace odometry {

Control::~Control() = default;

namespace {

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters &parameters, const OutputCallback &callback, BackEndFactory factory)
        : parameters(parameters), outputCallback(callback), backEndFactory(std::move(factory)) {
        VELMORA_ASSERT(outputCallback);
        const VioParameters &o = parameters.odometry;
        if (o.gyroscopeAnomalyFilter) {
            gyroscopeFilter = ImuAnomalyFilter::create(
                o.gyroscopeAnomalyThreshold, static_cast<int>(o.gyroscopeAnomalyMaxSamples));
        }
        if (o.accelerometerAnomalyFilter) {
            accelerometerFilter = ImuAnomalyFilter::create(
                o.accelerometerAnomalyThreshold, static_cast<int>(o.accelerometerAnomalyMaxSamples));
        }
        imuSync = ImuSampleSync::create(parameters);
        callbackResult = !o.useVisualUpdate;
        sampleSync = SampleSync::create(parameters,
            [this](SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
                const std::vector<SampleSync::Trigger> &triggers) { return process(sample, poses, triggers); });
        processingSync = sampleSync.get();
        backEnd = backEndFactory(nullptr);
        VELMORA_ASSERT(backEnd != nullptr);
        if (o.useFrontend) frontEnd = FrontEnd::create(parameters);
    }

    ~ControlImplementation() override {
        // The "vio" thread stops first, so nothing runs on the parts below
        // while they go.
        sampleSync.reset();
        imuSync.reset();
        accelerometerFilter.reset();
        gyroscopeFilter.reset();
        outputCallback = nullptr;
        frontEnd.reset();
        backEnd.reset();
    }

    void lockBiases() override {
        sampleSync->enqueueCommand([this] { backEnd->lockBiases(); }, false);
    }

    void conditionOnLastPose() override {
        sampleSync->enqueueCommand([this] { backEnd->conditionOnLastPose(); }, false);
    }

    void connectDebugAPI(DebugAPI &debugAPI) override {
        sampleSync->enqueueCommand(
            [this, &debugAPI] {
                if (debugAPI.observer) {
                    debugObserver = debugAPI.observer;
                    polledObserver.store(debugAPI.observer);
                }
                backEnd->connectDebugAPI(debugAPI);
            },
            false);
    }

    std::string getDebugStatus() override {
        // The back end belongs to the processing thread, so the text is made
        // there, between steps.
        std::string status;
        sampleSync->enqueueCommand([this, &status] { status = backEnd ? backEnd->getDebugStatus() : ""; }, true);
        return status;
    }

    void resetBackEnd(bool keepPose) override {
        double t = 0;
        if (!backEnd->getTime(t)) return;
        firstOutputTime = t;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        if (keepPose) {
            position = backEnd->getLastGoodPosition();
            orientation = backEnd->getOrientation();
        }
        backEnd = backEndFactory(std::move(backEnd));
        VELMORA_ASSERT(backEnd != nullptr);
        backEndStarted = false;
        if (keepPose) backEnd->setInitialPose(position, orientation);
    }

    void addGyro(double time, const Eigen::Vector3d &value) override {
        if (!finiteSample(time, value, warnedGyroscope, "gyroscope")) return;
        addImuSample(gyroscopeFilter.get(), &ImuSampleSync::addLeader, time, value);
    }

    void addAcc(double time, const Eigen::Vector3d &value) override {
        if (!finiteSample(time, value, warnedAccelerometer, "accelerometer")) return;
        addImuSample(accelerometerFilter.get(), &ImuSampleSync::addFollower, time, value);
    }

    void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        sampleSync->addGnss(time, position, covariance);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override { sampleSync->addLidar(std::move(sample)); }

    void addAltitude(double time, float altitude) override {
        if (parameters.odometry.relativeAltitude) {
            if (!altitudeBaseSet) {
                altitudeBase = altitude;
                altitudeBaseSet = true;
            }
            altitude -= altitudeBase;
        }
        sampleSync->addAltitude(time, altitude);
    }

    void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        sampleSync->addVps(time, matches);
    }

    void addAbsolutePose(const SampleSync::PoseSample &pose) override { sampleSync->addPose(pose); }

    void pollOutputs() override {
        if (!frontEnd) return;
        // One poller at a time keeps the answers in order when several input
        // threads poll. A thread that finds another polling leaves the rest to
        // it (or to the next input call); it never waits, so an input call
        // made from inside a blocked delivery cannot deadlock.
        std::unique_lock<std::mutex> lock(pollMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        Output out;
        while (frontEnd->pollOutput(out)) {
            if (DebugObserver *observer = polledObserver.load()) {
                observer->publishOutputPose(out.time, out.position, out.orientation);
                observer->publishAngularVelocityAndAcceleration(out.angularVelocity, out.acceleration);
            }
            outputCallback(out);
        }
    }

    using Control::addFrameSet;
    void addFrameSet(
        std::shared_ptr<tracker::FrameSet> frameSet, tracker::FrameVisualizationPtr visualization) override {
        // A time that is not a number cannot be ordered: queued by it, the
        // frame would block the synchroniser's frame queue for good.
        if (!std::isfinite(frameSet->time)) {
            if (!warnedFrameTime.exchange(true)) {
                util::logWarn("Dropped a frame set with a non-finite time (warned once)");
            }
            return;
        }
        // Kept alive for the debug views after the frame set is reused.
        if (visualization) visualization->trackerImage = frameSet->images[0];
        // The answer at the frame's time carries the record; the synchroniser
        // applies the time shift itself, so the unshifted time goes here.
        if (frontEnd && parameters.odometry.outputAtFrames) {
            frontEnd->addFrame(frameSet->time, frameSet->index, std::move(visualization));
        }
        std::shared_ptr<FrameVisualization> record;
        if (visualization) {
            const auto deleter = visualization.get_deleter();
            record = std::shared_ptr<FrameVisualization>(visualization.release(), deleter);
        }
        sampleSync->addFrame(std::move(frameSet), std::move(record));
    }

    void addTrigger(double time, int tag) override {
        if (frontEnd) {
            frontEnd->addTrigger(time, tag);
        } else {
            sampleSync->addTrigger(time, tag);
        }
    }

    void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &function) override {
        VELMORA_ASSERT(function);
        sampleSync->enqueueCommand([this, &function] { function(*backEnd); }, true);
    }

private:
    // Non-finite times or readings never reach pairing or the filter.
    static bool finiteSample(double time, const Eigen::Vector3d &value, std::atomic<bool> &warned, const char *kind) {
        if (std::isfinite(time) && value.allFinite()) return true;
        if (!warned.exchange(true)) util::logWarn("Dropped a %s sample with a non-finite time or reading (warned once)", kind);
        return false;
    }

    // One stream's sample through its anomaly filter (when it has one) into
    // the pairing; the pairs that became complete go on to synchronisation.
    void addImuSample(ImuAnomalyFilter *filter, void (ImuSampleSync::*add)(double, const Eigen::Vector3d &),
        double time, const Eigen::Vector3d &value) {
        // The two streams may come from two threads: pairs must reach the
        // synchroniser in the order the pairing completes them, or a step
        // could pass a pair that is queued a moment later.
        std::lock_guard<std::mutex> lock(imuMutex);
        bool added = false;
        if (filter) {
            filter->addSample(time, value);
            double t = 0;
            Eigen::Vector3d v;
            while (filter->popSample(t, v)) {
                (imuSync.get()->*add)(t, v);
                added = true;
            }
        } else {
            (imuSync.get()->*add)(time, value);
            added = true;
        }
        if (added) forwardPairs();
    }

    void forwardPairs() {
        ImuPair pair;
        while (imuSync->popSynced(pair)) {
            sampleSync->addImu(pair);
            if (frontEnd) frontEnd->addImu(pair);
        }
    }

    bool process(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
        const std::vector<SampleSync::Trigger> &triggers);

    const Parameters &parameters;
    OutputCallback outputCallback;
    BackEndFactory backEndFactory;
    std::unique_ptr<BackEnd> backEnd;
    // Set at creation with useFrontend; outputs and triggers then reach the
    // callback only through it, on the thread that polls.
    std::unique_ptr<FrontEnd> frontEnd;
    std::mutex pollMutex;
    // The observer as polling sees it (set with debugObserver).
    std::atomic<DebugObserver *> polledObserver{nullptr};
    std::unique_ptr<ImuAnomalyFilter> gyroscopeFilter;
    std::unique_ptr<ImuAnomalyFilter> accelerometerFilter;
    std::unique_ptr<ImuSampleSync> imuSync;
    // From pairing to synchronisation, across the two IMU input threads.
    std::mutex imuMutex;
    std::unique_ptr<SampleSync> sampleSync;
    // The synchroniser as the steps see it: unique_ptr::reset empties the
    // member before the destructor joins the "vio" thread, whose last step
    // still feeds the time shift back.
    SampleSync *processingSync = nullptr;
    // Processing thread only, from here on.
    int storedLabel = TRACKING_LABEL_INITIALIZING;
    double firstOutputTime = -1.0;
    bool callbackResult = false;
    DebugObserver *debugObserver = nullptr;
    // Whether the current back end has reported a label other than
    // initialising yet.
    bool backEndStarted = false;
    // Input threads (altitude input).
    std::atomic<bool> warnedGyroscope{false};
    std::atomic<bool> warnedAccelerometer{false};
    std::atomic<bool> warnedFrameTime{false};
    bool altitudeBaseSet = false;
    float altitudeBase = 0;
};

bool ControlImplementation::process(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
    const std::vector<SampleSync::Trigger> &triggers) {
    const VioParameters &o = parameters.odometry;
    Output out;
    bool produced = false;
    if (sample.frameSet) {
        for (const util::SharedTimingStats which : {util::SharedTimingStats::VioFunctions,
                 util::SharedTimingStats::VioTotal}) {
            if (const std::shared_ptr<util::TimingStats> stats = util::sharedTimingStats(which)) stats->beginIteration();
        }
    }
    if (backEnd->processSyncedSample(sample, out) != 0) {
        callbackResult = true;
        produced = true;
    }
    if (o.estimateTimeShift) {
        const double timeShift = backEnd->getTimeShift() + o.timeShiftOffset;
        processingSync->setTimeShift(timeShift);
        if (frontEnd) frontEnd->setTimeShift(timeShift);
    }

    double t = 0;
    if (!backEnd->getTime(t)) return callbackResult;
    for (const SampleSync::PoseSample &pose : poses) backEnd->addPoseSample(pose);

    if (produced) {
        out.time = t;
        const int previous = storedLabel;
        const int label = out.label;
        if (storedLabel == TRACKING_LABEL_INITIALIZING || label != TRACKING_LABEL_INITIALIZING) storedLabel = label;
        // The stored label bridges a back end's own drop back to
        // initialising; a back end that has not started tracking yet (a
        // fresh one after a reset) does not inherit "tracking" from its
        // predecessor.
        const bool inherited =
            !backEndStarted && label == TRACKING_LABEL_INITIALIZING && storedLabel == TRACKING_LABEL_TRACKING;
        if (label != TRACKING_LABEL_INITIALIZING) backEndStarted = true;
        if (firstOutputTime < 0) firstOutputTime = t;
        const bool late = t > firstOutputTime + o.resetTimeout;
        if (storedLabel == TRACKING_LABEL_INITIALIZING && late && o.resetIfNotInitialized) {
            resetBackEnd(false);
        } else if (o.resetWhenLost && label == TRACKING_LABEL_LOST && !backEnd->canRideOutLoss()) {
            resetBackEnd(true);
        } else if (storedLabel != TRACKING_LABEL_INITIALIZING && label == TRACKING_LABEL_INITIALIZING && late) {
            resetBackEnd(true);
        }
        out.label = inherited ? label : storedLabel;
        const velmora::TrackingStatus status = toTrackingStatus(out.label);
        const velmora::TrackingStatus reported = toTrackingStatus(label);
        if (debugObserver) debugObserver->publishTrackingStatus(status);

        bool emit = false;
        // What the front end delivers: unlike emitting, a lost output right
        // after tracking is not published (the front end itself delivers one
        // more answer after publishing stops).
        bool publish = false;
        if (o.outputAlways || status == velmora::TrackingStatus::TRACKING) {
            emit = publish = true;
        } else if (reported == velmora::TrackingStatus::INIT) {
            emit = publish = o.outputWhileInitializing;
        } else if (reported == velmora::TrackingStatus::LOST_TRACKING) {
            publish = o.outputWhenLost;
            emit = o.outputWhenLost || previous == TRACKING_LABEL_TRACKING;
        }
        if (frontEnd) {
            frontEnd->addOutput(out, publish);
        } else if (emit && o.outputAtFrames) {
            outputCallback(out);
        }
    }

    // A reset above leaves a back end without a time: it has no pose for
    // the triggers of this step.
    if (!backEnd->getTime(t)) return callbackResult;
    for (const SampleSync::Trigger &trigger : triggers) {
        backEnd->computeOutput(trigger.time, out, true);
        out.time = trigger.time;
        out.tag = trigger.tag;
        if (debugObserver) debugObserver->publishOutputPose(out.time, out.position, out.orientation);
        outputCallback(out);
    }
    return callbackResult;
}

} // namespace

std::unique_ptr<Control> Control::create(
    const Parameters &parameters, const OutputCallback &outputCallback, SlamFactory *slamFactory) {
    const Parameters *record = &parameters;
    return create(parameters, outputCallback, [record, slamFactory](std::unique_ptr<BackEnd> previous) {
        if (!previous) return createBackEnd(*record, slamFactory);
        return recreateBackEnd(*record, std::move(previous));
    });
}

std::unique_ptr<Control> Control::create(
    const Parameters &parameters, const OutputCallback &outputCallback, BackEndFactory backEndFactory) {
    VELMORA_ASSERT(backEndFactory);
    return std::make_unique<ControlImplementation>(parameters, outputCallback, std::move(backEndFactory));
}

} // namespace odometry
