#ifndef VELMORA_REPLAY_RECORDING_LINE_PARSER_HPP
#define VELMORA_REPLAY_RECORDING_LINE_PARSER_HPP

// Turns one line of a recording's data.jsonl into an input record.
//
// The line's kind is decided by the first of these top-level keys it has;
// only that rule applies:
//   "sensor"        gyroscope, accelerometer or altitude sample ("type",
//                   "values"; other types give only the time)
//   "frames"        frame record: "number" and one entry per camera
//   "gps", "rtkgps" GNSS sample (covariance from "accuracy" and
//                   "verticalAccuracy"; "enuPositionCovariance" is not read)
//   "lidar"         sweep from the binary file "dataFile" of the folder
//   "depth"         nothing more
//   "externalPose"  absolute pose, until a visual-positioning pose was read
//   "trigger"       the trigger tag
//   "vps"           camera-ray-to-point matches and an optional pose
//   "groundTruth", "ARKit", "arengine", "arcore", "realsense", "output":
//                   the line itself as a reference-pose line ("output" is
//                   passed on renamed "outputPrevious")
// A line with "version" (the header), without "time", or that is not an
// object gives an empty record; other lines give only their time.
//
// Errors: content that cannot be read (a missing required key, a value of
// another type, a short array, an unknown colour format or lidar model, a
// frame record without "number", a camera index outside 0 to 4) is a
// RecordingFormatError. A lidar file that is missing, or named by a path that
// leaves the recording folder (absolute, or with a ".." part), is warned
// about once per parser and gives no lidar part.

#include "odometry/input_record.hpp"
#include "replay/recording_json.hpp"

#include <string>

class RecordingLineParser {
public:
    // folder: the recording folder, where lidar files are looked up.
    // lidarTimeOffset: seconds added to the times of "RoboSense M1 XYZIRT"
    // sweeps.
    RecordingLineParser(const std::string &folder, double lidarTimeOffset);

    // Fills the record (cleared first) from the line, given without its line
    // end. False when the line is not valid JSON; the record is then empty.
    bool parse(const std::string &line, odometry::InputRecord &record);

private:
    void parseSensor(const recording_json::Json &sensor, odometry::InputRecord &record);
    void parseFrames(const recording_json::Json &line, odometry::InputRecord &record);
    void parseLidar(const recording_json::Json &lidar, odometry::InputRecord &record);
    void parseExternalPose(const recording_json::Json &line, odometry::InputRecord &record);
    void parseVps(const recording_json::Json &vps, odometry::InputRecord &record);

    std::string folder_;
    double lidarTimeOffset_;
    bool lidarWarned_ = false;
    bool vpsPoseSeen_ = false;
    std::vector<std::uint8_t> lidarBytes_;
};

// The pose under source[key] with the given time: "position" {"x","y","z"}
// and "orientation" {"x","y","z","w"}; both start at zero (the quaternion
// too). A missing "position" warns "Missing position in `<key>` pose." and
// keeps zero; a "position" or "orientation" without a usable "x" warns
// "Invalid position in `<key>` pose." or "Invalid orientation in `<key>`
// pose." and gives false. source[key] must exist.
bool parseRecordedPose(double time, const recording_json::Json &source, const recording_json::Path &sourcePath,
    const char *key, velmora::Pose &pose);

// The GNSS sample of a "gps" or "rtkgps" object, at the line's time.
odometry::InputGnssSample parseRecordedGnss(
    double time, const recording_json::Json &gnss, const recording_json::Path &path);

// The velmora::ColorFormat code of a recorded colour format name: "none" 0,
// "gray" 1, "rgb" and "rgba" 2, "gray16" 7; any other name is a
// RecordingFormatError "Unsupported recorder color format <name>".
int recordedColorFormat(const std::string &name);

#endif
