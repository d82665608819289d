#ifndef VELMORA_RECORDER_RECORDING_LINES_HPP
#define VELMORA_RECORDER_RECORDING_LINES_HPP

// The lines of data.jsonl, the sample log of a recording folder.
//
// Every line is the JSON library's compact text of one value: no whitespace,
// the keys of every object in ascending byte order (nlohmann's objects are
// sorted maps), doubles in the shortest form that reads back to the same
// value and always with a "." or an exponent ("2.0", "1e-05"), non-finite
// numbers as null. Single-precision inputs (altitude, feature coordinates,
// frame-set depth scales) are widened to double first, so 12.3f is written
// 12.300000190734863. The first line of a file is {"version":"1.0.0"}.
//
// Record kinds (T the caller's time in seconds, unchanged):
//   {"sensor":{"type":"gyroscope","values":[X,Y,Z]},"time":T}        rad/s
//   {"sensor":{"type":"accelerometer","values":[X,Y,Z]},"time":T}    m/s^2
//   {"sensor":{"type":"altitude","values":[A]},"time":T}             m
//   {"gps":{"accuracy":H,"altitude":..,"enuPositionCovariance":[[..],[..],[..]],
//           "latitude":..,"longitude":..},"time":T}
//   {"time":T,"vps":{"points":[[X,Y,Z],..],"rays":[[X,Y,Z],..]}}
//   {"externalPose":{"orientation":{"w","x","y","z"},"orientationVariance":V,
//           "position":{"x","y","z"},"positionCovariance":[[..],[..],[..]]},"time":T}
//   {"NAME":{"orientation":{..},"position":{..}[,"velocity":{..}]},"time":T}
//   {"droppedFrame":true,"time":T}
//   {"frames":[ENTRY,..],"number":N,"time":T}
//
// Frame records. N counts the frame records of the recording from 0
// (dropped-frame lines do not count). Two long-lived objects supply most
// entries: the camera entry, starting as {"cameraInd":0}, and the depth
// entry, starting as {"aligned":false,"cameraInd":0,"colorFormat":"",
// "depthScale":0.0,"features":[],"height":0,"width":0}. A record writes into
// them the keys it sets and appends copies, so a key that a record does not
// set keeps what an earlier record gave it, for the whole recording (a
// "cameraParameters" given once is repeated in every later camera entry).
// "cameraInd" of an entry is the number of the image stream that holds its
// picture. Each stream also has a frame counter (the entries' "number" for
// stereo pictures and the image entries of depth records): 0 the first time
// a record counts the stream, then one more each time.
//
// Every entry of a frame record also says where its picture is:
// "pictureIndex" is the picture's 0-based position in the stream file of
// "cameraInd", or -1 when the input put no picture there (none was given, or
// the stream refused it; a dropped-frame line then precedes the record). A
// replay matches decoded pictures to entries by this position.
//
// The recording's end: when the recording had image streams, its last line
// says per stream what became of the pictures:
//   {"recordingEnd":{"streams":[{"cameraInd":S,"file":"data2.mkv",
//       "handedOver":H,"lostFrames":[[F,L],..],"problem":"..","stored":K},..]},
//    "time":T}
// H pictures went to the stream, the file holds K of them; "lostFrames" are
// the frame records (N, inclusive ranges) whose picture of this stream is
// not in the file, whether the stream refused it or the file lost it;
// "problem" (only when there is one) says what went wrong. T is the time of
// the last frame record.
//
// Colour formats are named "none", "gray", "rgb" (also for RGBA, BGR and BGRA
// pictures: records pass those as RGB), "rgba" (code 4 only) and "gray16".
//
// Not thread-safe: one object belongs to the recorder's writer thread, which
// asks for the lines in the order they go into the file.

#include <velmora/bitmap.hpp>
#include <velmora/types.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// Intrinsics of a picture, pixels, as the engine's inputs take them. Entries
// get them as "cameraParameters" only when focalLengthX or principalPointX is
// positive.
using Intrinsics = util::CameraParameters;

// The name data.jsonl uses for a colour format code: 0 "none", 1 "gray",
// 2 "rgb", 3 and 4 "rgba", 7 "gray16". Codes 5 and 6 are fatal "BGR(A) color
// formats should not be used in JSONL"; any other code is fatal "Unsupported
// recorder color format %d".
const char *colorFormatName(velmora::ColorFormat format);

// The format a record names for a picture: RGBA, BGR and BGRA are written as
// RGB; every other code is kept.
velmora::ColorFormat recordedColorFormat(velmora::ColorFormat format);

// colorFormatName of recordedColorFormat: the name every record gives a
// picture's format.
const char *pictureFormatName(velmora::ColorFormat format);

// One frame of a frame-set record, as its line needs it.
struct FrameSetEntry {
    bool hasPixels = false;
    int width = 0;
    int height = 0;
    velmora::ColorFormat format = velmora::ColorFormat::NONE;
    bool depth = false;
    float depthScale = 1.0f;
    std::vector<velmora::MonocularFeature> features; // written for depth frames only
    // Relative path of the frame's descriptor file; empty for none.
    std::string descriptorPath;
};

// Where the pictures of one input went, by stream number: the position in
// the stream file, kRefusedPicture when the stream refused the picture, and
// nothing (or kNoPicture) when the input gave that stream none.
using StreamPictures = std::map<int, std::int64_t>;
constexpr std::int64_t kNoPicture = -1;
constexpr std::int64_t kRefusedPicture = -2;

// What the end of a recording says about one image stream.
struct StreamEnd {
    int stream = 0;
    std::string file;
    std::uint64_t handedOver = 0;
    std::uint64_t stored = 0;
    // Frame record numbers whose picture of this stream the file lacks,
    // ascending.
    std::vector<std::int64_t> lostFrames;
    std::string problem;
};

class RecordingLines {
public:
    // Parses the line templates (once for the recording).
    RecordingLines();

    static const char *header(); // {"version":"1.0.0"}

    // Every function below returns the text of one line without its line
    // feed. The two that take caller strings (pose, json) throw
    // nlohmann::json::type_error for a string that is not valid UTF-8.
    std::string gyroscope(double time, const velmora::Vector3d &angularVelocity);
    std::string accelerometer(double time, const velmora::Vector3d &acceleration);
    std::string altitude(double time, float altitude);
    std::string gnss(double time, const velmora::WgsCoordinates &coordinates,
        const velmora::Matrix3d &enuPositionCovariance, double horizontalAccuracy);
    std::string vps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches);
    std::string externalPose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance);
    // The pose under the key `name` (std::invalid_argument for "time", which
    // would overwrite the record's time); with a velocity when given.
    std::string pose(const std::string &name, const velmora::Pose &pose, const velmora::Vector3d *velocity);
    std::string droppedFrame(double time);
    std::string json(const nlohmann::json &value);

    // Frame records. Formats are the pictures' own (named with
    // pictureFormatName); NONE means "not given" wherever a camera entry
    // takes a colour format.
    // `pictures` gives each entry its "pictureIndex".
    std::string monoFrame(double time, int width, int height, const std::optional<Intrinsics> &intrinsics,
        velmora::ColorFormat format, const StreamPictures &pictures);
    std::string stereoFrame(double time, int width, int height, const std::optional<Intrinsics> &leftIntrinsics,
        const std::optional<Intrinsics> &rightIntrinsics, velmora::ColorFormat leftFormat,
        velmora::ColorFormat rightFormat, const StreamPictures &pictures);
    std::string monoFeatures(
        double time, int width, int height, const std::vector<velmora::MonocularFeature> &features);
    std::string stereoFeatures(
        double time, int width, int height, const std::vector<velmora::StereoFeature> &features);
    // Features with a depth picture aligned to them: the depth entry with
    // "cameraInd" depthStream, then (image format not NONE) the image entries
    // of streams depthStream + 1 and + 2.
    std::string featuresWithDepth(double time, int depthStream, int width, int height,
        const std::vector<velmora::MonocularFeature> &features, bool hasDepth, velmora::ColorFormat depthFormat,
        velmora::ColorFormat imageFormat, double depthScale, const StreamPictures &pictures);
    std::string featuresWithUnalignedDepth(double time, int width, int height,
        const std::vector<velmora::MonocularFeature> &features, int depthWidth, int depthHeight, bool hasDepth,
        velmora::ColorFormat depthFormat, velmora::ColorFormat imageFormat, double depthScale,
        const StreamPictures &pictures);
    std::string rgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        velmora::ColorFormat colorFormat, velmora::ColorFormat depthFormat, double depthScale, bool aligned,
        const StreamPictures &pictures);
    std::string frameSet(double time, const std::vector<FrameSetEntry> &frames, const StreamPictures &pictures);

    // N of the next frame record.
    std::int64_t nextFrameNumber() const { return frameNumber_; }

    // The frame records of the stream's pictures: the one whose picture
    // went to that position (-1 when no record names it), and those whose
    // picture the stream refused, ascending.
    std::int64_t frameOfPicture(int stream, std::uint64_t position) const;
    std::vector<std::int64_t> refusedFrames(int stream) const;
    // The streams that refused any picture.
    std::vector<int> streamsWithRefusedFrames() const;

    // The recording's end line; nothing (empty text) without streams.
    std::string recordingEnd(const std::vector<StreamEnd> &streams) const;

private:
    void setCameraEntry(int stream, int width, int height, const std::optional<Intrinsics> &intrinsics,
        velmora::ColorFormat format);
    void setFeatures(nlohmann::json &entry, const std::vector<velmora::MonocularFeature> &features);
    void setDepthEntry(int stream, int width, int height, bool hasDepth, velmora::ColorFormat depthFormat,
        double depthScale, bool aligned);
    int countStream(int stream);
    // Writes the entry's "pictureIndex" and remembers which frame record's
    // picture went where.
    void setPictureIndex(nlohmann::json &entry, int stream, const StreamPictures &pictures);
    // Writes time and N into the frame record, with the entries gathered so
    // far, and advances N.
    std::string finishFrameRecord(double time);

    nlohmann::json gyroscope_;
    nlohmann::json accelerometer_;
    nlohmann::json gnss_;
    nlohmann::json altitude_;
    nlohmann::json vps_;
    nlohmann::json cameraParameters_;
    nlohmann::json cameraEntry_;
    nlohmann::json depthEntry_;
    nlohmann::json frameRecord_;
    nlohmann::json poseWithVelocity_;
    nlohmann::json pose_;
    nlohmann::json externalPose_;
    nlohmann::json droppedFrame_;

    std::int64_t frameNumber_ = 0;
    std::map<int, int> streamCounters_;
    double lastFrameTime_ = 0;
    // By stream: the frame record of each position, and the records whose
    // picture was refused.
    std::map<int, std::vector<std::int64_t>> framesOfPictures_;
    std::map<int, std::vector<std::int64_t>> refusedFrames_;
};

} // namespace recorder

#endif
