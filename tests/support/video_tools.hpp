#ifndef VELMORA_TESTS_SUPPORT_VIDEO_TOOLS_HPP
#define VELMORA_TESTS_SUPPORT_VIDEO_TOOLS_HPP

// Helpers for tests of the video streams: finding ffmpeg, swapping the search
// path, a stand-in ffmpeg that logs its arguments and keeps its input, and
// listing what a test left on disk.

#include <set>
#include <string>
#include <vector>

namespace velmora_test {

// An executable file of that name is in a folder of the search path.
bool onSearchPath(const std::string &tool);

// ffmpeg and ffprobe are both on the search path.
bool ffmpegInstalled();

// Sets PATH for the lifetime of the object and restores it afterwards.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::string &path);
    ~ScopedSearchPath();
    ScopedSearchPath(const ScopedSearchPath &) = delete;
    ScopedSearchPath &operator=(const ScopedSearchPath &) = delete;

private:
    bool hadPath_;
    std::string previous_;
};

// Writes an executable "ffmpeg" into `folder` that answers "-version" with
// status 0 and otherwise writes its name and arguments, one per line, to
// "<folder>/run-<pid>.arguments" and copies its standard input into its last
// argument (without the "file:" prefix).
void writeFakeFfmpeg(const std::string &folder);

// The argument lists the fake ffmpeg in `folder` was run with, ordered by
// their last argument (the stream file).
std::vector<std::vector<std::string>> fakeFfmpegRuns(const std::string &folder);

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> listTree(const std::string &root);

// The whole file (binary).
std::string readBinaryFile(const std::string &path);

} // namespace velmora_test

// Skips the current test with a message when ffmpeg or ffprobe is missing.
#define VELMORA_REQUIRE_FFMPEG()                                                       \
    if (!::velmora_test::ffmpegInstalled()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed"

#endif
