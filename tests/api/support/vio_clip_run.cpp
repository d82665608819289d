/*
 * Feeds a synthetic clip to an engine through its public input calls and measures the poses that
 * come back. A run builds the configuration and the engine, then repeats one cycle per frame: GNSS
 * fixes that are due, the frame by the chosen route, then the IMU samples up to the next frame. An
 * end mark given with the last frame tells when the collected outputs are complete, and only then
 * are they copied into the result. The accuracy function takes that result, keeps the tracked
 * poses and compares them with the clip's truth after alignment.
 */
#include "vio_clip_run.hpp"

#include "support/imu_simulator.hpp"
#include "tracker/camera/camera.hpp"

#include <velmora/input_frame.hpp>
#include <velmora/vio.hpp>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora_test {
namespace {

// Landmarks of the room for the stereo-feature route: the points seen at a
// grid of pixels of camera 0, every `frameStep` frames.
std::vector<Eigen::Vector3d> roomLandmarks(const SyntheticClip &clip, int frames, int frameStep) {
    // A landmark's index here becomes its feature id, so the list must not change during a run.
    // Each sampled frame adds at most 14 x 10 = 140 points: 45 frames with a step of 20 sample
    // frames 0, 20 and 40, so up to 420. A room point seen from two sampled frames is stored
    // twice, under two ids.
    std::vector<Eigen::Vector3d> landmarks;
    const RigCamera &camera = clip.rig().front();
    for (int k = 0; k < frames; k += frameStep) {
        const Eigen::Matrix4d imuToWorld = clip.trajectory().pose(clip.frameTime(k)).imuToWorld;
        for (int gy = 0; gy < 10; ++gy) {
            for (int gx = 0; gx < 14; ++gx) {
                // The + 0.5 takes the centre of a grid cell: for a width of 320 the columns run
                // from 11.4 to 308.6, clear of the image border.
                const Eigen::Vector2d pixel((gx + 0.5) * camera.width / 14.0, (gy + 0.5) * camera.height / 10.0);
                Eigen::Vector3d point;
                if (clip.scene().pixelToWorld(camera, imuToWorld, pixel, point)) landmarks.push_back(point);
            }
        }
    }
    return landmarks;
}

// Holds a caller's buffer for one call; with `scribble`, a fresh copy that is
// overwritten and freed once the call returned.
class CallerBuffer {
public:
    CallerBuffer(const std::uint8_t *data, std::size_t size, bool scribble) : scribble(scribble) {
        // Without scribble the caller's memory is passed through uncopied, so it must outlive this
        // object.
        if (!scribble) {
            pointer = data;
            return;
        }
        copy.reset(new std::uint8_t[size]);
        std::memcpy(copy.get(), data, size);
        bytes = size;
        pointer = copy.get();
    }
    ~CallerBuffer() {
        // Runs before the member copy is freed, so an engine that kept the pointer past its call
        // would read 0x5a bytes instead of the still intact picture.
        if (scribble) std::memset(copy.get(), 0x5a, bytes);
    }
    const std::uint8_t *get() const { return pointer; }

private:
    bool scribble;
    std::unique_ptr<std::uint8_t[]> copy;
    std::size_t bytes = 0;
    const std::uint8_t *pointer = nullptr;
};

std::size_t byteCount(const cv::Mat &image) {
    // Counts pixels only, so rows must be packed: 320 x 200 with 16-bit depth gives 320 * 200 * 2
    // = 128000 bytes.
    return image.total() * image.elemSize();
}

} // namespace

OutputsUntilEndMark::OutputsUntilEndMark(velmora::Vio &vio) : vio(vio) {
    // The callback holds this, so the object must stay where it is and outlive the engine's last
    // delivery.
    vio.setOutputCallback([this](std::shared_ptr<const velmora::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing is added once the mark was seen. That is why outputs() can hand out the vector
        // without the lock after wait() returned true.
        if (endSeen) return;
        if (output->tag == kEndTag) {
            endSeen = true;
            ended.notify_all();
            return;
        }
        collected.push_back(std::move(output));
    });
}

void OutputsUntilEndMark::markEnd(double time) {
    vio.addTrigger(time, kEndTag);
}

bool OutputsUntilEndMark::wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked first, so a mark that arrived before this call returns at once.
    return ended.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return endSeen; });
}

std::string clipImuNoiseConfiguration(const SyntheticClip &clip) {
    odometry::Parameters parameters;
    clip.configure(parameters);
    std::ostringstream lines;
    // 17 significant digits let a double be read back from the text unchanged.
    lines.precision(17);
    lines << "accelerometerNoiseStd: " << parameters.odometry.accelerometerNoiseStd << "\n"
          << "gyroscopeNoiseStd: " << parameters.odometry.gyroscopeNoiseStd << "\n"
          << "accelerometerBiasRandomWalk: " << parameters.odometry.accelerometerBiasRandomWalk << "\n"
          << "gyroscopeBiasRandomWalk: " << parameters.odometry.gyroscopeBiasRandomWalk << "\n";
    return lines.str();
}

VioRunResult runThroughVio(const SyntheticClip &clip, const VioRunOptions &options) {
    const SyntheticClipOptions &clipOptions = clip.options();
    const bool stereoRig = clip.rig().size() > 1;
    const bool stereo = stereoRig;
    std::string yaml = std::string("useStereo: ") + (stereo ? "true" : "false") + "\n"
        + "targetFrameRate: " + std::to_string(clipOptions.frameRate) + "\n"
        + "gravityMagnitude: 9.81\n"
        + "vioThread: " + (options.vioThread ? "true" : "false") + "\n"
        // Fed much faster than real time: frame input waits for the "vio"
        // thread, and full output queues make the producer wait.
        + "blockingReplay: true\n"
        + "dropOldestOutputs: false\n";
    if (options.route == VioInputRoute::COPIED_IMAGES) yaml += "useDirectImageInput: false\n";
    if (options.outputInCameraFrame) yaml += "outputInCameraFrame: true\n";
    yaml += options.extraConfiguration;

    const std::string calibration = options.calibrationJson.empty() ? clip.calibrationJson() : options.calibrationJson;
    velmora::Vio::Builder builder = velmora::Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML(yaml);
    if (options.mapperCallback) builder.setMapperCallback(options.mapperCallback);
    std::unique_ptr<velmora::Vio> vio = builder.build();
    OutputsUntilEndMark outputs(*vio);

    // The + 1 counts the frame at time 0: 1.5 s at 20 frames per second gives 31 frames, 0 to 30,
    // limited to what the clip has.
    int frames = options.duration < 0
        ? clip.frameCount()
        : std::min(clip.frameCount(), static_cast<int>(options.duration * clipOptions.frameRate) + 1);
    const std::vector<ImuSample> &imu = clip.imu();
    // The last frame fed needs IMU samples after it.
    while (frames > 1 && clip.frameTime(frames - 1) > imu.back().time - 0.1) --frames;
    std::vector<Eigen::Vector3d> landmarks;
    if (options.route == VioInputRoute::STEREO_FEATURES) landmarks = roomLandmarks(clip, frames, 20);
    std::size_t next = 0;
    std::function<void(double)> feedImuUpTo = [&](double t) {
        // next is kept between calls, so a sample goes in once and in time order, the gyroscope
        // before the accelerometer.
        for (; next < imu.size() && imu[next].time <= t; ++next) {
            const ImuSample &s = imu[next];
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
    };
    // Per-sensor threads: each IMU stream runs up to 20 ms past the time of
    // the frame after the newest one, and the camera adds that frame once
    // both streams reached its time.
    const double reach = 1.0 / clipOptions.frameRate + 0.02;
    std::atomic<double> newestFrameTime{-1.0};
    std::atomic<std::size_t> delivered[2] = {{0}, {0}};
    std::vector<std::thread> imuThreads;
    if (options.sensorThreads) {
        for (int stream = 0; stream < 2; ++stream) {
            imuThreads.emplace_back([&, stream] {
                for (std::size_t i = 0; i < imu.size(); ++i) {
                    const ImuSample &s = imu[i];
                    // Keeps this stream from running ahead of the camera. At 20 frames per second
                    // reach is 0.07 s, so after the frame at 1.00 samples up to 1.07 may go in.
                    // The start value of -1 holds the streams back until the first frame was
                    // added.
                    while (s.time > newestFrameTime.load() + reach) {
                        std::this_thread::yield();
                    }
                    if (stream == 0) {
                        vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                    } else {
                        vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
                    }
                    // Stored after the add call returned, so the count covers only samples the
                    // engine has already been given.
                    delivered[stream].store(i + 1);
                }
            });
        }
        // With sensor threads the main thread adds no samples itself: it counts those due by t and
        // waits until both streams have delivered that many. The wait can end because reach
        // exceeds one frame interval, which lets the streams pass the next frame's time.
        feedImuUpTo = [&](double t) {
            for (; next < imu.size() && imu[next].time <= t; ++next) {
            }
            while (delivered[0].load() < next || delivered[1].load() < next) std::this_thread::yield();
        };
    }
    const bool scribble = options.freeBuffersAfterEachCall;
    const int width = clipOptions.width;
    const int height = clipOptions.height;
    std::size_t nextFix = 0;
    for (int k = 0; k < frames; ++k) {
        const double t = clip.frameTime(k);
        for (; nextFix < options.gnssFixes.size() && options.gnssFixes[nextFix].time <= t; ++nextFix) {
            const GnssFixInput &fix = options.gnssFixes[nextFix];
            vio->addGnss(fix.time, fix.coordinates, fix.covariance);
        }
        const std::vector<cv::Mat> &images = clip.frame(k);
        switch (options.route) {
        case VioInputRoute::IMAGES:
        case VioInputRoute::COPIED_IMAGES: {
            const CallerBuffer left(images[0].data, byteCount(images[0]), scribble);
            if (stereoRig) {
                const CallerBuffer right(images[1].data, byteCount(images[1]), scribble);
                vio->addStereoFrames(t, width, height, left.get(), right.get(), velmora::ColorFormat::GRAY, k);
            } else {
                vio->addMonoFrame(t, width, height, left.get(), velmora::ColorFormat::GRAY, k);
            }
            break;
        }
        case VioInputRoute::INPUT_FRAME_SETS: {
            std::vector<std::unique_ptr<CallerBuffer>> buffers;
            std::vector<velmora::InputFrame> inputFrames(images.size());
            for (std::size_t i = 0; i < images.size(); ++i) {
                // CallerBuffer cannot be copied or moved because it owns its copy and declares a
                // destructor, so the vector holds pointers. The buffers live until addFrameSet has
                // returned.
                buffers.push_back(std::make_unique<CallerBuffer>(images[i].data, byteCount(images[i]), scribble));
                inputFrames[i].data = buffers.back()->get();
                inputFrames[i].width = width;
                inputFrames[i].height = height;
                inputFrames[i].colorFormat = velmora::ColorFormat::GRAY;
            }
            velmora::InputFrameSet set;
            set.frames = inputFrames.data();
            set.count = inputFrames.size();
            set.time = t;
            set.number = k;
            vio->addFrameSet(&set);
            break;
        }
        case VioInputRoute::STEREO_FEATURES: {
            const Eigen::Matrix4d imuToWorld = clip.trajectory().pose(t).imuToWorld;
            std::vector<velmora::StereoFeature> features;
            for (std::size_t id = 0; id < landmarks.size(); ++id) {
                Eigen::Vector2d left, right;
                // A landmark must be visible in both cameras to count. One that is hidden for some
                // frames comes back under the same id, since the id is its index in the list.
                if (!clip.scene().projectVisible(clip.rig()[0], imuToWorld, landmarks[id], left)) continue;
                if (!clip.scene().projectVisible(clip.rig()[1], imuToWorld, landmarks[id], right)) continue;
                velmora::StereoFeature feature;
                feature.id = static_cast<int>(id);
                feature.leftPoint = {static_cast<float>(left.x()), static_cast<float>(left.y())};
                feature.rightPoint = {static_cast<float>(right.x()), static_cast<float>(right.y())};
                features.push_back(feature);
            }
            vio->addStereoFeatures(t, width, height, features.data(), features.size(), k);
            break;
        }
        case VioInputRoute::RGBD:
        case VioInputRoute::REGISTERED_RGBD: {
            // Colour from the first camera; unaligned depth from the second
            // (a depth sensor beside the colour camera), registered depth
            // from the first.
            const bool registered = options.route == VioInputRoute::REGISTERED_RGBD;
            const Eigen::Matrix4d imuToWorld = clip.trajectory().pose(t).imuToWorld;
            // The same 0.001 goes to the renderer and to the add call below; the two must agree or
            // the depth would be read at a wrong scale.
            const cv::Mat depth = clip.scene().renderDepth(clip.rig()[registered ? 0 : 1], imuToWorld, 0.001);
            const CallerBuffer colour(images[0].data, byteCount(images[0]), scribble);
            const CallerBuffer depthBuffer(depth.data, byteCount(depth), scribble);
            const auto add = registered ? &velmora::Vio::addRGBDFrame : &velmora::Vio::addUnalignedRGBDFrame;
            ((*vio).*add)(t, width, height, depth.cols, depth.rows, colour.get(), depthBuffer.get(),
                velmora::ColorFormat::GRAY, velmora::ColorFormat::GRAY16, 0.001, k);
            break;
        }
        }
        if (options.afterFrame) options.afterFrame(*vio, k);
        const double end = k + 1 < frames ? clip.frameTime(k + 1) : t + 1.0;
        // Given before the IMU samples that follow the last frame, and timed 0.01 s ahead of it:
        // for a last frame at 5.90 the mark is at 5.89.
        if (k + 1 == frames) outputs.markEnd(t - 0.01);
        // After the last frame the limit is lifted far past the clip, so the IMU threads run to
        // their end and can be joined.
        newestFrameTime.store(k + 1 == frames ? 2e9 : t);
        // Stops just short of the next frame's time, so a sample stamped exactly like a frame goes
        // in after that frame. After the last frame one more second is fed.
        feedImuUpTo(end - 1e-9);
    }
    for (std::thread &thread : imuThreads) thread.join();
    if (!outputs.wait(120)) throw std::runtime_error("the end mark's output did not arrive");
    VioRunResult result;
    for (const std::shared_ptr<const velmora::VioOutput> &output : outputs.outputs()) {
        // Frame outputs carry the frame number as their tag.
        DeliveredPose pose;
        pose.time = output->pose.time;
        // Label 2 is what cameraFrameAccuracy selects on; a pose in another state stays in the
        // lists, which keeps them parallel by index.
        pose.label = output->status == velmora::TrackingStatus::TRACKING ? 2 : 0;
        pose.position = Eigen::Vector3d(output->pose.position.x, output->pose.position.y, output->pose.position.z);
        const velmora::Quaternion &q = output->pose.orientation;
        pose.orientation = Eigen::Vector4d(q.w, q.x, q.y, q.z);
        result.poses.push_back(pose);
        result.outputPoses.push_back(output->pose);
        result.globalPoses.push_back(output->globalPose);
        result.positionCovariances.push_back(output->positionCovariance);
        int mapPoints = 0;
        for (const velmora::PointFeature &point : output->pointFeatures) mapPoints += point.kind == 3;
        result.mapPointFeatures.push_back(mapPoints);
    }
    if (!outputs.outputs().empty()) result.lastOutputJson = outputs.outputs().back()->asJson();
    // The engine goes first while outputs still exists. At the end of the scope the order would be
    // the reverse, since outputs was declared later and the engine's callback points into it.
    vio.reset();
    return result;
}

// The run must have been made with outputInCameraFrame, because the truth is turned into camera
// 0's pose here. With fewer than two tracked poses only the count and times are filled in, and
// orientationError stays 0.
Accuracy cameraFrameAccuracy(const SyntheticClip &clip, const VioRunResult &run, double &orientationError) {
    Accuracy accuracy;
    orientationError = 0;
    const Eigen::Matrix4d cameraToImu = clip.rig().front().imuToCamera.inverse();
    std::vector<Eigen::Vector3d> estimate, truth;
    std::vector<Eigen::Matrix3d> estimateRotation, truthRotation;
    for (std::size_t i = 0; i < run.poses.size(); ++i) {
        const DeliveredPose &pose = run.poses[i];
        if (pose.label != 2) continue;
        if (accuracy.firstTrackingTime < 0) accuracy.firstTrackingTime = pose.time;
        const TrajectoryState state = clip.truth(pose.time);
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = state.imuToWorld;
        imuToWorld.topRightCorner<3, 1>() = state.position;
        const Eigen::Matrix4d cameraToWorld = imuToWorld * cameraToImu;
        estimate.push_back(pose.position);
        truth.push_back(cameraToWorld.topRightCorner<3, 1>());
        const velmora::Quaternion &q = run.outputPoses[i].orientation;
        estimateRotation.push_back(Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix());
        truthRotation.push_back(cameraToWorld.topLeftCorner<3, 3>());
        // Measured from the first delivered pose, tracked or not: outputs from 0.1 s with the last
        // tracked one at 5.9 s give 5.8 s.
        accuracy.trackedSpan = pose.time - run.poses.front().time;
    }
    accuracy.poses = static_cast<int>(estimate.size());
    if (estimate.size() < 2) return accuracy;
    double yaw = 0;
    Eigen::Vector3d translation;
    alignPositionAndYaw(estimate, truth, yaw, translation);
    // Only a turn about z and a shift are taken out, so a tilt error of the estimate remains in
    // both results.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double sum = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        sum += (rotation * estimate[i] + translation - truth[i]).squaredNorm();
        // The product is the identity when the aligned estimate matches the truth, so its angle is
        // the remaining error, whichever axis it is about.
        const Eigen::AngleAxisd difference(truthRotation[i].transpose() * rotation * estimateRotation[i]);
        orientationError = std::max(orientationError, std::abs(difference.angle()));
    }
    // Root mean square: offsets of 0.03 and 0.04 m give sqrt((0.0009 + 0.0016) / 2) = 0.035 m.
    accuracy.ate = std::sqrt(sum / double(estimate.size()));
    return accuracy;
}

} // namespace velmora_test
