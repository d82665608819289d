/*
 * Routes the engine's inputs and commands to its parts: each input goes to the recorder if there
 * is one, then through the checks of its kind, then to the odometry. Outputs come back through the
 * assembly, which turns them into public outputs and hands them to the output processor for
 * delivery. The odometry pointer is null in recording-only mode and after glCleanup, so methods
 * reach it through two accessors that end in a fatal error when it is missing. Parts refer to one
 * another by plain pointer or reference, which makes the order of construction and teardown
 * matter.
 */
#include "api/internal_api_implementation.hpp"

#include "api/auto_exposure.hpp"
#include "api/calibration.hpp"
#include "api/conversions.hpp"
#include "api/engine_recorder.hpp"
#include "api/output_processor.hpp"
#include "api/slam_stage_factory.hpp"
#include "api/vio_output_assembly.hpp"
#include "api/visualization/covariance_view.hpp"
#include "api/visualization/visualizations.hpp"
#include "core/util/gnss_converter.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "odometry/session/control.hpp"
#include "odometry/visual/debug_api.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace api {
namespace {

// Frame rate written into the image streams of frames recorded without
// processing.
constexpr double kRecordedFrameRate = 30.0;

// External poses whose orientation is further than this from a unit
// quaternion are ignored.
constexpr double kMaxQuaternionNormError = 0.001;

// Queue capacities are unsigned in the configuration; the processor refuses
// those below 1 and needs no more than INT_MAX.
int queueCapacity(unsigned value) {
    // The minimum is taken while the value is still unsigned: 4294967295 becomes INT_MAX, where a
    // direct cast would give a negative capacity.
    return static_cast<int>(std::min<unsigned>(value, INT_MAX));
}

} // namespace

// Builds the parts in order of dependence: calibration before the frame intake that points to it,
// processor and converter before the assembly that refers to them, and all of these before the
// odometry, which may call the assembly. The parameters are moved into the member first, because
// the parts are given its address and not that of the setup.
InternalAPIImplementation::InternalAPIImplementation(EngineSetup setup)
    : debugParameters(std::move(setup.debugParameters)) {
    odometry::Parameters &parameters = debugParameters.parameters;
    calibration = Calibration::create(setup.cameras, debugParameters.intrinsicScaleFactors, parameters);
    gnssConverter = util::GnssConverter::create();
    // Stays null when neither the parameter nor a callback asks for it, which is why
    // connectDebugAPI tests it before use.
    if (parameters.odometry.aeEnabled || debugParameters.autoExposureCallback) {
        autoExposure = util::AutoExposure::create(parameters, debugParameters.autoExposureCallback);
    }
    // The intake gets pointers to members of this engine, so those members must stay where they
    // are for as long as the intake lives.
    FrameIntake::Setup intakeSetup;
    intakeSetup.parameters = &parameters;
    intakeSetup.calibration = calibration.get();
    intakeSetup.visualizationSettings = &debugParameters.visualizationSettings;
    intakeSetup.recordingOnly = debugParameters.recordingOnly;
    intakeSetup.frontend = std::move(setup.frontend);
    // Cameras are made by inputs only, after the output assembly exists.
    intakeSetup.publishCameras = [this](const std::vector<std::shared_ptr<const velmora::Camera>> &entries,
                                     const std::vector<std::shared_ptr<const velmora::Camera>> &publicCameras,
                                     const std::vector<velmora::Matrix4d> &cameraToOutput) {
        outputAssembly->setCameras(entries, publicCameras, cameraToOutput);
    };
    frameIntake = FrameIntake::create(std::move(intakeSetup));
    lidarSamplePool = std::make_unique<util::Allocator<util::LidarSample>>("LidarSample");
    // The odometry queues up to maxQueuedLidarSamples scans: that may not end
    // the process, so the pool warns once and grows.
    lidarSamplePool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);

    const odometry::VioParameters &vio = parameters.odometry;
    outputProcessor = OutputProcessor::create(queueCapacity(vio.outputQueueSize),
        queueCapacity(vio.mapperOutputQueueSize), vio.dropOldestOutputs, vio.separateOutputThreads);
    outputAssembly = VioOutputAssembly::create(parameters, *outputProcessor, *gnssConverter);
    // In recording-only mode no odometry is made and the pointer stays null. Input methods
    // therefore have to return on recordingOnly before they ask for the odometry.
    if (!debugParameters.recordingOnly) {
        // The callback holds a plain pointer, so the assembly has to outlive the odometry. That is
        // why glCleanup closes the assembly but does not destroy it.
        VioOutputAssembly *assembly = outputAssembly.get();
        const odometry::Control::OutputCallback assemble = [assembly](const odometry::Output &output) {
            assembly->assemble(output);
        };
        // Kept as a member because the odometry is given just a plain pointer to it.
        slamFactory = createSlamStageFactory(outputProcessor.get(), slamReport);
        control = setup.controlFactory ? setup.controlFactory(parameters, assemble, slamFactory.get())
                                       : odometry::Control::create(parameters, assemble, slamFactory.get());
    }
    // Process-wide: the image library's parallel loops never use more threads
    // than the tracker may.
    cv::setNumThreads(std::min(parameters.tracker.imageProcessingThreads, cv::getNumThreads()));
    // Process-wide too: an engine asked for more notes (the replay's
    // -logLevel) gets them; one asking for fewer never silences what the host
    // or another engine asked for.
    if (parameters.verbosity > util::logVerbosity()) util::setLogVerbosity(parameters.verbosity);

    // Without a folder the recorder stays null, and the input methods test for that. The
    // assembly's callback holds a plain pointer to the recorder, so it must be detached before the
    // recorder is destroyed, as the destructor does.
    if (!debugParameters.recordingFolder.empty()) {
        recorder = createEngineRecorder(setup.recorderFactory, debugParameters.recordingFolder, parameters);
        EngineRecorder *outputRecorder = recorder.get();
        outputAssembly->setRecorder([outputRecorder](std::shared_ptr<const velmora::VioOutput> output) {
            outputRecorder->recordVioOutput(std::move(output));
        });
    }
    outputProcessor->setMapperOutputCallback(debugParameters.mapperCallback);
}

InternalAPIImplementation::~InternalAPIImplementation() {
    refuseOnOutputThread("Destroying the engine");
    // Delivery stops first: with a full blocking queue the odometry (and the
    // output assembly's lock, which detaching the recorder takes) would
    // otherwise wait, output by output, for a slow callback to drain
    // everything the odometry still makes. At most the callback already
    // running is waited for; the rest is dropped and counted in one warning.
    outputProcessor->closeVioOutputs();
    // Then the recorder; outputs made while the odometry stops are not
    // recorded.
    outputAssembly->setRecorder(nullptr);
    recorder.reset();
    // The odometry can still produce outputs while it stops, and the assembly passes them to the
    // processor by reference. The processor must therefore be destroyed after it. Following
    // glCleanup the pointer is already null and this does nothing.
    control.reset();
    outputProcessor.reset();
}

void InternalAPIImplementation::refuseOnOutputThread(const char *operation) const {
    if (outputProcessor->isOutputThread()) {
        util::fatal("%s inside an output callback: it waits for the output threads, the callback's own among "
                    "them. Do it from another thread.",
            operation);
    }
}

// The message names GL cleanup because callers have already returned in recording-only mode. A new
// input method that skips that check would end the process here with a misleading reason. The
// dereference relies on util::fatal not returning.
odometry::Control &InternalAPIImplementation::controlForInput() {
    if (!control) util::fatal("input after GL cleanup");
    return *control;
}

// Commands have no earlier check for recording-only mode, so the two reasons for a missing
// odometry are told apart here. `operation` is the name the message shows to the caller.
odometry::Control &InternalAPIImplementation::controlForCommand(const char *operation) {
    if (!control) {
        if (debugParameters.recordingOnly) {
            util::fatal("%s: a recording-only engine has no odometry to command.", operation);
        }
        util::fatal("%s after GL cleanup: the engine has no odometry any more.", operation);
    }
    return *control;
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback &callback) {
    outputProcessor->setVioOutputCallback(callback);
}

// Recording comes before the stamp gate, so the recording also holds samples the gate refuses,
// with their stamps as given.
void InternalAPIImplementation::addAcc(double time, const velmora::Vector3d &acceleration) {
    if (recorder && debugParameters.recordInputs) recorder->recordAcc(time, acceleration);
    addImuSample(ImuStampGate::Stream::ACCELEROMETER, time, acceleration);
}

void InternalAPIImplementation::addGyro(double time, const velmora::Vector3d &angularVelocity) {
    if (recorder && debugParameters.recordInputs) recorder->recordGyro(time, angularVelocity);
    addImuSample(ImuStampGate::Stream::GYROSCOPE, time, angularVelocity);
}

void InternalAPIImplementation::addImuSample(
    ImuStampGate::Stream stream, double time, const velmora::Vector3d &value) {
    if (debugParameters.recordingOnly) return;
    const bool finite = std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z);
    // The gate is asked before the odometry is looked up: a refused sample is dropped quietly even
    // after glCleanup, while an admitted one is fatal then.
    if (!imuStampGate.admit(stream, time, finite)) return;
    odometry::Control &odometry = controlForInput();
    const Eigen::Vector3d sample(value.x, value.y, value.z);
    if (stream == ImuStampGate::Stream::GYROSCOPE) {
        odometry.addGyro(time, sample);
    } else {
        odometry.addAcc(time, sample);
    }
    // IMU samples and triggers poll for outputs once they are handed over; the altitude, GNSS,
    // VPS, pose and lidar methods just hand their data on.
    odometry.pollOutputs();
}

// The altitude is recorded even when useAltitude is off, so a recording can hold data this engine
// did not fuse. With fusion off the call returns before the odometry lookup and is harmless after
// glCleanup.
void InternalAPIImplementation::addAltitude(double time, float altitude) {
    if (recorder && debugParameters.recordInputs) recorder->recordAltitude(time, altitude);
    if (!debugParameters.parameters.odometry.useAltitude || debugParameters.recordingOnly) return;
    controlForInput().addAltitude(time, altitude);
}

void InternalAPIImplementation::addGnss(
    double time, const velmora::WgsCoordinates &coordinates, const velmora::Matrix3d &positionCovariance) {
    // A covariance with 4 on the diagonal and 0 elsewhere gives sqrt(sqrt(16 + 16)), about 2.38 m,
    // somewhat more than the 2 m deviation of each axis. The vertical terms do not count.
    const velmora::Matrix3d &c = positionCovariance;
    // The square root of the Frobenius norm of the horizontal block: metres
    // for a covariance in square metres.
    const double horizontalAccuracy =
        std::sqrt(std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1]));
    if (recorder) recorder->recordGnss(time, coordinates, positionCovariance, horizontalAccuracy);
    // Returning here leaves the converter untouched, so a recording-only engine does not set a
    // local origin.
    if (debugParameters.recordingOnly) return;
    // The first fix becomes the local origin whether or not fusion uses it,
    // so the global poses of the outputs share one origin. -1: no accuracy
    // gate in the converter.
    const velmora::Vector3d local = gnssConverter->toLocal(coordinates, horizontalAccuracy, -1.0);
    if (!debugParameters.parameters.odometry.useGnssFusion) return;
    // Fusion gets the full 3x3 covariance; the single accuracy figure goes just to the recorder
    // and the converter.
    controlForInput().addGnss(time, Eigen::Vector3d(local.x, local.y, local.z), arrayToMatrix3(positionCovariance));
}

void InternalAPIImplementation::addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) {
    if (recorder && debugParameters.recordInputs) recorder->recordVps(time, matches);
    if (!debugParameters.parameters.odometry.useVps || debugParameters.recordingOnly) return;
    controlForInput().addVps(time, matches);
}

// The pose is recorded as given, before the checks, so the recording also keeps poses that are
// ignored here.
void InternalAPIImplementation::addAbsolutePose(
    const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) {
    if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    const velmora::Quaternion &q = pose.orientation;
    const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A norm of 1.0005 passes and 1.002 does not; an all-zero quaternion has norm 0 and is dropped
    // as well. The pose is skipped without a message.
    if (!std::isfinite(norm) || !(std::abs(norm - 1.0) < kMaxQuaternionNormError)) return;
    if (!debugParameters.parameters.odometry.useExternalPoseFusion || debugParameters.recordingOnly) return;

    // The caller gives the output frame's pose; the odometry wants the
    // IMU's: IMU-to-world = output-to-world * IMU-to-output.
    velmora::Pose imuPose = pose;
    // With no rotation, an output frame at (5, 0, 0) and an imuToOutput translation of (0.1, 0, 0)
    // put the IMU at (5.1, 0, 0). An exact identity skips the trip through a matrix, so the
    // caller's numbers stay unchanged.
    const Eigen::Matrix4d &imuToOutput = debugParameters.parameters.imuToOutput;
    if (imuToOutput != Eigen::Matrix4d::Identity()) {
        imuPose = velmora::Pose::fromMatrix(pose.time, matrixToArray4(poseToMatrix(pose) * imuToOutput));
    }
    odometry::SampleSync::PoseSample sample;
    sample.time = imuPose.time;
    sample.position = Eigen::Vector3d(imuPose.position.x, imuPose.position.y, imuPose.position.z);
    sample.orientation = fromApiQuaternion(imuPose.orientation);
    sample.positionCovariance = arrayToMatrix3(positionCovariance);
    sample.orientationVariance = orientationVariance;
    controlForInput().addAbsolutePose(sample);
}

// A trigger with tag 7 at 1.5 s is recorded as {"time": 1.5, "trigger": {"tag": 7}}.
void InternalAPIImplementation::addTrigger(double time, int tag) {
    if (recorder) recorder->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = controlForInput();
    odometry.addTrigger(time, tag);
    odometry.pollOutputs();
}

std::shared_ptr<velmora::Visualization> InternalAPIImplementation::createVisualization(const std::string &type) {
    return api::createVisualization(type, *this);
}

void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    // With lidar off, scans are dropped quietly before the odometry lookup, so they are not fatal
    // after glCleanup either.
    if (!debugParameters.parameters.odometry.useLidar || debugParameters.recordingOnly) return;
    odometry::Control &odometry = controlForInput();
    // The scan is copied field by field into a pooled object, so the caller may reuse its own at
    // once. A field added to LidarSample has to be copied here too, or it will not reach the
    // odometry.
    std::shared_ptr<util::LidarSample> copy = lidarSamplePool->next();
    copy->kind = sample.kind;
    copy->time = sample.time;
    copy->endTime = sample.endTime;
    copy->points = sample.points;
    odometry.addLidar(std::move(copy));
}

void InternalAPIImplementation::recordFrames(double time, double, const util::CameraParameters *primaryParameters,
    const util::CameraParameters *secondaryParameters, velmora::ColorFormat colorFormat, int,
    const velmora::Bitmap *primaryBitmap, const velmora::Bitmap *secondaryBitmap) {
    if (!recorder) util::fatal("recordFrames: the engine has no recording folder to record into.");
    if (!debugParameters.recordInputs) util::fatal("recordFrames: this engine does not record its inputs.");
    const int width = primaryBitmap ? primaryBitmap->getWidth() : 0;
    const int height = primaryBitmap ? primaryBitmap->getHeight() : 0;
    const std::uint8_t *primaryPixels = primaryBitmap ? primaryBitmap->getDataReadOnly() : nullptr;
    if (!primaryParameters) util::fatal("recordFrames: the primary camera parameters are missing.");
    // The secondary bitmap alone decides between mono and stereo. Secondary parameters given
    // without one are ignored, which recordFramesWithFocalLengths relies on, as it passes both
    // sets every time.
    if (!secondaryBitmap) {
        recorder->recordMonoFrame(time, width, height, primaryPixels, primaryParameters, colorFormat, kRecordedFrameRate);
        return;
    }
    if (!primaryBitmap) util::fatal("recordFrames: a secondary bitmap needs a primary one.");
    if (!secondaryParameters) util::fatal("recordFrames: the secondary camera parameters are missing.");
    // The secondary pixels are recorded under the primary's width and height, so both bitmaps must
    // have the same size.
    recorder->recordStereoFrame(time, width, height, primaryPixels, secondaryBitmap->getDataReadOnly(),
        primaryParameters, secondaryParameters, colorFormat, kRecordedFrameRate);
}

void InternalAPIImplementation::recordFramesWithFocalLengths(double time, double secondTime, double primaryFocalLength,
    double secondaryFocalLength, velmora::ColorFormat colorFormat, int tag, const velmora::Bitmap *primaryBitmap,
    const velmora::Bitmap *secondaryBitmap) {
    util::CameraParameters primary;
    primary.focalLengthX = primaryFocalLength;
    primary.focalLengthY = primaryFocalLength;
    util::CameraParameters secondary;
    secondary.focalLengthX = secondaryFocalLength;
    secondary.focalLengthY = secondaryFocalLength;
    recordFrames(time, secondTime, &primary, &secondary, colorFormat, tag, primaryBitmap, secondaryBitmap);
}

// Stops the odometry but leaves the recorder and the output processor in place: lines can still be
// recorded, and outputs already queued can still be waited for.
void InternalAPIImplementation::glCleanup() {
    refuseOnOutputThread("glCleanup");
    // Outputs the odometry still makes while it stops are dropped.
    outputAssembly->close();
    // From here on the accessors find a null pointer. Closing the assembly has to come first, as
    // the odometry may still call it while stopping.
    control.reset();
    frameIntake->release();
}

void InternalAPIImplementation::lockBiases() {
    controlForCommand("lockBiases").lockBiases();
}

void InternalAPIImplementation::conditionOnLastPose() {
    controlForCommand("conditionOnLastPose").conditionOnLastPose();
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugAPI) {
    if (debugParameters.recordingOnly) return;
    controlForCommand("connectDebugAPI").connectDebugAPI(debugAPI);
    // A host without an auto-exposure context leaves the controller's present one as it is.
    if (autoExposure && debugAPI.autoExposureContext) autoExposure->setContext(debugAPI.autoExposureContext);
}

bool InternalAPIImplementation::waitForOutputDelivery(std::chrono::milliseconds timeout) {
    refuseOnOutputThread("Waiting for output delivery");
    return outputProcessor->waitForVioDelivery(timeout);
}

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback &callback) {
    frameIntake->setFrameSetCallback(callback);
}

util::GnssConverter &InternalAPIImplementation::getGnssConverter() {
    return *gnssConverter;
}

void InternalAPIImplementation::setVisualizationSettings(const VisualizationSettings &settings) {
    // Assigned in place: the helper refers to this block.
    debugParameters.visualizationSettings = settings;
}

// Callers should ask again instead of keeping the pointer across glCleanup, which releases the
// helper.
api_visualization_helpers::VisualizationHelper *InternalAPIImplementation::getVisualizationHelper() {
    return &frameIntake->viewHelper();
}

// Draws from a copy: the odometry runs the function below between its own steps, and rendering
// happens afterwards on this thread without holding it up. Fatal when there is no odometry.
void InternalAPIImplementation::visualizeCovariance(cv::Mat &target, bool correlation) {
    odometry::Control &odometry = controlForCommand("visualizeCovariance");
    Eigen::MatrixXd covariance;
    int extraStart = 0;
    // Capturing locals by reference is sound because this call waits until the function has run; a
    // version that did not wait would leave it writing to a dead stack frame.
    odometry.enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
        covariance = backEnd.copyCovariance();
        extraStart = backEnd.getTrackStateStart();
    });
    api_visualization_helpers::renderCovariance(
        target, covariance, extraStart, correlation, &debugParameters.parameters);
}

void InternalAPIImplementation::enableVideoVisualization() {
    frameIntake->enableVideoVisualization();
}

// Does not look at recordInputs and does not need the odometry, so lines can be added in
// recording-only mode and after glCleanup.
void InternalAPIImplementation::recordJsonString(const std::string &json) {
    if (recorder) recorder->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &json) {
    if (recorder) recorder->recordJson(json);
}

} // namespace api
