#ifndef VELMORA_BENCH_DENSE_COVARIANCE_HPP
#define VELMORA_BENCH_DENSE_COVARIANCE_HPP

// A dense, well-conditioned covariance for the filter benchmarks, as after
// visual updates over a full trail: A A^T / n + I from a seeded Gaussian A,
// exactly symmetric, multiplied by the filter's default scale 500^2.

#include <Eigen/Core>

#include <cstdint>
#include <random>

namespace velmora_bench {

inline Eigen::MatrixXd denseScaledCovariance(int n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(n, n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) A(i, j) = normal(rng);
    }
    Eigen::MatrixXd P = A * A.transpose() / n + Eigen::MatrixXd::Identity(n, n);
    P = (0.5 * (P + P.transpose())).eval();
    return 250000.0 * P;
}

} // namespace velmora_bench

#endif
