#ifndef VELMORA_API_INTERNAL_API_IMPLEMENTATION_HPP
#define VELMORA_API_INTERNAL_API_IMPLEMENTATION_HPP

// The engine: owns every component behind velmora::Vio and wires them. It
// keeps their creation order, the threads and the routing of the inputs;
// the camera inputs are turned into frame sets by the frame intake
// (api/frame_intake.hpp), which also owns the camera tables it publishes to
// the output assembly and the visualisation helper.
//
// Creation order (each step completes before the next): calibration (which
// settles the IMU-to-output transform and the camera time shift in the
// engine's parameter copy), GNSS converter, auto-exposure controller (when
// aeEnabled or an auto-exposure callback), frame intake (image factory, the
// pool "FrameSet", frame-set configuration history, image retention), the
// pool "LidarSample", output processor, output assembly, odometry control
// (not in recording-only mode; its outputs go to the assembly), OpenCV's
// thread count, recorder (with a recording folder; it also records the
// outputs), mapper callback. Members are declared in that order, so they are
// released in the reverse one; the destructor first stops the delivery of
// outputs (so that it waits for no more than the callback running; what the
// odometry still makes while it stops is dropped and counted in a warning),
// then detaches and releases the recorder. glCleanup releases the odometry
// and what the intake made on first use.
//
// Every camera input runs: the intake's checks, recording, admission (stamp
// gate, auto exposure, counting, skipFirstFrames), the intake's preparation,
// the hand-over to the odometry (api/frame_inputs.cpp).
//
// Threads: the input operations run on the caller's thread, one at a time;
// outputs are assembled on the thread that runs the odometry's back end and
// delivered on the output processor's threads. Destroying the engine or
// calling glCleanup from an output callback is fatal (both wait for those
// threads).

#include "api/internal_api.hpp"

#include "api/engine_setup.hpp"
#include "api/frame_intake.hpp"
#include "api/imu_stamp_gate.hpp"
#include "core/util/allocator.hpp"
#include "odometry/slam_report.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
class Control;
class SlamFactory;
}

namespace tracker {
class FrameSet;
}

namespace util {
class AutoExposure;
struct LidarSample;
} // namespace util

namespace api {

class Calibration;
class EngineRecorder;
class OutputProcessor;
class VioOutputAssembly;

class InternalAPIImplementation : public InternalAPI {
public:
    // Components that cannot start (a bad cpuAffinity, a thread that cannot
    // be created, a recording folder that cannot be written) throw; what was
    // created is released again.
    explicit InternalAPIImplementation(EngineSetup setup);
    ~InternalAPIImplementation() override;

    void setOutputCallback(const OutputCallback &callback) override;
    void addAcc(double time, const velmora::Vector3d &acceleration) override;
    void addGyro(double time, const velmora::Vector3d &angularVelocity) override;
    void addAltitude(double time, float altitude) override;
    void addGnss(double time, const velmora::WgsCoordinates &coordinates,
        const velmora::Matrix3d &positionCovariance) override;
    void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override;
    void addMonoFeatures(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int frameNumber) override;
    void addMonoFrame(double time, int width, int height, const std::uint8_t *data, velmora::ColorFormat colorFormat,
        int frameNumber) override;
    void addStereoFeaturesWithImages(double time, int width, int height, const velmora::StereoFeature *features,
        std::size_t count, const std::uint8_t *leftData, const std::uint8_t *rightData,
        velmora::ColorFormat colorFormat, int frameNumber) override;
    void addStereoFeatures(double time, int width, int height, const velmora::StereoFeature *features,
        std::size_t count, int frameNumber) override;
    void addStereoFrames(double time, int width, int height, const std::uint8_t *leftData,
        const std::uint8_t *rightData, velmora::ColorFormat colorFormat, int frameNumber) override;
    void addMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depthData, velmora::ColorFormat depthFormat,
        const std::uint8_t *imageData, const std::uint8_t *secondImageData, velmora::ColorFormat imageFormat,
        double depthScale, int frameNumber) override;
    void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depthData, velmora::ColorFormat depthFormat, double depthScale,
        const std::uint8_t *imageData, velmora::ColorFormat imageFormat, int frameNumber) override;
    void addRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, int frameNumber) override;
    void addRGBDFrameSameSize(double time, int width, int height, const std::uint8_t *colorData,
        const std::uint8_t *depthData, velmora::ColorFormat colorFormat, velmora::ColorFormat depthFormat,
        double depthScale, int frameNumber) override;
    void addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, int frameNumber) override;
    void addFrameSet(const velmora::InputFrameSet *frameSet) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance,
        double orientationVariance) override;
    std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type) override;

    void recordFrames(double time, double secondTime, const util::CameraParameters *primaryParameters,
        const util::CameraParameters *secondaryParameters, velmora::ColorFormat colorFormat, int tag,
        const velmora::Bitmap *primaryBitmap, const velmora::Bitmap *secondaryBitmap) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double primaryFocalLength,
        double secondaryFocalLength, velmora::ColorFormat colorFormat, int tag, const velmora::Bitmap *primaryBitmap,
        const velmora::Bitmap *secondaryBitmap) override;
    void addLidar(const util::LidarSample &sample) override;
    void addMonoFrameWithCameraParameters(double time, const util::CameraParameters &cameraParameters, int width,
        int height, const std::uint8_t *data, velmora::ColorFormat colorFormat, int frameNumber) override;
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override;
    void glCleanup() override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(odometry::DebugAPI &debugAPI) override;
    bool waitForOutputDelivery(std::chrono::milliseconds timeout) override;
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    util::GnssConverter &getGnssConverter() override;
    void setVisualizationSettings(const VisualizationSettings &settings) override;
    void recordJsonString(const std::string &json) override;
    void recordJson(const nlohmann::json &json) override;
    std::shared_ptr<const slam::SlamReport> getSlamReport() const override { return slamReport; }

    // VisualizationOwner. The helper is made at the views' size (320 x 200)
    // when no frame input made it first. visualizeCovariance copies the
    // filter's covariance between two odometry steps and waits for that; it
    // is fatal without odometry (recording-only, after glCleanup). With the
    // output queue in blocking mode, a covariance view drawn inside the
    // output callback can wait for a step that waits for room in the queue:
    // draw it on another thread then.
    api_visualization_helpers::VisualizationHelper *getVisualizationHelper() override;
    void visualizeCovariance(cv::Mat &target, bool correlation) override;
    void enableVideoVisualization() override;

private:
    // One IMU stream's sample, recorded already: handed over unless the
    // stamp gate refuses it.
    void addImuSample(ImuStampGate::Stream stream, double time, const velmora::Vector3d &value);

    // The frame inputs' shared steps (api/frame_inputs.cpp).
    void addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned);
    void addMonoFeatureFrame(const FrameIntake::MonoFeatures &input);
    // The stamp gate, auto exposure (with `settleWait`, a frame is dropped
    // until it settled), then counting; false when the frame is dropped.
    // `exposureImage` may be null (no auto exposure for this frame).
    bool admitFrame(double time, const std::uint8_t *exposureImage, int width, int height,
        velmora::ColorFormat colorFormat, int frameNumber, bool settleWait);
    // The hand-over of a prepared frame set (none: nothing) to the odometry
    // and its outputs.
    void handOver(PreparedFrameSet prepared);

    // The odometry control, for the operations that hand it something;
    // fatal after glCleanup ("input after GL cleanup") and in recording-only
    // mode, where no operation may reach it.
    odometry::Control &controlForInput();
    odometry::Control &controlForCommand(const char *operation);
    void refuseOnOutputThread(const char *operation) const;

    ImuStampGate imuStampGate{ImuStampGate::Limits()};
    // Camera frames counted by the frame inputs.
    std::uint64_t frameCount = 0;

    // Every component refers to parts of this copy: it never moves.
    DebugParameters debugParameters;
    std::unique_ptr<Calibration> calibration;
    std::unique_ptr<util::GnssConverter> gnssConverter;
    std::unique_ptr<util::AutoExposure> autoExposure;
    std::unique_ptr<FrameIntake> frameIntake;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarSamplePool;
    std::unique_ptr<OutputProcessor> outputProcessor;
    // Also the engine lock: glCleanup closes it against output assembly.
    std::unique_ptr<VioOutputAssembly> outputAssembly;
    // Before the SLAM factory and the odometry, which write it.
    const std::shared_ptr<slam::SlamReport> slamReport = std::make_shared<slam::SlamReport>();
    // Makes the back ends' SLAM stages, which deliver mapping output through
    // the output processor; outlives control.
    std::unique_ptr<odometry::SlamFactory> slamFactory;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<EngineRecorder> recorder;
};

} // namespace api

#endif
