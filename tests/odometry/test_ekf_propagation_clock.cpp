// The filter's predict entry: its clock, the samples it refuses, and the
// updates of the stationarity machine. Each case drives one filter through
// predict and a twin through the operations the case expects (the public
// updates, and the frozen step written out from the noise parameters); the
// two must end equal.
#include "test_ekf_support.hpp"

#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace test_ekf_propagation_clock {

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using ekf_test::Filter;
using odometry::EKF;
using odometry::EkfVariable;

// Factor between plain variances and the covariance the filter stores: process noise is multiplied
// by it before it is added, so a variance v shows up as 250000 v. The measurement variances handed
// to the update functions below are passed without it.
constexpr double S = 500.0 * 500.0;

struct Sample {
    double t;
    bool stationary;
    Vector3d gyro;
    Vector3d acc;
};

// Readings of a device near rest, different at every sample.
Sample sample(double t, bool stationary, int k) {
    // Both sensors depend on k, so a step that picks the wrong sample's reading ends in a
    // different state. For k = 2 the gyroscope reads (0.02, -0.02, 0.01) and the accelerometer
    // (0.2, -0.2, 9.76).
    return {t, stationary, Vector3d(0.01 * k, -0.02, 0.005 * k), Vector3d(0.1 * k, -0.2, 9.7 + 0.03 * k)};
}

// What one frozen step does: the bias random walks, shaped by their decay,
// on the bias diagonals.
void frozenStep(EKF &twin, const odometry::VioParameters &p, double dt) {
    // Works on a copy and writes it back at the end. The state is left alone, and so are the
    // cross-covariances, because a frozen step has an identity transition.
    MatrixXd P = twin.getCovariance();
    const odometry::EkfStateLayout &layout = twin.getStateLayout();
    const auto grow = [&](EkfVariable v, double sigma, double rate) {
        // Written as a negated comparison so that a NaN density is skipped along with zero and
        // negative ones.
        if (!(sigma > 0)) return;
        double variance = sigma * sigma * S;
        // The decay form divides by the rate, so a rate of 0 needs the plain dt, which is also its
        // limit. With rate 5 and dt 0.01 the factor is (1 - exp(-0.1)) / 10 = 0.009516, slightly
        // under 0.01.
        variance *= rate > 0 ? (1 - std::exp(-2 * rate * dt)) / (2 * rate) : dt;
        P.diagonal().segment<3>(layout.index(v)).array() += variance;
    };
    grow(EkfVariable::BGA, p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecayRate);
    grow(EkfVariable::BAA, p.accelerometerBiasRandomWalk, p.accelerometerBiasDecayRate);
    twin.setCovariance(P);
}

// A moving step of the twin from the previous sample (its time and readings)
// to the next: the linearised step and the dense covariance formula, with
// the white noises as densities (variance density^2 / dt).
void movingStep(EKF &twin, const odometry::VioParameters &p, const Sample &previous, const Sample &s) {
    odometry::Parameters parameters;
    parameters.odometry = p;
    const odometry::EkfStateLayout &layout = twin.getStateLayout();
    const int n = twin.getStateSize();
    // The camera trail starts right after the inertial states, so its index is also the size of
    // the inertial block.
    const int N = layout.index(EkfVariable::CAM);
    const double dt = s.t - previous.t;
    VectorXd x = twin.getState();
    MatrixXd Fi, Gi;
    // Advances x in place and fills Fi (N by N) and Gi (N by 12). They are linearised at the state
    // before the step, so x must still hold the twin's old state here.
    odometry::linearizedInertialStep(parameters, layout, dt, previous.gyro, previous.acc, s.gyro, s.acc, x, Fi, Gi);
    const auto walk = [dt](double sigma, double rate) {
        return sigma * sigma * (rate > 0 ? (1 - std::exp(-2 * rate * dt)) / (2 * rate) : dt);
    };
    Eigen::Matrix<double, 12, 1> q;
    // The order must match the columns of G: accelerometer noise, gyroscope noise, gyroscope bias,
    // accelerometer bias. For dt = 0.01 the first two groups are the squared density times 100.
    q << Vector3d::Constant(p.accelerometerNoiseStd * p.accelerometerNoiseStd / dt),
        Vector3d::Constant(p.gyroscopeNoiseStd * p.gyroscopeNoiseStd / dt),
        Vector3d::Constant(walk(p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecayRate)),
        Vector3d::Constant(walk(p.accelerometerBiasRandomWalk, p.accelerometerBiasDecayRate));
    // Trail and extra states do not move during a step, so they get identity rows here and zero
    // rows in G. Their covariance with the inertial states still changes, through Fi.
    MatrixXd F = MatrixXd::Identity(n, n);
    F.topLeftCorner(N, N) = Fi;
    MatrixXd G = MatrixXd::Zero(n, 12);
    G.topRows(N) = Gi;
    const MatrixXd P = twin.getCovariance();
    MatrixXd next = F * P * F.transpose() + G * (S * q).asDiagonal() * G.transpose();
    // Removes the rounding asymmetry of the dense product. The eval() is required: without it
    // Eigen would read the transpose from the matrix it is overwriting.
    next = (0.5 * (next + next.transpose())).eval();
    twin.setState(x);
    twin.setCovariance(next);
}

// The bias and gravity updates of the rest measure through the readings'
// white noise: one reading of a dt-second step has variance density^2 / dt,
// a mean over a period weighing w seconds density^2 / w, on top of the rest
// variances.
double gyroscopeReadingVariance(const odometry::VioParameters &p, double seconds) {
    return p.gyroscopeNoiseStd * p.gyroscopeNoiseStd / seconds;
}

double accelerometerReadingVariance(const odometry::VioParameters &p, double seconds) {
    return p.accelerometerNoiseStd * p.accelerometerNoiseStd / seconds;
}

// Entering at sample s, dt seconds after the previous one.
void enteringUpdates(EKF &twin, const odometry::VioParameters &p, const Sample &s, double dt) {
    // The updates run one after another, each on the state and covariance the previous one left,
    // so this order has to match the filter's. Callers apply them before the frozen or moving step
    // over the same interval.
    odometry::updateZeroVelocity(twin, p.stationaryVelocityVariance);
    // A variance of 0 switches the bias update off; it does not mean a perfect measurement.
    if (p.stationaryGyroBiasVariance > 0) {
        odometry::updateGyroscopeBias(twin, s.gyro, p.stationaryGyroBiasVariance + gyroscopeReadingVariance(p, dt));
    }
    twin.normalizeOrientations(false);
}

// Time-weighted means of the stationary samples, forgetting at the gyroscope
// bias decay rate, and their weight; `from` is the time before the first of
// them.
void stationaryMeans(const odometry::VioParameters &p, double from, const std::vector<Sample> &samples,
    Vector3d &gyro, Vector3d &acc, double &weight) {
    weight = 0;
    Vector3d gyroSum = Vector3d::Zero(), accSum = Vector3d::Zero();
    for (const Sample &s : samples) {
        // Each sample weighs the interval that ends at it, so unevenly spaced samples count by
        // duration and not by number.
        const double dt = s.t - from;
        from = s.t;
        const double forget = std::exp(-dt * p.gyroscopeBiasDecayRate);
        // The newest sample is faded by its own interval too. With rate 5 and intervals 0.01, 0.03
        // and 0.01 the weight goes 0.00951, 0.03401, 0.04186, against 0.05 s elapsed. The sums
        // take the same factor, so a single sample's mean is its own reading.
        weight = (weight + dt) * forget;
        gyroSum = (gyroSum + dt * s.gyro) * forget;
        accSum = (accSum + dt * s.acc) * forget;
    }
    // Needs at least one sample with a positive interval; an empty list would divide zero by zero.
    gyro = gyroSum / weight;
    acc = accSum / weight;
}

void leavingUpdates(EKF &twin, const odometry::VioParameters &p, const Vector3d &meanGyro, const Vector3d &meanAcc,
    double weight) {
    // Gravity comes first, then gyroscope bias, then zero velocity, and each update starts from
    // the result of the one before. The longer the period, the larger the weight and the smaller
    // the reading noise added to the rest variance.
    odometry::gravityAlignmentUpdate(twin, meanAcc, p.gravityMagnitude,
        p.stationaryVelocityVariance + accelerometerReadingVariance(p, weight));
    if (p.stationaryGyroBiasVariance > 0) {
        odometry::updateGyroscopeBias(
            twin, meanGyro, p.stationaryGyroBiasVariance + gyroscopeReadingVariance(p, weight));
    }
    odometry::updateZeroVelocity(twin, p.stationaryVelocityVariance);
    twin.normalizeOrientations(false);
}

void feed(EKF &ekf, const std::vector<Sample> &samples) {
    for (const Sample &s : samples) {
        // The flag has to be set before predict, which acts on it for this sample. It is set for
        // refused samples as well, so a case can check that such a flag has no effect.
        ekf.setStatus(s.stationary);
        ekf.predict(s.t, s.gyro, s.acc);
    }
}

// A moving device's state with a covariance that every update visibly moves.
void prepare(EKF &ekf, std::uint32_t seed) {
    // Everything random comes from the seed, so two filters of the same layout prepared with the
    // same seed start out identical. The comparison between filter and twin depends on that.
    std::mt19937 rng(seed);
    VectorXd x = ekf.getState();
    const odometry::EkfStateLayout &layout = ekf.getStateLayout();
    x.segment<3>(layout.index(EkfVariable::VEL)) = Vector3d(0.3, -0.2, 0.1);
    x.segment<4>(layout.index(EkfVariable::ORI)) = ekf_test::randomUnitQuaternion(rng);
    x.segment<3>(layout.index(EkfVariable::BGA)) = Vector3d(0.003, -0.002, 0.001);
    ekf.setState(x);
    ekf.setCovariance(ekf_test::randomCovariance(ekf.getStateSize(), rng, 1e-4 * S));
}

struct Case {
    std::string name;
    std::function<void(odometry::VioParameters &)> configure;
    std::vector<Sample> samples;
    // Brings the twin, which holds the filter's state before the first
    // sample, to the expected end.
    std::function<void(EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &samples)> expect;
};

TEST(EkfPropagationClockTest, StationarityMachineAndClock) {
    const std::vector<Case> cases = {
        {"first sample only starts the clock", {}, {sample(5.0, true, 1)},
            [](EKF &, const odometry::VioParameters &, const std::vector<Sample> &) {}},
        {"moving samples only propagate", {}, {sample(1.0, false, 1), sample(1.01, false, 2), sample(1.02, false, 3)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                movingStep(twin, p, s[0], s[1]);
                movingStep(twin, p, s[1], s[2]);
            }},
        {"repeated, older and not-a-number times are ignored, clock included", {},
            {sample(1.0, false, 1), sample(1.01, false, 2), sample(1.01, true, 3), sample(1.005, true, 4),
                sample(std::numeric_limits<double>::quiet_NaN(), true, 5), sample(1.02, false, 6)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                movingStep(twin, p, s[0], s[1]);
                // Measured from 1.01: neither the repeat nor the older sample
                // moved the clock or the stationarity machine.
                movingStep(twin, p, s[1], s[5]);
            }},
        {"entering and staying", {}, {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.02, true, 3)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                // The updates come before the noise of the same interval is added; swapped, they
                // would see a larger bias variance and apply a different gain. The second
                // stationary sample brings no further update.
                enteringUpdates(twin, p, s[1], s[1].t - s[0].t);
                frozenStep(twin, p, s[1].t - s[0].t);
                frozenStep(twin, p, s[2].t - s[1].t);
            }},
        {"leaving applies forgetting time-weighted means",
            [](odometry::VioParameters &p) { p.gyroscopeBiasDecayRate = 5.0; },
            {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.04, true, 3), sample(1.05, true, 4),
                sample(1.06, false, 5)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                enteringUpdates(twin, p, s[1], s[1].t - s[0].t);
                for (int k = 1; k <= 3; ++k) frozenStep(twin, p, s[k].t - s[k - 1].t);
                Vector3d gyro, acc;
                double weight = 0;
                // The period is measured from the last moving sample, which gives the first
                // stationary one its 0.01 s. The leaving sample s[4] is not part of the means.
                stationaryMeans(p, s[0].t, {s[1], s[2], s[3]}, gyro, acc, weight);
                leavingUpdates(twin, p, gyro, acc, weight);
                // The leaving updates come before this propagation, which starts from the readings
                // of the last stationary sample even though that sample's own step was frozen.
                movingStep(twin, p, s[3], s[4]);
            }},
        {"a one-sample stationary period uses that sample's readings", {},
            {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.02, false, 3)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                enteringUpdates(twin, p, s[1], s[1].t - s[0].t);
                frozenStep(twin, p, s[1].t - s[0].t);
                leavingUpdates(twin, p, s[1].gyro, s[1].acc, s[1].t - s[0].t);
                movingStep(twin, p, s[1], s[2]);
            }},
        {"no gyroscope-bias updates with a variance of 0",
            [](odometry::VioParameters &p) { p.stationaryGyroBiasVariance = 0.0; },
            {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.02, true, 3), sample(1.03, false, 4)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                // The expected updates are written out here, so this case does not lean on the
                // variance checks inside the helpers.
                odometry::updateZeroVelocity(twin, p.stationaryVelocityVariance);
                twin.normalizeOrientations(false);
                frozenStep(twin, p, s[1].t - s[0].t);
                frozenStep(twin, p, s[2].t - s[1].t);
                Vector3d gyro, acc;
                double weight = 0;
                stationaryMeans(p, s[0].t, {s[1], s[2]}, gyro, acc, weight);
                odometry::gravityAlignmentUpdate(twin, acc, p.gravityMagnitude,
                    p.stationaryVelocityVariance + accelerometerReadingVariance(p, weight));
                odometry::updateZeroVelocity(twin, p.stationaryVelocityVariance);
                twin.normalizeOrientations(false);
                movingStep(twin, p, s[2], s[3]);
            }},
        {"without averaging, leaving makes no update",
            [](odometry::VioParameters &p) { p.stationaryAveraging = false; },
            {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.02, false, 3)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                enteringUpdates(twin, p, s[1], s[1].t - s[0].t);
                frozenStep(twin, p, s[1].t - s[0].t);
                movingStep(twin, p, s[1], s[2]);
            }},
        {"stationary without freezing or averaging propagates",
            [](odometry::VioParameters &p) {
                p.stationaryAveraging = false;
                p.freezeWhenStationary = false;
            },
            {sample(1.0, false, 1), sample(1.01, true, 2), sample(1.02, true, 3)},
            [](EKF &twin, const odometry::VioParameters &p, const std::vector<Sample> &s) {
                // Entry still makes its updates when freezing is off; only the frozen steps are
                // replaced by moving ones.
                enteringUpdates(twin, p, s[1], s[1].t - s[0].t);
                movingStep(twin, p, s[0], s[1]);
                movingStep(twin, p, s[1], s[2]);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Filter f(ekf_test::trailAndExtras(2, 1));
        if (c.configure) c.configure(f.parameters.odometry);
        Filter twin(ekf_test::trailAndExtras(2, 1));
        if (c.configure) c.configure(twin.parameters.odometry);
        prepare(*f, 9);
        prepare(*twin, 9);
        feed(*f, c.samples);
        c.expect(*twin, twin.parameters.odometry, c.samples);

        const MatrixXd &P = f->getCovariance();
        EXPECT_LT((f->getState() - twin->getState()).cwiseAbs().maxCoeff(), 1e-13);
        // The covariance bound is relative to its largest entry because prepare gives it a scale
        // of 1e-4 * S = 25, while the state is compared absolutely.
        EXPECT_LT((P - twin->getCovariance()).cwiseAbs().maxCoeff(), 1e-12 * P.cwiseAbs().maxCoeff());
        double t = 0;
        EXPECT_TRUE(f->getTime(t));
        double last = c.samples.front().t;
        for (const Sample &s : c.samples) {
            // A NaN time fails this comparison, as do repeated and older times, so last ends at
            // the newest accepted time: 1.02 in the case with refused samples.
            if (s.t > last) last = s.t;
        }
        EXPECT_EQ(t, last);
    }
}

TEST(EkfPropagationClockTest, FirstSampleChangesNothingButTheClock) {
    Filter f(ekf_test::trailAndExtras(2, 0));
    prepare(*f, 4);
    const VectorXd x = f->getState();
    const MatrixXd P = f->getCovariance();
    // Set on purpose before the first sample: with no earlier time there is no interval, so even a
    // stationary flag must not trigger the entering updates.
    f->setStatus(true);
    double t = 0;
    EXPECT_FALSE(f->getTime(t));
    f->predict(7.25, Vector3d(0.1, 0.2, 0.3), Vector3d(1, 2, 3));
    EXPECT_TRUE(f->getTime(t));
    EXPECT_EQ(t, 7.25);
    EXPECT_EQ(f->getState(), x);
    EXPECT_EQ(f->getCovariance(), P);
    // No zero-velocity update was made, so the start-up prior still runs.
    f->applyStartupVelocityPrior();
    EXPECT_NE(f->getCovariance(), P);
}

TEST(EkfPropagationClockTest, StationaryUpdatesEndTheStartupPrior) {
    Filter f(ekf_test::trailAndExtras(2, 0));
    f->predict(0.0, Vector3d::Zero(), Vector3d(0, 0, 9.819));
    f->setStatus(true);
    f->predict(0.01, Vector3d::Zero(), Vector3d(0, 0, 9.819));
    // Taken after the entering updates. The prior has not run yet and 0.01 s is well within its
    // duration, so an unchanged covariance shows that the zero-velocity update ended it.
    const MatrixXd P = f->getCovariance();
    f->applyStartupVelocityPrior();
    EXPECT_EQ(f->getCovariance(), P);
}

TEST(EkfPropagationClockTest, StartupPriorFollowsTheFilterClock) {
    // Elapsed times 0, 0.05, 0.1 and 2.05 s with the default interval of
    // 0.1 s and duration of 2 s: the prior runs at 0 and 0.1 only.
    Filter f(ekf_test::trailAndExtras(2, 0));
    const struct {
        double t;
        bool applies;
    } steps[] = {{0.0, true}, {0.05, false}, {0.1, true}, {2.05, false}};
    for (const auto &step : steps) {
        f->predict(step.t, Vector3d::Zero(), Vector3d(0, 0, 9.819));
        // Taken after predict, so that growth from the propagation is not mistaken for the prior.
        // At 2.05 s the interval since the last run has long passed, and only the duration stops
        // it.
        const MatrixXd before = f->getCovariance();
        f->applyStartupVelocityPrior();
        EXPECT_EQ(f->getCovariance() != before, step.applies) << "at " << step.t;
    }
}

TEST(EkfPropagationClockDeathTest, AveragingWithoutFreezingIsFatalWhenTheFilterIsBuilt) {
    odometry::Parameters parameters;
    parameters.odometry.stationaryAveraging = true;
    parameters.odometry.freezeWhenStationary = false;
    // The check has to fire inside create, before any sample arrives. The pattern is matched
    // against the dying process's error output.
    EXPECT_DEATH(odometry::EKF::create(parameters),
        "^Velmora ERROR: stationaryAveraging is set without freezeWhenStationary.*\n$");
}

} // namespace

} // namespace test_ekf_propagation_clock
