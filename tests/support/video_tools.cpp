#include "support/video_tools.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cstdlib>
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

ScopedSearchPath::ScopedSearchPath(const std::string &path) {
    const char *old = std::getenv("PATH");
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
    out << "#!/bin/sh\n"
           "[ \"$1\" = \"-version\" ] && exit 0\n"
           "log=\"$(dirname \"$0\")/run-$$.arguments\"\n"
           "basename \"$0\" >> \"$log\"\n"
           "last=\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; last=\"$a\"; done\n"
           "exec cat > \"${last#file:}\"\n";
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
    std::sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.back() < b.back(); });
    return runs;
}

std::set<std::string> listTree(const std::string &root) {
    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string());
    }
    return entries;
}

std::string readBinaryFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace velmora_test
