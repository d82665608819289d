#ifndef VELMORA_TESTS_SUPPORT_LIDAR_SCAN_HPP
#define VELMORA_TESTS_SUPPORT_LIDAR_SCAN_HPP

// The simulated lidar scans live in the synthetic-data library that tests,
// benchmarks and tools share.
#include "synthetic/lidar_scan.hpp"

#endif
