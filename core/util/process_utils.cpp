#include "core/util/process_utils.hpp"

#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace util {

bool isCommandAvailable(const std::string &tool) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ready = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;

    std::string program = tool;
    std::string versionFlag = "-version";
    char *argv[] = {program.data(), versionFlag.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp reports a program that cannot be found or executed as an
    // error code instead of a child exiting with 127.
    const int spawned = ready ? posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
