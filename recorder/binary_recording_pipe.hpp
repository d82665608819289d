#ifndef VELMORA_RECORDER_BINARY_RECORDING_PIPE_HPP
#define VELMORA_RECORDER_BINARY_RECORDING_PIPE_HPP

// A raw image stream: the pictures' pixels back to back in one file, rows
// packed, described by a JSON side file (path + ".json") written when the
// stream is closed:
//   {"fps":30,"height":480,"pixelFormat":"gray","width":640}
// (keys sorted, frame rate as an integer, then a line feed).
//
// The file is opened (truncated) at the first picture; a stream that never
// received one leaves no files. Pictures with padded rows (row stride above
// the packed row size) are written with their rows packed.

#include "recorder/recording_pipe.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

class BinaryRecordingPipe : public RecordingPipe {
public:
    // pixelFormat is the name written into the side file ("gray",
    // "gray16le", "rgb24", "rgb32"); width, height and bytesPerPixel must be
    // positive; rowStride is the distance between row starts in bytes, 0 or
    // less for packed rows. Nothing is opened yet.
    static std::unique_ptr<BinaryRecordingPipe> create(std::string path, std::string pixelFormat,
        std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel, int fps,
        std::int64_t rowStride = 0);
};

} // namespace recorder

#endif
