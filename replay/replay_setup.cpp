/*
 * Turns the replay's settings and the recording folder into the parts a replay runs on: merged
 * parameters, opened videos with their scales, the calibration and the chain of input filters. The
 * functions build on each other. settleParameters comes first, because stride, widths and
 * preloading are read from its result; openVideoInputs then yields the sizes that
 * settleCalibration passes on to the engine. The colour stream is opened without a camera and
 * completed, or dropped, by settleCalibration. buildFilterChain takes over the video setup, so it
 * has to come last.
 */
#include "replay/replay_setup.hpp"

#include "codegen/parameter_parser.hpp"
#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "replay/freak_filters.hpp"
#include "replay/recorded_streams.hpp"
#include "replay/video_input.hpp"
#include "tracker/camera/camera.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

// The entry of a per-camera list: the camera's own, else the first, else -1.
int listEntry(const std::vector<int> &list, int camera) {
    if (list.empty()) return -1;
    if (camera >= 0 && static_cast<std::size_t>(camera) < list.size()) return list[static_cast<std::size_t>(camera)];
    // With the list {640, 320}, camera 1 gets 320 and camera 2 falls back to 640. The -1 for an
    // empty list counts as not set in cameraScale.
    return list.front();
}

void readYaml(const std::string &text, odometry::Parameters &parameters) {
    ParameterParser parser;
    std::istringstream in(text);
    parser.parseYaml(in);
    parameters.parse(parser);
    // Has to follow parameters.parse: before that, nothing has been read from the parser and no
    // key could count as used.
    parser.checkUnused();
}

void readJson(const std::string &text, odometry::Parameters &parameters) {
    ParameterParser parser;
    std::istringstream in(text);
    parser.parseJson(in);
    parameters.parse(parser);
    parser.checkUnused();
}

// The file in the recording folder itself, or empty. Never looked up
// elsewhere: a copy beside the folder (or in the working directory, for a
// folder named without "/") may belong to another recording.
std::string folderFile(const std::string &folder, const char *name) {
    const std::string path = util::joinPath(folder, name);
    return util::fileExists(path) ? path : std::string();
}

// The file of that name in the folder above the recording folder, or empty:
// named in messages, never read.
std::string parentCopy(const std::string &folder, const char *name) {
    std::filesystem::path absolute = std::filesystem::absolute(folder).lexically_normal();
    // A trailing slash leaves an empty file name, and the parent would then be the recording
    // folder itself. This turns /data/rec1/ into /data/rec1, so that the search goes to /data.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const std::filesystem::path candidate = absolute.parent_path() / name;
    std::error_code error;
    // The overload with an error code does not throw, so a folder that cannot be examined counts
    // as having no copy.
    return std::filesystem::is_regular_file(candidate, error) ? candidate.string() : std::string();
}

// The camera's video input; a stream that cannot be opened is warned about
// once and read as one without pictures, so that the IMU and the other
// cameras are still replayed.
std::unique_ptr<VideoInput> openCameraVideo(int camera, const VideoInputOptions &options) {
    try {
        return createVideoInput(options);
    } catch (const std::runtime_error &error) {
        util::logWarn("The video of camera %d, %s, cannot be read (%s): every frame record that needs its "
                      "pictures is skipped.",
            camera, options.path.c_str(), error.what());
        return createUnreadableVideoInput(options.path);
    }
}

// A frame record holds at most this many cameras.
constexpr int kMaxRecordedCameras = 5;

// What the stream file of a camera is called when it is a video ("data.*",
// "data2.*", ...) or a PNG folder ("frames1", ...).
std::string expectedStreamName(int camera) {
    // File names count from 1: camera 0 is data.mkv or frames1, camera 1 is data2.mkv or frames2.
    const std::string number = std::to_string(camera + 1);
    // No "/" in it: messages name streams by their file name.
    return (camera > 0 ? "data" + number : std::string("data")) + ".mkv (or .mov, .avi, .mp4, or a PNG folder frames" +
        number + ")";
}

std::shared_ptr<const tracker::Camera> colourCamera(const nlohmann::json &entry) {
    // The at() lookups throw when a key is missing, so an incomplete entry ends the setup instead
    // of giving a camera with zeros.
    tracker::CameraModelParameters model;
    model.focalLengthX = entry.at("focalLengthX").get<double>();
    model.focalLengthY = entry.at("focalLengthY").get<double>();
    model.principalPointX = entry.at("principalPointX").get<double>();
    model.principalPointY = entry.at("principalPointY").get<double>();
    model.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    if (entry.contains("distortionCoefficients")) {
        model.distortionCoefficients = entry.at("distortionCoefficients").get<std::vector<double>>();
        // The presence of the key alone selects this model, even if its list is empty.
        model.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    }
    const int width = entry.at("imageWidth").get<int>();
    const int height = entry.at("imageHeight").get<int>();
    return tracker::Camera::create(model, width, height);
}

} // namespace

double cameraScale(int width, int upsampleWidth, int targetWidth) {
    // A stream without pictures has no size to scale.
    if (width <= 0) return 1.0;
    // An upsample width wins over the target and may enlarge: 1920 for a 1280 pixel stream gives
    // 1.5.
    if (upsampleWidth > 0) return static_cast<double>(upsampleWidth) / width;
    // A target width only shrinks: for 1280 pixels, 640 gives 0.5 while 1920 is held at 1.0.
    if (targetWidth > 0) return std::min(1.0, static_cast<double>(targetWidth) / width);
    return 1.0;
}

int chooseFrameStride(double frameRate, int strideParameter, double targetFrameRate) {
    // A parameter of 1 or less does not fix the stride; the target frame rate may still choose
    // one.
    if (strideParameter >= 2) return strideParameter;
    if (targetFrameRate > 0 && frameRate > 0) {
        // 60 frames per second with a target of 25 gives 2.4, rounded to 2. A recording slower
        // than the target could round to 0, hence the lower bound of 1.
        return std::max(1, static_cast<int>(std::lround(frameRate / targetFrameRate)));
    }
    // Stands for no choice; buildFilterChain adds the subsampling filter only for a stride above
    // 1.
    return -1;
}

velmora::Matrix4d parseRgbToPrimary(const nlohmann::json &rows) {
    // Anything but an array counts as size 0 and so ends in the same error as a wrong shape.
    const std::size_t n = rows.is_array() ? rows.size() : 0;
    bool square = n == 3 || n == 4;
    for (std::size_t i = 0; square && i < n; ++i) {
        // The loops stop as soon as square is false, so no element is looked up in a row of the
        // wrong type or length.
        square = rows[i].is_array() && rows[i].size() == n;
        for (std::size_t k = 0; square && k < n; ++k) square = rows[i][k].is_number();
    }
    if (!square) {
        throw std::runtime_error("The calibration's \"auxiliary\" \"rgbToPrimary\" must be a 3x3 or 4x4 matrix given "
                                 "as rows of numbers.");
    }
    // A 3x3 input replaces only the upper left block, so it becomes a rotation part with zero
    // translation; a 4x4 input replaces every element.
    velmora::Matrix4d transform{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) transform[i][k] = rows[i][k].get<double>();
    }
    return transform;
}

// Settles the parameters in layers, where a later one overrides what it names: the builder's
// target values, the YAML file, the builder's YAML, its JSON and finally the command line. Moving
// a step changes which source wins.
void settleParameters(ReplayBuilderData &data, api::BuilderData &vioSettings,
    const std::shared_ptr<CommandLineParameters> &parameters) {
    odometry::Parameters &p = parameters->parameters;
    // Zero or a negative rate means not given and leaves the parameter alone.
    if (data.targetFrameRate > 0) p.tracker.targetFrameRate = data.targetFrameRate;
    if (!data.targetWidths.empty()) p.tracker.targetFrameWidth.assign(data.targetWidths.begin(), data.targetWidths.end());

    std::string configurationPath = folderFile(data.dataFolder, "vio_config.yaml");
    if (configurationPath.empty() && data.configurationPath.empty()) {
        const std::string unused = parentCopy(data.dataFolder, "vio_config.yaml");
        if (!unused.empty()) {
            util::logWarn("The recording folder %s has no vio_config.yaml; %s is not used (name a configuration "
                          "file explicitly to use it).",
                data.dataFolder.c_str(), unused.c_str());
        }
    }
    if (!data.configurationPath.empty()) {
        // A configuration named explicitly must exist; a wrong path ends the setup and does not
        // fall back to the file in the folder.
        if (!util::fileExists(data.configurationPath)) {
            throw std::runtime_error("Custom parameters not found at " + data.configurationPath + ".");
        }
        configurationPath = data.configurationPath;
    }
    std::string configuration = configurationPath.empty() ? std::string() : util::readFile(configurationPath);
    // The builder's text goes after the file's. The newline keeps its first line from joining a
    // last line that has no line end.
    if (!vioSettings.configurationYaml.empty()) configuration += "\n" + vioSettings.configurationYaml;
    // The merged text is stored back, so the settings carry the same YAML that was parsed here.
    vioSettings.configurationYaml = configuration;
    readYaml(configuration, p);

    // Every input is processed inside its input call, on the replay's
    // worker: the replay paces and orders the inputs itself.
    p.odometry.vioThread = false;
    p.slam.slamThread = false;

    if (!vioSettings.configurationJson.empty()) readJson(vioSettings.configurationJson, p);
    parameters->parseArguments(data.argc, data.argv, true);

    const CommandLineOptions &options = parameters->options;
    // Assigned whether or not the option was given, so these three switches follow the command
    // line alone, whatever the YAML or JSON said.
    p.tracker.opticalFlowVisualization = options.displayOpticalFlow;
    p.tracker.stereoMatchingVisualization = options.displayStereoEpipolarCurves;
    p.tracker.visualizeDetectionMask = options.displayFeatureDetectionMask;
    // Level 2 gives verbosity 2 and anything higher gives 3; levels up to 1 keep the configured
    // verbosity.
    if (options.logLevel > 1) p.verbosity = options.logLevel > 2 ? 3 : 2;

    if (options.openvx) throw std::runtime_error("Compiled without OpenVX support.");
    // The engine uses the replay's record (an aliasing pointer keeps the
    // whole developer parameter object alive).
    vioSettings.parameters = std::shared_ptr<odometry::Parameters>(parameters, &parameters->parameters);
}

VideoSetup openVideoInputs(const odometry::InputI &reader, const ReplayBuilderData &data,
    const CommandLineParameters &parameters, std::vector<int> &cameraIndices) {
    const odometry::Parameters &p = parameters.parameters;
    // The frame limit counts video frames, so the stride multiplies it.
    int frameLimit = parameters.options.maxFrames;
    // A limit of 100 frames at stride 3 needs 300 video frames. Only the configured stride counts
    // here; one derived from the frame rate is not known until the videos are open.
    if (frameLimit > 0 && p.tracker.replayFrameStride > 0) frameLimit *= p.tracker.replayFrameStride;

    // Streams the recording stored pictures in count even when their file is
    // missing: a lost file must not turn a stereo recording into a mono one,
    // or hide the cameras after it. (Entries that name no picture, as those
    // of recordings of features alone, do not make a stream.)
    const std::map<int, RecordedStream> recorded = readRecordedStreams(reader.getPath());
    int cameraCount = reader.getVideoCount();
    for (const auto &[stream, facts] : recorded) {
        // With one video file found but pictures recorded for stream 1, the count becomes 2, and
        // the missing file gets its unreadable input below.
        if (stream < kMaxRecordedCameras && facts.pictures > 0) cameraCount = std::max(cameraCount, stream + 1);
    }
    cameraIndices.clear();
    if (p.tracker.useStereo || cameraCount == 0) {
        for (int camera = 0; camera < cameraCount; ++camera) cameraIndices.push_back(camera);
    } else {
        // Without stereo only the first camera is opened, however many were recorded.
        cameraIndices.push_back(0);
    }

    VideoSetup setup;
    for (int camera : cameraIndices) {
        VideoInputOptions options;
        options.path = reader.getVideoPath(camera, &options.isImageFolder);
        options.convertToGray = p.tracker.replayGrayFrames;
        options.decodeAhead = p.tracker.replayVideoReadAhead;
        options.useFfmpeg = data.ffmpeg;
        options.videoFilter = p.tracker.replayVideoFilter;
        options.preload = p.odometry.replayPreloadVideo;
        options.preloadLast = frameLimit;
        const auto facts = recorded.find(camera);
        if (facts != recorded.end()) options.recordedPictures = facts->second.pictures;
        // Made before the path is checked, so that each camera with an info also has a video
        // input; the at() lookup in the last loop depends on that.
        setup.cameraInfos[camera] = CameraInfo();
        if (options.path.empty()) {
            const std::string expected = expectedStreamName(camera);
            util::logWarn("The recording names pictures of camera %d, but its stream file (%s) is missing from %s: "
                          "every frame record that needs them is skipped.",
                camera, expected.c_str(), data.dataFolder.c_str());
            setup.videoInputs[camera] = createUnreadableVideoInput(expected, PictureState::ABSENT);
            continue;
        }
        setup.videoInputs[camera] = openCameraVideo(camera, options);
    }

    if (setup.videoInputs.count(0)) {
        double frameRate = -1;
        // The rate found by scanning the recording is preferred, and the video is asked only if
        // that fails. If both fail, the rate is set back to -1 in case a failed call wrote to it.
        if (!reader.scanFrames(&frameRate) && !setup.videoInputs.at(0)->getFps(&frameRate)) frameRate = -1;
        setup.frameStride = chooseFrameStride(frameRate, p.tracker.replayFrameStride, p.tracker.targetFrameRate);
    }

    for (auto &[camera, info] : setup.cameraInfos) {
        VideoInput &video = *setup.videoInputs.at(camera);
        int width = 0;
        int height = 0;
        video.getSize(&width, &height);
        const double scale = cameraScale(width, listEntry(parameters.options.targetFrameWidthUpsample, camera),
            listEntry(p.tracker.targetFrameWidth, camera));
        info.width = width;
        info.height = height;
        info.scale = scale;
        info.scaledWidth = width;
        info.scaledHeight = height;
        // At scale 0.5 a 1920x1080 stream becomes 960x540; other products are rounded to the
        // nearest pixel. At scale 1 the video keeps its own output size.
        if (scale != 1.0) {
            info.scaledWidth = static_cast<int>(std::lround(width * scale));
            info.scaledHeight = static_cast<int>(std::lround(height * scale));
            video.setOutputSize(info.scaledWidth, info.scaledHeight);
        }
        // Comes after setOutputSize, so the output size is settled before any picture is loaded
        // ahead.
        video.preload();
    }
    return setup;
}

std::unique_ptr<ColourStream> openColourStream(const ReplayBuilderData &data, const CommandLineParameters &parameters) {
    const std::string path = util::joinPath(data.dataFolder, "rgb_video.mp4");
    if (!util::fileExists(path)) return nullptr;
    VideoInputOptions options;
    options.path = path;
    options.useFfmpeg = data.ffmpeg;
    options.preload = parameters.parameters.odometry.replayPreloadVideo;
    // Not multiplied by the stride, unlike the camera limit: this stream holds one picture per
    // output.
    options.preloadLast = parameters.options.maxFrames;
    // Read in order, one picture per output, as its producer wrote it.
    options.matchByPosition = false;
    auto colour = std::make_unique<ColourStream>();
    // A failure to open is not caught here, unlike for the camera videos. The camera and
    // rgbToPrimary stay unset until settleCalibration.
    colour->video = createVideoInput(options);
    return colour;
}

void settleCalibration(ReplayBuilderData &data, api::BuilderData &vioSettings, const CommandLineParameters &parameters,
    const VideoSetup &videoSetup, std::unique_ptr<ColourStream> &colour) {
    std::string path = folderFile(data.dataFolder, "calibration.json");
    const std::string &customPath = parameters.options.calibrationPath;
    if (!customPath.empty()) {
        // Checked even when the builder supplies the calibration text, so a wrong path is reported
        // in either case.
        if (!util::fileExists(customPath)) throw std::runtime_error("Custom calibration not found at " + customPath + ".");
        path = customPath;
    }
    // The builder's text wins, then the custom file, then the one in the recording folder. An
    // empty file ends up in the same error as a missing one.
    const std::string text = !vioSettings.calibrationJson.empty() ? vioSettings.calibrationJson
                             : path.empty()                       ? std::string()
                                                                  : util::readFile(path);
    if (text.empty()) {
        const std::string unused = parentCopy(data.dataFolder, "calibration.json");
        throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder." +
            (unused.empty() ? std::string()
                            : " (" + unused + " is not used: name it with -calibrationPath to use it)"));
    }
    // The last argument turns parse exceptions off; a syntax error gives a discarded value, tested
    // on the next line.
    const nlohmann::json calibration = nlohmann::json::parse(text, nullptr, false);
    if (calibration.is_discarded()) throw std::runtime_error("The calibration is not valid JSON.");
    vioSettings.calibrationJson = text;

    // Both lists are rebuilt in one loop, so their entries at the same position belong to the same
    // camera. The widths are those after scaling.
    vioSettings.scaleFactors.clear();
    vioSettings.imageWidths.clear();
    for (const auto &[camera, info] : videoSetup.cameraInfos) {
        vioSettings.scaleFactors.push_back(info.scale);
        vioSettings.imageWidths.push_back(info.scaledWidth);
    }

    if (!colour) return;
    if (!calibration.is_object() || !calibration.contains("auxiliary")) {
        util::logWarn("The recording has rgb_video.mp4 but the calibration no \"auxiliary\" camera: the colour "
                      "stream is not used.");
        // colour is a reference, so the caller's pointer becomes null and the replay goes on
        // without the stream.
        colour.reset();
        return;
    }
    const std::vector<nlohmann::json> auxiliary = calibration.at("auxiliary").get<std::vector<nlohmann::json>>();
    if (auxiliary.empty()) throw std::runtime_error("The calibration's \"auxiliary\" list is empty.");
    // Only the first auxiliary camera is used; further entries are ignored.
    const nlohmann::json &entry = auxiliary.front();
    colour->rgbToPrimary = parseRgbToPrimary(entry.at("rgbToPrimary"));
    colour->camera = colourCamera(entry);
}

InputFilterPtr buildFilterChain(InputFilterPtr head, const std::string &dataFolder, VideoSetup videoSetup,
    std::vector<int> &cameraIndices, const CommandLineParameters &parameters, std::shared_ptr<SkipLedger> ledger) {
    const odometry::Parameters &p = parameters.parameters;
    const int repeatCount = p.odometry.replayRepeatCount;
    // Read before videoSetup is moved into the image reader; afterwards the value could no longer
    // be relied on.
    const int frameStride = videoSetup.frameStride;
    // Each step takes the current head and returns the new one, so the order of these lines is the
    // order of the filters. Repetition sits before the image reader, which therefore sees the
    // repeated records too.
    if (repeatCount != 1) head = createFilterRepeatInput(head, repeatCount);
    head = createFilterReadImages(head, &cameraIndices, std::move(videoSetup), p.tracker.replayReadImages,
        p.tracker.secondCameraUpsideDown, std::move(ledger));
    // Added for a single pass only; with any other repeat count the check is left out.
    if (repeatCount == 1) head = createFilterConsecutiveCheck(head);
    if (frameStride > 1) head = createFilterFrameSub(head, frameStride);
    if (!p.odometry.pauseData.empty()) head = createFilterPauseData(head, p.odometry.pauseData);
    if (p.odometry.replaySkipSeconds > 0) head = createFilterSkipUntil(head, p.odometry.replaySkipSeconds);
    // Placed after subsampling, pausing and skipping, so the limit applies to what these let
    // through. Zero is a limit as well; only a negative value means none.
    if (parameters.options.maxFrames >= 0) head = createFilterMaxFrames(head, parameters.options.maxFrames);
    if (p.tracker.replayIntensityMatching > 0) {
        head = createFilterMatchIntensities(head, false, p.tracker.replayIntensityMatching);
    }
    // Matching between two cameras needs stereo, at least two opened cameras and its own switch.
    // It follows the other matching step, so it works on that step's result.
    if (p.tracker.useStereo && cameraIndices.size() >= 2 && p.tracker.replayMatchStereoIntensities) {
        head = createFilterMatchIntensities(head, true, p.tracker.replayIntensityMatching);
    }
    if (p.tracker.useRecordedFreakFeatures) head = createFilterFreakParser(head, dataFolder);
    if (p.tracker.useFreakDescriptors) head = createFilterFreakDetector(head, dataFolder);
    return head;
}
