#ifndef VELMORA_REPLAY_VIDEO_INPUT_OPTIONS_HPP
#define VELMORA_REPLAY_VIDEO_INPUT_OPTIONS_HPP

// How one camera's recorded images are to be read: the replay fills one per
// camera, the video input keeps a copy and hands it to createReader.

#include <cstdint>
#include <string>

struct VideoInputOptions {
    // The video file (mov, avi, mp4, mkv, ...) or the folder of numbered PNG
    // pictures (00000000.png, 00000001.png, ...).
    std::string path;
    // Deliver single-channel images (16-bit depth images stay 16-bit).
    bool convertToGray = false;
    // Decode on a background worker, up to four frames ahead.
    bool decodeAhead = false;
    // Video files may be decoded by an ffmpeg child process; without it only
    // PNG folders can be read.
    bool useFfmpeg = true;
    // ffmpeg filter text ("-vf"), empty for none. It must not change the
    // picture size: frames are read at the probed size.
    std::string videoFilter;
    // path is a PNG folder.
    bool isImageFolder = false;
    // Decode the whole stream (or up to preloadLast) before the replay starts.
    bool preload = false;
    // The last frame number a preloaded input decodes; below 1: all frames.
    int preloadLast = 0;
    // readFrame(n) gives the picture at position n of the stream (from its
    // presentation time), or none. Off: the next picture, whatever n is (the
    // auxiliary colour stream, which is read in order).
    bool matchByPosition = true;
    // The pictures the recording says the stream holds (the positions its
    // frame records name); -1 when it does not say. A stream whose container
    // says it spans fewer positions has lost pictures somewhere, and its
    // time stamps no longer show where when it was re-encoded with new ones:
    // none of its pictures can then be matched to a frame record.
    std::int64_t recordedPictures = -1;
};

#endif
