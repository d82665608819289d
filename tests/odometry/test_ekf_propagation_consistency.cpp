// Propagation alone is consistent: started at the true state with a small
// covariance, the filter dead-reckons simulated IMU readings (EuRoC-like
// noise, given to it as the densities they were drawn from) for a second,
// and its pose and velocity errors match the covariance it grew, on average
// over many noise draws.
#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "support/consistency.hpp"
#include "support/imu_simulator.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <cstdlib>
#include <string>

namespace test_ekf_propagation_consistency {

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using velmora_test::ImuSample;
using velmora_test::ImuSimulator;
using velmora_test::ImuSimulatorOptions;

// Each run starts a fresh filter on the simulator's true state, predicts through one noisy IMU
// sequence and reduces the final error to one number, the squared error weighted by the inverse of
// the filter's own covariance. Orientation, position and velocity give nine error components, so
// the average over the runs should lie near 9. The rotation helpers turn the filter's quaternion
// into a three-component error, and a numerical Jacobian carries the quaternion's covariance into
// the same form. State, covariance and time must all be set before the first prediction.
Vector3d rotationVector(const Matrix3d &R) {
    const Eigen::AngleAxisd angleAxis(R);
    return angleAxis.angle() * angleAxis.axis();
}

// The state's quaternion maps world to IMU, hence the transpose. Normalizing here lets the
// Jacobian loop nudge single components and still get a rotation.
Matrix3d imuToWorld(const Vector4d &q) {
    return util::quaternionToRotationMatrix(q.normalized()).transpose();
}

struct PropagationCase {
    const char *name;
    double rate; // IMU samples per second
    // Propagated span; the simulation itself runs two seconds longer.
    double seconds;
};

class EkfPropagationConsistencyTest : public testing::TestWithParam<PropagationCase> {};

TEST_P(EkfPropagationConsistencyTest, DeadReckoningErrorsMatchTheCovariance) {
    const PropagationCase c = GetParam();
    const velmora_test::ImuNoiseDensities noise = velmora_test::eurocImuNoise();
    odometry::Parameters parameters;
    odometry::VioParameters &p = parameters.odometry;
    // Must equal the simulator's gravity, which is left at its default below; a mismatch would add
    // an error the covariance knows nothing of.
    p.gravityMagnitude = 9.81;
    p.accelerometerNoiseStd = noise.accelerometerNoiseDensity;
    p.gyroscopeNoiseStd = noise.gyroscopeNoiseDensity;
    p.accelerometerBiasRandomWalk = noise.accelerometerRandomWalk;
    p.gyroscopeBiasRandomWalk = noise.gyroscopeRandomWalk;
    // Without decay the filter's bias model is a plain random walk, like the simulated biases.
    p.accelerometerBiasDecayRate = 0;
    p.gyroscopeBiasDecayRate = 0;
    p.cameraTrailLength = 2;
    const odometry::EkfStateLayout layout(parameters);
    const int pos = layout.index(odometry::EkfVariable::POS);
    const int vel = layout.index(odometry::EkfVariable::VEL);
    const int ori = layout.index(odometry::EkfVariable::ORI);
    // The filter keeps its covariance multiplied by this factor, so it is applied when P is set
    // and divided out again in C.
    const double s = p.covarianceScale * p.covarianceScale;

    velmora_test::TrajectoryOptions trajectoryOptions;
    trajectoryOptions.seed = 3;
    const velmora_test::Trajectory trajectory(trajectoryOptions);

    const int runs = 60;
    double sum = 0;
    for (int run = 0; run < runs; ++run) {
        ImuSimulatorOptions options;
        options.rate = c.rate;
        options.noise = noise;
        options.seed = static_cast<std::uint32_t>(1 + run);
        // One extra second precedes the start and one follows the end: for a 1 s case the samples
        // cover 0 to 3 s and the filter uses 1 to 2 s.
        const std::vector<ImuSample> samples = ImuSimulator(trajectory, options).generate(c.seconds + 2.0);
        std::unique_ptr<odometry::EKF> filter = odometry::EKF::create(parameters);
        // Start at the true state of the first sample used.
        const std::size_t first = static_cast<std::size_t>(std::lround(1.0 * c.rate));
        const velmora_test::TrajectoryState start = velmora_test::toZUpWorld(trajectory.state(samples[first].time));
        VectorXd x = filter->getState();
        x.segment<3>(pos) = start.position;
        x.segment<3>(vel) = start.velocity;
        x.segment<4>(ori) = util::rotationMatrixToQuaternion(start.imuToWorld.topLeftCorner<3, 3>().transpose());
        // The true biases too: they have walked since the simulation began.
        x.segment<3>(layout.index(odometry::EkfVariable::BGA)) = samples[first].gyroscopeBias;
        x.segment<3>(layout.index(odometry::EkfVariable::BAA)) = samples[first].accelerometerBias;
        filter->setState(x);
        MatrixXd P = filter->copyCovariance();
        P.setZero();
        // A deviation of 1e-7 in unscaled units, small enough that the final covariance is
        // essentially what propagation added.
        P.diagonal().setConstant(1e-14 * s);
        filter->setCovariance(P);
        filter->setTime(samples[first].time);
        std::size_t k = first + 1;
        // The 1e-9 keeps rounding from dropping the last sample. At 200 Hz for 1 s, k runs from
        // 201 to 400 and ends at 401, which is why the truth is read at k - 1.
        for (; k < samples.size() && samples[k].time <= samples[first].time + c.seconds + 1e-9; ++k) {
            filter->predict(samples[k].time, samples[k].gyroscope, samples[k].accelerometer);
            filter->normalizeOrientations(true);
        }
        const velmora_test::TrajectoryState end = velmora_test::toZUpWorld(trajectory.state(samples[k - 1].time));
        const VectorXd &state = filter->getState();
        const MatrixXd &covariance = filter->getCovariance();
        const Vector4d q = state.segment<4>(ori);
        const Matrix3d estimateT = imuToWorld(q).transpose();
        Eigen::Matrix<double, 3, 4> J;
        // Central differences of the rotation vector by each quaternion component, taken about the
        // estimate, where the vector is zero. A change of the quaternion's length alone has almost
        // no effect, because imuToWorld normalizes.
        for (int j = 0; j < 4; ++j) {
            Vector4d plus = q, minus = q;
            plus(j) += 1e-7;
            minus(j) -= 1e-7;
            J.col(j) = (rotationVector(imuToWorld(plus) * estimateT) - rotationVector(imuToWorld(minus) * estimateT)) /
                2e-7;
        }
        Eigen::Matrix<double, 9, 13> T = Eigen::Matrix<double, 9, 13>::Zero();
        T.block<3, 4>(0, 0) = J;
        T.block<3, 3>(3, 4) = Matrix3d::Identity();
        T.block<3, 3>(6, 7) = Matrix3d::Identity();
        // Rows of the (orientation, position, velocity) block in the state.
        Eigen::Matrix<double, 13, 13> Q;
        const int index[13] = {ori, ori + 1, ori + 2, ori + 3, pos, pos + 1, pos + 2, vel, vel + 1, vel + 2, 0, 0, 0};
        Q.setZero();
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b) Q(a, b) = covariance(index[a], index[b]);
        const Eigen::Matrix<double, 9, 9> C = T * Q * T.transpose() / s;
        Eigen::Matrix<double, 9, 1> e;
        // The order must match the rows of T: orientation, position, velocity. The rotation error
        // is expressed in the world frame, as in J.
        e << rotationVector(end.imuToWorld.topLeftCorner<3, 3>() * imuToWorld(q).transpose()),
            end.position - state.segment<3>(pos), end.velocity - state.segment<3>(vel);
        sum += e.dot(C.ldlt().solve(e));
    }
    const double average = sum / runs;
    // The sum of 60 independent values with 9 degrees of freedom each is chi-square with 540, so
    // the 95 % band for the average is roughly 8.0 to 10.1. Too high an average means an
    // overconfident filter, too low an overcautious one.
    const double lower = velmora_test::chiSquareQuantile(0.025, 9.0 * runs) / runs;
    const double upper = velmora_test::chiSquareQuantile(0.975, 9.0 * runs) / runs;
    std::cout << c.name << ": average NEES " << average << " (band " << lower << " .. " << upper << ")" << std::endl;
    EXPECT_GT(average, lower);
    EXPECT_LT(average, upper);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rates, EkfPropagationConsistencyTest,
    testing::Values(PropagationCase{"imu200", 200.0, 1.0}, PropagationCase{"imu1000", 1000.0, 1.0},
        PropagationCase{"imu100long", 100.0, 3.0}),
    [](const testing::TestParamInfo<PropagationCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_ekf_propagation_consistency
