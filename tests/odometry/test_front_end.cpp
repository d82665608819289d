// The front end's poses at requested times: against a dead reckoning written
// here over the simulated IMU's readings, its smoothing of the jump to a new
// back-end output, its request rules, and its use from several threads.
#include "codegen/parameters.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/odometry_output.hpp"
#include "support/imu_simulator.hpp"
#include "support/log_capture.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_front_end {

namespace {

using Eigen::Vector3d;
using Eigen::Vector4d;
using odometry::FrontEnd;
using odometry::Output;

constexpr double kGravity = 9.81;

odometry::Parameters frontEndParameters() {
    odometry::Parameters parameters;
    parameters.odometry.gravityMagnitude = kGravity;
    return parameters;
}

odometry::ImuPair imuPair(double t, const Vector3d &gyroscope, const Vector3d &accelerometer) {
    odometry::ImuPair pair;
    pair.time = t;
    pair.accelerometerTime = t;
    pair.gyroscope = gyroscope;
    pair.accelerometer = accelerometer;
    return pair;
}

// A level IMU at rest: no rotation, the specific force of gravity's reaction.
odometry::ImuPair stillPair(double t) {
    return imuPair(t, Vector3d::Zero(), Vector3d(0, 0, kGravity));
}

// Hamilton product on (w, x, y, z), written out.
Vector4d multiply(const Vector4d &a, const Vector4d &b) {
    return Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

// World-to-IMU rotation matrix of a (w, x, y, z) quaternion.
Eigen::Matrix3d worldToImu(const Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

// Rotation angle between two world-to-IMU quaternions.
double angleBetween(const Vector4d &a, const Vector4d &b) {
    return Eigen::AngleAxisd(worldToImu(a) * worldToImu(b).transpose()).angle();
}

// The reference dead reckoning: a zero-order hold on each sample's readings
// over the interval that ends at it, with the closed-form exponential of the
// pure quaternion (0, -dt w / 2) for the attitude.
struct ReferenceState {
    double time = 0;
    Vector3d position = Vector3d::Zero();
    Vector4d orientation = Vector4d(1, 0, 0, 0);
    Vector3d velocity = Vector3d::Zero();
    Vector3d angularVelocity = Vector3d::Zero(); // world frame
    Vector3d acceleration = Vector3d::Zero();    // world frame, gravity removed

    void integrate(double t, const Vector3d &gyroscope, const Vector3d &accelerometer) {
        const double dt = t - time;
        time = t;
        if (dt <= 0) return;
        const double rate = gyroscope.norm();
        Vector4d step(1, 0, 0, 0);
        if (rate > 0) {
            const double half = rate * dt / 2;
            step << std::cos(half), -std::sin(half) * gyroscope / rate;
        }
        orientation = multiply(step, orientation);
        position += dt * velocity;
        const Eigen::Matrix3d imuToWorld = worldToImu(orientation).transpose();
        acceleration = imuToWorld * accelerometer + Vector3d(0, 0, -kGravity);
        velocity += dt * acceleration;
        angularVelocity = imuToWorld * gyroscope;
    }
};

// A back-end output at the truth of a z-up trajectory state; its index k
// travels in frameId, which the front end copies unchanged into its answers.
Output truthOutput(const velmora_test::TrajectoryState &truth, double t, int k) {
    Output o;
    o.time = t;
    o.frameId = k;
    o.label = 2;
    o.position = truth.position;
    o.orientation = velmora_test::worldToImuQuaternion(truth.imuToWorld);
    o.velocity = truth.velocity;
    o.angularVelocity = (truth.imuToWorld * truth.angularVelocity).cast<float>();
    o.acceleration = truth.acceleration.cast<float>();
    return o;
}

struct LateOutputCase {
    const char *name;
    // Output k (at sample 10 k) reaches the front end just before the IMU
    // sample 10 k + lag: 0 as control delivers it without a "vio" thread
    // (the front end has not yet seen the output's own sample), more as a
    // "vio" thread running behind; 13 is later than the next output's time.
    int lag;
};

class FrontEndReferenceTest : public testing::TestWithParam<LateOutputCase> {};

// Noise-free 200 Hz readings of a moving, turning device, back-end outputs
// from the truth every 50 ms arriving late, triggers at 500 Hz: every
// trigger from the first output on is answered once and in order, with the
// reference dead reckoning from the output it was answered from, and near
// the truth.
TEST_P(FrontEndReferenceTest, AnswersEqualAnIndependentDeadReckoning) {
    const velmora_test::Trajectory trajectory{velmora_test::TrajectoryOptions()};
    velmora_test::ImuSimulatorOptions imuOptions;
    imuOptions.gravity = kGravity;
    const std::vector<velmora_test::ImuSample> samples =
        velmora_test::ImuSimulator(trajectory, imuOptions).generate(4.0);
    const auto truthAt = [&](double t) { return velmora_test::toZUpWorld(trajectory.state(t)); };
    const int lastTrigger = 1950; // 3.9 s; the IMU runs on to drain the answers
    const int lastOutput = 78;    // 3.9 s

    const std::unique_ptr<FrontEnd> frontEnd = FrontEnd::create(frontEndParameters());
    std::vector<Output> answers;
    int nextTrigger = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const velmora_test::ImuSample &sample = samples[i];
        // Triggers come in as the caller's clock passes them, before the
        // sample that passes them.
        for (; nextTrigger <= lastTrigger && nextTrigger / 500.0 <= sample.time; ++nextTrigger) {
            frontEnd->addTrigger(nextTrigger / 500.0, nextTrigger);
        }
        const int outputSample = static_cast<int>(i) - GetParam().lag;
        if (outputSample >= 0 && outputSample % 10 == 0 && outputSample / 10 <= lastOutput) {
            const int k = outputSample / 10;
            const double t = samples[static_cast<std::size_t>(outputSample)].time;
            frontEnd->addOutput(truthOutput(truthAt(t), t, k), true);
        }
        frontEnd->addImu(imuPair(sample.time, sample.gyroscope, sample.accelerometer));
        Output out;
        while (frontEnd->pollOutput(out)) answers.push_back(out);
    }

    ASSERT_EQ(answers.size(), static_cast<std::size_t>(lastTrigger + 1));
    double worstPosition = 0, worstAngle = 0, worstVelocity = 0;
    for (std::size_t j = 0; j < answers.size(); ++j) {
        const Output &out = answers[j];
        const double x = static_cast<double>(j) / 500.0;
        ASSERT_EQ(out.tag, static_cast<int>(j));
        ASSERT_EQ(out.time, x);
        // Answered from an output at or before the request, no older than
        // the lag and one output interval allow.
        const double base = out.frameId / 20.0;
        ASSERT_LE(base, x) << "tag " << j;
        ASSERT_LT(x - base, 0.05 + GetParam().lag * 0.005 + 1e-9) << "tag " << j;

        ReferenceState reference;
        const velmora_test::TrajectoryState start = truthAt(base);
        reference.time = base;
        reference.position = start.position;
        reference.orientation = velmora_test::worldToImuQuaternion(start.imuToWorld);
        reference.velocity = start.velocity;
        reference.angularVelocity = start.imuToWorld * start.angularVelocity;
        reference.acceleration = start.acceleration;
        for (const velmora_test::ImuSample &sample : samples) {
            if (sample.time < base) continue;
            if (sample.time >= x) break;
            reference.integrate(sample.time, sample.gyroscope, sample.accelerometer);
        }
        SCOPED_TRACE("tag " + std::to_string(j) + " from output " + std::to_string(out.frameId));
        EXPECT_LT((out.position - reference.position).norm(), 1e-9);
        EXPECT_LT((out.orientation - reference.orientation).norm(), 1e-9);
        EXPECT_LT((out.velocity - reference.velocity).norm(), 1e-9);
        // Single precision in the output record.
        EXPECT_LT((out.angularVelocity.cast<double>() - reference.angularVelocity).norm(), 1e-5);
        EXPECT_LT((out.acceleration.cast<double>() - reference.acceleration).norm(), 1e-4);

        // The pose is the state at the last sample before the request (no
        // extrapolation), so it is compared with the truth there.
        const velmora_test::TrajectoryState truth = truthAt(reference.time);
        worstPosition = std::max(worstPosition, (out.position - truth.position).norm());
        worstVelocity = std::max(worstVelocity, (out.velocity - truth.velocity).norm());
        worstAngle = std::max(worstAngle,
            angleBetween(out.orientation, velmora_test::worldToImuQuaternion(truth.imuToWorld)));
    }
    // The zero-order hold over at most 115 ms of a sway of about 0.5 m/s.
    EXPECT_LT(worstPosition, 4e-4);
    EXPECT_LT(worstVelocity, 1e-2);
    EXPECT_LT(worstAngle, 2e-4);
    RecordProperty("worstPositionMetres", std::to_string(worstPosition));
    RecordProperty("worstVelocityMetresPerSecond", std::to_string(worstVelocity));
    RecordProperty("worstAngleRadians", std::to_string(worstAngle));
}

INSTANTIATE_TEST_SUITE_P(Lags, FrontEndReferenceTest,
    testing::Values(LateOutputCase{"AsControlDeliversIt", 0}, LateOutputCase{"FourSamplesLate", 4},
        LateOutputCase{"LaterThanTheNextOutput", 13}),
    [](const testing::TestParamInfo<LateOutputCase> &info) { return std::string(info.param.name); });

// Drives one front end with a still, level IMU at 100 Hz and back-end outputs
// moving at 1 m/s along x, so that a dead-reckoned x position is the
// output's x plus the time from the output to the last sample before the
// request.
class Driver {
public:
    explicit Driver(const odometry::Parameters &parameters = frontEndParameters())
        : frontEnd(FrontEnd::create(parameters)) {}

    void imu(double t) { frontEnd->addImu(stillPair(t)); }
    // Samples i / 100 for i = from .. to.
    void imuRange(int from, int to) {
        for (int i = from; i <= to; ++i) imu(i / 100.0);
    }
    void output(double t, double x, bool publish = true, const Vector4d &q = Vector4d(1, 0, 0, 0)) {
        Output o;
        o.time = t;
        o.position = Vector3d(x, 0, 0);
        o.orientation = q;
        o.velocity = Vector3d(1, 0, 0);
        o.pointFeatures = std::make_shared<Output::PointFeatures>(2);
        (*o.pointFeatures)[0].u = 12.0f;
        frontEnd->addOutput(o, publish);
    }
    void trigger(double t, int tag) { frontEnd->addTrigger(t, tag); }
    void frame(double t, int index) {
        auto *record = new odometry::FrameVisualization();
        record->vpsCamera = static_cast<std::size_t>(index);
        frontEnd->addFrame(t, index, FrontEnd::Visualization(record, [](odometry::FrameVisualization *r) { delete r; }));
    }
    // Everything answered so far.
    const std::vector<Output> &answers() {
        Output out;
        while (frontEnd->pollOutput(out)) delivered.push_back(out);
        return delivered;
    }

    std::unique_ptr<FrontEnd> frontEnd;
    std::vector<Output> delivered;
};

struct Answer {
    int tag;
    double time;
    double x;
    // The frame whose record the answer carries, -1 for none.
    int record;
};

struct RuleCase {
    const char *name;
    double outputDelay;
    // Drives the front end; may check what was answered along the way.
    std::function<void(Driver &)> script;
    std::vector<Answer> expected;
    // Standard error of the whole script.
    std::string warnings;
};

TEST(FrontEndRules, RequestsAreAnsweredByTheRules) {
    const RuleCase cases[] = {
        {"nothing before the first output", 0,
            [](Driver &d) {
                d.trigger(0.015, 1);
                d.imuRange(0, 5);
                d.trigger(0.035, 2);
                d.imuRange(6, 9);
            },
            {}, ""},
        {"requests older than the first output are dropped silently", 0,
            [](Driver &d) {
                d.trigger(0.015, 1);
                d.trigger(0.045, 2);
                d.trigger(0.055, 3);
                d.imuRange(0, 6);
                // Applied at once: the IMU is past it.
                d.output(0.03, 5.0);
                EXPECT_EQ(d.answers().size(), 1u);
                d.imu(0.07);
            },
            {{2, 0.045, 5.01, -1}, {3, 0.055, 5.02, -1}}, ""},
        {"a request at an output's time carries its pose", 0,
            [](Driver &d) {
                d.output(0.0, 2.0);
                d.imuRange(0, 3);
                d.trigger(0.02, 1);
                d.output(0.05, 7.0);
                d.imuRange(4, 6);
                d.trigger(0.05, 2);
            },
            {{1, 0.02, 2.01, -1}, {2, 0.05, 7.0, -1}}, ""},
        {"a request later than the newest sample waits for a sample at or after it", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.trigger(0.033, 1);
                d.imu(0.03);
                EXPECT_TRUE(d.answers().empty());
                d.imu(0.04);
            },
            // The state at 0.03, the last sample strictly before the request.
            {{1, 0.033, 0.03, -1}}, ""},
        {"frame then trigger at one time: the frame's answer has the record", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.frame(0.04, 17);
                d.trigger(0.04, 1);
                d.imuRange(3, 5);
            },
            {{17, 0.04, 0.03, 17}, {1, 0.04, 0.03, -1}}, ""},
        {"trigger then frame at one time: the first answer has the record", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.trigger(0.04, 1);
                d.frame(0.04, 17);
                d.imuRange(3, 5);
            },
            {{1, 0.04, 0.03, 17}, {17, 0.04, 0.03, -1}}, ""},
        {"requests at times that are not finite are ignored", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.trigger(std::nan(""), 1);
                d.trigger(std::numeric_limits<double>::infinity(), 2);
                d.trigger(0.015, 3);
                d.imuRange(3, 4);
            },
            {{3, 0.015, 0.01, -1}}, ""},
        {"frame requests are shifted by the time shift", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.frontEnd->setTimeShift(0.01);
                d.frame(0.05, 4);
                d.imuRange(3, 5);
            },
            {{4, 0.05 - 0.01, 0.03, 4}}, ""},
        {"without delay an output waits for a sample later than it", 0,
            [](Driver &d) {
                d.imuRange(0, 5);
                d.output(0.05, 3.0);
                d.trigger(0.05, 1);
                EXPECT_TRUE(d.answers().empty());
                d.imu(0.06);
            },
            {{1, 0.05, 3.0, -1}}, ""},
        {"with a delay an output waits for a sample that much later", 0.015,
            [](Driver &d) {
                d.imuRange(0, 6);
                d.output(0.05, 3.0);
                d.trigger(0.055, 1);
                d.imu(0.06 + 1e-9);
                EXPECT_TRUE(d.answers().empty());
                d.imu(0.07);
            },
            {{1, 0.055, 3.0, -1}}, ""},
        {"one more answer goes out after the back end stops publishing", 0,
            [](Driver &d) {
                for (int i = 0; i <= 20; ++i) {
                    if (i % 2 == 1) d.trigger(i / 100.0 + 0.005, i);
                    d.imu(i / 100.0);
                    // Outputs arrive with their own sample, published at 0
                    // and 0.15 only.
                    if (i % 5 == 0) d.output(i / 100.0, 0.0, i == 0 || i == 15);
                }
            },
            {{1, 0.01 + 0.005, 0.01, -1}, {3, 0.03 + 0.005, 0.03, -1}, {5, 0.05 + 0.005, 0.0, -1},
                {15, 0.15 + 0.005, 0.0, -1}, {17, 0.17 + 0.005, 0.02, -1}, {19, 0.19 + 0.005, 0.04, -1}},
            ""},
        {"a request older than the last answered one is discarded with a warning", 0,
            [](Driver &d) {
                d.output(0.0, 0.0);
                d.imuRange(0, 5);
                d.trigger(0.045, 1);
                d.trigger(0.03, 2);
                d.output(0.05, 1.0);
                d.imu(0.06);
            },
            {{1, 0.045, 0.04, -1}}, "Velmora WARN: unexpected trigger time, discarding\n"},
        {"a request that cannot be answered when a newer output is applied is discarded with a warning", -0.1,
            [](Driver &d) {
                // A negative delay applies outputs before the IMU reaches
                // them.
                d.output(0.0, 0.0);
                d.imuRange(0, 2);
                d.trigger(0.03, 1);
                d.output(0.05, 1.0);
            },
            {}, "Velmora WARN: discarding trigger 0.03\n"},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = frontEndParameters();
        parameters.odometry.frontendOutputDelay = c.outputDelay;
        Driver driver(parameters);
        const velmora_test::CapturedOutput log = velmora_test::captureOutput([&] { c.script(driver); });
        EXPECT_EQ(log.err, c.warnings);
        const std::vector<Output> &answers = driver.answers();
        ASSERT_EQ(answers.size(), c.expected.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const Output &out = answers[i];
            const Answer &expected = c.expected[i];
            EXPECT_EQ(out.tag, expected.tag) << i;
            EXPECT_EQ(out.time, expected.time) << i;
            EXPECT_NEAR(out.position.x(), expected.x, 1e-12) << i;
            EXPECT_EQ(out.orientation, Vector4d(1, 0, 0, 0)) << i;
            if (expected.record < 0) {
                EXPECT_EQ(out.frameVisualization, nullptr) << i;
            } else {
                ASSERT_NE(out.frameVisualization, nullptr) << i;
                EXPECT_EQ(out.frameVisualization->vpsCamera, static_cast<std::size_t>(expected.record)) << i;
            }
            // Answers are not at a frame's time: their features have no
            // pixels.
            ASSERT_NE(out.pointFeatures, nullptr);
            for (const odometry::PointFeature &feature : *out.pointFeatures) {
                EXPECT_EQ(feature.u, -1.0f);
                EXPECT_EQ(feature.v, -1.0f);
            }
        }
    }
}

struct SmoothingCase {
    const char *name;
    // The new output's position relative to the old dead reckoning.
    Vector3d jump;
    bool smoothed;
};

// An output at 0 moving at 1 m/s, then at 0.1 one that differs from the
// dead reckoning by a position jump and a 3 degree turn. Smoothing lasts
// (0.1 - 0) / 0.1 = 1 s.
TEST(FrontEndSmoothing, TheJumpToANewOutputIsBlendedOutUnlessItIsTooLarge) {
    const SmoothingCase cases[] = {
        {"small jump", Vector3d(0.02, 0.01, 0), true},
        {"jump at the limit", Vector3d(0.2, 0, 0), false},
        {"large jump", Vector3d(0.15, 0.2, 0), false},
    };
    const double angle = 3.0 * M_PI / 180;
    const Vector4d turned(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
    for (const SmoothingCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = frontEndParameters();
        parameters.odometry.frontendSmoothing = true;
        parameters.odometry.frontendSmoothingFactor = 0.1f;
        parameters.odometry.frontendSmoothingMaxJump = 0.2;
        Driver d(parameters);
        d.output(0.0, 0.0);
        d.imuRange(0, 9);
        d.trigger(0.085, 1);
        // The old dead reckoning's last state is at 0.09: x = 0.09.
        const Vector3d old(0.09, 0, 0);
        const Vector3d newPosition = old + c.jump;
        Output o;
        o.time = 0.1;
        o.position = newPosition;
        o.orientation = turned;
        o.velocity = Vector3d(1, 0, 0);
        d.imu(0.1);
        d.frontEnd->addOutput(o, true);
        d.imu(0.11);
        ASSERT_EQ(d.answers().size(), 1u);

        // Right after: the old dead-reckoned pose, or the new one at once.
        d.trigger(0.1, 2);
        ASSERT_EQ(d.answers().size(), 2u);
        const Output &first = d.answers()[1];
        if (c.smoothed) {
            EXPECT_LT((first.position - old).norm(), 1e-12);
            EXPECT_LT(angleBetween(first.orientation, Vector4d(1, 0, 0, 0)), 1e-9);
        } else {
            EXPECT_LT((first.position - newPosition).norm(), 1e-12);
            EXPECT_LT(angleBetween(first.orientation, turned), 1e-9);
        }

        // Then towards the new dead reckoning (new position + 1 m/s since
        // 0.1, the turn kept), getting closer with every answer, and on it
        // once the second of smoothing has run out.
        double previousGap = 1e9;
        for (int i = 12; i <= 125; ++i) {
            d.trigger((i - 1) / 100.0 + 0.005, 100 + i);
            d.imu(i / 100.0);
            const Output &out = d.answers().back();
            ASSERT_EQ(out.tag, 100 + i);
            const double stateTime = (i - 1) / 100.0;
            const Vector3d target = newPosition + Vector3d(stateTime - 0.1, 0, 0);
            const double gap = (out.position - target).norm() + angleBetween(out.orientation, turned);
            if (!c.smoothed) {
                EXPECT_LT(gap, 1e-9) << stateTime;
            } else if (stateTime < 1.1 - 1e-9) {
                EXPECT_LT(gap, previousGap) << stateTime;
                EXPECT_GT(gap, 0.0) << stateTime;
            } else {
                EXPECT_LT(gap, 1e-9) << stateTime;
            }
            previousGap = gap;
        }
    }
}

// The caller's input thread feeds 60 s of IMU samples with 10 Hz triggers
// and 5 Hz frames; a back-end thread hands in outputs at 50 ms steps once
// the input has passed them; a third thread polls. Every request is answered
// exactly once, in order, and every frame answer carries its own record.
TEST(FrontEndThreads, InputOutputsAndPollingOnThreeThreadsLoseAndRepeatNoRequest) {
    const std::unique_ptr<FrontEnd> frontEnd = FrontEnd::create(frontEndParameters());
    const int samples = 60 * 200;
    const int lastRequest = 59 * 200; // the IMU runs one more second
    std::atomic<int> inputSample{-1};
    std::atomic<int> outputs{0};
    std::atomic<bool> inputDone{false};

    std::thread backEnd([&] {
        for (int k = 0; k < samples / 10; ++k) {
            // Sleeping rather than spinning leaves the cores to the input
            // thread (and keeps the run short under ThreadSanitizer).
            while (inputSample.load() < 10 * k) std::this_thread::sleep_for(std::chrono::microseconds(50));
            Output o;
            o.time = k / 20.0;
            o.orientation = Vector4d(1, 0, 0, 0);
            o.velocity = Vector3d(0.1, 0, 0);
            o.position = Vector3d(o.time * 0.1, 0, 0);
            frontEnd->addOutput(o, true);
            frontEnd->setTimeShift(0.0);
            outputs.store(k + 1);
        }
    });
    std::vector<Output> answers;
    std::thread poller([&] {
        Output out;
        for (;;) {
            const bool done = inputDone.load();
            while (frontEnd->pollOutput(out)) answers.push_back(out);
            if (done) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<int> expected;
    for (int i = 0; i < samples; ++i) {
        // The input runs at most 100 ms ahead of the back end, as it does
        // live: every output restarts the dead reckoning and integrates again
        // the samples answered after it.
        while (i > 10 * outputs.load() + 20) std::this_thread::sleep_for(std::chrono::microseconds(50));
        const double t = i / 200.0;
        if (i <= lastRequest && i % 20 == 0) {
            frontEnd->addTrigger(t, 2 * i);
            expected.push_back(2 * i);
        }
        if (i <= lastRequest && i % 40 == 10) {
            auto *record = new odometry::FrameVisualization();
            record->vpsCamera = static_cast<std::size_t>(2 * i + 1);
            frontEnd->addFrame(
                t, 2 * i + 1, FrontEnd::Visualization(record, [](odometry::FrameVisualization *r) { delete r; }));
            expected.push_back(2 * i + 1);
        }
        frontEnd->addImu(stillPair(t));
        inputSample.store(i);
    }
    // The back end's last outputs are in before the input is declared done.
    backEnd.join();
    inputDone.store(true);
    poller.join();

    std::vector<int> tags;
    for (const Output &out : answers) {
        tags.push_back(out.tag);
        if (out.tag % 2 == 1) {
            ASSERT_NE(out.frameVisualization, nullptr) << out.tag;
            EXPECT_EQ(out.frameVisualization->vpsCamera, static_cast<std::size_t>(out.tag));
        } else {
            EXPECT_EQ(out.frameVisualization, nullptr) << out.tag;
        }
    }
    EXPECT_EQ(tags, expected);
}

} // namespace

} // namespace test_front_end
