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

// Frame count and size of the file's first video stream as ffprobe sees it,
// by decoding every frame; false when ffprobe fails or answers otherwise.
bool ffprobeCount(const std::string &path, int *frames, int *width, int *height);

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> listTree(const std::string &root);

// The whole file (binary).
std::string readBinaryFile(const std::string &path);

// The child processes of this process whose command line mentions `text`.
std::vector<int> childrenMentioning(const std::string &text);

// The process is dead (a zombie) and its files are closed: the leader of a
// killed process turns zombie at once, but its other threads share the
// descriptor table until each of them has exited.
bool isDeadWithFilesClosed(int pid);

// Kills the child with SIGKILL and waits (up to ten seconds) until it is dead
// with its files closed; false when that did not happen.
bool killAndAwaitClosedFiles(int pid);

// Stops the child with SIGSTOP and waits (up to ten seconds) until it is
// stopped; false when that did not happen.
bool stopAndAwaitStopped(int pid);

} // namespace velmora_test

// Skips the current test with a message when ffmpeg or ffprobe is missing.
#define VELMORA_REQUIRE_FFMPEG()                                                       \
    if (!::velmora_test::ffmpegInstalled()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed"

#endif
