#ifndef VELMORA_RECORDER_FFMPEG_RECORDING_PIPE_HPP
#define VELMORA_RECORDER_FFMPEG_RECORDING_PIPE_HPP

// An encoded image stream: an `ffmpeg` child process, started at the first
// picture, reads raw pictures from an anonymous pipe and writes the stream
// file.
//
// The encoder is run by name from the search path with an argument list (see
// ffmpegEncoderArguments); no shell is involved, so the path, the pixel format
// and every word of the codec text reach ffmpeg literally. The stream file is
// named as "file:" + path, so that neither a leading "-" nor a "name:" prefix
// in the path changes what ffmpeg writes.
//
// Failures:
// - ffmpeg cannot be run: fatal "Recording requires `ffmpeg` to be
//   installed." at the first picture.
// - The pipe cannot be created: fatal "ffmpeg: popen() failed".
// - ffmpeg does not start, or stops taking input (it exited, failed or was
//   killed): one warning naming the stream file and ffmpeg's exit status; that
//   picture and every later one are refused (write returns false). The
//   process never receives SIGPIPE for it.
// - ffmpeg stalls: a write that sees no progress for `stallSeconds` (ffmpeg
//   takes no byte, uses no processor time and its file does not grow; a
//   stopped or hung encoder) fails the stream the same way, with ffmpeg's
//   input closed. The caller waits that long once, never longer.
// - `close` (or destruction) closes ffmpeg's input and waits until it has
//   finished the file, for as long as it makes progress; one that stalls is
//   killed. An exit status other than 0, a signal or a stall gives a warning
//   naming the file. Then the file is read back with ffprobe
//   (stream_readback.hpp): the outcome lists the handed-over pictures it
//   does not hold. Without ffprobe, the pictures of a stream that ended
//   cleanly count as stored and those of any other as lost.
//
// Four-channel input: with packed rows (row stride 0 or less), "rgb32" and
// "bgr32" pictures lose their alpha on our side and go to ffmpeg as "rgb24"
// and "bgr24". With padded rows the alpha cannot be dropped in place; the
// pictures go to ffmpeg with four bytes per pixel as "rgba" and "bgra" (byte
// order red/blue, green, blue/red, alpha: ffmpeg's "rgb32" and "bgr32" mean
// native-endian words and would swap red and blue here).

#include "recorder/recording_pipe.hpp"

#include <memory>
#include <string>
#include <vector>

namespace recorder {

// The progress bound of the engine's configuration default.
constexpr double kDefaultEncoderStallSeconds = 2.0;

class FfmpegRecordingPipe : public RecordingPipe {
public:
    // pixelFormat: "gray", "gray16le", "rgb24", "bgr24", "rgb32" or "bgr32";
    // rowStride in bytes, 0 or less for packed rows; codecText: the words
    // placed after "-c:v" ("libx264 -crf 15"), or exactly "ffv1" for the
    // lossless settings of depth streams. width, height and bytesPerPixel
    // must be positive.
    // stallSeconds: the progress bound (see above).
    static std::unique_ptr<FfmpegRecordingPipe> create(std::string path, double fps, std::string pixelFormat,
        int width, int height, int rowStride, std::string codecText, int bytesPerPixel,
        double stallSeconds = kDefaultEncoderStallSeconds);
};

// The encoder's argument list, program name first. With the codec text
// "ffv1": lossless intra-only FFV1 at level 3 with slice checksums,
// single-threaded; otherwise the codec text's words (split on blanks) after
// "-c:v", input converted to "yuv420p".
std::vector<std::string> ffmpegEncoderArguments(const std::string &path, double fps,
    const std::string &inputPixelFormat, int width, int height, const std::string &codecText, int threadCount);

// The frame rate as written on the encoder's command line: at most six
// significant digits, no trailing zeros, "." as the decimal point whatever
// the global locale ("30", "29.97", "0.333333").
std::string formatFrameRate(double fps);

// The rate ffmpeg encodes with: formatFrameRate's text read back.
double encodedFrameRate(double fps);

} // namespace recorder

#endif
