#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_SYNTHETIC_CONTROL_RUN_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_SYNTHETIC_CONTROL_RUN_HPP

// A synthetic clip (rendered textured room, simulated EuRoC-like IMU, one
// trajectory for both, at rest first) fed through odometry control in time
// order, and the accuracy of what comes out against the ground truth. Free
// of GoogleTest so that the benchmark drives the same runs.

#include "codegen/parameters.hpp"
#include "odometry/odometry_output.hpp"
#include "support/imu_simulator.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
class BackEnd;
class Control;
}

namespace velmora_test {

class RigFrameSets;

struct SyntheticClipOptions {
    bool stereo = true;
    std::uint32_t seed = 1;
    double duration = 24.0;  // seconds
    double frameRate = 20.0; // Hz
    double restDuration = 2.5;
    int width = 640;
    int height = 400;
    double focalLength = 380.0; // pixels
    double baseline = 0.11;     // metres
    // Sensor noise added to every pixel, grey levels.
    double imageNoiseStd = 2.0;
    // Seed of the sensor noise (IMU and pixels); 0: derived from `seed`.
    // Runs that differ only in it see the same scene and motion.
    std::uint32_t noiseSeed = 0;
    // How the cameras sit on the IMU: camera i's IMU-to-camera transform is
    // that of makePinholeRig (IMU = first camera) times this.
    Eigen::Matrix4d cameraMount = Eigen::Matrix4d::Identity();
    // ROOM sways about the room's centre; LOOP walks the circuit around it
    // (in the loop scene, whose panels keep clear of the path); FLIGHT is the
    // sample tool's drone flight (synthetic/flight_clip.hpp: its room, IMU
    // biases, rotor vibration and textureless stretches, the engine's
    // default IMU noise), restDuration seconds on the floor first.
    TrajectoryKind trajectory = TrajectoryKind::ROOM;
    // Random-walk density of the simulated accelerometer bias
    // (m/s^3/sqrt(Hz)); negative: the clip's own (the EuRoC IMU's). 0 keeps
    // the biases constant, to tell what the filter learns from what the
    // truth's drift allows.
    double accelerometerBiasWalk = -1.0;
};

// A small stereo clip that runs quickly through an engine: 320 x 200
// pictures, focal length 190 px, at rest for the first `restDuration`
// seconds.
SyntheticClipOptions smallClipOptions(double duration, double restDuration = 1.0);

// The rig, trajectory, renderer and IMU samples of one clip; frames are
// rendered when asked for.
class SyntheticClip {
public:
    explicit SyntheticClip(const SyntheticClipOptions &options);
    ~SyntheticClip();

    const SyntheticClipOptions &options() const { return settings; }
    const std::vector<RigCamera> &rig() const { return cameras; }
    const Trajectory &trajectory() const { return path; }
    // The room the frames show (for depth maps and landmark projections).
    const SceneRenderer &scene() const { return *renderer; }
    const std::vector<ImuSample> &imu() const { return samples; }
    int frameCount() const;
    double frameTime(int k) const;
    // One grey image per rig camera at frame k (noise included).
    std::vector<cv::Mat> renderFrame(int k) const;
    // Renders every frame once, on this many threads, for frame().
    void renderAll(int threads);
    // Draws new sensor noise (IMU samples and pixels) from noiseSeed, scene
    // and motion unchanged. After renderAll the frames are re-noised from
    // noise-free copies kept for the purpose, without rendering again.
    void reseedNoise(std::uint32_t noiseSeed);
    // Frame k of renderAll.
    const std::vector<cv::Mat> &frame(int k) const;
    // Ground truth of the IMU at time t in a z-up world (the filter's
    // convention).
    TrajectoryState truth(double t) const;
    // The parameters of a user of this rig and IMU: stereo or mono, the
    // frame rate, the IMU's gravity and noise levels.
    void configure(odometry::Parameters &parameters) const;
    // calibration.json text of the rig (pinhole cameras with their
    // IMU-to-camera transforms), for feeding the clip to an engine.
    std::string calibrationJson() const;

private:
    SyntheticClipOptions settings;
    std::vector<RigCamera> cameras;
    Trajectory path;
    std::unique_ptr<SceneRenderer> renderer;
    std::vector<ImuSample> samples;
    std::vector<std::vector<cv::Mat>> rendered;
    // Noise-free frames, kept once reseedNoise has been called.
    std::vector<std::vector<cv::Mat>> clean;
};

// What the test keeps of one delivered output (outputs themselves hold pool
// lists that must go back).
struct DeliveredPose {
    double time = 0;
    int tag = 0;
    int label = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    int pointCount = 0;
    int poseTrailSize = 0;
};

struct ControlRunHooks {
    // Called around each frame period: before the frame set is added and
    // after the inputs up to the next frame went in.
    std::function<void(int frame)> beforeFrame;
    std::function<void(int frame)> afterFrame;
    // Called with each new frame set before control gets it, to attach what
    // an input side would (described features, say).
    std::function<void(int frame, tracker::FrameSet &frameSet)> prepareFrameSet;
    // Makes frame k's frame set in place of the rendered pictures (tracks
    // given as features, say); the clip then need not be rendered.
    std::function<std::shared_ptr<tracker::FrameSet>(int frame, RigFrameSets &frameSets)> makeFrameSet;
    // Makes the visualisation record handed to control with each frame set,
    // as the input side does with the video view on; none without.
    std::function<tracker::FrameVisualizationPtr(int frame, const tracker::FrameSet &frameSet)> makeVisualization;
    // Triggers: times at which an output is asked for, with tag = index.
    std::vector<double> triggerTimes;
    // Called with every delivered output, on the thread that delivers it.
    std::function<void(const odometry::Output &output)> onOutput;
    // Called after each IMU sample went in, with the control (without the
    // "vio" thread the steps that sample allowed have run by then).
    std::function<void(odometry::Control &control)> afterImuSample;
    // Called when control resets the back end, with the back end it replaces
    // (on the thread that runs the steps).
    std::function<void(const odometry::BackEnd &previous)> beforeReset;
};

// Feeds the clip (rendered with renderAll) through a control made with the parameters: IMU samples in
// time order, each frame set after the IMU samples up to its time. Returns
// every delivered output, after control is destroyed (so a "vio" thread has
// finished).
std::vector<DeliveredPose> runThroughControl(
    const SyntheticClip &clip, const odometry::Parameters &parameters, const ControlRunHooks &hooks = {});

struct Accuracy {
    // Root mean square of the position error after aligning position and
    // yaw, over the tracked outputs from `fromTime` on; metres.
    double ate = 0;
    // Root mean square of the orientation error angle under the same yaw
    // alignment; degrees.
    double orientationRms = 0;
    int poses = 0;
    // Time of the first output reported as tracking, -1 for none.
    double firstTrackingTime = -1;
    double trackedSpan = 0; // seconds from the first to the last aligned pose
};

// Position-and-yaw alignment of the delivered tracking outputs (label 2)
// with the truth at their times.
Accuracy alignedAccuracy(const SyntheticClip &clip, const std::vector<DeliveredPose> &poses, double fromTime = 0);

// Estimated positions mapped onto the truth by the yaw and translation that
// minimise the squared distances (z-up worlds): truth ~ Rz(yaw) estimate + t.
void alignPositionAndYaw(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth,
    double &yaw, Eigen::Vector3d &translation);

} // namespace velmora_test

#endif
