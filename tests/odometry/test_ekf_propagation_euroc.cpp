// Propagation on the real IMU of the EuRoC clip (145 s at 200 Hz, motor
// vibration of about 1 m/s^2 included), started from the ground truth and
// compared with it after 1 s and 5 s.
#include "test_ekf_support.hpp"

#include "odometry/filter/ekf_variable.hpp"
#include "support/euroc_imu.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <vector>

namespace test_ekf_propagation_euroc {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using odometry::EkfVariable;
using velmora_test::EurocGroundTruthRow;
using velmora_test::EurocImuRow;

// Standard gravity; the recording states none.
constexpr double GRAVITY = 9.80665;

struct WindowErrors {
    std::vector<double> position; // m
    std::vector<double> angle;     // degrees
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double worst(const std::vector<double> &values) {
    return *std::max_element(values.begin(), values.end());
}

// Index of the IMU row at the given time; -1 when none lies within 1 us
// (ground truth and IMU share their clock in this recording).
long imuIndexAt(const std::vector<EurocImuRow> &imu, std::int64_t timestampNs) {
    const auto it = std::lower_bound(imu.begin(), imu.end(), timestampNs - 1000,
        [](const EurocImuRow &row, std::int64_t t) { return row.timestampNs < t; });
    if (it == imu.end() || std::abs(it->timestampNs - timestampNs) > 1000) return -1;
    return long(it - imu.begin());
}

// Starts at ground-truth row `first`, propagates through the IMU rows up to
// the time of row `last` and measures the errors there.
void propagateWindow(const std::vector<EurocImuRow> &imu, const std::vector<EurocGroundTruthRow> &truth,
    std::size_t first, std::size_t last, WindowErrors &errors) {
    const long a = imuIndexAt(imu, truth[first].timestampNs);
    const long b = imuIndexAt(imu, truth[last].timestampNs);
    ASSERT_GE(a, 0);
    ASSERT_GT(b, a);
    ekf_test::Filter f([](odometry::VioParameters &p) {
        p.cameraTrailLength = 0;
        p.gravityMagnitude = GRAVITY;
        p.accelerometerBiasDecayRate = 0.0;
        p.gyroscopeBiasDecayRate = 0.0;
    });
    const odometry::EkfStateLayout &layout = f->getStateLayout();
    const EurocGroundTruthRow &start = truth[first];
    VectorXd x = f->getState();
    x.segment<3>(layout.index(EkfVariable::POS)) = start.position;
    x.segment<3>(layout.index(EkfVariable::VEL)) = start.velocity;
    // Ground truth holds body-to-world rotations; the filter world-to-IMU.
    x.segment<4>(layout.index(EkfVariable::ORI)) = ekf_test::conjugate(start.orientation.normalized());
    x.segment<3>(layout.index(EkfVariable::BGA)) = start.gyroscopeBias;
    x.segment<3>(layout.index(EkfVariable::BAA)) = start.accelerometerBias;
    f->setState(x);
    const std::int64_t origin = imu.front().timestampNs;
    for (long k = a; k <= b; ++k) {
        f->predict(double(imu[std::size_t(k)].timestampNs - origin) * 1e-9, imu[std::size_t(k)].gyroscope,
            imu[std::size_t(k)].accelerometer);
        f->normalizeOrientations(true);
    }
    const EurocGroundTruthRow &end = truth[last];
    const Matrix3d estimated = ekf_test::rotation(f->getOrientation()).transpose();
    const Matrix3d expected = ekf_test::rotation(end.orientation.normalized());
    errors.position.push_back((f->getPosition() - end.position).norm());
    errors.angle.push_back(Eigen::AngleAxisd(estimated.transpose() * expected).angle() * 180.0 / M_PI);
}

TEST(EkfPropagationEurocTest, PropagationFromGroundTruthFollowsIt) {
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<EurocImuRow> imu = velmora_test::loadEurocImu(mav0);
    const std::vector<EurocGroundTruthRow> truth = velmora_test::loadEurocGroundTruth(mav0);
    ASSERT_GT(imu.size(), 28000u);
    ASSERT_GT(truth.size(), 2800u);

    // Ground truth comes at 20 Hz: windows start every 20 rows (1 s).
    // Bounds (m, degrees) from the first runs with margin; those gave medians
    // and worst cases of 2.4 cm / 4.9 cm and 0.14 / 0.31 degrees over 1 s,
    // 0.55 m / 0.92 m and 0.31 / 0.78 degrees over 5 s. Holding the mean of
    // two successive samples instead of the newer one changes them by under
    // 10 %: what remains is the ground truth's own attitude and bias error
    // (0.3 degrees of tilt alone leave 0.05 m/s^2 of gravity, 0.6 m in 5 s).
    struct Window {
        int seconds;
        double medianPosition, worstPosition, medianAngle, worstAngle;
    };
    const Window windows[] = {
        {1, 0.05, 0.1, 0.25, 0.6},
        {5, 0.8, 1.5, 0.5, 1.2},
    };
    for (const Window &w : windows) {
        SCOPED_TRACE(std::to_string(w.seconds) + " s windows");
        WindowErrors errors;
        const std::size_t rows = std::size_t(20 * w.seconds);
        for (std::size_t first = 0; first + rows < truth.size(); first += 20) {
            const std::size_t last = first + rows;
            // Only whole windows of the stated length (no gaps in the truth).
            const double span = double(truth[last].timestampNs - truth[first].timestampNs) * 1e-9;
            if (std::abs(span - w.seconds) > 1e-3) continue;
            propagateWindow(imu, truth, first, last, errors);
        }
        ASSERT_GT(errors.position.size(), std::size_t(130));
        std::cout << w.seconds << " s windows (" << errors.position.size() << "): position median "
                  << median(errors.position) << " m, worst " << worst(errors.position) << " m; orientation median "
                  << median(errors.angle) << " deg, worst " << worst(errors.angle) << " deg" << std::endl;
        EXPECT_LT(median(errors.position), w.medianPosition);
        EXPECT_LT(worst(errors.position), w.worstPosition);
        EXPECT_LT(median(errors.angle), w.medianAngle);
        EXPECT_LT(worst(errors.angle), w.worstAngle);
    }
}

} // namespace

} // namespace test_ekf_propagation_euroc
