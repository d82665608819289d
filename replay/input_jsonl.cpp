/*
 * Reads a recording line by line into records and works out which line failures end the reading
 * and which the caller can step over. Each `next` call takes one line from the stream and hands it
 * to the parser. A few flags carried from line to line decide what the end of the file means.
 * `open` puts the per-pass state back, so the constructor and `reset` both start from line one.
 * The image stream lookup and the frame-rate scan leave that state alone.
 */
#include "replay/input_jsonl.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "replay/recording_json.hpp"
#include "replay/recording_line_parser.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

class InputJSONL : public odometry::InputI {
public:
    InputJSONL(const std::string &folder, const odometry::Parameters *parameters)
        : folder_(folder),
          dataPath_(util::joinPath(folder, "data.jsonl")),
          parser_(folder, parameters ? parameters->odometry.lidarTimeOffset : 0.0) {
        open();
        // The stream is already open here, so a missing file stops construction before any camera
        // is counted.
        if (!util::fileExists(dataPath_) || !stream_.is_open()) throw std::runtime_error("Could not open " + dataPath_ + ".");
        bool isImageFolder = false;
        // Without a stream for camera 0 the count stays 0, even if data2 exists. With data.mov and
        // data3.mov it is 1.
        if (!getVideoPath(0, &isImageFolder).empty()) {
            videoCount_ = 1;
            // A gap hides the cameras after it.
            while (!getVideoPath(videoCount_, &isImageFolder).empty()) ++videoCount_;
        }
    }

    bool next(odometry::InputRecord &record) override {
        // Cleared before anything else, so blank lines, errors and the end leave no data from the
        // previous call in the record.
        record.clear();
        if (ended_) return false;
        if (!std::getline(stream_, line_)) {
            // Set before either throw below, so the error at the end comes once and the next call
            // returns false.
            ended_ = true;
            if (stream_.bad()) {
                const std::size_t failed = lineNumber_ + 1;
                throw lineError(RecordingLineError::Problem::READ_FAILED, failed,
                    "data.jsonl cannot be read from this line on");
            }
            // A file whose last line was already reported as cut short ends quietly here.
            if (endLineExpected_ && !lastWasEndLine_ && !cutShort_) {
                throw RecordingLineError(RecordingLineError::Problem::NO_END_LINE, 0,
                    "data.jsonl ends without its end line (recordingEnd)",
                    dataPath_ + ": ends without its end line (recordingEnd): the recording was cut short");
            }
            return false;
        }
        ++lineNumber_;
        // The file ended before the line's end.
        const bool unterminated = stream_.eof();
        // The stream is binary, so a CRLF file still has its carriage return at this point.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        lastWasEndLine_ = false;
        if (line_.find_first_not_of(" \t") == std::string::npos) return true;
        bool parsed = false;
        try {
            parsed = parser_.parse(line_, record);
        } catch (const RecordingFormatError &error) {
            // Whatever the parser filled in before it threw must not reach a caller that skips
            // this line and goes on.
            record.clear();
            throw lineError(RecordingLineError::Problem::CONTENT, lineNumber_, error.what());
        }
        if (!parsed) {
            // A last line without a newline is accepted when it parses. Only a failed parse turns
            // the missing newline into CUT_SHORT.
            if (unterminated) {
                cutShort_ = true;
                throw lineError(
                    RecordingLineError::Problem::CUT_SHORT, lineNumber_, "cut short: the file ends inside it");
            }
            throw lineError(RecordingLineError::Problem::NOT_JSON, lineNumber_, "not valid JSON");
        }
        // The recorder that says where pictures are ends its recordings with
        // a line of its own; its keys are sorted, so the line starts so.
        lastWasEndLine_ = line_.rfind("{\"recordingEnd\":", 0) == 0;
        // Once set the flag stays set, so later frames are not searched.
        if (record.frames && !endLineExpected_) {
            for (const odometry::InputRecordFrame &entry : *record.frames) {
                if (entry.pictureIndex && *entry.pictureIndex >= 0) endLineExpected_ = true;
            }
        }
        return true;
    }

    void reset() override {
        // Opening a file stream that is still open fails, so it must be closed first. A successful
        // open also clears the end-of-file state.
        stream_.close();
        open();
    }

    std::string getVideoPath(int camera, bool *isImageFolder) const override {
        *isImageFolder = false;
        // Camera 0 has no number in its name and the others count from 2: camera 1 looks for
        // data2.mov first and, failing all four extensions, for the folder frames2.
        const std::string base = util::joinPath(folder_, camera > 0 ? "data" + std::to_string(camera + 1) : "data");
        for (const char *extension : {"mov", "avi", "mp4", "mkv"}) {
            const std::string path = base + "." + extension;
            if (util::fileExists(path)) return path;
        }
        const std::string folder = util::joinPath(folder_, "frames" + std::to_string(camera + 1));
        if (util::fileExists(util::joinPath(folder, "00000000.png"))) {
            *isImageFolder = true;
            return folder;
        }
        return std::string();
    }

    std::string getPath() const override { return dataPath_; }

    int getVideoCount() const override { return videoCount_; }

    // Finds frame lines by a plain text search and parses only the candidates for the second line
    // and the very last one, which keeps long recordings cheap to scan. On failure fps stays -1.
    bool scanFrames(double *fps) const override {
        *fps = -1;
        std::ifstream in(dataPath_, std::ios::binary);
        if (!in.is_open()) return false;
        // The estimate spans from the second frame line to the last: the
        // first frame of a recording often comes late after start-up.
        int counted = 0;
        FrameStamp first;
        std::string line;
        std::string last;
        while (std::getline(in, line)) {
            if (line.size() < 6 || line.find("frames") == std::string::npos) continue;
            // One line counted means this is the second. If its stamp cannot be read it is not
            // counted, and the next frame line takes its place.
            if (counted == 1) {
                if (!readFrameStamp(line, &first)) continue;
            }
            ++counted;
            // The swap keeps the newest frame line without copying it; getline then overwrites the
            // older text.
            last.swap(line);
        }
        FrameStamp final;
        // With two counted lines the second would also be the last, leaving no span to divide.
        if (counted < 3 || !readFrameStamp(last, &final)) return false;
        // Numbers 1 and 31 at times 0.1 s and 1.1 s give 30 frames over 1 s, so 30 fps. The
        // conversion to double comes before the subtraction, which therefore cannot overflow an
        // int.
        const double dn = static_cast<double>(final.number) - first.number;
        const double dt = final.time - first.time;
        // Written as a negation so that NaN is refused too, along with repeated or falling numbers
        // and times.
        if (!(dn > 0 && dt > 0)) return false;
        *fps = std::round(dn / dt);
        return true;
    }

private:
    struct FrameStamp {
        int number = 0;
        double time = 0;
    };

    // "number" and "time" of a frame line; false when the line is not valid
    // JSON or either value is missing or unreadable.
    static bool readFrameStamp(const std::string &line, FrameStamp *stamp) {
        const recording_json::Json value = recording_json::Json::parse(line, nullptr, false);
        const recording_json::Json *number = recording_json::optional(value, "number");
        const recording_json::Json *time = recording_json::optional(value, "time");
        if (!number || !time) return false;
        const recording_json::Path root;
        try {
            stamp->number = recording_json::asInt(*number, root);
            stamp->time = recording_json::asDouble(*time, root);
        } catch (const RecordingFormatError &) {
            return false;
        }
        return true;
    }

    RecordingLineError lineError(
        RecordingLineError::Problem problem, std::size_t line, const std::string &reason) const {
        return RecordingLineError(problem, line, reason, dataPath_ + " line " + std::to_string(line) + ": " + reason);
    }

    // Leaves endLineExpected_ as it is: what an earlier pass learned about the file holds for the
    // next.
    void open() {
        stream_.open(dataPath_, std::ios::binary);
        lineNumber_ = 0;
        ended_ = false;
        lastWasEndLine_ = false;
        cutShort_ = false;
    }

    const std::string folder_;
    // Must stay declared before stream_ and after folder_, in step with the order of the
    // constructor's initialisers.
    const std::string dataPath_;
    RecordingLineParser parser_;
    std::ifstream stream_;
    std::string line_;
    // Lines read so far, which makes it the 1-based number of the line in hand.
    std::size_t lineNumber_ = 0;
    // While set, `next` returns false without touching the stream; `reset` clears it.
    bool ended_ = false;
    // A picture position was read: the file must end with the end line.
    bool endLineExpected_ = false;
    bool lastWasEndLine_ = false;
    // The last line was cut: reported as such, not again as a missing end.
    bool cutShort_ = false;
    // Counted once in the constructor; `reset` does not look again.
    int videoCount_ = 0;
};

} // namespace

std::shared_ptr<odometry::InputI> createInputJSONL(const std::string &folder, const odometry::Parameters *parameters) {
    return std::make_shared<InputJSONL>(folder, parameters);
}
