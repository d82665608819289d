#ifndef VELMORA_RECORDER_RECORDER_HPP
#define VELMORA_RECORDER_RECORDER_HPP

// The recorder: stores every input (and output) of an engine in a recording
// folder that a replay can play back.
//
// Folder contents (all inside the folder given to `create`, nothing else is
// written):
//   data.jsonl          the sample log: {"version":"1.0.0"}, then one line per
//                       record (formats in recording_lines.hpp), in the order
//                       the record operations were called
//   calibration.json, configuration.json, vio_config.yaml
//                       copies of the texts given to the write* operations
//   data.EXT, data2.EXT, ...
//                       one image stream per stream number (video_recorder.hpp;
//                       raw ".bin" streams or ffmpeg-encoded ones)
//   freakK/NNNNNNNN.bin FREAK descriptors of frame K - 1 of frame-set record N
//
// Image streams by input kind (stream numbers are the entries' "cameraInd"):
//   mono frame 0; stereo frames left 0, right 1; RGB-D colour 0, depth 1;
//   features with depth: depth 0, images 1 and 2 (second camera of stereo
//   features with depth: 3, 4 and 5); unaligned depth: depth 0, image 1;
//   frame set: frame i in stream i.
//
// How the engine uses it: the API layer creates one recorder per engine when
// a recording folder is set. While it builds the engine it first creates a
// short-lived recorder only to write the calibration and configuration copies
// (writeCalibration, writeVioConfig, writeConfiguration), destroys it, and then
// creates the recorder that lives with the engine. Each input operation calls
// its record operation before the input can be dropped (pictures with fps 30),
// the trigger input records {"time":T,"trigger":{"tag":TAG}} through
// recordJson, and every output goes through recordVioOutput.
//
// Threads. Every record operation returns quickly: on the calling thread it
// writes the pictures into their streams and copies what the line needs;
// building, serialising and writing the line happen on the recorder's own
// writer thread ("RecJSONL"), in the order the operations were called. The
// queue to that thread has no bound and never drops a line. Record
// operations may be called from several threads at once (the engine's input
// thread and its output thread), except that the operations with pictures
// (recordMonoFrame, recordStereoFrame, recordMonoFeaturesWithDepth,
// recordStereoFeaturesWithDepth, recordUnalignedStereoDepth, recordRGBDFrame,
// recordFrameSet) must not overlap each other. Nothing may overlap the
// destructor.
//
// Pictures that a stream did not take (its encoder died or stalled, the
// picture did not match the stream, a required picture was missing) are
// marked by the line {"droppedFrame":true,"time":T} right before the frame
// record of that input; the frame record is written all the same, its entry
// with "pictureIndex" -1. A picture an encoder took is confirmed only when the
// recording ends: every stream is then closed and read back, and the last line
// of data.jsonl ("recordingEnd", see recording_lines.hpp) states per stream
// the pictures handed over, those the file holds and the frame records whose
// pictures are lost. An encoder that makes no progress for
// videoEncoderStallSeconds fails its stream (the call that noticed waited that
// long, once); the other streams and every sample line go on.
//
// Failures never stop a recording:
// - data.jsonl that cannot be written any more: one warning with the path and
//   the system's error text; the file is cut back to its last whole line and
//   later lines are counted as lost.
// - A descriptor file or a configuration copy that cannot be written: a
//   warning with the path and the error (descriptor files: the first one only).
// - A record whose text is not valid JSON (recordJsonString) or holds a string
//   that is not valid UTF-8: no line, and a warning (at most one every ten
//   seconds, with the number held back).
// The destructor sums up what did not reach the folder: lines lost, records
// refused, files not written, and per image stream the pictures missing with
// their frame numbers.

#include "api/engine_recorder.hpp"
#include "recorder/recording_lines.hpp"

#include <velmora/bitmap.hpp>
#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace recorder {

// The engine's recording operations (api/engine_recorder.hpp: side samples,
// pictures, feature inputs, frame sets, outputs, JSON lines and the copies of
// the texts) and the few that only tools and tests use.
class Recorder : public api::EngineRecorder {
public:
    // Finishes the recording: closes the image streams (encoders finish their
    // files, which are read back), writes every queued line and the end line,
    // then reports what was lost.
    ~Recorder() override;

    virtual void recordMonoFeatures(
        double time, int width, int height, const velmora::MonocularFeature *features, std::size_t count) = 0;
    // Two frame records with the same time: camera 1 (depth stream 0), then
    // camera 2 (depth stream 3).
    virtual void recordStereoFeaturesWithDepth(double time, int width, int height,
        const velmora::MonocularFeature *features1, const velmora::MonocularFeature *features2, std::size_t count1,
        std::size_t count2, const std::uint8_t *depth1, const std::uint8_t *depth2,
        velmora::ColorFormat depthFormat, const std::uint8_t *image1, const std::uint8_t *image2,
        const std::uint8_t *image3, const std::uint8_t *image4, velmora::ColorFormat imageFormat,
        double depthScale, double fps) = 0;
    virtual void recordPoseWithVelocity(std::string name, velmora::Pose pose, velmora::Vector3d velocity) = 0;
    virtual void recordPose(std::string name, velmora::Pose pose) = 0;
    virtual void writeCalibrationJson(const std::string &text) = 0; // the same as writeCalibration

    // Creates the folder (with missing parents) and starts data.jsonl with its
    // header. Reads the stream settings of the parameters' VIO part:
    // recordRawStreams, videoEncoderOptions, videoExtension,
    // videoEncoderStallSeconds. Throws
    // std::runtime_error "Couldn't open file in <folder>: <reason>" when
    // data.jsonl cannot be created, std::invalid_argument for an empty folder.
    // Warns when the folder already holds a recording (a data.jsonl with more
    // than its header), which is then replaced.
    static std::unique_ptr<Recorder> create(std::string folder, const odometry::Parameters &parameters);
};

} // namespace recorder

#endif
