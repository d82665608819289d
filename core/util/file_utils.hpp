#ifndef VELMORA_CORE_UTIL_FILE_UTILS_HPP
#define VELMORA_CORE_UTIL_FILE_UTILS_HPP

// Path and file helpers for the recorder, the mesh writer and replay.
//
// Paths are plain strings and only '/' separates their parts (createDirectories
// also falls back to '\' for a path without any '/'). Every function reports
// failure through its result and leaves errno as the C library set it.

#include <cstdint>
#include <string>

namespace util {

// Creates the directory and any missing parents; true when the directory
// exists afterwards (also when it existed before). An existing file of
// another kind gives false.
bool createDirectories(const std::string &path);

// The path names an existing directory.
bool isDirectory(const std::string &path);

// The path names a file that can be opened for reading. Directories do not
// count: Linux lets a directory be opened as a stream, but it cannot be read.
bool fileExists(const std::string &path);

// The whole content of the file; empty when it cannot be opened or read.
std::string readFile(const std::string &path);

// The path without one trailing '/' ("data//" gives "data/").
std::string stripTrailingSeparators(const std::string &path);

// first (without one trailing '/') + "/" + second; an empty first gives
// "/" + second.
std::string joinPath(const std::string &first, const std::string &second);

// The path itself when the file exists, else the same file name in up to
// `levels` folders above the path's folder ("rec/day1/calibration.json" with
// one level tries "rec/calibration.json"). When the folders run out the bare
// file name is tried relative to the working directory. Empty when nothing
// is found.
std::string findFileUpwards(const std::string &path, std::uint64_t levels);

} // namespace util

#endif
