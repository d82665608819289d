#ifndef VELMORA_TESTS_ODOMETRY_TEST_EKF_SUPPORT_HPP
#define VELMORA_TESTS_ODOMETRY_TEST_EKF_SUPPORT_HPP

// Shared pieces of the filter tests: a filter that owns its parameter record,
// random states and covariances, and the dense textbook Kalman update the
// filter's updates are checked against (the functions with dense products
// are defined in support/ekf_support.cpp).

#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"

#include <Eigen/Dense>

#include <functional>
#include <memory>
#include <random>

namespace ekf_test {

// The filter keeps a reference to its parameters, so both live here.
struct Filter {
    explicit Filter(const std::function<void(odometry::VioParameters &)> &configure = {}) {
        if (configure) configure(parameters.odometry);
        ekf = odometry::EKF::create(parameters);
    }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    odometry::EKF &operator*() { return *ekf; }
    odometry::EKF *operator->() { return ekf.get(); }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
};

inline std::function<void(odometry::VioParameters &)> trailAndExtras(int trailLength, int extraVectors) {
    return [=](odometry::VioParameters &p) {
        p.cameraTrailLength = trailLength;
        p.extraStateVectorCount = extraVectors;
    };
}

// A well-conditioned symmetric positive-definite matrix, times scale.
Eigen::MatrixXd randomCovariance(int n, std::mt19937 &rng, double scale);

inline Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
    q.normalize();
    if (q(0) < 0) q = -q;
    return q;
}

// Random entries everywhere, unit quaternions at every orientation.
Eigen::VectorXd randomState(const odometry::EkfStateLayout &layout, std::mt19937 &rng);

// R(q) of a w-first quaternion, written out here so that the tests do not
// depend on the library's own rotation helpers.
inline Eigen::Matrix3d rotation(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
    return R;
}

inline Eigen::Vector4d hamilton(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Quaterniond p(a(0), a(1), a(2), a(3));
    const Eigen::Quaterniond q(b(0), b(1), b(2), b(3));
    const Eigen::Quaterniond r = p * q;
    return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

inline Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

struct Estimate {
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
};

// The textbook update with a full-width Jacobian and an explicit inverse:
// K = P H^T (H P H^T + R)^-1, x + K innovation, and P - K H P or the Joseph
// form (I - K H) P (I - K H)^T + K R K^T.
Estimate textbookUpdate(const Estimate &prior, const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
    const Eigen::MatrixXd &R, bool joseph);

// |a - b| / |b| in the Frobenius norm.
double relativeError(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b);

// Normalises the quaternion at start and carries the covariance through the
// derivative of q -> q / |q|, which is (I - u u^T) / |q| with u = q / |q|.
void normalizeAt(Eigen::VectorXd &x, Eigen::MatrixXd &P, int start);

// Fills every trail slot: the clock is set and the current pose is pushed L
// times, at times 1, 2, ..., L.
inline void fillTrail(odometry::EKF &ekf) {
    for (int i = 0; i < ekf.getCameraTrailLength(); ++i) {
        ekf.setTime(double(i + 1));
        ekf.removeTrailPose(i);
    }
}

} // namespace ekf_test

#endif
