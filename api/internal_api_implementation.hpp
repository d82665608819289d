#ifndef VELMORA_API_INTERNAL_API_IMPLEMENTATION_HPP
#define VELMORA_API_INTERNAL_API_IMPLEMENTATION_HPP

// The engine: owns every component behind velmora::Vio and wires them.
//
// Creation order (each step completes before the next): calibration (which
// settles the IMU-to-output transform and the camera time shift in the
// engine's parameter copy), GNSS converter, auto-exposure controller (when
// aeEnabled or an auto-exposure callback), image factory, the pools
// "LidarSample" and "FrameSet", output processor, output assembly, odometry
// control (not in recording-only mode; its outputs go to the assembly),
// OpenCV's thread count, recorder (with a recording folder; it also records
// the outputs), frame-set configuration history, image retention, mapper
// callback. Members are declared in that order (the configuration history,
// an empty list until then, beside the calibration), so they are released in
// the reverse one; the destructor first stops the delivery of outputs (so
// that it waits for no more than the callback running; what the odometry
// still makes while it stops is dropped and counted in a warning), then
// detaches and releases the recorder.
//
// Made by the first input that needs them and released with the image
// factory (in glCleanup too): the front-end, RGB-D and pre-tracked image
// factories, the frame rectifier and the copy pools (api/frame_inputs.cpp).
// The visualisation helper is made on first need (a view's, or a frame
// input's once a "VIDEO" view exists) and released there too; a later need
// makes a new one.
//
// The camera tables (camera models, public cameras, camera-to-output
// transforms) are written by the frame inputs; the output assembly reads
// them from a snapshot that the inputs publish after every change, so
// outputs assembled on another thread never see a half-grown table. The
// frame-set configuration history only grows: each layout gets one shared
// configuration, which no later input changes (a private working
// configuration is configured and compared instead).
//
// Threads: the input operations run on the caller's thread, one at a time;
// outputs are assembled on the thread that runs the odometry's back end and
// delivered on the output processor's threads. Destroying the engine or
// calling glCleanup from an output callback is fatal (both wait for those
// threads).

#include "api/internal_api.hpp"

#include "api/camera_impl.hpp"
#include "api/engine_setup.hpp"
#include "api/imu_stamp_gate.hpp"
#include "core/util/allocator.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace api_visualization_helpers {
class VisualizationHelperSlot;
}

namespace odometry {
class Control;
class SlamFactory;
}

namespace tracker {
class Camera;
class FrameRectifier;
class FrameSetConfig;
struct CameraModelParameters;
} // namespace tracker

namespace util {
class AutoExposure;
class Bitmap;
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
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    util::GnssConverter &getGnssConverter() override;
    void setVisualizationSettings(const VisualizationSettings &settings) override;
    void recordJsonString(const std::string &json) override;
    void recordJson(const nlohmann::json &json) override;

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

    // The frame inputs' workers and shared steps (api/frame_inputs.cpp).
    void addFrame(double time, const util::Bitmap &image, velmora::ColorFormat colorFormat,
        const util::CameraParameters &cameraParameters, int frameNumber, bool recreateCamera);
    void addStereoFrames(double leftTime, double rightTime, const util::Bitmap &left, const util::Bitmap &right,
        velmora::ColorFormat colorFormat, const util::CameraParameters &leftParameters,
        const util::CameraParameters &rightParameters, int frameNumber);
    void addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned);
    void addMonoFeatureFrame(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depthData,
        velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
        const std::uint8_t *secondImageData, velmora::ColorFormat imageFormat, bool depthAligned, int frameNumber);
    void addStereoFeatureFrame(double time, int width, int height, const std::uint8_t *leftData,
        const std::uint8_t *rightData, velmora::ColorFormat imageFormat, int frameNumber);
    // The frame-set route of the image inputs: pixel copies into the working
    // frame set, then addTrackerFrameSet.
    void addCopiedFrames(double time, const std::vector<const util::Bitmap *> &images, int frameNumber,
        const char *poolName);
    void processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool fromInput);

    // An engine keeps one frame size per camera: the tracker's images,
    // pools and camera models are sized by a camera's first frame. Before
    // anything is recorded, checkCameraFrame refuses a camera index that
    // calibration.json does not have (std::out_of_range, naming it) and a
    // size other than the one that camera's first frame had
    // (std::invalid_argument); keepCameraFrameSize then fixes the size of a
    // camera seen for the first time. Index kAlignedDepth stands for depth
    // maps registered to camera 0, which have a size of their own.
    // Recording-only engines process nothing, and check nothing here.
    static constexpr int kAlignedDepth = -1;
    // The frames of a set of `count` that are used: all with useStereo, else
    // the first.
    std::size_t usedFrameCount(std::size_t count) const;
    void checkCameraFrame(const char *operation, int cameraIndex, int width, int height) const;
    void keepCameraFrameSize(int cameraIndex, int width, int height);
    // Both for the cameras of one input: all are checked before any is kept.
    struct CameraFrame {
        int cameraIndex;
        int width;
        int height;
    };
    void takeCameraFrames(const char *operation, std::initializer_list<CameraFrame> frames);

    // Auto exposure (with `settleWait`, a frame is dropped until it settled),
    // then counting; false when the frame is dropped. `exposureImage` may be
    // null (no auto exposure for this frame).
    bool admitFrame(double time, const util::Bitmap *exposureImage, velmora::ColorFormat colorFormat, int stride,
        int frameNumber, bool settleWait);
    void placeDepthFrame(tracker::FrameSet &frameSet) const;
    // A pooled frame set reset for a new input.
    std::shared_ptr<tracker::FrameSet> nextFrameSet(double time, int frameNumber);
    // prepareFrameSet, then the hand-over to the odometry and its outputs.
    void handOver(const std::shared_ptr<tracker::FrameSet> &frameSet);

    tracker::CameraModelParameters resolveCameraParameters(const util::CameraParameters &given, int width,
        int height, int cameraIndex) const;
    std::shared_ptr<const tracker::Camera> getOrCreateCamera(int cameraIndex,
        tracker::CameraModelParameters modelParameters, const odometry::TrackerParameters &trackerParameters,
        int width, int height, bool recreate);
    // resolveCameraParameters from default (not given) parameters, then
    // getOrCreateCamera without recreation.
    std::shared_ptr<const tracker::Camera> calibratedCamera(int cameraIndex, int width, int height);
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &bitmap, velmora::ColorFormat colorFormat);
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap);
    void prepareFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet);
    // Makes the public camera of an index over `camera` and turns its
    // camera-to-output transform into the rectified camera's.
    void addPublicCamera(std::size_t cameraIndex, std::shared_ptr<const tracker::Camera> camera);
    // Hands the output assembly a snapshot of the camera tables.
    void publishCameras();

    // The odometry control, for the operations that hand it something;
    // fatal after glCleanup ("input after GL cleanup") and in recording-only
    // mode, where no operation may reach it.
    odometry::Control &controlForInput();
    odometry::Control &controlForCommand(const char *operation);
    void refuseOnOutputThread(const char *operation) const;
    // The helper for frame inputs (with the visualisation flag), made at the
    // input's image size (0 x 0 for frame sets) when none exists yet. One a
    // view made before any frame, at the views' size, is replaced: its
    // camera regions would not fit the images.
    api_visualization_helpers::VisualizationHelper &visualizationHelperFor(int width, int height);

    ImuStampGate imuStampGate{ImuStampGate::Limits()};
    // Camera frames counted by the frame inputs.
    std::uint64_t frameCount = 0;
    // Per camera index, the size of its first frame (0 x 0: none yet); and
    // that of the first depth map registered to camera 0.
    std::vector<std::pair<int, int>> cameraFrameSizes;
    std::pair<int, int> alignedDepthSize{0, 0};
    // Set by the "VIDEO" visualisation; images are then copied for drawing.
    bool visualizationEnabled = false;
    // Colour images kept with the frame sets (mapping output, drawing).
    bool retainImages = false;

    // Every component refers to parts of this copy: it never moves.
    DebugParameters debugParameters;
    std::unique_ptr<Calibration> calibration;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigHistory;
    // The inputs configure this one, never a shared configuration.
    std::unique_ptr<tracker::FrameSetConfig> workingFrameSetConfig;
    // The calibration's, read once.
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<tracker::RollingShutter> rollingShutters;
    // Per camera index (grown on demand): the camera model entry (empty until
    // made), the public camera (only with useRectification) and the
    // camera-to-output transform.
    std::vector<std::shared_ptr<const InternalAPI::CameraImpl>> cameraEntries;
    std::vector<std::shared_ptr<const InternalAPI::CameraImpl>> publicCameras;
    std::vector<Eigen::Matrix4d> cameraToOutput;
    std::unique_ptr<velmora::Frontend> frontend;
    bool hasFrontend = false;
    std::unique_ptr<util::GnssConverter> gnssConverter;
    std::unique_ptr<util::AutoExposure> autoExposure;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<api_visualization_helpers::VisualizationHelperSlot> visualizationHelper;
    // Whether a frame input made the current helper (and so fixed its size).
    bool visualizationHelperSizedByFrames = false;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarSamplePool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    FrameSetCallback frameSetCallback;
    // Refilled by every feature input.
    std::vector<tracker::Feature> pointFeatures;
    // The frame-set route's copies, before they go to addTrackerFrameSet.
    tracker::FrameSet workingFrameSet;
    // Made on first use, released with the image factory.
    std::unique_ptr<tracker::Image::FrontendFactory> frontendImageFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdImageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedImageFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    std::unique_ptr<util::Allocator<util::Bitmap>> rawCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
    // 8-bit depth widened to the 16-bit units the depth readers take.
    cv::Mat widenedDepth;
    std::unique_ptr<OutputProcessor> outputProcessor;
    // Also the engine lock: glCleanup closes it against output assembly.
    std::unique_ptr<VioOutputAssembly> outputAssembly;
    // Makes the back ends' SLAM stages, which deliver mapping output through
    // the output processor; outlives control.
    std::unique_ptr<odometry::SlamFactory> slamFactory;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<EngineRecorder> recorder;
};

} // namespace api

#endif
