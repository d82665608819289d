#ifndef VELMORA_REPLAY_VIDEO_PROBE_HPP
#define VELMORA_REPLAY_VIDEO_PROBE_HPP

// The ffprobe probe of a video file's first video stream, and the parsing of
// its answers.
//
// One probe runs
//   ffprobe -v error -select_streams v:0
//           -show_entries stream=width,height,pix_fmt,avg_frame_rate
//           -of default=noprint_wrappers=1 file:<path>
// (fatal "`ffmpeg` must be installed." when ffprobe cannot be started) as an
// argument list (no shell; the path is taken literally, "file:" keeps a
// leading "-" or a "name:" prefix from being read as an option or protocol),
// with standard input on /dev/null and standard error discarded, and
// collects its standard output. No pipe can be made: fatal "popen() failed".
// Starting ffprobe costs far more than its answer (it loads every codec
// library), so a stream is probed at most once for all its facts, readers
// keep them, and the decoder's own description of the stream (below) spares
// the probe where it serves.

#include <string>

// The answers of one probe, as texts for the parsers below ("640x400",
// "yuv420p", "30000/1001"); empty where ffprobe gave none.
struct VideoStreamFacts {
    std::string sizeText;
    std::string pixelFormatText;
    std::string frameRateText;
};

VideoStreamFacts probeVideoStream(const std::string &path);

// The same size and pixel format, read from what the decoder itself reports
// on its standard error before its first picture (see ffmpeg_reader.hpp),
// which spares the probe's own process: the description of its input
//   [info] Input #0, <format>, from 'file:<path>':
//   [info]   Stream #0:<k>...: Video: <codec>, <pixel format>[(<details>)], <w>x<h>...
// and the stream it decodes
//   [info] Stream mapping:
//   [info]   Stream #0:<k> -> #0:0 ...
// The description is that of the probe (both print the stream's parameters
// as the demuxer found them) but for the frame rate, which it gives only
// rounded: frameRateText stays empty.
enum class DecoderReport {
    INCOMPLETE, // not all of it yet: read on
    FOUND,      // facts filled
    UNUSABLE,   // complete, but not in the expected form, or the decoded
                // stream is not the first video stream: probe instead
};
DecoderReport readDecoderReport(const std::string &text, const std::string &path, VideoStreamFacts *facts);

// Single facts, each from a probe of its own (for callers that want one).

// Average frame rate of the first video stream; 0 with a warning when it
// cannot be found (see parseFrameRate).
double probeFrameRate(const std::string &path);

// Width and height of the first video stream; false with a warning when they
// cannot be found. The values are not checked further.
bool probeSize(const std::string &path, int *width, int *height);

// Pixel format name of the first video stream ("yuv420p", "gray16le", ...);
// false with a warning when the answer is empty.
bool probePixelFormat(const std::string &path, std::string *format);

// The answers' parsers, as the probes use them.
// "30000/1001" gives 29.97002997...; anything that is not two integers with a
// slash between them, and a denominator of 0 ("0/0" is what ffprobe says for
// an unknown rate), gives the warning "Failed to extract fps information from
// video. fpsText: <text>" and 0.
double parseFrameRate(const std::string &text);
// "640x480": true with the two integers; otherwise the warning "Failed to
// extract resolution information from video. resolutionText: <text>", false.
bool parseSize(const std::string &text, int *width, int *height);
// The first whitespace-separated word; none: the warning "Failed to extract
// pixel format information from video.", false.
bool parsePixelFormat(const std::string &text, std::string *format);

#endif
