#ifndef VELMORA_RECORDER_RECORDING_PIPE_HPP
#define VELMORA_RECORDER_RECORDING_PIPE_HPP

// The common face of the two pipes that put one image stream of a recording
// into its stream file: raw pixels (BinaryRecordingPipe) or an ffmpeg encoder
// fed through an anonymous pipe (FfmpegRecordingPipe).
//
// A pipe is made for the first picture of its stream and is told the size,
// pixel format and row stride of that picture; every later picture handed to
// `write` must have the same layout (the stream recorder checks that before it
// calls). Pipes are used by one thread at a time.

#include <cstdint>

namespace recorder {

class RecordingPipe {
public:
    virtual ~RecordingPipe();

    // Puts one picture into the stream; the pixels are read during the call
    // only. True when the picture was stored. False when the stream has
    // failed (its file cannot be written, or its encoder no longer takes
    // input): the failure is reported once as a warning naming the file, and
    // every later picture of the stream is refused as well.
    virtual bool write(const std::uint8_t *pixels) = 0;

    // Ends the stream's input without waiting for anything, so that the
    // encoders of several streams can finish at the same time; the
    // destructor does the rest. Nothing can be written afterwards.
    virtual void finishInput() {}
};

} // namespace recorder

#endif
