/*
 * Builds deterministic synthetic clips, plays them through odometry control and scores the poses
 * that come out. One options record determines the rig, trajectory, scene and IMU, so pictures,
 * inertial samples and ground truth describe the same motion. Constructing a clip generates its
 * IMU samples but no pictures; renderAll has to run before frame() is used. runThroughControl then
 * interleaves frame sets, IMU samples and triggers on the calling thread and collects outputs
 * through a callback. alignedAccuracy compares the collected poses with the clip's truth after
 * removing position and yaw, which odometry cannot observe.
 */
#include "synthetic_control_run.hpp"

#include "evaluation/trajectory_error.hpp"
#include "synthetic/flight_clip.hpp"
#include "synthetic/rig_calibration.hpp"

#include "core/util/rotation.hpp"
#include "odometry/session/control.hpp"
#include "support/render_cache.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/frame/frame_set.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace velmora_test {

namespace {

// The flight clip of the sample tool's --flight with the clip's seed, length,
// frame rate and rest.
FlightClip flightClip(const SyntheticClipOptions &options) {
    FlightClipOptions flight;
    flight.seed = options.seed;
    flight.duration = options.duration;
    flight.frameRate = options.frameRate;
    flight.restDuration = options.restDuration;
    return makeFlightClip(flight);
}

// A flight takes its whole trajectory from the flight clip, because its scene and IMU options come
// from there too and the three have to match. Other kinds are assembled here.
TrajectoryOptions trajectoryOptions(const SyntheticClipOptions &options) {
    if (options.trajectory == TrajectoryKind::FLIGHT) return flightClip(options).trajectory;
    TrajectoryOptions trajectory;
    trajectory.seed = options.seed;
    trajectory.kind = options.trajectory;
    trajectory.frameRate = options.frameRate;
    // Both ends of the clip get a frame, hence the added one: 24 s at 20 Hz gives 481 frames,
    // numbered 0 to 480, with the last at 24.0 s.
    trajectory.frameCount = static_cast<int>(std::floor(options.duration * options.frameRate)) + 1;
    trajectory.startAtRest = true;
    trajectory.restDuration = options.restDuration;
    trajectory.rampDuration = 2.0;
    return trajectory;
}

// Multiplying the mount on the right applies it to IMU coordinates before a camera's own
// transform. It therefore moves the rig as one rigid body: the transform between two cameras, (A
// M)(B M)^-1 = A B^-1, does not depend on it.
std::vector<RigCamera> mountedRig(const SyntheticClipOptions &options) {
    std::vector<RigCamera> rig =
        makePinholeRig(options.width, options.height, options.focalLength, options.stereo ? options.baseline : 0.0);
    for (RigCamera &camera : rig) camera.imuToCamera = camera.imuToCamera * options.cameraMount;
    return rig;
}

// The scene has to suit the path chosen in trajectoryOptions, so the two functions must branch on
// the trajectory kind consistently.
SceneOptions sceneOptions(const SyntheticClipOptions &options) {
    if (options.trajectory == TrajectoryKind::LOOP) return makeLoopScene(options.seed);
    if (options.trajectory == TrajectoryKind::FLIGHT) return flightClip(options).scene;
    SceneOptions scene;
    scene.seed = options.seed;
    return scene;
}

// Noise comes from noiseSeed, or from the clip's seed when that is 0, shifted by 1000 so the
// number differs from the one given to trajectory and scene. Seed 1 alone gives 1001; with
// noiseSeed 7 it becomes 1007 while scene and motion keep seed 1.
ImuSimulatorOptions clipImuOptions(const SyntheticClipOptions &options) {
    const std::uint32_t seed = (options.noiseSeed != 0 ? options.noiseSeed : options.seed) + 1000;
    if (options.trajectory == TrajectoryKind::FLIGHT) {
        // The drone's biases and vibration tones follow the clip's seed;
        // only the noise follows the noise seed.
        ImuSimulatorOptions imu = flightClip(options).imu;
        imu.seed = seed;
        return imu;
    }
    ImuSimulatorOptions imu;
    imu.rate = 200.0;
    imu.seed = seed;
    imu.noise = eurocImuNoise();
    // Biases of the size a consumer IMU shows after factory calibration.
    imu.gyroscopeBias = Eigen::Vector3d(0.003, -0.002, 0.001);
    imu.accelerometerBias = Eigen::Vector3d(0.02, -0.03, 0.015);
    return imu;
}

// Applies the bias-walk override on top of the clip's own IMU, flights included. Sample generation
// and configure() both go through here, which keeps the simulated noise and the noise levels told
// to the filter in step. The test is >= 0 because 0 is a real setting and only negative values
// mean no override.
ImuSimulatorOptions imuOptions(const SyntheticClipOptions &options) {
    ImuSimulatorOptions imu = clipImuOptions(options);
    if (options.accelerometerBiasWalk >= 0) imu.noise.accelerometerRandomWalk = options.accelerometerBiasWalk;
    return imu;
}

// Names a clip's pictures in the render cache.
std::string pictureKey(const SyntheticClipOptions &settings) {
    // Every option that reaches the pictures, exactly (hexadecimal floating
    // point). The IMU's bias walk does not: clips that differ only in it
    // share their pictures.
    std::ostringstream key;
    // The default six digits would give 0.1 and 0.10000001 the same key, and one clip would
    // receive the other's pictures. An option added later that changes pixels has to be added here
    // as well. Having imageNoiseStd in the key is also what separates the noise-free frames of
    // reseedNoise from the noisy ones.
    key << std::hexfloat << "synthetic clip\nstereo " << settings.stereo << "\nseed " << settings.seed
        << "\nduration " << settings.duration << "\nframeRate " << settings.frameRate << "\nrestDuration "
        << settings.restDuration << "\nsize " << settings.width << " " << settings.height << "\nfocalLength "
        << settings.focalLength << "\nbaseline " << settings.baseline << "\nimageNoiseStd "
        << settings.imageNoiseStd << "\nnoiseSeed " << settings.noiseSeed << "\ntrajectory "
        << static_cast<int>(settings.trajectory) << "\ncameraMount";
    // Walks the matrix row by row: i = 6 is row 1, column 2.
    for (int i = 0; i < 16; ++i) key << " " << settings.cameraMount(i / 4, i % 4);
    key << "\n";
    return key.str();
}

} // namespace

// Width, height and focal length are all half the defaults (640, 400, 380), so the field of view
// stays the same with a quarter of the pixels.
SyntheticClipOptions smallClipOptions(double duration, double restDuration) {
    SyntheticClipOptions options;
    options.duration = duration;
    options.restDuration = restDuration;
    options.width = 320;
    options.height = 200;
    options.focalLength = 190.0;
    return options;
}

SyntheticClip::SyntheticClip(const SyntheticClipOptions &options)
    : settings(options),
      cameras(mountedRig(options)),
      path(trajectoryOptions(options)), renderer(std::make_unique<SceneRenderer>(sceneOptions(options))) {
    // Runs in the body because it reads path, which the initialiser list has built by then.
    samples = ImuSimulator(path, imuOptions(options)).generate(options.duration);
}

SyntheticClip::~SyntheticClip() = default;

// Read from the trajectory rather than computed from the settings, since a flight's count is set
// by the flight clip.
int SyntheticClip::frameCount() const {
    return path.options().frameCount;
}

// Dividing the index avoids the rounding drift of a running sum: frame 30 at 20 Hz is at 1.5 s.
double SyntheticClip::frameTime(int k) const {
    return k / settings.frameRate;
}

// In the test programs the frames come from the build tree's render cache
// when another process rendered the same clip before: every test process
// that uses a clip would otherwise draw it again, and drawing is about half
// of a clip test's processor time. The bytes are those of a render here.
void SyntheticClip::renderAll(int threads) {
    // Handed to the cache by itself, for single frames, and inside the call that renders the whole
    // clip. The threads share this clip, which works because renderFrame is const and keeps its
    // generator and images local.
    const auto renderOne = [this](int k) { return renderFrame(k); };
    rendered = RenderCache::forTests().frames(pictureKey(settings), frameCount(),
        [&] { return renderFramesOnThreads(frameCount(), threads, renderOne); }, renderOne);
}

// The seed is stored before anything is drawn, because imuOptions and any later renderAll read it
// from the settings. If no frames have been rendered yet, only the IMU samples are redrawn here.
void SyntheticClip::reseedNoise(std::uint32_t noiseSeed) {
    settings.noiseSeed = noiseSeed;
    samples = ImuSimulator(path, imuOptions(settings)).generate(settings.duration);
    if (rendered.empty()) return;
    if (clean.empty()) {
        // The noise-free frames once, for every later seed.
        const double noise = settings.imageNoiseStd;
        // renderFrame and pictureKey both read the noise level from the settings, so setting it to
        // 0 for the call yields clean pictures under their own cache key. The level is restored
        // before the loop below needs it.
        settings.imageNoiseStd = 0.0;
        renderAll(4);
        settings.imageNoiseStd = noise;
        // Copying a cv::Mat shares its pixels, so after this line rendered and clean refer to the
        // same image data.
        clean = rendered;
    }
    for (int k = 0; k < frameCount(); ++k) {
        // Seeded as in renderFrame and used across the cameras in the same order, so a nonzero
        // noiseSeed leads to the same draws on either path.
        std::mt19937 random(noiseSeed * 2654435761u + static_cast<std::uint32_t>(k));
        std::vector<cv::Mat> &images = rendered[static_cast<std::size_t>(k)];
        for (std::size_t c = 0; c < images.size(); ++c) {
            // The clone gives the frame its own pixels; without it the noise would be written into
            // the clean copy and pile up with each new seed.
            images[c] = clean[static_cast<std::size_t>(k)][c].clone();
            addSensorNoise(images[c], settings.imageNoiseStd, random);
        }
    }
}

// at() throws std::out_of_range for an index past the end, and for any index before renderAll has
// run. The reference refers to stored images, which renderAll and reseedNoise replace.
const std::vector<cv::Mat> &SyntheticClip::frame(int k) const {
    return rendered.at(static_cast<std::size_t>(k));
}

std::vector<cv::Mat> SyntheticClip::renderFrame(int k) const {
    const TrajectoryPose pose = path.pose(frameTime(k));
    // Fresh sensor noise in every frame and camera, from a generator seeded
    // by the clip and the frame, with hand-coded draws (Box-Muller on two
    // 32-bit words) so every standard library gives the same pixels.
    const std::uint32_t noiseSeed = settings.noiseSeed != 0 ? settings.noiseSeed : settings.seed;
    // One generator per frame makes the noise independent of which thread draws the frame and in
    // what order. The product wraps modulo 2^32, which is well defined for unsigned values: seed
    // 2, frame 0 gives 1013904226.
    std::mt19937 random(noiseSeed * 2654435761u + static_cast<std::uint32_t>(k));
    std::vector<cv::Mat> images;
    for (const RigCamera &camera : cameras) {
        cv::Mat image = renderer->render(camera, pose.imuToWorld, pose.textureContrast);
        // The cameras draw from the same generator in turn, so the second camera's noise depends
        // on how much the first one consumed. Reordering the rig changes the pixels.
        addSensorNoise(image, settings.imageNoiseStd, random);
        images.push_back(image);
    }
    return images;
}

TrajectoryState SyntheticClip::truth(double t) const {
    return toZUpWorld(path.state(t));
}

// Touches only the fields assigned below; the rest of the caller's parameters stay as they were.
// Options meant to override these values have to be applied afterwards, as clipParameters does.
void SyntheticClip::configure(odometry::Parameters &parameters) const {
    parameters.tracker.useStereo = settings.stereo;
    parameters.tracker.targetFrameRate = settings.frameRate;
    const ImuSimulatorOptions imu = imuOptions(settings);
    parameters.odometry.gravityMagnitude = imu.gravity;
    // A vibrating IMU has no white-noise density to state: the engine's
    // defaults for real devices apply, as for a recording of the flight.
    if (imu.vibration.enabled) return;
    // The simulated IMU is a calibrated one: its noise densities are known,
    // as a real device's calibration states them.
    parameters.odometry.accelerometerNoiseStd = imu.noise.accelerometerNoiseDensity;
    parameters.odometry.gyroscopeNoiseStd = imu.noise.gyroscopeNoiseDensity;
    parameters.odometry.accelerometerBiasRandomWalk = imu.noise.accelerometerRandomWalk;
    parameters.odometry.gyroscopeBiasRandomWalk = imu.noise.gyroscopeRandomWalk;
}

std::string SyntheticClip::calibrationJson() const {
    return rigCalibrationJson(cameras);
}

std::vector<DeliveredPose> runThroughControl(
    const SyntheticClip &clip, const odometry::Parameters &parameters, const ControlRunHooks &hooks) {
    // Outputs may arrive on another thread, so the mutex guards the appends to delivered.
    std::mutex mutex;
    std::vector<DeliveredPose> delivered;
    const auto callback = [&](const odometry::Output &out) {
        DeliveredPose pose;
        pose.time = out.time;
        pose.tag = out.tag;
        pose.label = out.label;
        pose.position = out.position;
        pose.orientation = out.orientation;
        pose.velocity = out.velocity;
        pose.angularVelocity = out.angularVelocity;
        // An output may carry no point list; that counts as zero points.
        pose.pointCount = out.pointFeatures ? static_cast<int>(out.pointFeatures->size()) : 0;
        pose.poseTrailSize = out.getPoseTrailSize();
        // Called before the lock is taken, so a slow hook does not hold the mutex. A hook that
        // shares data with the feeding thread needs its own locking.
        if (hooks.onOutput) hooks.onOutput(out);
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(pose);
    };
    {
        // The inner block destroys control before delivered is returned, so outputs still being
        // delivered during shutdown are included. Locals die in reverse order, so control also
        // goes before frameSets, and the callback's captures outlive both.
        RigFrameSets frameSets(clip.rig(), parameters);
        std::unique_ptr<odometry::Control> control = hooks.beforeReset
            ? odometry::Control::create(parameters, callback,
                  [&parameters, &hooks](std::unique_ptr<odometry::BackEnd> previous) {
                      // A null previous means there is no back end to replace, so the hook is
                      // skipped. On a reset the hook runs first, because the old back end is moved
                      // into its successor right after.
                      if (!previous) return odometry::createBackEnd(parameters);
                      hooks.beforeReset(*previous);
                      return odometry::recreateBackEnd(parameters, std::move(previous));
                  })
            : odometry::Control::create(parameters, callback);
        const std::vector<ImuSample> &imu = clip.imu();
        std::size_t next = 0;
        std::size_t nextTrigger = 0;
        // next and nextTrigger live outside the lambda, so successive calls continue where the
        // last one stopped and no sample is fed twice. A trigger goes in just before the first
        // sample at or after its time: with samples at 0.010 and 0.015, a trigger at 0.012
        // precedes the second. Only the front trigger is examined, so triggerTimes must be
        // ascending.
        const auto feedImuUpTo = [&](double t) {
            for (; next < imu.size() && imu[next].time <= t; ++next) {
                while (nextTrigger < hooks.triggerTimes.size() && hooks.triggerTimes[nextTrigger] <= imu[next].time) {
                    control->addTrigger(hooks.triggerTimes[nextTrigger], static_cast<int>(nextTrigger));
                    ++nextTrigger;
                }
                control->addGyro(imu[next].time, imu[next].gyroscope);
                control->addAcc(imu[next].time, imu[next].accelerometer);
                if (hooks.afterImuSample) hooks.afterImuSample(*control);
            }
        };
        for (int k = 0; k < clip.frameCount(); ++k) {
            const double t = clip.frameTime(k);
            // The clip's pictures are touched only without a makeFrameSet hook, which is why such
            // runs can skip renderAll.
            std::shared_ptr<tracker::FrameSet> frameSet =
                hooks.makeFrameSet ? hooks.makeFrameSet(k, frameSets) : frameSets.make(clip.frame(k), t, k);
            if (hooks.prepareFrameSet) hooks.prepareFrameSet(k, *frameSet);
            if (hooks.beforeFrame) hooks.beforeFrame(k);
            // Built after prepareFrameSet, so the hook sees the attached data, and before the
            // frame set is moved into control.
            tracker::FrameVisualizationPtr visualization =
                hooks.makeVisualization ? hooks.makeVisualization(k, *frameSet) : tracker::noFrameVisualization();
            control->addFrameSet(std::move(frameSet), std::move(visualization));
            // Feeds the samples from this frame up to just before the next. With frames at 0 and
            // 0.05, a sample at exactly 0.05 waits until the second frame is in; the 1e-9 margin
            // keeps rounding from letting it through early. After the last frame, samples up to
            // one second later still go in.
            const double end = k + 1 < clip.frameCount() ? clip.frameTime(k + 1) : t + 1.0;
            feedImuUpTo(end - 1e-9);
            if (hooks.afterFrame) hooks.afterFrame(k);
        }
    }
    return delivered;
}

void alignPositionAndYaw(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth,
    double &yaw, Eigen::Vector3d &translation) {
    const evaluation::Alignment alignment = evaluation::alignPositionAndYaw(estimate, truth);
    // The first column of a rotation about z is (cos, sin, 0), so atan2 recovers the yaw with its
    // sign over the full circle: a column of (0, 1, 0) gives 90 degrees.
    yaw = std::atan2(alignment.rotation(1, 0), alignment.rotation(0, 0));
    translation = alignment.translation;
}

Accuracy alignedAccuracy(const SyntheticClip &clip, const std::vector<DeliveredPose> &poses, double fromTime) {
    Accuracy accuracy;
    std::vector<Eigen::Vector3d> estimate, truth;
    std::vector<Eigen::Matrix3d> estimateRotations, truthRotations;
    for (const DeliveredPose &pose : poses) {
        if (pose.label != 2) continue;
        // Recorded before the fromTime filter, so it tells when tracking began even if that pose
        // is not scored.
        if (accuracy.firstTrackingTime < 0) accuracy.firstTrackingTime = pose.time;
        if (pose.time < fromTime) continue;
        estimate.push_back(pose.position);
        const TrajectoryState state = clip.truth(pose.time);
        truth.push_back(state.position);
        // The filter's orientation is world-to-IMU (w first).
        estimateRotations.push_back(util::quaternionToRotationMatrix(pose.orientation.normalized()).transpose());
        truthRotations.push_back(state.imuToWorld.topLeftCorner<3, 3>());
        // Measured from the first delivered output, whatever its label, to the latest scored pose:
        // 0.5 s to 24 s gives 23.5.
        accuracy.trackedSpan = pose.time - poses.front().time;
    }
    accuracy.poses = static_cast<int>(estimate.size());
    // With fewer than two poses the errors keep their initial 0, so check poses before reading a
    // zero as a perfect result.
    if (estimate.size() < 2) return accuracy;
    double yaw = 0;
    Eigen::Vector3d translation;
    alignPositionAndYaw(estimate, truth, yaw, translation);
    const Eigen::Matrix3d rotation =
        (Eigen::Matrix3d() << std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1).finished();
    double sum = 0;
    double angleSum = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        sum += (rotation * estimate[i] + translation - truth[i]).squaredNorm();
        // Truth inverse times aligned estimate is the rotation left between them, the identity
        // when they agree. Its angle combines errors about all three axes, with only the common
        // yaw removed.
        const double angle = Eigen::AngleAxisd(truthRotations[i].transpose() * rotation * estimateRotations[i]).angle();
        angleSum += angle * angle;
    }
    accuracy.ate = std::sqrt(sum / double(estimate.size()));
    // Squaring before averaging weights large errors more: angles of 1 and 3 degrees give sqrt(5),
    // about 2.24, not 2.
    accuracy.orientationRms = std::sqrt(angleSum / double(estimate.size())) * 180.0 / M_PI;
    return accuracy;
}

} // namespace velmora_test
