/*
 * Collects the poses and GNSS samples of a recording into numbered tracks. readPoseTracks and
 * readGnssTracks each read the file from the start through forEachTrackLine, which filters and
 * parses the lines and calls back with the JSON. The callbacks decode with parseRecordedPose and
 * parseRecordedGnss, which the line parser uses too. Each reader also remembers its latest ground
 * truth or GNSS sample, from which altitude lines make samples of their own, so the order of the
 * lines matters.
 */
#include "replay/reference_tracks.hpp"

#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"
#include "replay/recording_json.hpp"
#include "replay/recording_line_parser.hpp"

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

using namespace recording_json;

namespace {

// Keys may share a track number, as "quest" and "unknownPose" do with 19; their poses then go into
// one list.
struct PoseTrackKey {
    const char *key;
    int track;
};

// Tried in this order; the first key a line has decides.
const PoseTrackKey kPoseTrackKeys[] = {
    {"groundTruth", 1},
    {"ARKit", 5},
    {"arengine", 12},
    {"arcore", 13},
    {"realsense", 14},
    {"zed", 18},
    {"output", 6},
    {"robotArm", 17},
    {"externalPose", 11},
    {"varjo", 15},
    {"vive", 16},
    {"quest", 19},
    {"unknownPose", 19},
};

constexpr int kGnssEnuTrack = 8;
constexpr int kAltitudeTrack = 9;
constexpr int kVpsTrack = 10;
constexpr int kGpsTrack = 7;
// The same number as kGnssEnuTrack without a clash: that one is used in the pose tracks, this one
// in the GNSS tracks.
constexpr int kRtkGpsTrack = 8;

// Calls `read` with every parsed line of the file that may hold a track;
// with `warn`, names the lines that are not valid JSON.
void forEachTrackLine(const std::string &dataPath, bool warn, const std::function<void(const Json &)> &read) {
    // Binary mode leaves line ends as they are on any platform, hence the removal of "\r" below.
    // If the file does not open, the loop ends at once and no line is read.
    std::ifstream in(dataPath, std::ios::binary);
    std::string line;
    std::size_t number = 0;
    // Lines that are not valid JSON are passed over (a damaged line costs
    // its own sample only) and named in one warning at the end.
    std::vector<std::int64_t> malformed;
    struct Report {
        const std::string &path;
        std::vector<std::int64_t> &lines;
        bool warn;
        // As a destructor this also runs when a RecordingFormatError leaves the loop, so damaged
        // lines found before it are still named.
        ~Report() {
            if (!warn || lines.empty()) return;
            const bool one = lines.size() == 1;
            util::logWarn("Reference tracks of %s: %s %s %s not valid JSON, passed over.", path.c_str(),
                one ? "line" : "lines", util::numberRangesText(lines).c_str(), one ? "is" : "are");
        }
    } report{dataPath, malformed, warn};
    while (std::getline(in, line)) {
        // Counted before any line is skipped, so the numbers match the file, starting at 1.
        ++number;
        // Searching the raw text spares these lines the JSON parsing. The short "acce" finds
        // "accelerometer" but not "accuracy", which GNSS lines contain.
        if (line.find("gyro") != std::string::npos || line.find("acce") != std::string::npos ||
            line.find("frames") != std::string::npos) {
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const Json value = Json::parse(line, nullptr, false);
        if (value.is_discarded()) {
            malformed.push_back(static_cast<std::int64_t>(number));
            continue;
        }
        try {
            // Valid JSON with unusable content stops the reading, unlike a damaged line.
            read(value);
        } catch (const RecordingFormatError &error) {
            throw RecordingFormatError(dataPath + " line " + std::to_string(number) + ": " + error.what());
        }
    }
}

double lineTime(const Json &line) {
    const Path root;
    const Path timePath = root.member("time");
    // Called once a line is known to hold a sample, so a header without "time" is no error.
    return asDouble(required(line, root, "time"), timePath);
}

// The first of "values" of an altitude sensor line; none for other sensors.
std::optional<double> altitudeReading(const Json &sensor) {
    const Path root;
    const Path sensorPath = root.member("sensor");
    const Path typePath = sensorPath.member("type");
    const Path valuesPath = sensorPath.member("values");
    const Path firstPath = valuesPath.element(0);
    if (asString(required(sensor, sensorPath, "type"), typePath) != "altitude") return std::nullopt;
    return asDouble(element(required(sensor, sensorPath, "values"), valuesPath, 0), firstPath);
}

} // namespace

odometry::PoseTracks readPoseTracks(const std::string &dataPath) {
    odometry::PoseTracks tracks;
    std::optional<velmora::Pose> latestGroundTruth;
    forEachTrackLine(dataPath, true, [&](const Json &line) {
        const Path root;
        for (const PoseTrackKey &entry : kPoseTrackKeys) {
            if (!optional(line, entry.key)) continue;
            std::vector<velmora::Pose> &track = tracks[entry.track];
            velmora::Pose pose;
            if (parseRecordedPose(lineTime(line), line, root, entry.key, pose)) {
                track.push_back(pose);
                if (entry.track == 1) latestGroundTruth = pose;
            }
            // Ends the search even if the pose was refused; a later key is not tried instead.
            break;
        }
        const Json *sensor = optional(line, "sensor");
        const Json *vps = optional(line, "vps");
        if (const Json *enu = optional(line, "gnssEnu")) {
            const Path enuPath = root.member("gnssEnu");
            const Path meanPath = enuPath.member("mean");
            const velmora::Vector3d mean = asVector3(required(*enu, enuPath, "mean"), meanPath);
            velmora::Pose pose;
            pose.time = lineTime(line);
            pose.position = mean;
            pose.orientation = velmora::Quaternion{0, 0, 0, 0};
            tracks[kGnssEnuTrack].push_back(pose);
        } else if (latestGroundTruth && sensor) {
            std::vector<velmora::Pose> &track = tracks[kAltitudeTrack];
            if (const std::optional<double> altitude = altitudeReading(*sensor)) {
                // Takes the latest ground truth and exchanges time and height: a pose at (1, 2, 3)
                // and an altitude of 5.5 give (1, 2, 5.5) at the sensor line's time. Altitudes
                // before the first ground truth are dropped.
                velmora::Pose pose = *latestGroundTruth;
                pose.time = lineTime(line);
                pose.position.z = *altitude;
                track.push_back(pose);
            }
        } else if (vps && optional(*vps, "pose")) {
            const Path vpsPath = root.member("vps");
            std::vector<velmora::Pose> &track = tracks[kVpsTrack];
            velmora::Pose pose;
            if (parseRecordedPose(lineTime(line), *vps, vpsPath, "pose", pose)) track.push_back(pose);
        }
    });
    return tracks;
}

odometry::GnssTracks readGnssTracks(const std::string &dataPath) {
    odometry::GnssTracks tracks;
    std::optional<odometry::InputGnssSample> latest;
    // The pose tracks' reader names the same lines.
    forEachTrackLine(dataPath, false, [&](const Json &line) {
        const Path root;
        const Json *gps = optional(line, "gps");
        const Json *rtk = gps ? nullptr : optional(line, "rtkgps");
        if (gps || rtk) {
            const Path path = root.member(gps ? "gps" : "rtkgps");
            // "gps" wins if a line has both keys. Either kind becomes the latest sample, so
            // altitude lines build on whichever came last.
            latest = parseRecordedGnss(lineTime(line), gps ? *gps : *rtk, path);
            tracks[gps ? kGpsTrack : kRtkGpsTrack].push_back(*latest);
        } else if (const Json *sensor = latest ? optional(line, "sensor") : nullptr) {
            std::vector<odometry::InputGnssSample> &track = tracks[kAltitudeTrack];
            if (const std::optional<double> altitude = altitudeReading(*sensor)) {
                // Latitude, longitude and covariance stay those of the latest GNSS sample; only
                // altitude and time are new.
                odometry::InputGnssSample sample = *latest;
                sample.coordinates.altitude = *altitude;
                sample.time = lineTime(line);
                track.push_back(sample);
            }
        }
    });
    return tracks;
}
