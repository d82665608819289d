#ifndef VELMORA_REPLAY_FRAME_READER_HPP
#define VELMORA_REPLAY_FRAME_READER_HPP

// Frame readers: the raw pictures of one recorded image stream, one after the
// other, from a video file (decoded by an ffmpeg child process, see
// ffmpeg_reader.hpp) or from a folder of numbered PNG files
// (see image_reader.hpp). A reader only moves forward: to start over, make a
// new one. One thread at a time uses a reader.

#include "replay/video_input_options.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

// Where a delivered picture belongs.
struct PictureFacts {
    // 0-based position of the picture in its stream: from its presentation
    // time for video files (picture k of a stream recorded at a constant
    // rate from time 0 is at k), its file number for PNG folders. -1 when
    // the reader cannot tell.
    std::int64_t position = -1;
    // The picture could not be decoded as recorded (the decoder concealed
    // errors, or the file is broken): its pixels are not to be used.
    bool damaged = false;
    // The positions the stream spans by its container's own account (its
    // stated start and duration times its frame rate, rounded): a stream
    // with fewer than the recording names has lost pictures, and when its
    // time stamps were made anew (re-encoded) they no longer say which. -1
    // when the container does not say (no duration, no frame rate), and
    // for PNG folders, whose file numbers are the positions.
    std::int64_t streamPositions = -1;
};

class Reader {
public:
    virtual ~Reader();

    // The next picture into target (reallocated when its size or type
    // differs), with its facts. False at the end of the stream (or when the
    // stream breaks off); the target's content is then unspecified. A
    // damaged picture is delivered (true) with facts->damaged set; its
    // target may be empty.
    virtual bool readFrame(cv::Mat &target, PictureFacts *facts) = 0;

    // The same without the facts.
    bool readFrame(cv::Mat &target) {
        PictureFacts facts;
        return readFrame(target, &facts);
    }

    // The stream could be opened.
    virtual bool isOpen() const = 0;

    // The picture size of the stream.
    virtual void getSize(int *width, int *height) const = 0;

    // The stream's frame rate; false when the reader has none.
    virtual bool getFps(double *fps) const = 0;

    // The velmora::ColorFormat code of the delivered pictures: 1 (GRAY,
    // CV_8UC1), 2 (RGB, CV_8UC3 in red, green, blue order) or 7 (GRAY16,
    // CV_16UC1). False when the reader has none.
    virtual bool getColorFormat(int *format) const = 0;

    // A new reader of the same stream, from its first picture, that reuses
    // what this one learned of the stream (the ffmpeg reader's size, format
    // and frame rate). Null when a reader has nothing worth keeping: make one
    // with createReader.
    virtual std::unique_ptr<Reader> reopen() const;
};

// A reader for options.path: the PNG reader when options.isImageFolder is
// set, otherwise the ffmpeg reader with options.videoFilter.
// - Video file with options.useFfmpeg off: fatal "Only ImageReader is
//   supported in this build."
// - A stream that cannot be opened (unreadable or unsupported file, probes
//   that fail or give a size of 0, PNG pictures neither 8 nor 16 bits deep):
//   std::runtime_error "Could not open video: <path>"; a PNG folder without
//   its first file: std::runtime_error "No such file <path of that file>".
// - ffprobe or ffmpeg missing from the search path: fatal (see
//   ffmpeg_reader.hpp).
std::unique_ptr<Reader> createReader(const VideoInputOptions &options);

#endif
