#ifndef VELMORA_BENCH_CPU_PINNING_HPP
#define VELMORA_BENCH_CPU_PINNING_HPP

// The replay benchmarks' --cpus=LIST option: the cores to pin the process to
// once its samples are made, so that making them uses every core.

#include <vector>

namespace bench {

// Takes --cpus=LIST (comma-separated core numbers) out of the arguments,
// before the benchmark library reads them; empty when not given.
std::vector<int> takeCpuList(int &argc, char **argv);

// Pins every thread of the process (library pools among them) to the cores;
// threads and child processes made later inherit it. False, with the reason
// on standard error, when a thread cannot be pinned.
bool pinProcess(const std::vector<int> &cpus);

} // namespace bench

#endif
