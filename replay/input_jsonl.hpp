#ifndef VELMORA_REPLAY_INPUT_JSONL_HPP
#define VELMORA_REPLAY_INPUT_JSONL_HPP

// The recording reader: a recording folder's data.jsonl as the source of the
// replay's input chain, one record per line (see recording_line_parser.hpp
// for what each line becomes), plus the lookup of each camera's image stream
// and a frame-rate estimate from the frame records.
//
// Errors, all thrown out of the call that read the input:
//  - data.jsonl cannot be opened: std::runtime_error "Could not open <path>."
//    from the constructor;
//  - a line whose content cannot be read: RecordingFormatError
//    "<path> line <N>: <problem>" out of `next`; the reader stays usable and
//    the next call reads the following line;
//  - a line that is not valid JSON ends the input: `next` warns
//    "Malformed JSON in <path> line <N>: the input ends there." and returns
//    false, as it does at the end of the file, until `reset`. (A recording
//    whose writer was stopped ends with a partial line.)
//
// Image streams of camera c, looked up in this order: "data.EXT" for camera 0
// and "data<c+1>.EXT" for the others, EXT being mov, avi, mp4, mkv; then the
// PNG folder "frames<c+1>" when it holds 00000000.png. Raw ".bin" streams are
// not read. Cameras are counted from 0 up to the first without a stream.
//
// Not thread-safe; scanFrames opens its own stream and does not move the
// reading position of `next`.

#include "codegen/parameters.hpp"
#include "odometry/input_record.hpp"

#include <memory>
#include <string>

// parameters: read for the lidar time offset only (none: no offset); not
// owned, must outlive the reader.
std::shared_ptr<odometry::InputI> createInputJSONL(const std::string &folder, const odometry::Parameters *parameters);

#endif
