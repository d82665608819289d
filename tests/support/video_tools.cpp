/*
 * Gives video tests control over which ffmpeg is run and lets them inspect what it did. With PATH
 * set to a folder prepared by writeFakeFfmpeg(), a lookup of ffmpeg finds a shell script, whose
 * argument logs fakeFfmpegRuns() reads back. The process helpers read /proc through one parser for
 * state and parent, and those that send a signal poll it until the effect shows.
 */
#include "support/video_tools.hpp"

#include "core/util/child_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora_test {

bool onSearchPath(const std::string &tool) {
    const char *path = std::getenv("PATH");
    if (!path) return false;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A look along the search path: running the tools to ask costs a good part
// of a second each, on every test.
bool ffmpegInstalled() { return onSearchPath("ffmpeg") && onSearchPath("ffprobe"); }

// PATH belongs to the whole process, so nested objects must end in reverse order to restore it
// properly.
ScopedSearchPath::ScopedSearchPath(const std::string &path) {
    const char *old = std::getenv("PATH");
    // Kept apart from the value because an unset PATH and an empty one are different states to
    // restore.
    hadPath_ = old != nullptr;
    if (old) previous_ = old;
    ::setenv("PATH", path.c_str(), 1);
}

ScopedSearchPath::~ScopedSearchPath() {
    if (hadPath_) {
        ::setenv("PATH", previous_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void writeFakeFfmpeg(const std::string &folder) {
    const std::string script = folder + "/ffmpeg";
    std::ofstream out(script);
    // The log takes the shell's process id, so parallel runs do not mix. The script's name is
    // written first, which leaves no log empty. A last argument of "file:/tmp/a.mp4" makes cat
    // write to /tmp/a.mp4, and exec lets cat keep the process id that the caller started.
    out << "#!/bin/sh\n"
           "[ \"$1\" = \"-version\" ] && exit 0\n"
           "log=\"$(dirname \"$0\")/run-$$.arguments\"\n"
           "basename \"$0\" >> \"$log\"\n"
           "last=\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; last=\"$a\"; done\n"
           "exec cat > \"${last#file:}\"\n";
    // Closing first flushes the text, so the check below also catches a failed write.
    out.close();
    if (!out || ::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("cannot write " + script);
}

std::vector<std::vector<std::string>> fakeFfmpegRuns(const std::string &folder) {
    std::vector<std::vector<std::string>> runs;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".arguments") continue;
        std::vector<std::string> run;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) run.push_back(line);
        runs.push_back(run);
    }
    // Directory order is unspecified, hence the sort. back() needs a line in every run, which the
    // script's name provides.
    std::sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.back() < b.back(); });
    return runs;
}

bool ffprobeCount(const std::string &path, int *frames, int *width, int *height) {
    // The answer comes as width, height, frames: "640,480,30" means 30 frames of 640x480. The
    // "file:" prefix keeps a colon in the path from being read as a protocol.
    const util::CommandOutput result = util::runCommandCapturingOutput({"ffprobe", "-v", "error", "-count_frames",
        "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0",
        "file:" + path});
    return result.status.success() && std::sscanf(result.output.c_str(), "%d,%d,%d", width, height, frames) == 3;
}

std::set<std::string> listTree(const std::string &root) {
    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string());
    }
    return entries;
}

// A file that cannot be opened gives an empty string, which readProcessState() turns into false
// when a process has vanished.
std::string readBinaryFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

// State letter and parent of a process, from /proc/<pid>/stat (the name in
// parentheses may hold blanks, so fields are counted after its ")").
bool readProcessState(const std::string &proc, char *state, int *parent) {
    const std::string stat = readBinaryFile(proc + "/stat");
    const std::size_t close = stat.rfind(')');
    // For "42 (a b) S 7" the scan starts after the last ")" and yields state S and parent 7.
    return close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", state, parent) == 2;
}

} // namespace

std::vector<int> childrenMentioning(const std::string &text) {
    std::vector<int> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (!readProcessState(entry.path(), &state, &parent) || parent != ::getpid()) continue;
        // Arguments in cmdline are separated by NUL bytes, so `text` has to lie within one
        // argument. A zombie's cmdline is empty and does not match a non-empty text.
        if (readBinaryFile(entry.path() / "cmdline").find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

bool isDeadWithFilesClosed(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char state = 0;
    int parent = 0;
    if (!readProcessState(proc, &state, &parent) || state != 'Z') return false;
    const auto tasks = fs::directory_iterator(proc + "/task");
    return std::distance(fs::begin(tasks), fs::end(tasks)) == 1;
}

// The child must not be reaped meanwhile: its /proc entry would vanish and the wait would run to
// the deadline and fail.
bool killAndAwaitClosedFiles(int pid) {
    if (::kill(pid, SIGKILL) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!isDeadWithFilesClosed(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The child stays stopped on return, so the caller has to continue or kill it. One that dies
// instead never shows state T and gives false after the deadline.
bool stopAndAwaitStopped(int pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        char state = 0;
        int parent = 0;
        if (readProcessState(proc, &state, &parent) && state == 'T') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace velmora_test
