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
// the reverse one; the destructor first detaches and releases the recorder,
// so outputs that the odometry still makes while it stops are queued without
// being recorded.
//
// The visualisation helper is made on first need (a view's, or a frame
// input's once a "VIDEO" view exists) and released with the image factory,
// in glCleanup too; a later need makes a new one.
//
// Still to come with the camera and side-sample inputs: the lazily created
// image factories, frame rectifier and copy pools, the point-feature and
// camera tables and the working frame set (beside the frame-set callback).
//
// Threads: the input operations run on the caller's thread, one at a time;
// outputs are assembled on the thread that runs the odometry's back end and
// delivered on the output processor's threads. Destroying the engine or
// calling glCleanup from an output callback is fatal (both wait for those
// threads).

#include "api/internal_api.hpp"

#include "api/engine_setup.hpp"
#include "core/util/allocator.hpp"
#include "tracker/image/image.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace api_visualization_helpers {
class VisualizationHelperSlot;
}

namespace odometry {
class Control;
}

namespace tracker {
class FrameSet;
class FrameSetConfig;
} // namespace tracker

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
    void addTrigger(double time, int tag) override;
    std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type) override;

    void recordFrames(double time, double secondTime, const util::CameraParameters *primaryParameters,
        const util::CameraParameters *secondaryParameters, velmora::ColorFormat colorFormat, int tag,
        const velmora::Bitmap *primaryBitmap, const velmora::Bitmap *secondaryBitmap) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double primaryFocalLength,
        double secondaryFocalLength, velmora::ColorFormat colorFormat, int tag, const velmora::Bitmap *primaryBitmap,
        const velmora::Bitmap *secondaryBitmap) override;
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
    // The odometry control, for the operations that hand it something;
    // fatal after glCleanup ("input after GL cleanup") and in recording-only
    // mode, where no operation may reach it.
    odometry::Control &controlForInput();
    odometry::Control &controlForCommand(const char *operation);
    void refuseOnOutputThread(const char *operation) const;

    // Camera frames counted by the frame inputs.
    std::uint64_t frameCount = 0;
    // Set by the "VIDEO" visualisation; images are then copied for drawing.
    bool visualizationEnabled = false;
    // Colour images kept with the frame sets (mapping output, drawing).
    bool retainImages = false;

    // Every component refers to parts of this copy: it never moves.
    DebugParameters debugParameters;
    std::unique_ptr<Calibration> calibration;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigHistory;
    std::unique_ptr<velmora::Frontend> frontend;
    bool hasFrontend = false;
    std::unique_ptr<util::GnssConverter> gnssConverter;
    std::unique_ptr<util::AutoExposure> autoExposure;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<api_visualization_helpers::VisualizationHelperSlot> visualizationHelper;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarSamplePool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    FrameSetCallback frameSetCallback;
    std::unique_ptr<OutputProcessor> outputProcessor;
    // Also the engine lock: glCleanup closes it against output assembly.
    std::unique_ptr<VioOutputAssembly> outputAssembly;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<EngineRecorder> recorder;
};

} // namespace api

#endif
