#include "core/util/process_utils.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace util {

bool isCommandAvailable(const std::string &tool) {
    ChildProcessOptions options;
    options.output = ChildStream::NUL;
    options.error = ChildStream::NUL;
    try {
        // posix_spawnp reports a program that cannot be found or executed as
        // an error instead of a child exiting with 127.
        return ChildProcess::start({tool, "-version"}, options)->wait().success();
    } catch (const ChildProcessError &) {
        return false;
    }
}

void setCpuAffinity(const std::string &cpuList) {
    const std::vector<int> cpus =
        splitAndConvert<int>(cpuList, ',', [](const std::string &piece) { return std::stoi(piece); });
    if (cpus.empty()) return;

    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        // CPU_SET outside [0, CPU_SETSIZE) would write outside the set.
        if (cpu < 0 || cpu >= CPU_SETSIZE) {
            logWarn("CPU %d in the CPU affinity list `%s` does not exist.", cpu, cpuList.c_str());
            return;
        }
        CPU_SET(cpu, &set);
    }
    const int result = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (result != 0) logWarn("Could not bind the thread to the CPUs `%s` (error %d).", cpuList.c_str(), result);
}

} // namespace util
