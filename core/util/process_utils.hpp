#ifndef VELMORA_CORE_UTIL_PROCESS_UTILS_HPP
#define VELMORA_CORE_UTIL_PROCESS_UTILS_HPP

// External tool probing and thread set-up.

#include <string>

namespace util {

// Runs [tool, "-version"] (found on the search path, no shell involved, so
// the name is never interpreted) with standard output and error on
// /dev/null, and returns whether it exited with status 0. Blocks until the
// child ends. A tool that cannot be started gives false.
bool isCommandAvailable(const std::string &tool);

// Binds the calling thread to the CPUs of a comma-separated list ("0,2,3").
// An empty list changes nothing. A piece that is not a number throws
// std::invalid_argument (std::out_of_range when it is too large); CPUs that
// cannot be used are reported as a warning and the thread stays as it was.
void setCpuAffinity(const std::string &cpuList);

} // namespace util

#endif
