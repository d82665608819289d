#ifndef VELMORA_TESTS_API_SUPPORT_VIO_CLIP_RUN_HPP
#define VELMORA_TESTS_API_SUPPORT_VIO_CLIP_RUN_HPP

// A synthetic clip (tests/odometry/support/synthetic_control_run.hpp) fed
// through the public interface: an engine built from calibration.json and
// configuration text, the IMU samples and one input per frame, by one of
// the input routes, and the outputs that reach the output callback.

#include "odometry/support/synthetic_control_run.hpp"

#include <velmora/mapping.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_test {

enum class VioInputRoute {
    // addStereoFrames / addMonoFrame, tracker images made by the engine.
    IMAGES,
    // The same calls with useDirectImageInput false: pixel copies in frame
    // sets.
    COPIED_IMAGES,
    // addFrameSet with one grey frame per camera.
    INPUT_FRAME_SETS,
    // addStereoFeatures with the rendered projections of room points.
    STEREO_FEATURES,
    // addUnalignedRGBDFrame: the first camera's image with the rendered
    // depth of the second (a stereo rig).
    RGBD,
    // addRGBDFrame: the first camera's image with its own rendered depth
    // (registered to it, as a depth camera delivers it).
    REGISTERED_RGBD,
};

struct GnssFixInput {
    double time = 0;
    velmora::WgsCoordinates coordinates;
    velmora::Matrix3d covariance{}; // east, north, up; m^2
};

struct VioRunOptions {
    VioInputRoute route = VioInputRoute::IMAGES;
    bool vioThread = false;
    // Outputs in camera 0's frame instead of the IMU's.
    bool outputInCameraFrame = false;
    // Every pixel buffer is a fresh allocation that is overwritten and freed
    // as soon as the input call returns.
    bool freeBuffersAfterEachCall = false;
    // Seconds of the clip to feed; negative: all of it.
    double duration = -1;
    // The gyroscope, the accelerometer and the camera each from a thread of
    // their own, loosely paced (as a device driver delivers them).
    // Only with the IMAGES route.
    bool sensorThreads = false;
    // GNSS fixes, oldest first; each goes in before the first frame at or
    // after its time.
    std::vector<GnssFixInput> gnssFixes;
    // Appended to the configuration (YAML lines).
    std::string extraConfiguration;
    // Replaces the clip's calibration.json text when not empty.
    std::string calibrationJson;
    // Called after frame k went in, before the IMU samples up to the next
    // frame (side inputs such as absolute poses).
    std::function<void(velmora::Vio &vio, int frame)> afterFrame;
    // The engine's mapper callback when set (which switches SLAM on).
    std::function<void(std::shared_ptr<const velmora::mapping::MapperOutput>)> mapperCallback;
};

struct VioRunResult {
    // Frame outputs in delivery order up to the run's end mark (which may
    // leave out the last frame's), label 2 when tracking, and their public
    // poses.
    std::vector<DeliveredPose> poses;
    std::vector<velmora::Pose> outputPoses;
    // The outputs' global poses (null where an output has none).
    std::vector<std::shared_ptr<const velmora::GnssVioOutput>> globalPoses;
    // The outputs' position covariances (m^2, world frame).
    std::vector<velmora::Matrix3d> positionCovariances;
    // Per output: its point features that are SLAM map points (kind 3).
    std::vector<int> mapPointFeatures;
    // The last output's JSON text (VioOutput::asJson), empty without outputs.
    std::string lastOutputJson;
};

// The outputs an engine delivers until the output of the end mark: a
// trigger with a tag of its own, given just before the last frame (IMU
// samples are processed only while a frame waits for them), so the last
// frame's output may come after it and is not collected.
class OutputsUntilEndMark {
public:
    static constexpr int kEndTag = 1 << 30;

    // Installs the collecting callback on the engine.
    explicit OutputsUntilEndMark(velmora::Vio &vio);
    // Asks for the end mark's output at `time`.
    void markEnd(double time);
    // Waits for the end mark (false after `seconds` without it); the
    // outputs before it, in delivery order.
    bool wait(double seconds);
    const std::vector<std::shared_ptr<const velmora::VioOutput>> &outputs() const { return collected; }

private:
    velmora::Vio &vio;
    std::mutex mutex;
    std::condition_variable ended;
    bool endSeen = false;
    std::vector<std::shared_ptr<const velmora::VioOutput>> collected;
};

// Configuration lines that state the clip's IMU noise densities, as the
// configuration of a recording of a calibrated device does (the sample
// tool's recordings carry the same lines).
std::string clipImuNoiseConfiguration(const SyntheticClip &clip);

// The clip's inputs in time order through an engine; returns once every
// output of the fed inputs was delivered, after the engine is destroyed.
VioRunResult runThroughVio(const SyntheticClip &clip, const VioRunOptions &options);

// Accuracy of camera 0's positions (outputs in the camera frame) against
// the rendered camera's, aligned by position and yaw; `orientationError` is
// the largest angle (radians) between the aligned output orientation and the
// rendered camera's.
Accuracy cameraFrameAccuracy(const SyntheticClip &clip, const VioRunResult &run, double &orientationError);

} // namespace velmora_test

#endif
