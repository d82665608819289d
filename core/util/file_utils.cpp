#include "core/util/file_utils.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace util {
namespace {

// mkdir's answer when the path already exists: fine if it is a directory.
bool existsAfterFailedCreate(const std::string &path) { return errno == EEXIST && isDirectory(path); }

} // namespace

bool createDirectories(const std::string &path) {
    // 0777 lets the process umask decide, as mkdir -p does.
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return isDirectory(path);
    if (errno != ENOENT) return false;

    size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // The path can exist by now: it ended in '/' (the parent was the same
    // directory) or another thread or process created it meanwhile.
    return existsAfterFailedCreate(path);
}

bool isDirectory(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool fileExists(const std::string &path) {
    if (isDirectory(path)) return false;
    std::ifstream in(path);
    return in.is_open();
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::string();
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string stripTrailingSeparators(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string joinPath(const std::string &first, const std::string &second) {
    return stripTrailingSeparators(first) + "/" + second;
}

std::string findFileUpwards(const std::string &path, std::uint64_t levels) {
    if (fileExists(path)) return path;
    const size_t separator = path.rfind('/');
    if (separator == std::string::npos || levels == 0) return std::string();

    std::string folder = path.substr(0, separator);
    const std::string fileName = path.substr(separator + 1);
    for (std::uint64_t level = 0; level < levels; ++level) {
        const size_t parentEnd = folder.rfind('/');
        if (parentEnd == std::string::npos) return fileExists(fileName) ? fileName : std::string();
        folder.resize(parentEnd);
        const std::string candidate = folder + "/" + fileName;
        if (fileExists(candidate)) return candidate;
    }
    return std::string();
}

} // namespace util
