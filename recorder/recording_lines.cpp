/*
 * Turns recorded samples into single lines of JSON text, mostly by overwriting values in trees
 * parsed once from templates and dumping them. A frame record is built in steps: a shared entry is
 * filled, setPictureIndex notes where its picture went, a copy is appended to frameRecord_, and
 * finishFrameRecord dumps the record and advances the number. Because entries, counters and frame
 * numbers carry over between calls, the order of calls shapes the text. The picture bookkeeping
 * gathered on the way answers the questions asked at the end, such as which frame record owned a
 * given picture position.
 */
#include "recorder/recording_lines.hpp"

#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"

#include <stdexcept>

namespace recorder {
namespace {

using velmora::ColorFormat;
using Json = nlohmann::json;

// Initial content and key sets of the line templates; numbers start as 0.0
// (doubles) or 0 (ints) so that a key nobody fills still has its type.
constexpr const char *kGyroscope = R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":0.0})";
constexpr const char *kAccelerometer = R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]},"time":0.0})";
constexpr const char *kGnss = R"({"gps":{"accuracy":0.0,"altitude":0.0,)"
                              R"("enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
                              R"("latitude":0.0,"longitude":0.0},"time":0.0})";
constexpr const char *kAltitude = R"({"sensor":{"type":"altitude","values":[0.0]},"time":0.0})";
// Both lists start as empty arrays, so a call without matches writes [] for each and not null.
constexpr const char *kVps = R"({"time":0.0,"vps":{"points":[],"rays":[]}})";
constexpr const char *kCameraParameters =
    R"({"focalLengthX":0.0,"focalLengthY":0.0,"principalPointX":0.0,"principalPointY":0.0})";
// Holds only the key that every camera entry sets. Size, format, intrinsics and features appear in
// the output once a record has supplied them.
constexpr const char *kCameraEntry = R"({"cameraInd":0})";
constexpr const char *kDepthEntry =
    R"({"aligned":false,"cameraInd":0,"colorFormat":"","depthScale":0.0,"features":[],"height":0,"width":0})";
constexpr const char *kFrameRecord = R"({"frames":[],"number":0,"time":0.0})";
constexpr const char *kPoseWithVelocity = R"({"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
                                          R"("position":{"x":0.0,"y":0.0,"z":0.0},)"
                                          R"("velocity":{"x":0.0,"y":0.0,"z":0.0}})";
constexpr const char *kPose = R"({"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
                              R"("position":{"x":0.0,"y":0.0,"z":0.0}})";
constexpr const char *kExternalPose = R"({"externalPose":{"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
                                      R"("orientationVariance":-1.0,"position":{"x":0.0,"y":0.0,"z":0.0},)"
                                      R"("positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},)"
                                      R"("time":0.0})";
// The flag is fixed here; droppedFrame fills in the time only.
constexpr const char *kDroppedFrame = R"({"droppedFrame":true,"time":0.0})";

void setVector(Json &array, const velmora::Vector3d &v) {
    array[0] = v.x;
    array[1] = v.y;
    array[2] = v.z;
}

// Element [r][c] of the matrix lands in row r, column c, so the text holds a list of rows. The
// template already has all nine cells, and each one is overwritten.
void setMatrix(Json &rows, const velmora::Matrix3d &m) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) rows[r][c] = m[r][c];
    }
}

void setPoint(Json &object, const velmora::Vector3d &v) {
    object["x"] = v.x;
    object["y"] = v.y;
    object["z"] = v.z;
}

void setOrientation(Json &object, const velmora::Quaternion &q) {
    object["w"] = q.w;
    object["x"] = q.x;
    object["y"] = q.y;
    object["z"] = q.z;
}

Json triple(const velmora::Vector3d &v) { return Json::array({v.x, v.y, v.z}); }

// Serves the three-axis sensors. Their templates differ only in the "type" string, which is never
// rewritten, so the caller picks the sensor by passing the matching template. All three values and
// the time are replaced, so nothing of the previous sample remains.
std::string sensorLine(Json &line, double time, const velmora::Vector3d &values) {
    setVector(line["sensor"]["values"], values);
    line["time"] = time;
    return line.dump();
}

} // namespace

// The mapping has to come first: it turns BGR and BGRA into RGB before colorFormatName sees them,
// and that function ends in a fatal error for BGR(A) codes.
const char *pictureFormatName(ColorFormat format) { return colorFormatName(recordedColorFormat(format)); }

const char *colorFormatName(ColorFormat format) {
    // Switching on the integer lets codes without a matching enumerator reach the default branch
    // and be reported by number. The fatal cases have no return, so they rely on util::fatal not
    // coming back; otherwise codes 5 and 6 would fall through to "gray16".
    switch (static_cast<int>(format)) {
    case 0: return "none";
    case 1: return "gray";
    case 2: return "rgb";
    case 3:
    case 4: return "rgba";
    case 5:
    case 6: util::fatal("BGR(A) color formats should not be used in JSONL");
    case 7: return "gray16";
    default: util::fatal("Unsupported recorder color format %d", static_cast<int>(format));
    }
}

// Unsupported codes pass through unchanged, so the check in colorFormatName still catches them.
ColorFormat recordedColorFormat(ColorFormat format) {
    if (format == ColorFormat::RGBA || format == ColorFormat::BGR || format == ColorFormat::BGRA) {
        return ColorFormat::RGB;
    }
    return format;
}

// The members are initialised with parentheses on purpose: with braces, nlohmann::json may take
// the parsed value as an initialiser list and wrap it in a one-element array. A malformed template
// would throw here, before any line is made.
RecordingLines::RecordingLines()
    : gyroscope_(Json::parse(kGyroscope)), accelerometer_(Json::parse(kAccelerometer)), gnss_(Json::parse(kGnss)),
      altitude_(Json::parse(kAltitude)), vps_(Json::parse(kVps)), cameraParameters_(Json::parse(kCameraParameters)),
      cameraEntry_(Json::parse(kCameraEntry)), depthEntry_(Json::parse(kDepthEntry)),
      frameRecord_(Json::parse(kFrameRecord)), poseWithVelocity_(Json::parse(kPoseWithVelocity)),
      pose_(Json::parse(kPose)), externalPose_(Json::parse(kExternalPose)),
      droppedFrame_(Json::parse(kDroppedFrame)) {}

const char *RecordingLines::header() { return R"({"version":"1.0.0"})"; }

std::string RecordingLines::gyroscope(double time, const velmora::Vector3d &angularVelocity) {
    return sensorLine(gyroscope_, time, angularVelocity);
}

std::string RecordingLines::accelerometer(double time, const velmora::Vector3d &acceleration) {
    return sensorLine(accelerometer_, time, acceleration);
}

// Does not go through sensorLine, because "values" has one element here and setVector would extend
// it to three.
std::string RecordingLines::altitude(double time, float altitude) {
    altitude_["sensor"]["values"][0] = static_cast<double>(altitude);
    altitude_["time"] = time;
    return altitude_.dump();
}

std::string RecordingLines::gnss(double time, const velmora::WgsCoordinates &coordinates,
    const velmora::Matrix3d &enuPositionCovariance, double horizontalAccuracy) {
    Json &gps = gnss_["gps"];
    gps["accuracy"] = horizontalAccuracy;
    gps["altitude"] = coordinates.altitude;
    setMatrix(gps["enuPositionCovariance"], enuPositionCovariance);
    gps["latitude"] = coordinates.latitude;
    gps["longitude"] = coordinates.longitude;
    gnss_["time"] = time;
    return gnss_.dump();
}

// Point i and ray i come from the same match, so both lists have equal length and must be read in
// step.
std::string RecordingLines::vps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) {
    Json &points = vps_["vps"]["points"];
    Json &rays = vps_["vps"]["rays"];
    // The template still holds the matches of the previous call. clear() empties the lists but
    // leaves them arrays.
    points.clear();
    rays.clear();
    for (const velmora::CameraRayTo3DMatch &match : matches) {
        points.push_back(triple(match.point));
        rays.push_back(triple(match.ray));
    }
    vps_["time"] = time;
    return vps_.dump();
}

// The record's time is taken from the pose itself; there is no separate time argument.
std::string RecordingLines::externalPose(
    const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) {
    Json &inner = externalPose_["externalPose"];
    setOrientation(inner["orientation"], pose.orientation);
    inner["orientationVariance"] = orientationVariance;
    setPoint(inner["position"], pose.position);
    setMatrix(inner["positionCovariance"], positionCovariance);
    externalPose_["time"] = pose.time;
    return externalPose_.dump();
}

std::string RecordingLines::pose(
    const std::string &name, const velmora::Pose &pose, const velmora::Vector3d *velocity) {
    // Checked before any template is touched. With that name, the assignment of the time below
    // would replace the pose just stored under the same key.
    if (name == "time") throw std::invalid_argument("a pose cannot be named \"time\"");
    // Two templates are kept so that a pose without velocity has no "velocity" key at all, rather
    // than zeros or values left from an earlier pose.
    Json &inner = velocity ? poseWithVelocity_ : pose_;
    setOrientation(inner["orientation"], pose.orientation);
    setPoint(inner["position"], pose.position);
    if (velocity) setPoint(inner["velocity"], *velocity);
    // The name is the caller's, so the outer object is made for each line.
    Json line = Json::object();
    line[name] = inner;
    line["time"] = pose.time;
    return line.dump();
}

// Leaves the frame number and lastFrameTime_ alone, so the frame record that follows gets the
// number it would have had anyway, and the end line's time still comes from frame records.
std::string RecordingLines::droppedFrame(double time) {
    droppedFrame_["time"] = time;
    return droppedFrame_.dump();
}

// dump() without arguments adds no indentation and escapes control characters inside strings, so
// even a value containing line feeds stays on one line of the log.
std::string RecordingLines::json(const Json &value) { return value.dump(); }

// Zero or negative sizes and the format NONE mean "not given" and leave the key as it was. For
// example, after a 640x480 record, a call with width 0 and height 0 still yields an entry saying
// 640x480.
void RecordingLines::setCameraEntry(
    int stream, int width, int height, const std::optional<Intrinsics> &intrinsics, ColorFormat format) {
    cameraEntry_["cameraInd"] = stream;
    if (width > 0) cameraEntry_["width"] = width;
    if (height > 0) cameraEntry_["height"] = height;
    if (format != ColorFormat::NONE) cameraEntry_["colorFormat"] = pictureFormatName(format);
    // Intrinsics with neither a focal length nor a principal point leave the
    // earlier "cameraParameters" in place.
    if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
        cameraParameters_["focalLengthX"] = intrinsics->focalLengthX;
        cameraParameters_["focalLengthY"] = intrinsics->focalLengthY;
        cameraParameters_["principalPointX"] = intrinsics->principalPointX;
        cameraParameters_["principalPointY"] = intrinsics->principalPointY;
        cameraEntry_["cameraParameters"] = cameraParameters_;
    }
}

// Replaces the whole list, so features of an earlier record never mix with the new ones, and an
// empty input gives [].
void RecordingLines::setFeatures(Json &entry, const std::vector<velmora::MonocularFeature> &features) {
    Json &list = entry["features"];
    list = Json::array();
    for (const velmora::MonocularFeature &feature : features) {
        // The nested braces become an object because each inner pair starts with a string. The two
        // coordinates do not, so they stay an array: {"id":7,"point":[1.5,2.0]}.
        list.push_back({{"id", feature.id},
            {"point", {static_cast<double>(feature.point.x), static_cast<double>(feature.point.y)}}});
    }
}

// Unlike setCameraEntry, this writes every value it is given, including zero sizes. Without a
// depth picture the format is "none" and depthFormat is not looked at, so an unsupported code
// there cannot end in the fatal error.
void RecordingLines::setDepthEntry(
    int stream, int width, int height, bool hasDepth, ColorFormat depthFormat, double depthScale, bool aligned) {
    depthEntry_["cameraInd"] = stream;
    depthEntry_["type"] = "depth";
    depthEntry_["width"] = width;
    depthEntry_["height"] = height;
    depthEntry_["hasDepth"] = hasDepth;
    depthEntry_["colorFormat"] = hasDepth ? pictureFormatName(depthFormat) : "none";
    depthEntry_["depthScale"] = depthScale;
    depthEntry_["aligned"] = aligned;
}

// Must run before finishFrameRecord, since it files the picture under the current frameNumber_. A
// stream missing from the map and a refused picture both show as -1 in the text; only the refusal
// is also remembered in refusedFrames_, which keeps the two cases apart for the end of the
// recording.
void RecordingLines::setPictureIndex(Json &entry, int stream, const StreamPictures &pictures) {
    const auto found = pictures.find(stream);
    const std::int64_t position = found == pictures.end() ? kNoPicture : found->second;
    entry["pictureIndex"] = position < 0 ? kNoPicture : position;
    if (position == kRefusedPicture) refusedFrames_[stream].push_back(frameNumber_);
    if (position < 0) return;
    std::vector<std::int64_t> &frames = framesOfPictures_[stream];
    const std::size_t index = static_cast<std::size_t>(position);
    // Positions may skip ahead. If three positions are known and frame 9 names position 5, the
    // list grows to six: 3 and 4 hold -1, meaning no record named them, and 5 holds 9.
    if (frames.size() <= index) frames.resize(index + 1, -1);
    frames[index] = frameNumber_;
}

// Gives -1 for an unknown stream, for a position past the last one named and for a gap filled in
// by setPictureIndex.
std::int64_t RecordingLines::frameOfPicture(int stream, std::uint64_t position) const {
    const auto found = framesOfPictures_.find(stream);
    if (found == framesOfPictures_.end() || position >= found->second.size()) return -1;
    return found->second[static_cast<std::size_t>(position)];
}

std::vector<std::int64_t> RecordingLines::refusedFrames(int stream) const {
    const auto found = refusedFrames_.find(stream);
    return found == refusedFrames_.end() ? std::vector<std::int64_t>() : found->second;
}

// A stream gets a list only when its first refusal is added, so no listed stream is without
// refusals. The map's order makes the result ascending.
std::vector<int> RecordingLines::streamsWithRefusedFrames() const {
    std::vector<int> streams;
    for (const auto &entry : refusedFrames_) streams.push_back(entry.first);
    return streams;
}

// Builds its own values and changes no state. The empty text for no streams is not a line, so the
// caller has to skip it. If no frame record was made, the time is 0.
std::string RecordingLines::recordingEnd(const std::vector<StreamEnd> &streams) const {
    if (streams.empty()) return std::string();
    Json list = Json::array();
    for (const StreamEnd &end : streams) {
        Json ranges = Json::array();
        for (const auto &[first, last] : util::numberRanges(end.lostFrames)) ranges.push_back(Json::array({first, last}));
        Json stream = {{"cameraInd", end.stream}, {"file", end.file}, {"handedOver", end.handedOver},
            {"lostFrames", std::move(ranges)}, {"stored", end.stored}};
        if (!end.problem.empty()) stream["problem"] = end.problem;
        list.push_back(std::move(stream));
    }
    const Json line = {{"recordingEnd", {{"streams", std::move(list)}}}, {"time", lastFrameTime_}};
    return line.dump();
}

// emplace inserts 0 only for a stream not seen before and reports whether it did. Three calls for
// one stream therefore return 0, 1 and 2.
int RecordingLines::countStream(int stream) {
    const auto [at, first] = streamCounters_.emplace(stream, 0);
    if (!first) ++at->second;
    return at->second;
}

// Every frame record ends here, exactly once. The number is written before it is advanced, so
// entries that used frameNumber_ as their own "number" agree with the record around them.
std::string RecordingLines::finishFrameRecord(double time) {
    frameRecord_["number"] = frameNumber_;
    frameRecord_["time"] = time;
    lastFrameTime_ = time;
    ++frameNumber_;
    std::string text = frameRecord_.dump();
    // The next record appends to this same array; without the clear its line would repeat these
    // entries.
    frameRecord_["frames"].clear();
    return text;
}

// Sets neither "number" nor "features", and does not count the stream.
std::string RecordingLines::monoFrame(double time, int width, int height, const std::optional<Intrinsics> &intrinsics,
    ColorFormat format, const StreamPictures &pictures) {
    setCameraEntry(0, width, height, intrinsics, format);
    setPictureIndex(cameraEntry_, 0, pictures);
    frameRecord_["frames"].push_back(cameraEntry_);
    return finishFrameRecord(time);
}

std::string RecordingLines::stereoFrame(double time, int width, int height,
    const std::optional<Intrinsics> &leftIntrinsics, const std::optional<Intrinsics> &rightIntrinsics,
    ColorFormat leftFormat, ColorFormat rightFormat, const StreamPictures &pictures) {
    Json &frames = frameRecord_["frames"];
    setCameraEntry(0, width, height, leftIntrinsics, leftFormat);
    cameraEntry_["number"] = countStream(0);
    setPictureIndex(cameraEntry_, 0, pictures);
    // push_back stores a copy, so the shared entry can be refilled for the right picture without
    // altering the left one.
    frames.push_back(cameraEntry_);
    setCameraEntry(1, width, height, rightIntrinsics, rightFormat);
    cameraEntry_["number"] = countStream(1);
    setPictureIndex(cameraEntry_, 1, pictures);
    frames.push_back(cameraEntry_);
    return finishFrameRecord(time);
}

std::string RecordingLines::monoFeatures(
    double time, int width, int height, const std::vector<velmora::MonocularFeature> &features) {
    setCameraEntry(0, width, height, std::nullopt, ColorFormat::NONE);
    setFeatures(cameraEntry_, features);
    // The empty map forces "pictureIndex" to -1. Without this call the shared entry would still
    // carry the position of an earlier picture.
    setPictureIndex(cameraEntry_, 0, {});
    frameRecord_["frames"].push_back(cameraEntry_);
    return finishFrameRecord(time);
}

std::string RecordingLines::stereoFeatures(
    double time, int width, int height, const std::vector<velmora::StereoFeature> &features) {
    Json &frames = frameRecord_["frames"];
    // One buffer serves both cameras; the second pass overwrites every id and point, so nothing of
    // the left side reaches the right entry.
    std::vector<velmora::MonocularFeature> side(features.size());
    for (int camera = 0; camera < 2; ++camera) {
        for (std::size_t i = 0; i < features.size(); ++i) {
            side[i].id = features[i].id;
            side[i].point = camera == 0 ? features[i].leftPoint : features[i].rightPoint;
        }
        setCameraEntry(camera, width, height, std::nullopt, ColorFormat::NONE);
        setFeatures(cameraEntry_, side);
        setPictureIndex(cameraEntry_, camera, {});
        frames.push_back(cameraEntry_);
    }
    return finishFrameRecord(time);
}

std::string RecordingLines::featuresWithDepth(double time, int depthStream, int width, int height,
    const std::vector<velmora::MonocularFeature> &features, bool hasDepth, ColorFormat depthFormat,
    ColorFormat imageFormat, double depthScale, const StreamPictures &pictures) {
    Json &frames = frameRecord_["frames"];
    setDepthEntry(depthStream, width, height, hasDepth, depthFormat, depthScale, true);
    setFeatures(depthEntry_, features);
    // The depth entry takes the record's number, while the image entries take their stream's
    // count. If the first two records use depth streams 0 and 3 with images, the depth entries say
    // 0 and 1, but the images of streams 1, 2, 4 and 5 all say 0.
    depthEntry_["number"] = frameNumber_;
    setPictureIndex(depthEntry_, depthStream, pictures);
    frames.push_back(depthEntry_);
    if (imageFormat != ColorFormat::NONE) {
        for (int stream = depthStream + 1; stream <= depthStream + 2; ++stream) {
            setCameraEntry(stream, width, height, std::nullopt, imageFormat);
            cameraEntry_["number"] = countStream(stream);
            setPictureIndex(cameraEntry_, stream, pictures);
            frames.push_back(cameraEntry_);
        }
    }
    return finishFrameRecord(time);
}

std::string RecordingLines::featuresWithUnalignedDepth(double time, int width, int height,
    const std::vector<velmora::MonocularFeature> &features, int depthWidth, int depthHeight, bool hasDepth,
    ColorFormat depthFormat, ColorFormat imageFormat, double depthScale, const StreamPictures &pictures) {
    Json &frames = frameRecord_["frames"];
    // The entry's width and height are the size that goes with the features; the depth picture's
    // own size goes into "depthWidth" and "depthHeight".
    setDepthEntry(0, width, height, hasDepth, depthFormat, depthScale, false);
    depthEntry_["depthWidth"] = depthWidth;
    depthEntry_["depthHeight"] = depthHeight;
    setFeatures(depthEntry_, features);
    depthEntry_["number"] = frameNumber_;
    setPictureIndex(depthEntry_, 0, pictures);
    frames.push_back(depthEntry_);
    if (imageFormat != ColorFormat::NONE) {
        setCameraEntry(1, width, height, std::nullopt, imageFormat);
        cameraEntry_["number"] = countStream(1);
        setPictureIndex(cameraEntry_, 1, pictures);
        frames.push_back(cameraEntry_);
    }
    return finishFrameRecord(time);
}

std::string RecordingLines::rgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, bool aligned,
    const StreamPictures &pictures) {
    Json &frames = frameRecord_["frames"];
    setCameraEntry(0, colorWidth, colorHeight, std::nullopt, ColorFormat::NONE);
    // Unlike other camera entries, written also when it is NONE.
    cameraEntry_["colorFormat"] = pictureFormatName(colorFormat);
    setPictureIndex(cameraEntry_, 0, pictures);
    frames.push_back(cameraEntry_);
    // An RGB-D input counts as having depth in every record, so the format name is always taken
    // from depthFormat.
    setDepthEntry(1, depthWidth, depthHeight, true, depthFormat, depthScale, aligned);
    depthEntry_["number"] = frameNumber_;
    setPictureIndex(depthEntry_, 1, pictures);
    frames.push_back(depthEntry_);
    return finishFrameRecord(time);
}

// A frame's place in the list is its stream number. An empty list still produces a record with
// "frames":[] and uses up a number.
std::string RecordingLines::frameSet(
    double time, const std::vector<FrameSetEntry> &frameSet, const StreamPictures &pictures) {
    Json &frames = frameRecord_["frames"];
    for (std::size_t h = 0; h < frameSet.size(); ++h) {
        const FrameSetEntry &frame = frameSet[h];
        const int stream = static_cast<int>(h);
        const char *format = frame.hasPixels ? pictureFormatName(frame.format) : "none";
        // Depth frames use the shared depth entry, which is filled here directly and not through
        // setDepthEntry. "type" and "number" are not set, so they appear only if an earlier record
        // put them there. The continue also skips the descriptor path.
        if (frame.depth) {
            depthEntry_["cameraInd"] = stream;
            depthEntry_["width"] = frame.width;
            depthEntry_["height"] = frame.height;
            depthEntry_["hasDepth"] = true;
            depthEntry_["colorFormat"] = format;
            depthEntry_["depthScale"] = static_cast<double>(frame.depthScale);
            depthEntry_["aligned"] = true;
            setFeatures(depthEntry_, frame.features);
            setPictureIndex(depthEntry_, stream, pictures);
            frames.push_back(depthEntry_);
            continue;
        }
        // Other frames get a fresh entry, so nothing carries over from earlier records. Their size
        // is written only together with a descriptor path.
        Json entry = {{"cameraInd", stream}, {"colorFormat", format}};
        setPictureIndex(entry, stream, pictures);
        if (!frame.descriptorPath.empty()) {
            entry["descriptorPath"] = frame.descriptorPath;
            entry["width"] = frame.width;
            entry["height"] = frame.height;
        }
        frames.push_back(std::move(entry));
    }
    return finishFrameRecord(time);
}

} // namespace recorder
