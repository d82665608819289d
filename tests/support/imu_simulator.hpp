#ifndef VELMORA_TESTS_SUPPORT_IMU_SIMULATOR_HPP
#define VELMORA_TESTS_SUPPORT_IMU_SIMULATOR_HPP

// The IMU simulator lives in the synthetic-data library that tests,
// benchmarks and tools share.
#include "synthetic/imu_simulator.hpp"

#endif
