// The dense reference computations of the filter tests, compiled once for the
// test program: their chains of dynamic-size products would cost every batch
// of test files that includes the header seconds of compile time.

#include "../test_ekf_support.hpp"

#include <cmath>

namespace ekf_test {

Eigen::MatrixXd randomCovariance(int n, std::mt19937 &rng, double scale) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(n, n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) A(i, j) = normal(rng);
    }
    Eigen::MatrixXd P = (A * A.transpose()) / n + 0.5 * Eigen::MatrixXd::Identity(n, n);
    // Exactly symmetric, as the filter keeps it.
    P = (0.5 * (P + P.transpose())).eval();
    return scale * P;
}

Eigen::VectorXd randomState(const odometry::EkfStateLayout &layout, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    Eigen::VectorXd x(layout.size());
    for (int i = 0; i < x.size(); ++i) x(i) = normal(rng);
    for (int i = -1; i < int(layout.trailLength()); ++i) {
        x.segment<4>(layout.trailOrientationIndex(i)) = randomUnitQuaternion(rng);
    }
    return x;
}

Estimate textbookUpdate(const Estimate &prior, const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
    const Eigen::MatrixXd &R, bool joseph) {
    const Eigen::MatrixXd &P = prior.P;
    const Eigen::MatrixXd S = H * P * H.transpose() + R;
    const Eigen::MatrixXd K = P * H.transpose() * S.inverse();
    Estimate posterior;
    posterior.x = prior.x + K * innovation;
    if (joseph) {
        const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(P.rows(), P.cols()) - K * H;
        posterior.P = A * P * A.transpose() + K * R * K.transpose();
    } else {
        posterior.P = P - K * H * P;
    }
    return posterior;
}

double relativeError(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return (a - b).norm() / b.norm();
}

void normalizeAt(Eigen::VectorXd &x, Eigen::MatrixXd &P, int start) {
    const Eigen::Vector4d q = x.segment<4>(start);
    const double q2 = q.squaredNorm();
    if (!(q2 > 0)) return;
    const Eigen::Vector4d u = q / std::sqrt(q2);
    x.segment<4>(start) = u;
    const Eigen::Matrix4d J = (Eigen::Matrix4d::Identity() - u * u.transpose()) / std::sqrt(q2);
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(P.rows(), P.cols());
    T.block<4, 4>(start, start) = J;
    P = (T * P * T.transpose()).eval();
}

} // namespace ekf_test
