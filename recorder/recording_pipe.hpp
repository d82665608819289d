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
//
// A picture that `write` accepted is only handed over: it is in the file for
// certain once the stream has been closed and read back (`close`). An
// encoder that dies takes the pictures it had not written yet with it.

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

// What became of the pictures of a stream once it was closed.
struct StreamOutcome {
    // Pictures that `write` accepted.
    std::uint64_t handedOver = 0;
    // Positions (0-based, in the order handed over) of the accepted pictures
    // that the closed file does not hold, ascending.
    std::vector<std::uint64_t> lost;
    // Why the stream is incomplete (its encoder's end, a failed write);
    // empty when nothing went wrong.
    std::string problem;
};

class RecordingPipe {
public:
    // Closes the stream when `close` was not called.
    virtual ~RecordingPipe();

    // Puts one picture into the stream; the pixels are read during the call
    // only. True when the picture was handed over. False when the stream has
    // failed (its file cannot be written, or its encoder no longer takes
    // input or stalled): the failure is reported once as a warning naming the
    // file, and every later picture of the stream is refused as well.
    virtual bool write(const std::uint8_t *pixels) = 0;

    // Ends the stream's input without waiting for anything, so that the
    // encoders of several streams can finish at the same time; `close` does
    // the rest. Nothing can be written afterwards.
    virtual void finishInput() {}

    // Ends the stream, waits until its file is finished and reads the file
    // back to learn which pictures it holds. Later calls give the same
    // outcome.
    virtual StreamOutcome close() = 0;
};

// The positions [stored, handedOver) as lost: a file that holds a prefix of
// its pictures.
std::vector<std::uint64_t> lostAfter(std::uint64_t stored, std::uint64_t handedOver);

} // namespace recorder

#endif
