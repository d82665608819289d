#include "sample/sample_recording.hpp"

#include "sample/device_capture.hpp"
#include "sample/png_file.hpp"

#include "synthetic/flight_clip.hpp"
#include "synthetic/imu_simulator.hpp"
#include "synthetic/rig_calibration.hpp"
#include "synthetic/scene_renderer.hpp"

#include "api/internal_api.hpp"

#include <velmora/vio.hpp>

#include <Eigen/Geometry>
#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sample {

namespace {

namespace fs = std::filesystem;
using velmora_test::ImuSample;
using velmora_test::RigCamera;

std::uint32_t noiseSeed(const SampleOptions &options) {
    return options.noiseSeed ? *options.noiseSeed : options.seed;
}

velmora_test::FlightClip flightClip(const SampleOptions &options) {
    velmora_test::FlightClipOptions clip;
    clip.seed = options.seed;
    clip.duration = options.duration;
    clip.frameRate = options.frameRate;
    clip.restDuration = options.restDuration;
    clip.imuRate = options.imuRate;
    return velmora_test::makeFlightClip(clip);
}

velmora_test::TrajectoryOptions trajectoryOptions(const SampleOptions &options) {
    if (options.flight) return flightClip(options).trajectory;
    velmora_test::TrajectoryOptions trajectory;
    trajectory.seed = options.seed;
    trajectory.frameRate = options.frameRate;
    trajectory.frameCount = static_cast<int>(std::floor(options.duration * options.frameRate)) + 1;
    trajectory.startAtRest = true;
    trajectory.restDuration = options.restDuration;
    if (options.loop) trajectory.kind = velmora_test::TrajectoryKind::LOOP;
    // The device's body moves as the plain sample's camera does; its IMU
    // sits where the board puts it.
    if (options.device) trajectory.imuToBody = deviceImuToLeftCamera();
    return trajectory;
}

velmora_test::ImuSimulatorOptions imuOptions(const SampleOptions &options) {
    if (options.flight) {
        velmora_test::ImuSimulatorOptions imu = flightClip(options).imu;
        imu.seed = noiseSeed(options) + 1000;
        return imu;
    }
    velmora_test::ImuSimulatorOptions imu;
    imu.rate = options.device ? kDeviceImuRate : options.imuRate;
    imu.seed = noiseSeed(options) + 1000;
    imu.noise = velmora_test::eurocImuNoise();
    // Biases of the size a consumer IMU shows after factory calibration.
    imu.gyroscopeBias = Eigen::Vector3d(0.003, -0.002, 0.001);
    imu.accelerometerBias = Eigen::Vector3d(0.02, -0.03, 0.015);
    return imu;
}

// The true pose of the IMU in a z-up world, as a recorded pose line.
nlohmann::json groundTruthLine(const velmora_test::Trajectory &trajectory, double time) {
    const velmora_test::TrajectoryState state = velmora_test::toZUpWorld(trajectory.state(time));
    const Eigen::Quaterniond orientation(state.imuToWorld);
    return {{"time", time},
        {"groundTruth",
            {{"position", {{"x", state.position.x()}, {"y", state.position.y()}, {"z", state.position.z()}}},
                {"orientation", {{"w", orientation.w()}, {"x", orientation.x()}, {"y", orientation.y()},
                                    {"z", orientation.z()}}}}}};
}

// The AprilTags of a sample with aprilTags: on the room's far wall (z = +hz)
// and on its right wall (x = +hx) near that, 2 mm in front of the wall, in
// room coordinates (y down). Tag frame: x to the right and y down as the tag
// is printed, z into the wall.
struct SampleTag {
    int id;
    // Metres, the side of the tag's black border.
    double size;
    Eigen::Matrix4d tagToRoom;
};

std::vector<SampleTag> sampleTags() {
    const Eigen::Vector3d h = velmora_test::SceneOptions().roomHalfSize;
    constexpr double kOffWall = 0.002;
    const auto placed = [](const Eigen::Matrix3d &rotation, const Eigen::Vector3d &centre) {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() = rotation;
        pose.block<3, 1>(0, 3) = centre;
        return pose;
    };
    // Facing a camera that looks along +z, and along +x.
    const Eigen::Matrix3d farWall = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d rightWall;
    rightWall << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    return {
        {3, 0.9, placed(farWall, Eigen::Vector3d(-1.9, -0.4, h.z() - kOffWall))},
        {7, 0.9, placed(farWall, Eigen::Vector3d(1.7, 0.5, h.z() - kOffWall))},
        {12, 0.9, placed(rightWall, Eigen::Vector3d(h.x() - kOffWall, -0.3, 3.9))},
    };
}

// The tags as pictures on the walls.
std::vector<velmora_test::SceneDecal> tagDecals() {
    std::vector<velmora_test::SceneDecal> decals;
    apriltag_family_t *family = tag36h11_create();
    for (const SampleTag &tag : sampleTags()) {
        image_u8_t *image = apriltag_to_image(family, tag.id);
        velmora_test::SceneDecal decal;
        decal.decalToRoom = tag.tagToRoom;
        // The picture has a white surround beyond the black border.
        decal.size = tag.size * image->width / family->width_at_border;
        decal.image = cv::Mat(image->height, image->width, CV_8UC1);
        for (int r = 0; r < image->height; ++r) {
            for (int c = 0; c < image->width; ++c) decal.image.at<std::uint8_t>(r, c) = image->buf[r * image->stride + c];
        }
        image_u8_destroy(image);
        decals.push_back(std::move(decal));
    }
    tag36h11_destroy(family);
    return decals;
}

// Millimetres, the unit the recording's 16-bit depth is stored in.
constexpr double kDepthScale = 0.001;

// The rig cameras whose grey pictures are recorded: an RGB-D sample records
// the first camera's picture and its depth only.
size_t recordedCameras(const SampleOptions &options, const std::vector<RigCamera> &rig) {
    return options.rgbd ? 1 : rig.size();
}

// The folder of camera c's PNG pictures, as the replay looks for it.
fs::path pngFolder(const fs::path &folder, size_t camera) {
    return folder / ("frames" + std::to_string(camera + 1));
}

// Writes one 8-bit grey picture as "<folder>/<8-digit number>.png"; an
// error text, empty on success.
std::string writePng(const fs::path &folder, int number, const cv::Mat &image) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", number);
    const std::string path = (folder / name).string();
    if (image.type() != CV_8UC1) return "cannot write " + path + ": not an 8-bit grey picture";
    return writePngFile(path, image);
}

// Renders frames [first, last) of the clip on several threads; frame k gets
// its own noise generator, so the pixels do not depend on the thread count.
// A frame holds one grey picture per rig camera and, for an RGB-D sample,
// the first camera's depth after them (noise-free). With `pngRoot`, the
// workers also write each grey picture into its camera's PNG folder there.
// `extraPictures`, when set, makes and writes frame k's further pictures in
// the same worker; it returns an error text, empty on success.
using ExtraPictures = std::function<std::string(int k, const velmora_test::TrajectoryPose &pose)>;
std::vector<std::vector<cv::Mat>> renderFrames(const velmora_test::SceneRenderer &renderer,
    const std::vector<RigCamera> &rig, const velmora_test::Trajectory &trajectory, const SampleOptions &options,
    int first, int last, const fs::path *pngRoot, const ExtraPictures &extraPictures = {}) {
    std::vector<std::vector<cv::Mat>> frames(static_cast<size_t>(last - first));
    std::atomic<int> next{first};
    std::mutex errorMutex;
    std::string firstError;
    const auto work = [&] {
        for (int k = next++; k < last; k = next++) {
            const velmora_test::TrajectoryPose pose = trajectory.pose(k / options.frameRate);
            std::mt19937 random(noiseSeed(options) * 2654435761u + static_cast<std::uint32_t>(k));
            std::vector<cv::Mat> &images = frames[static_cast<size_t>(k - first)];
            const size_t cameras = recordedCameras(options, rig);
            for (size_t c = 0; c < cameras; ++c) {
                images.push_back(renderer.render(rig[c], pose.imuToWorld, pose.textureContrast));
                velmora_test::addSensorNoise(images.back(), options.imageNoiseStd, random);
            }
            if (options.rgbd) images.push_back(renderer.renderDepth(rig[0], pose.imuToWorld, kDepthScale));
            if (extraPictures) {
                std::string error = extraPictures(k, pose);
                if (!error.empty()) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    if (firstError.empty()) firstError = std::move(error);
                }
            }
            if (!pngRoot) continue;
            for (size_t c = 0; c < cameras; ++c) {
                std::string error = writePng(pngFolder(*pngRoot, c), k, images[c]);
                if (error.empty()) continue;
                std::lock_guard<std::mutex> lock(errorMutex);
                if (firstError.empty()) firstError = std::move(error);
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 1; i < std::min(options.renderThreads, last - first); ++i) workers.emplace_back(work);
    work();
    for (std::thread &worker : workers) worker.join();
    if (!firstError.empty()) throw std::runtime_error(firstError);
    return frames;
}

// The engine's picture stream files of the first `cameras` cameras of a
// finished recording ("data.mkv", "data2.mkv", ..., or raw "data.bin" with
// its side file "data.bin.json"), which a PNG recording replaces by its
// folders.
void removeStreamFiles(const fs::path &folder, size_t cameras) {
    static const std::regex streamName(R"(data([0-9]*)\.(mkv|mp4|mov|avi|bin|bin\.json))");
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || !std::regex_match(name, match, streamName)) continue;
        const size_t camera = match[1].length() == 0 ? 0 : std::stoul(match[1].str()) - 1;
        if (camera < cameras) fs::remove(entry.path());
    }
}

// A PNG recording whose every picture stream is replaced by its PNG folders
// (all but an RGB-D sample, whose depth stays a lossless video): nothing
// reads its streams, so the engine writes them raw instead of encoding them.
bool picturesOnlyInPng(const SampleOptions &options) {
    return options.png && !options.rgbd;
}

// The device capture's pictures beside the recording: the colour camera's
// (with sensor noise of its own) and, with `truth`, the depth of `left`, the
// recorded left camera (whose pixel rays the renderer then works out once
// for both of its pictures).
ExtraPictures devicePictures(const velmora_test::SceneRenderer &renderer, const RigCamera &left,
    const fs::path &folder, const SampleOptions &options) {
    const auto rig = std::make_shared<const DeviceRig>(makeDeviceRig(options.deviceResolution));
    fs::create_directories(folder / "color");
    if (options.truth) fs::create_directories(folder / "depth");
    return [&renderer, rig, left, folder, options](int k, const velmora_test::TrajectoryPose &pose) {
        cv::Mat color = renderer.renderColor(rig->color, pose.imuToWorld, pose.textureContrast);
        std::mt19937 random(noiseSeed(options) * 2246822519u + static_cast<std::uint32_t>(k));
        cv::Mat samples = color.reshape(1);
        velmora_test::addSensorNoise(samples, options.imageNoiseStd, random);
        std::string error = writeDevicePng(folder / "color", k, color);
        if (error.empty() && options.truth) {
            error = writeDevicePng(folder / "depth", k, renderer.renderDepth(left, pose.imuToWorld, 0.001));
        }
        return error;
    };
}

// device_calibration.json and, with `truth`, truth_calibration.json.
void writeDeviceCalibration(const fs::path &folder, const SampleOptions &options) {
    const DeviceRig rig = makeDeviceRig(options.deviceResolution);
    const auto write = [&folder](const char *name, const std::string &text) {
        std::ofstream file(folder / name);
        file << text;
        if (!file.flush()) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    write("device_calibration.json", deviceCalibrationJson(rig));
    if (options.truth) write("truth_calibration.json", velmora_test::rigCalibrationJson({rig.left, rig.right, rig.color}) + "\n");
}

// A fresh folder beside the destination, named after it.
fs::path makeTemporaryFolder(const fs::path &destination) {
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".partial-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder beside " + destination.string() + ": " +
            std::error_code(errno, std::generic_category()).message());
    }
    return pattern;
}

// The line that tells the engine to write its picture streams raw.
const char *const kRawStreamsLine = "recordRawStreams: true\n";

std::string readWholeFile(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) throw std::runtime_error("cannot read " + path.string());
    return text.str();
}

// A PNG recording made with raw streams (picturesOnlyInPng) made to read as
// the same recording made with encoded ones, whose videos were deleted: its
// vio_config.yaml is the sample's configuration (the engine's copy without
// kRawStreamsLine after it), and its end line names the streams' files by
// the engine's default video extension. The recording then does not depend
// on how its deleted streams were written.
void restateEncodedStreams(const fs::path &folder, const std::string &configuration) {
    const auto rewrite = [&folder](const char *name, const std::string &text) {
        std::ofstream file(folder / name, std::ios::trunc | std::ios::binary);
        file << text;
        if (!file.flush()) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    std::string copy = readWholeFile(folder / "vio_config.yaml");
    if (copy.compare(0, configuration.size(), configuration) == 0 &&
        copy.compare(configuration.size(), std::string(kRawStreamsLine).size(), kRawStreamsLine) == 0) {
        copy.erase(configuration.size(), std::string(kRawStreamsLine).size());
        rewrite("vio_config.yaml", copy);
    }
    std::string lines = readWholeFile(folder / "data.jsonl");
    static const std::string endKey = "{\"recordingEnd\":";
    const size_t end = lines.rfind("\n" + endKey);
    if (end == std::string::npos) return;
    static const std::regex rawFile(R"("file":"(data[0-9]*)\.bin")");
    lines = lines.substr(0, end) + std::regex_replace(lines.substr(end), rawFile, R"("file":"$1.mkv")");
    rewrite("data.jsonl", lines);
}

// Records the clip into `folder`; false when cancelled.
bool record(const fs::path &folder, const SampleOptions &options, const std::function<bool()> &cancelled,
    std::ostream *progress) {
    const std::vector<RigCamera> rig = sampleRig(options);
    const velmora_test::Trajectory trajectory = sampleTrajectory(options);
    const std::vector<ImuSample> imu = velmora_test::ImuSimulator(trajectory, imuOptions(options)).generate(options.duration);
    const velmora_test::SceneRenderer renderer(sampleScene(options));

    // The recording's vio_config.yaml is the sample's configuration, also
    // when the engine was told to leave its streams raw.
    const std::string configuration = sampleConfigurationYaml(options);
    const bool rawStreams = picturesOnlyInPng(options);
    std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                            .setCalibrationJSON(sampleCalibrationJson(options))
                                            .setConfigurationYAML(
                                                rawStreams ? configuration + kRawStreamsLine : configuration)
                                            .setRecordingFolder(folder.string())
                                            .setRecordingOnly(true)
                                            .build();
    // Ground-truth lines are free JSON lines of the recording, which only the
    // engine's full interface writes.
    api::InternalAPI *engine = dynamic_cast<api::InternalAPI *>(vio.get());
    if (!engine) throw std::logic_error("the engine does not offer recordJson");

    if (options.png) {
        for (size_t c = 0; c < recordedCameras(options, rig); ++c) fs::create_directories(pngFolder(folder, c));
    }
    ExtraPictures extraPictures;
    if (options.device) {
        writeDeviceCalibration(folder, options);
        extraPictures = devicePictures(renderer, rig.front(), folder, options);
    }
    if (options.aprilTags) {
        std::ofstream file(folder / kAprilTagFileName);
        file << sampleAprilTagFile();
        if (!file.flush()) throw std::runtime_error("cannot write " + (folder / kAprilTagFileName).string());
    }
    const int frameCount = trajectory.options().frameCount;
    const int batch = std::max(1, 2 * options.renderThreads);
    size_t nextImu = 0;
    const auto feedImuUpTo = [&](double t) {
        for (; nextImu < imu.size() && imu[nextImu].time <= t; ++nextImu) {
            const ImuSample &s = imu[nextImu];
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
    };
    int reportedSecond = 0;
    for (int first = 0; first < frameCount; first += batch) {
        const int last = std::min(frameCount, first + batch);
        const std::vector<std::vector<cv::Mat>> frames = renderFrames(
            renderer, rig, trajectory, options, first, last, options.png ? &folder : nullptr, extraPictures);
        for (int k = first; k < last; ++k) {
            if (cancelled && cancelled()) return false;
            const double t = k / options.frameRate;
            feedImuUpTo(t);
            const std::vector<cv::Mat> &images = frames[static_cast<size_t>(k - first)];
            const int width = rig.front().width;
            const int height = rig.front().height;
            if (options.rgbd) {
                vio->addRGBDFrameSameSize(t, width, height, images[0].data, images[1].data, velmora::ColorFormat::GRAY,
                    velmora::ColorFormat::GRAY16, kDepthScale, k);
            } else if (options.stereo) {
                vio->addStereoFrames(t, width, height, images[0].data, images[1].data, velmora::ColorFormat::GRAY, k);
            } else {
                vio->addMonoFrame(t, width, height, images[0].data, velmora::ColorFormat::GRAY, k);
            }
            engine->recordJson(groundTruthLine(trajectory, t));
            if (progress && t >= reportedSecond + 5) {
                reportedSecond = static_cast<int>(t);
                *progress << "recorded " << reportedSecond << " s of " << options.duration << " s" << std::endl;
            }
        }
    }
    feedImuUpTo(options.duration);
    // Closing the engine finishes the data file and the video streams.
    vio.reset();
    if (options.png) removeStreamFiles(folder, recordedCameras(options, rig));
    if (rawStreams) restateEncodedStreams(folder, configuration);
    return !(cancelled && cancelled());
}

} // namespace

std::vector<RigCamera> sampleRig(const SampleOptions &options) {
    if (options.device) {
        const DeviceRig device = makeDeviceRig(options.deviceResolution);
        return {device.left, device.right};
    }
    // A depth camera is a stereo pair inside, calibrated as one: the engine
    // places the depth's second view at the second camera.
    const bool pair = options.stereo || options.rgbd;
    return velmora_test::makePinholeRig(options.width, options.height, options.focalLength, pair ? options.baseline : 0.0);
}

velmora_test::Trajectory sampleTrajectory(const SampleOptions &options) {
    return velmora_test::Trajectory(trajectoryOptions(options));
}

velmora_test::SceneOptions sampleScene(const SampleOptions &options) {
    if (options.flight) return flightClip(options).scene;
    if (options.loop) return velmora_test::makeLoopScene(options.seed);
    velmora_test::SceneOptions scene;
    scene.seed = options.seed;
    if (options.aprilTags) scene.decals = tagDecals();
    return scene;
}

std::string sampleAprilTagFile() {
    Eigen::Matrix4d roomToWorld = Eigen::Matrix4d::Identity();
    roomToWorld.topLeftCorner<3, 3>() = velmora_test::roomToZUpWorld();
    nlohmann::json markers = nlohmann::json::array();
    for (const SampleTag &tag : sampleTags()) {
        const Eigen::Matrix4d tagToWorld = roomToWorld * tag.tagToRoom;
        nlohmann::json rows = nlohmann::json::array();
        for (int r = 0; r < 4; ++r) {
            rows.push_back({tagToWorld(r, 0), tagToWorld(r, 1), tagToWorld(r, 2), tagToWorld(r, 3)});
        }
        markers.push_back({{"id", tag.id}, {"size", tag.size}, {"family", "tag36h11"}, {"tagToWorld", rows}});
    }
    return markers.dump(2) + "\n";
}

std::string sampleCalibrationJson(const SampleOptions &options) {
    return velmora_test::rigCalibrationJson(sampleRig(options));
}

std::string sampleConfigurationYaml(const SampleOptions &options) {
    const velmora_test::ImuSimulatorOptions imu = imuOptions(options);
    // The engine reads an RGB-D frame's depth only with useStereo.
    const bool useStereo = options.stereo || options.rgbd;
    std::string yaml = std::string("useStereo: ") + (useStereo ? "true" : "false") + "\n" +
        "targetFrameRate: " + std::to_string(options.frameRate) + "\n" +
        "gravityMagnitude: " + std::to_string(imu.gravity) + "\n" +
        // x264's output depends on its thread count, which by default follows
        // the machine's cores: a fixed count makes the same videos on machines
        // with the same vector instructions. An RGB-D PNG sample's grey
        // video is deleted once recorded, so its encoding is made as cheap
        // as x264 makes it (at the default settings it cost a fifth of the
        // sample's making); the other PNG samples record no video at all
        // but state the same line, so that their configuration reads as it
        // always did.
        (options.lossless ? "videoEncoderOptions: ffv1\n"
            : options.png ? "videoEncoderOptions: libx264 -preset ultrafast -crf 15 -threads 3\n"
                          : "videoEncoderOptions: libx264 -crf 15 -threads 3\n") +
        // The sample is made offline, not live: an encoder that a busy
        // machine holds up is waited for rather than given up after the
        // default 2 s, which cost a flight sample its last 13 s of pictures
        // on a machine running 30 jobs on 6 cores.
        "videoEncoderStallSeconds: 120\n";
    // A calibrated IMU's noise densities, as a recording of such a device
    // states them. A vibrating one has no white-noise density to state: the
    // engine's defaults for real devices apply.
    if (!imu.vibration.enabled) {
        std::ostringstream noise;
        noise.precision(17);
        noise << "accelerometerNoiseStd: " << imu.noise.accelerometerNoiseDensity << "\n"
              << "gyroscopeNoiseStd: " << imu.noise.gyroscopeNoiseDensity << "\n"
              << "accelerometerBiasRandomWalk: " << imu.noise.accelerometerRandomWalk << "\n"
              << "gyroscopeBiasRandomWalk: " << imu.noise.gyroscopeRandomWalk << "\n";
        yaml += noise.str();
    }
    return yaml;
}

bool writeSampleRecording(const std::string &folder, const SampleOptions &options,
    const std::function<bool()> &cancelled, std::ostream *progress) {
    if (folder.empty()) throw std::invalid_argument("no folder given for the sample recording");
    if (options.flight && options.loop) throw std::invalid_argument("a sample is either a flight or a loop, not both");
    if (options.png && options.lossless) {
        throw std::invalid_argument("a sample has either PNG pictures or lossless videos, not both");
    }
    if (options.device && (!options.stereo || options.flight)) {
        throw std::invalid_argument("a device capture is a stereo recording of the room, not mono or a flight");
    }
    if (options.rgbd && options.device) {
        throw std::invalid_argument("a sample is either an RGB-D recording or a device capture, not both");
    }
    if (options.aprilTags && (options.flight || options.loop || options.device)) {
        throw std::invalid_argument("AprilTags hang in the room sample only, not in a flight, loop or device capture");
    }
    if (options.device && !isDeviceResolution(options.deviceResolution)) {
        throw std::invalid_argument("unknown device resolution " + options.deviceResolution);
    }
    fs::path destination = fs::absolute(fs::path(folder)).lexically_normal();
    if (destination.filename().empty()) destination = destination.parent_path(); // "name/" names "name"
    if (fs::exists(destination)) throw std::runtime_error(destination.string() + " exists already");
    fs::create_directories(destination.parent_path());
    const fs::path temporary = makeTemporaryFolder(destination);
    bool complete = false;
    try {
        complete = record(temporary, options, cancelled, progress);
        if (complete) {
            std::error_code error;
            fs::rename(temporary, destination, error);
            if (error) throw std::runtime_error("cannot rename " + temporary.string() + " to " + destination.string() + ": " + error.message());
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
    if (!complete) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    }
    return complete;
}

} // namespace sample
