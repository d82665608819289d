#ifndef VELMORA_RECORDER_VIDEO_RECORDER_HPP
#define VELMORA_RECORDER_VIDEO_RECORDER_HPP

// Video stream recorders: every picture of a frame input goes into the image
// stream file of its stream number in the recording folder, raw or encoded by
// ffmpeg (see BinaryRecordingPipe and FfmpegRecordingPipe).
//
// Stream file names: stream 0 is "data.EXT", stream i > 0 is
// "data" + (i + 1) + ".EXT" (streamFileName). EXT is "bin" for raw streams and
// the configured container extension for encoded ones.
//
// A stream is opened by its first picture, whose size, colour format, depth
// flag, row stride and frame rate it keeps. Pixel formats chosen from the
// picture (name, bytes per pixel; encoded streams also the codec):
//
//   picture  format     raw                encoded
//   depth    GRAY       "gray" 1           "gray" 1, "ffv1"
//   depth    GRAY16     "gray16le" 2       "gray16le" 2, "ffv1"
//   image    GRAY       "gray" 1           "gray" 1, encoder options
//   image    RGB        "rgb24" 3          "rgb24" 3, encoder options
//   image    RGBA       "rgb32" 4          "rgb32" 4, encoder options
//   image    BGR (5)    fatal              "bgr24" 3, encoder options
//   image    BGRA (6)   fatal              "bgr32" 4, encoder options
//
// Any other depth format is fatal "Unsupported recorder depth format %d", any
// other image format "Unsupported recorder color format %d" (with the code),
// when the stream is opened, on the caller's thread.
//
// What "stored" means: every write operation returns whether the pictures it
// was given went into their streams. A picture is refused (not stored) when
// its size is not positive, its row stride is positive but shorter than a row,
// its layout (size, format, depth flag, row stride) differs from its stream's
// first picture, or its stream has failed (see RecordingPipe). Refused
// pictures are skipped whole, never read past their layout; each stream
// warns once about skipped pictures. The recorder writes a dropped-frame line
// for an input whose write returned false.
//
// Handed over is not stored: an encoder that dies or stalls loses the
// pictures it had not written yet. `close` finishes every stream and reads
// each file back, so that its report says which pictures the file holds.
//
// Not thread-safe: the frame operations of one recorder must not overlap each
// other, `close` or its destruction. Destruction closes every stream when
// `close` was not called (raw streams write their side files; encoders get the
// end of their input, all at once, and are waited for).

#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/recording_pipe.hpp"

#include <velmora/bitmap.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

// One stream of a closed recorder.
struct StreamReport {
    int stream = 0;
    std::string file; // the stream file's name in the folder
    // Pictures given to the stream (pixels not null) but not handed over.
    std::uint64_t refused = 0;
    StreamOutcome outcome;
};

class VideoRecorder {
public:
    virtual ~VideoRecorder();

    // One picture to a stream. False when pixels is null (nothing happens) or
    // the picture was refused. rowStride: bytes between row starts, 0 for
    // packed rows.
    virtual bool writeFrame(int width, int height, const std::uint8_t *pixels, velmora::ColorFormat format,
        bool depth, double fps, int stream, int rowStride) = 0;

    // writeFrame to stream 0, not depth, packed rows.
    virtual bool writeMonoFrame(
        int width, int height, const std::uint8_t *pixels, velmora::ColorFormat format, double fps) = 0;

    // Left to stream 0, right to stream 1 (each when given). True when at
    // least one picture was given and none was refused.
    virtual bool writeStereoFrames(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        velmora::ColorFormat format, double fps) = 0;

    // Depth (when given) to stream 0 at the depth size. With an image format
    // other than NONE, the first image to stream 1 and the second to stream 2
    // at the image size, each when given. Result: with image format NONE,
    // whether a depth picture was given; otherwise true (even with no image
    // given); false whenever a given picture was refused.
    virtual bool writeFeatureDepthFrame(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth, velmora::ColorFormat depthFormat, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, velmora::ColorFormat imageFormat, double fps) = 0;

    // Both pictures are needed, else false and nothing is written. Depth to
    // stream 1, then colour to stream 0. False when either was refused.
    virtual bool writeRGBDFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double fps) = 0;

    // writeFrame as depth, packed rows.
    virtual bool writeDepthFrame(int width, int height, const std::uint8_t *pixels,
        velmora::ColorFormat depthFormat, int stream, double fps) = 0;

    // Camera 1: depth 1 to stream 0, images 1 and 2 to streams 1 and 2;
    // camera 2: depth 2 to stream 3, images 3 and 4 to streams 4 and 5 (images
    // only with an image format other than NONE, each when given). Result
    // with image format NONE: both depth pictures given; otherwise: depth 1
    // given or an image format set; false whenever a given picture was
    // refused.
    virtual bool writeStereoDepthFrames(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth1, const std::uint8_t *depth2, velmora::ColorFormat depthFormat,
        const std::uint8_t *image1, const std::uint8_t *image2, const std::uint8_t *image3,
        const std::uint8_t *image4, velmora::ColorFormat imageFormat, double fps) = 0;

    // Pictures given (pixels not null) but not stored, per stream number, for
    // the streams that refused any.
    virtual std::map<int, std::uint64_t> refusedPictures() const = 0;

    // Pictures handed over to the stream so far: the position the stream's
    // next picture gets.
    virtual std::uint64_t handedOver(int stream) const = 0;

    // Closes every stream (encoders finish at the same time) and reports on
    // each, in stream order. Nothing can be written afterwards; later calls
    // give the same reports.
    virtual std::vector<StreamReport> close() = 0;

    // Name of the stream's file in the folder (streamFileName with this
    // recorder's extension).
    virtual std::string streamFile(int stream) const = 0;

    // Raw streams ("bin" files with side files) when raw is set, else ffmpeg
    // streams with the encoder options (codec words after "-c:v", such as
    // "libx264 -crf 15") and the container extension without the dot
    // ("mkv"). stallSeconds bounds how long an encoder may go without
    // progress (see FfmpegRecordingPipe). The folder must exist; nothing is
    // opened before the first picture.
    static std::unique_ptr<VideoRecorder> create(std::string folder, std::string encoderOptions,
        std::string extension, bool raw, double stallSeconds = kDefaultEncoderStallSeconds);
};

// "data.EXT" for stream 0, "data" + (stream + 1) + ".EXT" otherwise.
std::string streamFileName(int stream, const std::string &extension);

} // namespace recorder

#endif
