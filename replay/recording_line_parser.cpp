/*
 * Decodes one recorded JSON line into an input record: parse checks that the text is JSON, takes
 * the time, picks a kind by top-level key and hands the value to the helper that fills that part
 * of the record. Values are read through the checked accessors of recording_json, with a Path
 * along so that an error can name the place. Two flags outlive a line: one limits the lidar
 * warning to once, the other turns external poses off after a positioning pose. The lines of a
 * recording must therefore go to one parser in recorded order.
 */
#include "replay/recording_line_parser.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/logging.hpp"
#include "core/util/position_accuracy.hpp"
#include "replay/lidar_records.hpp"
#include "replay/recording_files.hpp"

#include <initializer_list>

using namespace recording_json;

namespace {

// A frame record holds at most this many cameras.
constexpr int kMaxFrameCameras = 5;

struct ReferencePoseKey {
    const char *key;
    const char *replacement; // empty: passed on unchanged
};

// Checked in this order; the first key a line has decides.
const ReferencePoseKey kReferencePoseKeys[] = {
    {"groundTruth", ""},
    {"ARKit", ""},
    {"arengine", ""},
    {"arcore", ""},
    {"realsense", ""},
    // The outputs of the recorded run, kept apart from the new run's.
    {"output", "outputPrevious"},
};

// The loop writes the diagonal alone and relies on the empty braces for the zeros elsewhere.
// parseVps uses this as the position covariance of a pose that brings none.
velmora::Matrix3d identity3() {
    velmora::Matrix3d m{};
    for (int i = 0; i < 3; ++i) m[i][i] = 1.0;
    return m;
}

struct Component {
    const char *key;
    double *field;
};

// The named numbers of an object, all required.
void readComponents(const Json &object, const Path &objectPath, std::initializer_list<Component> components) {
    // Values are stored one by one through the caller's pointers, so an error at "z" leaves "x"
    // and "y" already written.
    for (const Component &c : components) {
        const Path path = objectPath.member(c.key);
        *c.field = asDouble(required(object, objectPath, c.key), path);
    }
}

struct IntField {
    const char *key;
    int *field;
};

// The named integers that the object has; absent ones keep their values.
void readOptionalInts(const Json &object, const Path &objectPath, std::initializer_list<IntField> fields) {
    for (const IntField &f : fields) {
        if (const Json *value = optional(object, f.key)) {
            const Path path = objectPath.member(f.key);
            *f.field = asInt(*value, path);
        }
    }
}

} // namespace

// Names are matched exactly, case included. The function does not know the place in the line, so
// parseFrames catches the error and adds it.
int recordedColorFormat(const std::string &name) {
    if (name == "none") return 0;
    if (name == "gray") return 1;
    if (name == "rgb" || name == "rgba") return 2;
    if (name == "gray16") return 7;
    throw RecordingFormatError("Unsupported recorder color format " + name);
}

// Looks the block up by key itself, so callers pass the enclosing object and its path. False means
// that a warning was logged and the pose is to be dropped; with a usable "x", a missing or
// non-numeric "y", "z" or "w" throws instead.
bool parseRecordedPose(double time, const Json &source, const Path &sourcePath, const char *key, velmora::Pose &pose) {
    // Everything is reset before the first check, so no value of an earlier pose survives in the
    // caller's variable, whatever the outcome.
    pose.time = time;
    pose.position = velmora::Vector3d();
    pose.orientation = velmora::Quaternion{0, 0, 0, 0};
    const Json &block = required(source, sourcePath, key);
    const Path blockPath = sourcePath.member(key);
    requireObject(block, blockPath);

    if (const Json *position = optional(block, "position")) {
        // Catches {"x": null} as well as a position that is not an object, as optionalNonNull
        // gives null for both.
        if (!optionalNonNull(*position, "x")) {
            util::logWarn("Invalid position in `%s` pose.", key);
            return false;
        }
        const Path positionPath = blockPath.member("position");
        velmora::Vector3d &p = pose.position;
        readComponents(*position, positionPath, {{"x", &p.x}, {"y", &p.y}, {"z", &p.z}});
    } else {
        util::logWarn("Missing position in `%s` pose.", key);
    }

    const Json *orientation = optional(block, "orientation");
    // A pose without orientation succeeds and keeps the all-zero quaternion, which is no rotation
    // and must not be used as one.
    if (!orientation) return true;
    if (!optionalNonNull(*orientation, "x")) {
        util::logWarn("Invalid orientation in `%s` pose.", key);
        return false;
    }
    const Path orientationPath = blockPath.member("orientation");
    velmora::Quaternion &q = pose.orientation;
    readComponents(*orientation, orientationPath, {{"x", &q.x}, {"y", &q.y}, {"z", &q.z}, {"w", &q.w}});
    return true;
}

odometry::InputGnssSample parseRecordedGnss(double time, const Json &gnss, const Path &path) {
    odometry::InputGnssSample sample;
    sample.time = time;
    velmora::WgsCoordinates &c = sample.coordinates;
    double accuracy = 0;
    readComponents(gnss, path,
        {{"latitude", &c.latitude}, {"longitude", &c.longitude}, {"altitude", &c.altitude}, {"accuracy", &accuracy}});
    // The general accuracy stands in when no vertical one is given: accuracy 5 alone gives 5 and
    // 5, with verticalAccuracy 8 it gives 5 and 8.
    double vertical = accuracy;
    if (const Json *value = optional(gnss, "verticalAccuracy")) {
        const Path verticalPath = path.member("verticalAccuracy");
        vertical = asDouble(*value, verticalPath);
    }
    const Eigen::Matrix3d covariance = util::covarianceFromAccuracy(accuracy, vertical);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) sample.covariance[r][k] = covariance(r, k);
    }
    return sample;
}

RecordingLineParser::RecordingLineParser(const std::string &folder, double lidarTimeOffset)
    : folder_(folder), lidarTimeOffset_(lidarTimeOffset) {}

// The local value owns the parsed tree and the helpers get references into it, so whatever must
// outlast the call is copied into the record.
bool RecordingLineParser::parse(const std::string &line, odometry::InputRecord &record) {
    record.clear();
    // Without exceptions: a line cut short is the normal end of a recording
    // whose writer stopped, not an error to unwind from.
    const Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return false;
    // "version" is checked before "time" is read, so a header that also has a time still gives an
    // empty record.
    if (!value.is_object() || value.contains("version")) return true;
    const Json *time = optional(value, "time");
    if (!time) return true;
    const Path root;
    const Path timePath = root.member("time");
    record.time = asDouble(*time, timePath);

    // The order of the branches settles lines with several keys: one with "sensor" and "gps" gives
    // the sensor sample alone. A key whose value is null still picks its branch, as optional and
    // contains both find it.
    if (const Json *sensor = optional(value, "sensor")) {
        parseSensor(*sensor, record);
    } else if (value.contains("frames")) {
        // The whole line goes along, as "number" stands beside "frames" and not inside it.
        parseFrames(value, record);
    } else if (const Json *gps = optional(value, "gps")) {
        const Path path = root.member("gps");
        record.gnss = parseRecordedGnss(record.time, *gps, path);
    } else if (const Json *rtk = optional(value, "rtkgps")) {
        const Path path = root.member("rtkgps");
        record.gnss = parseRecordedGnss(record.time, *rtk, path);
    } else if (const Json *lidar = optional(value, "lidar")) {
        parseLidar(*lidar, record);
    } else if (value.contains("depth")) {
        // Depth-only lines carry nothing the replay feeds.
    } else if (!vpsPoseSeen_ && value.contains("externalPose")) {
        // Once vpsPoseSeen_ is set the condition fails and the line goes on to the tests below;
        // without another known key it gives its time alone.
        parseExternalPose(value, record);
    } else if (const Json *trigger = optional(value, "trigger")) {
        if (const Json *tag = optional(*trigger, "tag")) {
            const Path triggerPath = root.member("trigger");
            const Path tagPath = triggerPath.member("tag");
            record.triggerTag = asInt(*tag, tagPath);
        }
    } else if (const Json *vps = optional(value, "vps")) {
        parseVps(*vps, record);
    } else {
        // The line is handed on as text, not written out again from the JSON, so its numbers keep
        // their recorded digits. For instance {"time":1,"output":{}} becomes
        // {"time":1,"outputPrevious":{}}.
        for (const ReferencePoseKey &reference : kReferencePoseKeys) {
            if (!value.contains(reference.key)) continue;
            std::string text = line;
            if (*reference.replacement) {
                const std::size_t at = text.find(reference.key);
                if (at != std::string::npos) {
                    text.replace(at, std::char_traits<char>::length(reference.key), reference.replacement);
                }
            }
            record.referencePoseLine = std::move(text);
            break;
        }
    }
    return true;
}

void RecordingLineParser::parseSensor(const Json &sensor, odometry::InputRecord &record) {
    // Each level has a variable of its own because a Path keeps a pointer to its parent: a stored
    // path built from chained temporaries would point to a dead one after the statement.
    const Path root;
    const Path sensorPath = root.member("sensor");
    const Path typePath = sensorPath.member("type");
    const Path valuesPath = sensorPath.member("values");
    const std::string &type = asString(required(sensor, sensorPath, "type"), typePath);
    // "values" is looked up inside the branches, so a sensor of another type passes without it.
    if (type == "gyroscope") {
        record.gyroscope = asVector3(required(sensor, sensorPath, "values"), valuesPath);
    } else if (type == "accelerometer") {
        record.accelerometer = asVector3(required(sensor, sensorPath, "values"), valuesPath);
    } else if (type == "altitude") {
        const Path firstPath = valuesPath.element(0);
        record.altitude = asFloat(element(required(sensor, sensorPath, "values"), valuesPath, 0), firstPath);
    }
}

// Builds a list whose positions are the camera indices, whatever the order of the entries in the
// line. An entry is read in full before it is placed.
void RecordingLineParser::parseFrames(const Json &line, odometry::InputRecord &record) {
    const Path root;
    const Path numberPath = root.member("number");
    const Path framesPath = root.member("frames");
    const Json *number = optional(line, "number");
    if (!number) fail(numberPath, "missing in a frame record");
    record.frameNumber = asInt(*number, numberPath);

    // The list is created before its entries are read, so "frames": [] gives a record with an
    // empty list, not one without frames.
    std::vector<odometry::InputRecordFrame> &frames = record.frames.emplace();
    const Json::array_t &elements = array(required(line, root, "frames"), framesPath);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Json &e = elements[i];
        const Path ePath = framesPath.element(i);
        odometry::InputRecordFrame entry;
        entry.time = record.time;
        if (const Json *time = optionalNonNull(e, "time")) {
            const Path p = ePath.member("time");
            entry.time = asDouble(*time, p);
        }
        // A null counts as absent here, unlike for "features" or "width" below, where it is an
        // error.
        if (const Json *parameters = optionalNonNull(e, "cameraParameters")) {
            const Path pPath = ePath.member("cameraParameters");
            requireObject(*parameters, pPath);
            util::CameraParameters &c = entry.cameraParameters;
            const struct {
                const char *key;
                double *field;
            } fields[] = {
                {"focalLengthX", &c.focalLengthX},
                {"focalLengthY", &c.focalLengthY},
                {"principalPointX", &c.principalPointX},
                {"principalPointY", &c.principalPointY},
            };
            for (const auto &f : fields) {
                if (const Json *v = optionalNonNull(*parameters, f.key)) {
                    const Path p = pPath.member(f.key);
                    *f.field = asDouble(*v, p);
                }
            }
            // The single focal length steps in when either axis is not positive, and then
            // overwrites both: 500 and 0 with "focalLength" 480 become 480 and 480. Without that
            // key the values stay as read.
            if (!(c.focalLengthX > 0) || !(c.focalLengthY > 0)) {
                if (const Json *f = optionalNonNull(*parameters, "focalLength")) {
                    const Path p = pPath.member("focalLength");
                    c.focalLengthX = c.focalLengthY = asDouble(*f, p);
                }
            }
        }
        const Path cameraPath = ePath.member("cameraInd");
        // The range is checked only after the rest of the entry, so a bad value elsewhere in it is
        // reported first.
        const int camera = asInt(required(e, ePath, "cameraInd"), cameraPath);
        if (const Json *features = optional(e, "features")) {
            const Path fPath = ePath.member("features");
            const Json::array_t &list = array(*features, fPath);
            entry.features.reserve(list.size());
            for (std::size_t k = 0; k < list.size(); ++k) {
                const Path kPath = fPath.element(k);
                const Path idPath = kPath.member("id");
                const Path pointPath = kPath.member("point");
                const Path xPath = pointPath.element(0);
                const Path yPath = pointPath.element(1);
                const Json &point = required(list[k], kPath, "point");
                odometry::InputFeature feature;
                feature.id = asInt(required(list[k], kPath, "id"), idPath);
                feature.x = asFloat(element(point, pointPath, 0), xPath);
                feature.y = asFloat(element(point, pointPath, 1), yPath);
                entry.features.push_back(feature);
            }
        }
        if (const Json *format = optional(e, "colorFormat")) {
            const Path p = ePath.member("colorFormat");
            const std::string &name = asString(*format, p);
            // The error carries the bare name; going through fail adds the place, such as
            // "frames[0].colorFormat".
            try {
                entry.colorFormat = recordedColorFormat(name);
            } catch (const RecordingFormatError &error) {
                fail(p, error.what());
            }
        }
        if (const Json *missing = optional(e, "missingBitmap")) {
            const Path p = ePath.member("missingBitmap");
            entry.missingBitmap = asBool(*missing, p);
        }
        if (const Json *position = optional(e, "pictureIndex")) {
            entry.pictureIndex = asInt(*position, ePath.member("pictureIndex"));
        }
        if (const Json *scale = optional(e, "depthScale")) {
            const Path p = ePath.member("depthScale");
            entry.depthScale = asDouble(*scale, p);
            entry.hasDepthScale = true;
        }
        if (const Json *aligned = optional(e, "aligned")) {
            const Path p = ePath.member("aligned");
            // The record stores the opposite sense: "aligned": false sets unalignedDepth to true,
            // and an absent key keeps the field's default.
            entry.unalignedDepth = !asBool(*aligned, p);
        }
        readOptionalInts(e, ePath, {{"width", &entry.width}, {"height", &entry.height}});
        // The depth picture has the entry's size unless the line gives its own.
        entry.depthWidth = entry.width;
        entry.depthHeight = entry.height;
        // Must follow the copy, which supplies whatever is absent here: width 640, height 480 and
        // depthWidth 320 give a depth picture of 320 by 480.
        readOptionalInts(e, ePath, {{"depthWidth", &entry.depthWidth}, {"depthHeight", &entry.depthHeight}});
        if (const Json *descriptor = optional(e, "descriptorPath")) {
            const Path p = ePath.member("descriptorPath");
            entry.descriptorPath = asString(*descriptor, p);
        }
        // Must come before the loop and the indexing: -1 converted to std::size_t plus 1 wraps to
        // 0, so the loop would add nothing and the index would lie outside the list.
        if (camera < 0 || camera >= kMaxFrameCameras) {
            fail(cameraPath, "camera index " + std::to_string(camera) + " outside 0 to " +
                std::to_string(kMaxFrameCameras - 1));
        }
        // Fills the gap up to the camera's index with entries that have the line's time and
        // defaults. If camera 2 is the only one in the line, the list gets three entries, of which
        // 0 and 1 are fillers.
        while (frames.size() < static_cast<std::size_t>(camera) + 1) {
            odometry::InputRecordFrame fresh;
            fresh.time = record.time;
            frames.push_back(std::move(fresh));
        }
        // A later entry for the same camera replaces an earlier one.
        frames[camera] = std::move(entry);
    }
}

void RecordingLineParser::parseLidar(const Json &lidar, odometry::InputRecord &record) {
    const Path root;
    const Path lidarPath = root.member("lidar");
    const Path modelPath = lidarPath.member("model");
    const Path filePath = lidarPath.member("dataFile");
    const std::string &modelName = asString(required(lidar, lidarPath, "model"), modelPath);
    const std::string &file = asString(required(lidar, lidarPath, "dataFile"), filePath);
    const std::string path = util::joinPath(folder_, file);
    // The recorded name is judged first, so a file outside the folder is not opened. The model is
    // looked up later, hence an unknown model with an unreadable file gives the warning, not an
    // error.
    if (!staysInFolder(file) || !readWholeFile(path, lidarBytes_)) {
        if (!lidarWarned_) {
            util::logWarn("Lidar data file(s) not found: %s", path.c_str());
            lidarWarned_ = true;
        }
        return;
    }
    const std::optional<util::LidarModel> model = util::findLidarModel(modelName);
    if (!model) fail(modelPath, "Unknown lidar model `" + modelName + "`.");
    util::LidarSample &sample = record.lidar.emplace();
    sample.kind = static_cast<int>(*model);
    sample.time = record.time;
    try {
        readLidarRecords(lidarBytes_.data(), lidarBytes_.size(), lidarTimeOffset_, sample);
    } catch (const RecordingFormatError &error) {
        // The sample is filled in place and may be half read when the error comes, so it is
        // removed before the error goes on with the file's path in front.
        record.lidar.reset();
        throw RecordingFormatError(path + ": " + error.what());
    }
}

// Requires "positionCovariance" and sets a missing orientation variance to -1, where parseVps
// falls back to the identity and 1.
void RecordingLineParser::parseExternalPose(const Json &line, odometry::InputRecord &record) {
    const Path root;
    const Path posePath = root.member("externalPose");
    const Path variancePath = posePath.member("orientationVariance");
    const Path covariancePath = posePath.member("positionCovariance");
    const Json &block = required(line, root, "externalPose");
    requireObject(block, posePath);
    odometry::InputPose pose;
    const Json *variance = optional(block, "orientationVariance");
    pose.orientationVariance = variance ? asDouble(*variance, variancePath) : -1.0;
    pose.positionCovariance = asMatrix3(required(block, posePath, "positionCovariance"), covariancePath);
    if (parseRecordedPose(record.time, line, root, "externalPose", pose.pose)) record.pose = pose;
}

void RecordingLineParser::parseVps(const Json &vps, odometry::InputRecord &record) {
    const Path root;
    const Path vpsPath = root.member("vps");
    const Path raysPath = vpsPath.member("rays");
    const Path pointsPath = vpsPath.member("points");
    const Json::array_t &rays = array(required(vps, vpsPath, "rays"), raysPath);
    const Json::array_t &points = array(required(vps, vpsPath, "points"), pointsPath);
    std::vector<velmora::CameraRayTo3DMatch> &matches = record.vps.emplace();
    // Rays and points pair up by position and a surplus on either side is ignored: 3 rays and 2
    // points give 2 matches.
    const std::size_t count = std::min(rays.size(), points.size());
    matches.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Path rayPath = raysPath.element(i);
        const Path pointPath = pointsPath.element(i);
        velmora::CameraRayTo3DMatch match;
        match.ray = asVector3(rays[i], rayPath);
        match.point = asVector3(points[i], pointPath);
        matches.push_back(match);
    }
    const Json *poseBlock = optional(vps, "pose");
    // Matches without a pose are a complete result, and vpsPoseSeen_ stays as it was.
    if (!poseBlock) return;
    // Once the positioning system gives poses, external poses in the same
    // recording describe the same thing and are not fed twice.
    vpsPoseSeen_ = true;
    odometry::InputPose pose;
    // The flag is already set, so a pose refused here also ends the use of external poses. The
    // matches read above stay in the record.
    if (!parseRecordedPose(record.time, vps, vpsPath, "pose", pose.pose)) return;
    const Path posePath = vpsPath.member("pose");
    const Path variancePath = posePath.member("orientationVariance");
    const Path covariancePath = posePath.member("positionCovariance");
    const Json *variance = optional(*poseBlock, "orientationVariance");
    pose.orientationVariance = variance ? asDouble(*variance, variancePath) : 1.0;
    const Json *covariance = optional(*poseBlock, "positionCovariance");
    pose.positionCovariance = covariance ? asMatrix3(*covariance, covariancePath) : identity3();
    record.pose = pose;
}
