#ifndef VELMORA_API_INTERNAL_API_HPP
#define VELMORA_API_INTERNAL_API_HPP

#include <velmora/bitmap.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include "api/visualization/visualization_owner.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct DebugAPI;
}

namespace slam {
class SlamReport;
}

namespace tracker {
class CameraImpl;
class FrameSet;
} // namespace tracker

namespace util {
class GnssConverter;
struct LidarSample;
} // namespace util

namespace api {

// The engine's full interface: velmora::Vio and the operations the library's
// own front doors use (the replay, the Python module, the device plugin).
// Its implementation is InternalAPIImplementation
// (api/internal_api_implementation.hpp); the implementations of the public
// value types are velmora::VioOutput's Output (api/output.hpp) and
// velmora::Camera's CameraImpl (tracker/camera/camera_impl.hpp, below SLAM,
// whose mapping output makes cameras too). It is also what the
// views it makes see of it (VisualizationOwner: the visualisation helper, the
// GNSS converter, the covariance rendering).
class InternalAPI : public velmora::Vio, public VisualizationOwner {
public:
    class Output;
    using CameraImpl = tracker::CameraImpl;

    // Everything Vio::Builder::build settles before the engine exists. The
    // engine keeps its own copy for its whole life and hands its components
    // parts of it by reference.
    struct DebugParameters {
        // The configuration with calibration.json's members filled in.
        odometry::Parameters parameters;
        velmora::Vio::MapperCallback mapperCallback;
        velmora::Vio::AutoExposureCallback autoExposureCallback;
        // What the video view draws; replaced whole by
        // setVisualizationSettings and read at every drawing.
        VisualizationSettings visualizationSettings;
        // Empty: no recording.
        std::string recordingFolder;
        bool recordingOnly = false;
        // Inputs reach the recorder only while this is set.
        bool recordInputs = true;
        // One per calibrated camera, applied to its positive intrinsics.
        std::vector<double> intrinsicScaleFactors;
    };

    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    ~InternalAPI() override = default;

    // Records one frame (no secondary bitmap) or a stereo pair into the
    // recording without processing it: nothing reaches the odometry, the
    // frame count or auto exposure. Size and pixels are the primary bitmap's
    // (0 x 0 and none without it); the intrinsics go to the recording as
    // given, the frame rate is 30. `secondTime` and `tag` are not used. Fatal
    // usage errors: no recorder, inputs not being recorded, no primary
    // parameters, and for a pair no primary bitmap or secondary parameters.
    virtual void recordFrames(double time, double secondTime, const util::CameraParameters *primaryParameters,
        const util::CameraParameters *secondaryParameters, velmora::ColorFormat colorFormat, int tag,
        const velmora::Bitmap *primaryBitmap, const velmora::Bitmap *secondaryBitmap) = 0;
    // recordFrames with intrinsics (f, f) and principal point (-1, -1) made
    // from each focal length.
    virtual void recordFramesWithFocalLengths(double time, double secondTime, double primaryFocalLength,
        double secondaryFocalLength, velmora::ColorFormat colorFormat, int tag, const velmora::Bitmap *primaryBitmap,
        const velmora::Bitmap *secondaryBitmap) = 0;

    // A lidar scan, copied; used with the useLidar parameter and never
    // recorded.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    // addMonoFrame with the caller's intrinsics for this frame (negative
    // values: from calibration.json); camera 0 is made anew for every frame.
    virtual void addMonoFrameWithCameraParameters(double time, const util::CameraParameters &cameraParameters,
        int width, int height, const std::uint8_t *data, velmora::ColorFormat colorFormat, int frameNumber) = 0;
    // A frame set built by the library's own front doors. It is copied (its
    // bitmaps shared), so the set itself may be reused once this returns;
    // multi-channel bitmaps are made grey. Not recorded, counted or seen by
    // auto exposure.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;

    // Stops the odometry early: outputs it still makes are dropped, and
    // inputs that would reach it afterwards are fatal. Releases the
    // visualisation helper (a view's next need makes a new one). The engine
    // stays safe to destroy. Fatal from inside an output callback (it would
    // wait for the callback's own thread).
    virtual void glCleanup() = 0;

    // Commands run by the odometry between two steps. Fatal usage errors in
    // recording-only mode and after glCleanup.
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // Connects the host's debug hooks (which must outlive the engine) and
    // hands their auto-exposure context to the auto-exposure controller.
    // Does nothing in recording-only mode; fatal after glCleanup.
    virtual void connectDebugAPI(odometry::DebugAPI &debugAPI) = 0;

    // Waits at most `timeout` until every output the engine has made so far
    // has been handed to the output callback and the callback has returned
    // (outputs discarded for want of a callback or of room count as done).
    // Without the "vio" thread these are all outputs of the inputs given so
    // far. True when so, false when the time ran out first; an engine that
    // is destroyed drops what is still queued, so an owner that wants every
    // output waits here first. Mapping outputs are not waited for. Fatal from
    // inside an output callback (it would wait for its own thread).
    virtual bool waitForOutputDelivery(std::chrono::milliseconds timeout) = 0;

    // Called by the frame-set inputs with every frame set they build;
    // replaces the previous function. Not synchronised with the inputs.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;

    // The engine's WGS84-to-local converter; valid for the engine's life.
    util::GnssConverter &getGnssConverter() override = 0;

    // Replaces the video view's settings as one block. Not synchronised with
    // the inputs or the drawing: call it while neither runs on another thread.
    virtual void setVisualizationSettings(const VisualizationSettings &settings) = 0;

    // One caller-made line in the recording, whether or not inputs are
    // being recorded; nothing without a recording folder.
    virtual void recordJsonString(const std::string &json) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;

    // What the SLAM stage did (slam/SlamReport): never null; its counts stay
    // zero while SLAM is off or has not started. It outlives the engine for
    // whoever keeps it, so that the counts of the saved map and the failures
    // of SLAM's shutdown (which the destructor cannot throw) can be read
    // after the engine is gone.
    virtual std::shared_ptr<const slam::SlamReport> getSlamReport() const = 0;
};

} // namespace api

#endif
