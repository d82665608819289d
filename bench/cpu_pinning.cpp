/*
 * Takes the core list out of argv, closing the gaps in place so that the other arguments keep
 * their order, and later applies it to the process through the Linux scheduler.
 */
#include "cpu_pinning.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <sched.h>

namespace bench {

std::vector<int> takeCpuList(int &argc, char **argv) {
    std::vector<int> cpus;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--cpus=", 0) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        // Skips the 7 characters of the option name: "--cpus=2,3" gives 2 and 3, and a repeated
        // option adds to the list.
        std::stringstream list(argument.substr(7));
        for (std::string cpu; std::getline(list, cpu, ',');) cpus.push_back(std::atoi(cpu.c_str()));
    }
    argc = kept;
    return cpus;
}

bool pinProcess(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    // Linux keeps affinity per thread, so setting it for the calling thread alone would leave
    // running pool threads where they are.
    for (const std::filesystem::directory_entry &task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (sched_setaffinity(thread, sizeof(set), &set) != 0) {
            std::perror("sched_setaffinity");
            return false;
        }
    }
    return true;
}

} // namespace bench
