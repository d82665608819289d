#ifndef VELMORA_ODOMETRY_INPUT_RECORD_HPP
#define VELMORA_ODOMETRY_INPUT_RECORD_HPP

// The record of one recorded input line and the pull chain that carries it
// from a recording to the engine's inputs: the recording reader fills an
// InputRecord, each InputFilter pulls the next one from the filter before it
// and passes it on (changed, blanked or not at all), and the replay feeds what
// comes out of the last filter. The reference tracks are the recorded poses
// that a pose view draws beside the live output.
//
// Times are seconds on the recording's clock. Optional parts are absent when
// the line did not carry them; a record whose parts are all absent is
// "blank" and produces no engine input.

#include "core/util/bitmap.hpp"
#include "core/util/lidar_sample.hpp"

#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace odometry {

struct InputFeature {
    int id = 0;
    float x = 0; // pixels
    float y = 0;
};

// One camera's part of a frame record. Sizes are -1 and camera parameters -1
// when the line did not give them.
struct InputRecordFrame {
    util::CameraParameters cameraParameters;
    double time = 0;
    bool hasDepthScale = false;
    // Set by the image filter when the recording has no video: the entry then
    // describes a picture that does not exist.
    bool withoutVideo = false;
    bool unalignedDepth = false;
    std::vector<InputFeature> features;
    double depthScale = -1.0;
    // A velmora::ColorFormat code; 5 (blue-green-red) when the line names none.
    int colorFormat = 5;
    bool missingBitmap = false;
    int width = -1;
    int height = -1;
    int depthWidth = -1;
    int depthHeight = -1;
    // Filled by the precomputed-feature input, never by the reader.
    std::vector<velmora::InputFreakFeature> freakFeatures;
    // Relative to the recording folder.
    std::string descriptorPath;
    // The picture's 0-based position in its camera's stream file; negative
    // when the recording stored no picture for this entry. Absent in lines
    // that do not say (older recordings): the pictures then follow each
    // other in the stream.
    std::optional<int> pictureIndex;
};

struct InputGnssSample {
    velmora::WgsCoordinates coordinates;
    double time = 0;
    velmora::Matrix3d covariance{}; // position covariance, m^2, row-major
};

// An absolute pose with its uncertainty (external pose, or the pose of a
// visual-positioning result).
struct InputPose {
    velmora::Pose pose; // local-to-world; all-zero orientation when not given
    velmora::Matrix3d positionCovariance{};
    double orientationVariance = 0;
};

struct InputRecord {
    double time = 0;
    int frameNumber = -1;
    std::optional<velmora::Vector3d> accelerometer; // m/s^2
    std::optional<velmora::Vector3d> gyroscope;     // rad/s
    std::optional<float> altitude;                  // metres
    std::optional<std::vector<velmora::CameraRayTo3DMatch>> vps;
    // Indexed by camera.
    std::optional<std::vector<InputRecordFrame>> frames;
    // Camera index to its decoded picture; only the image filter fills it.
    std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
    std::optional<InputGnssSample> gnss;
    std::optional<util::LidarSample> lidar;
    std::optional<InputPose> pose;
    // A reference-track line, passed on as its text.
    std::optional<std::string> referencePoseLine;
    // Per-record feature data of a precomputed-feature input; the reader never
    // fills it, the pause filter's "features" kind drops it.
    std::optional<std::vector<std::uint8_t>> featureData;
    int triggerTag = -1;

    // Every part absent, time 0, frame number and trigger tag -1.
    void clear() { *this = InputRecord(); }
};

// One stage of the chain. `next` fills the record and returns false at the end
// of the input; `reset` rewinds (only the reader does anything).
class InputFilter {
public:
    virtual ~InputFilter() = default;
    virtual bool next(InputRecord &record) = 0;
    virtual void reset() {}
};

// The chain's source: a recording reader.
class InputI : public InputFilter {
public:
    // Path of that camera's image stream (a video file or a folder of
    // numbered PNG pictures), empty when the recording has none.
    virtual std::string getVideoPath(int camera, bool *isImageFolder) const = 0;
    // The data file being read.
    virtual std::string getPath() const = 0;
    // Cameras 0, 1, ... that have an image stream, up to the first without.
    virtual int getVideoCount() const = 0;
    // Frame rate estimated from the frame records: sets *fps to -1 first and
    // returns whether an estimate was made.
    virtual bool scanFrames(double *fps) const = 0;
};

// Reference tracks by track id.
using PoseTracks = std::map<int, std::vector<velmora::Pose>>;
using GnssTracks = std::map<int, std::vector<InputGnssSample>>;

} // namespace odometry

#endif
