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
//  - a line that cannot be read: RecordingLineError "<path> line <N>:
//    <problem>" out of `next`, the problem being that the line is not valid
//    JSON (a NaN, a line cut in the middle), that the file ends inside it
//    (a recording whose writer was stopped), or that its content cannot be
//    read (a missing key, a value of another type; the parser's text). The
//    reader stays usable: the next call reads the following line, so a
//    caller may skip the line and go on. Lines of blanks only hold nothing
//    and give an empty record;
//  - a recording whose frame records say where their pictures are (written
//    by a recorder that ends every recording with a "recordingEnd" line)
//    and that ends without that line: at the end, once, RecordingLineError
//    "<path>: ends without its end line (recordingEnd): the recording was
//    cut short"; then `next` returns false;
//  - the file cannot be read any further (an input/output error):
//    RecordingLineError naming the line; then `next` returns false.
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
#include "replay/recording_json.hpp"

#include <cstddef>
#include <memory>
#include <string>

// A line of data.jsonl that the reader could not read, or the end of a file
// cut short (see above).
class RecordingLineError : public RecordingFormatError {
public:
    enum class Problem {
        NOT_JSON,    // the line is not valid JSON
        CUT_SHORT,   // the file ends inside the line
        CONTENT,     // valid JSON whose content cannot be read
        NO_END_LINE, // the file ends without the recording's end line
        READ_FAILED, // the file cannot be read from this line on
    };

    // line: numbered from 1; 0 for NO_END_LINE. reason: the problem in
    // words, for a report; message: the full text.
    RecordingLineError(Problem problem, std::size_t line, std::string reason, const std::string &message)
        : RecordingFormatError(message), problem_(problem), line_(line), reason_(std::move(reason)) {}

    Problem problem() const { return problem_; }
    std::size_t line() const { return line_; }
    const std::string &reason() const { return reason_; }

private:
    Problem problem_;
    std::size_t line_;
    std::string reason_;
};

// parameters: read for the lidar time offset only (none: no offset); not
// owned, must outlive the reader.
std::shared_ptr<odometry::InputI> createInputJSONL(const std::string &folder, const odometry::Parameters *parameters);

#endif
