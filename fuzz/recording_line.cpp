// Arbitrary bytes as one line of a recording's data.jsonl, read by the line
// parser of a recording folder that holds one lidar sweep ("sweep.bin", read
// by lines that name it). Content the parser refuses is a RecordingFormatError;
// any crash, sanitizer report, other exception or broken invariant of the
// record is a finding.

#include "replay/recording_line_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The folder with the sweep, removed when the fuzzer ends (it ends through
// exit, also at the end of a bounded run).
std::string scratchFolder() {
    static char pattern[] = "/tmp/velmora-fuzz-line-XXXXXX";
    static const std::string folder = [] {
        if (!::mkdtemp(pattern)) std::abort();
        std::atexit([] {
            std::remove((std::string(pattern) + "/sweep.bin").c_str());
            ::rmdir(pattern);
        });
        const std::string path = std::string(pattern) + "/sweep.bin";
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) std::abort();
        // Three records of every model's size: bytes 0x01 everywhere give
        // small finite values, and 0x01 rings stay in range.
        for (int i = 0; i < 48 * 3; ++i) std::fputc(1, file);
        std::fclose(file);
        return std::string(pattern);
    }();
    return folder;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // One parser for every input, as the reader keeps one for a whole file:
    // the once-only warning and the positioning-pose state carry over.
    static RecordingLineParser parser(scratchFolder(), 0.25);
    const std::string line(reinterpret_cast<const char *>(data), size);
    odometry::InputRecord record;
    try {
        if (!parser.parse(line, record)) {
            check(!record.frames && !record.gyroscope && record.time == 0);
            return 0;
        }
    } catch (const RecordingFormatError &) {
        return 0;
    }
    if (record.frames) {
        check(record.frames->size() <= 5);
        for (const odometry::InputRecordFrame &frame : *record.frames) {
            check(frame.colorFormat == 0 || frame.colorFormat == 1 || frame.colorFormat == 2 ||
                frame.colorFormat == 5 || frame.colorFormat == 7);
        }
    }
    if (record.lidar) {
        for (const util::LidarPoint &p : record.lidar->points) check(!(p.time > record.lidar->endTime));
    }
    return 0;
}
