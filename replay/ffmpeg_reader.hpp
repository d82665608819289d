#ifndef VELMORA_REPLAY_FFMPEG_READER_HPP
#define VELMORA_REPLAY_FFMPEG_READER_HPP

// The video file reader: learns the file's size and pixel format, then runs
//   ffmpeg -nostdin -hide_banner -nostats -loglevel level+info -threads 1
//          -i file:<path> -f rawvideo -vcodec rawvideo -fps_mode passthrough
//          -vf [<filter>,]showinfo@velmora=checksum=0 -pix_fmt <format> -
// as a child process (argument list, no shell, standard input on /dev/null)
// and reads raw pictures from its standard output. Its standard error is
// read beside them (decoder_log.hpp): each picture's presentation time
// gives its position in the stream, pictures the decoder had to conceal are
// delivered as damaged, and ffmpeg's warnings and errors are passed on,
// rate-limited. A stream without a usable frame rate or time stamps has its
// pictures numbered in delivery order (with one warning). The filter must
// keep the pictures' size, number and times.
//
// Pixel formats, by the name ffprobe reports (exact comparison):
//   "gray16le" -> "gray16le", CV_16UC1, format 7 (GRAY16)
//   "gray"     -> "gray",     CV_8UC1,  format 1 (GRAY)
//   any other  -> "rgb24",    CV_8UC3 (red, green, blue), format 2 (RGB)
//
// Size and pixel format come from the decoder itself: it is started at once
// for rgb24 and describes its input on standard error before its first
// picture (readDecoderReport in video_probe.hpp); a stream of another format
// gets a decoder for that one instead. Only where that description is
// missing or not in the expected form is the file probed with ffprobe
// (video_probe.hpp) before the decoder starts, as if the first decoder had
// never run (its messages are dropped). Starting either program costs far
// more processor time than a replay's probing may take, and this leaves a
// replay of camera videos with no probe at all.
//
// The reader is not open when a probe fails, when the width or height is not
// positive, or when one picture would exceed 2 GiB. ffprobe cannot be started
// (when it is needed): fatal "`ffmpeg` must be installed."; ffmpeg cannot be
// started (after the probe): fatal "This video input requires `ffmpeg` to be
// installed."; no pipe can be made: fatal "popen() failed".
//
// getSize answers from what the reader learned at construction. The frame
// rate (getFps) is probed with ffprobe when it is first asked for, unless the
// construction probed already; it always answers (0, with the warning, when
// the probe gave no usable rate). reopen starts a new decoder with what this
// reader learned, the frame rate included once known, without a probe.
// Destruction stops the child and waits for it.

#include "replay/frame_reader.hpp"

#include <memory>
#include <string>
#include <vector>

std::unique_ptr<Reader> createFfmpegReader(const std::string &path, const std::string &filter);

// What ffmpeg is asked to produce for a reported pixel format.
struct FfmpegOutputFormat {
    std::string pixelFormat; // "-pix_fmt" of the decoder
    int matrixType;          // OpenCV element type of the delivered pictures
    int colorFormat;         // velmora::ColorFormat code
    int bytesPerPixel;
};
FfmpegOutputFormat ffmpegOutputFormat(const std::string &reportedPixelFormat);

// The decoder's argument list, program name first.
std::vector<std::string> ffmpegDecoderArguments(
    const std::string &path, const std::string &filter, const std::string &outputPixelFormat);

#endif
