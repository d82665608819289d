// Odometry control's reset and delivery rules over a scripted back end, and
// its plumbing (altitude base, commands, triggers) with and without the
// "vio" thread.
#include "codegen/parameters.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/control.hpp"
#include "odometry/visual/debug_api.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_control {

namespace {

// What every scripted back end shares: the label of each frame (by frame
// number, across resets), and the record of what control did.
struct Script {
    std::vector<int> labels;
    int backEnds = 0;
    std::vector<double> altitudes;
    int lockBiases = 0;
    int conditions = 0;
    std::vector<std::string> calls;
    // What the back ends answer when asked whether they can go on lost.
    bool ridesOutLoss = false;
};

class ScriptedBackEnd : public odometry::BackEnd {
public:
    explicit ScriptedBackEnd(Script &script) : script(script) { ++script.backEnds; }

    void lockBiases() override { ++script.lockBiases; }
    void conditionOnLastPose() override { ++script.conditions; }
    void connectDebugAPI(odometry::DebugAPI &) override { script.calls.push_back("connect"); }
    std::string getDebugStatus() const override { return "scripted " + std::to_string(script.backEnds); }
    int processSyncedSample(odometry::SyncedSample &sample, odometry::Output &out) override {
        time = sample.imu.time;
        hasTime = true;
        if (sample.hasAltitude) script.altitudes.push_back(sample.altitude.altitude);
        if (!sample.frameSet) return 0;
        const int frame = sample.frameSet->index - 1000;
        out.label = frame < static_cast<int>(script.labels.size()) ? script.labels[static_cast<std::size_t>(frame)] : 0;
        out.tag = sample.frameSet->index;
        out.position = Eigen::Vector3d(time, 0, 0);
        out.orientation = Eigen::Vector4d(1, 0, 0, 0);
        return 1;
    }
    void addPoseSample(const odometry::SampleSync::PoseSample &) override {}
    void computeOutput(double t, odometry::Output &out, bool atTrigger) override {
        EXPECT_TRUE(atTrigger);
        out.position = Eigen::Vector3d(t, 1, 0);
    }
    void setInitialPose(const Eigen::Vector3d &p, const Eigen::Vector4d &) override {
        script.calls.push_back("setInitialPose " + std::to_string(p.x()));
    }
    bool getTime(double &t) const override {
        t = hasTime ? time : -1;
        return hasTime;
    }
    double getTimeShift() const override { return 0; }
    Eigen::Vector3d getLastGoodPosition() const override { return Eigen::Vector3d(time, 0, 0); }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
    Eigen::MatrixXd copyCovariance() const override { return Eigen::MatrixXd(); }
    int getTrackStateStart() const override { return 0; }
    void copyOutputState(Eigen::VectorXd &, Eigen::MatrixXd &) const override {}
    bool canRideOutLoss() const override { return script.ridesOutLoss; }

private:
    Script &script;
    double time = -1;
    bool hasTime = false;
};

struct Delivered {
    double time;
    int tag;
    int label;
    double x, y;
};

class ControlRun {
public:
    ControlRun(odometry::Parameters &parameters, Script &script) : script(script) {
        control = odometry::Control::create(
            parameters,
            [this](const odometry::Output &out) {
                std::lock_guard<std::mutex> lock(mutex);
                delivered.push_back({out.time, out.tag, out.label, out.position.x(), out.position.y()});
            },
            [&script](std::unique_ptr<odometry::BackEnd>) -> std::unique_ptr<odometry::BackEnd> {
                return std::make_unique<ScriptedBackEnd>(script);
            });
    }

    // IMU at 100 Hz from `from` to `to`, a frame set every 0.1 s.
    void feed(double from, double to) {
        for (int i = static_cast<int>(std::lround(from * 100)); i <= static_cast<int>(std::lround(to * 100)); ++i) {
            const double t = i / 100.0;
            if (i % 10 == 0 && i / 10 < frameLimit) {
                auto frameSet = std::make_shared<tracker::FrameSet>();
                frameSet->time = t;
                frameSet->index = 1000 + i / 10;
                control->addFrameSet(frameSet);
            }
            control->addGyro(t, Eigen::Vector3d::Zero());
            control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
        }
    }

    // Returns once the back end has processed the samples up to t (the
    // "vio" thread may lag behind the input).
    void waitUntilProcessed(double t) {
        if (!threaded) return;
        for (;;) {
            double processed = -1;
            control->enqueueAndWaitVisualizationHelper(
                [&processed](const odometry::BackEnd &backEnd) { backEnd.getTime(processed); });
            if (processed >= t) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<Delivered> take() {
        control.reset();
        return delivered;
    }

    std::unique_ptr<odometry::Control> control;
    Script &script;
    bool threaded = false;
    // Frames stop here; the IMU goes on, so the last frame is processed.
    int frameLimit = 1 << 30;
    std::mutex mutex;
    std::vector<Delivered> delivered;
};

struct RulesCase {
    const char *name;
    std::vector<int> labels; // one per frame, 10 frames per second
    std::map<std::string, bool> switches;
    std::vector<int> deliveredLabels;
    // Control's own resets, in order: 'k' keeping the pose, 'n' not.
    std::string resets;
};

class ControlRulesTest : public testing::TestWithParam<RulesCase> {};

TEST_P(ControlRulesTest, DeliveryAndResets) {
    const RulesCase &c = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    for (const auto &[name, value] : c.switches) {
        if (name == "outputWhileInitializing") parameters.odometry.outputWhileInitializing = value;
        if (name == "outputWhenLost") parameters.odometry.outputWhenLost = value;
        if (name == "outputAlways") parameters.odometry.outputAlways = value;
        if (name == "outputAtFrames") parameters.odometry.outputAtFrames = value;
        if (name == "resetWhenLost") parameters.odometry.resetWhenLost = value;
        if (name == "resetIfNotInitialized") parameters.odometry.resetIfNotInitialized = value;
    }
    Script script;
    script.labels = c.labels;
    const auto ridesOut = c.switches.find("ridesOutLoss");
    script.ridesOutLoss = ridesOut != c.switches.end() && ridesOut->second;
    ControlRun run(parameters, script);
    run.frameLimit = static_cast<int>(c.labels.size());
    run.feed(0.0, 0.1 * double(c.labels.size()) + 0.2);
    const std::vector<Delivered> delivered = run.take();

    std::vector<int> labels;
    for (const Delivered &d : delivered) labels.push_back(d.label);
    EXPECT_EQ(labels, c.deliveredLabels);
    std::string resets;
    std::size_t keeping = 0;
    for (const std::string &call : script.calls) {
        if (call.rfind("setInitialPose", 0) == 0) ++keeping;
    }
    // Every reset made a back end; those keeping the pose set one on it.
    EXPECT_EQ(script.backEnds - 1, static_cast<int>(c.resets.size()));
    EXPECT_EQ(keeping, static_cast<std::size_t>(std::count(c.resets.begin(), c.resets.end(), 'k')));
    for (const Delivered &d : delivered) EXPECT_EQ(d.tag, 1000 + static_cast<int>(std::lround(d.time * 10))) << d.time;
}

std::vector<int> repeat(int label, int count) {
    return std::vector<int>(static_cast<std::size_t>(count), label);
}

std::vector<int> join(std::vector<int> a, const std::vector<int> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(Table, ControlRulesTest,
    testing::Values(
        // Labels 0 and 1 are not delivered; the first 2 is.
        RulesCase{"InitialisingThenTracking", {0, 0, 1, 1, 2, 2}, {}, {2, 2}, ""},
        RulesCase{"WhileInitializing", {0, 1, 2}, {{"outputWhileInitializing", true}}, {0, 1, 2}, ""},
        RulesCase{"Always", {0, 1, 2, 3, 0}, {{"outputAlways", true}, {"resetWhenLost", false}}, {0, 1, 2, 3, 3}, ""},
        RulesCase{"NotAtFrames", {2, 2, 2}, {{"outputAtFrames", false}}, {}, ""},
        // Lost after tracking: reset keeping the pose, delivered once; the
        // new back end's 0s keep the stored 3 and are not delivered.
        RulesCase{"LostAfterTracking", {2, 3, 0, 0, 0}, {}, {2, 3}, "k"},
        RulesCase{"LostDeliveredWhenAsked", {2, 3, 3}, {{"outputWhenLost", true}, {"resetWhenLost", false}},
            {2, 3, 3}, ""},
        RulesCase{"LostTwiceDeliveredOnce", {2, 3, 3}, {{"resetWhenLost", false}}, {2, 3}, ""},
        // A back end that can go on by its IMU is not reset; when its
        // tracking returns its outputs are delivered again.
        RulesCase{"LostRiddenOut", {2, 3, 3, 2}, {{"ridesOutLoss", true}}, {2, 3, 2}, ""},
        // Never tracking: reset without the pose once resetTimeout (3 s)
        // passed since the first output, then again 3 s later.
        RulesCase{"NeverTracking", repeat(0, 70), {}, {}, "nn"},
        RulesCase{"NeverTrackingKept", repeat(0, 70), {{"resetIfNotInitialized", false}}, {}, ""},
        // Tracking, then 0 later than resetTimeout: reset keeping the pose
        // at once, the output carries the stored 2 and is delivered.
        RulesCase{"BackToZeroLate", join(repeat(2, 35), {0, 2}), {}, join(repeat(2, 35), {2, 2}), "k"},
        RulesCase{"BackToZeroEarly", {2, 0, 2}, {}, {2, 2, 2}, ""}),
    [](const testing::TestParamInfo<RulesCase> &info) { return std::string(info.param.name); });

TEST(ControlTest, TriggersGiveTheBackEndsOutputWithTheirTags) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    Script script;
    script.labels = repeat(2, 10);
    ControlRun run(parameters, script);
    run.feed(0.0, 0.3);
    run.control->addTrigger(0.33, 7);
    run.control->addTrigger(0.36, 8);
    run.feed(0.31, 0.6);
    const std::vector<Delivered> delivered = run.take();
    std::vector<Delivered> triggers;
    for (const Delivered &d : delivered) {
        if (d.y == 1) triggers.push_back(d);
    }
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_DOUBLE_EQ(triggers[0].time, 0.33);
    EXPECT_EQ(triggers[0].tag, 7);
    EXPECT_DOUBLE_EQ(triggers[0].x, 0.33);
    EXPECT_EQ(triggers[1].tag, 8);
}

class ControlThreadTest : public testing::TestWithParam<bool> {};

TEST_P(ControlThreadTest, AltitudeCommandsAndStatusReachTheBackEnd) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = GetParam();
    parameters.odometry.blockingReplay = true;
    parameters.odometry.relativeAltitude = true;
    Script script;
    script.labels = repeat(2, 20);
    ControlRun run(parameters, script);
    run.threaded = GetParam();
    // One attached altitude empties the synchroniser's queue, so each one
    // goes in after the previous one was used.
    run.feed(0.0, 0.4);
    run.waitUntilProcessed(0.2);
    run.control->addAltitude(0.35, 100.0f);
    run.feed(0.41, 0.8);
    run.waitUntilProcessed(0.6);
    run.control->addAltitude(0.75, 101.0f);
    run.feed(0.81, 1.2);
    run.waitUntilProcessed(1.0);
    run.control->addAltitude(1.15, 99.0f);
    run.control->lockBiases();
    run.control->conditionOnLastPose();
    odometry::DebugAPI handle;
    run.control->connectDebugAPI(handle);
    run.feed(1.21, 1.6);
    EXPECT_EQ(run.control->getDebugStatus(), "scripted 1");
    std::atomic<int> seen{0};
    run.control->enqueueAndWaitVisualizationHelper([&seen](const odometry::BackEnd &backEnd) {
        double t = 0;
        if (backEnd.getTime(t) && t > 1.0) ++seen;
    });
    EXPECT_EQ(seen.load(), 1);
    run.take();
    EXPECT_EQ(script.altitudes, (std::vector<double>{0, 1, -1}));
    EXPECT_EQ(script.lockBiases, 1);
    EXPECT_EQ(script.conditions, 1);
    EXPECT_EQ(script.calls, std::vector<std::string>{"connect"});
}

// With a front end, frame times and triggers are requests that reach the
// callback only through pollOutputs, in time order, answered from the
// newest back-end output (whose x is its time: the scripted back end does
// not move) while it is published, and once more after the lost output.
TEST_P(ControlThreadTest, WithAFrontEndRequestsAreAnsweredThroughPolling) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = GetParam();
    parameters.odometry.blockingReplay = true;
    parameters.odometry.useFrontend = true;
    parameters.odometry.resetWhenLost = false;
    Script script;
    script.labels = join(repeat(2, 5), {3});
    ControlRun run(parameters, script);
    run.threaded = GetParam();
    std::vector<int> requests;
    for (int i = 0; i < 10; ++i) {
        run.feed(i * 0.1, i * 0.1 + 0.04);
        run.control->addTrigger(i * 0.1 + 0.045, 50 + i);
        run.feed(i * 0.1 + 0.05, i * 0.1 + 0.09);
        requests.push_back(1000 + i);
        requests.push_back(50 + i);
    }
    run.feed(1.0, 1.5);
    for (int i = 10; i <= 15; ++i) requests.push_back(1000 + i);
    run.waitUntilProcessed(1.2);
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        EXPECT_TRUE(run.delivered.empty());
    }
    run.control->pollOutputs();
    const std::vector<Delivered> delivered = run.take();

    ASSERT_FALSE(delivered.empty());
    std::vector<int> tags;
    for (const Delivered &d : delivered) tags.push_back(d.tag);
    ASSERT_LE(tags.size(), requests.size());
    EXPECT_EQ(tags, std::vector<int>(requests.begin(), requests.begin() + static_cast<long>(tags.size())));
    // Answers from the tracking outputs, then at most one from a lost one
    // (with the "vio" thread behind, the tracking outputs may have answered
    // every request before the lost one arrived; with it ahead, several lost
    // outputs may have replaced one another before the next request was
    // answered, so the one answer after tracking stopped may come from any
    // of them).
    for (std::size_t i = 0; i + 1 < delivered.size(); ++i) {
        EXPECT_LE(delivered[i].x, 0.4 + 1e-12) << delivered[i].tag;
        EXPECT_EQ(delivered[i].label, 2);
    }
    EXPECT_LE(delivered.back().x, (GetParam() ? 1.5 : 0.5) + 1e-12);
    EXPECT_EQ(delivered.back().label, delivered.back().x > 0.45 ? 3 : 2);
    if (!GetParam()) {
        // In the caller's thread each output is applied with the sample
        // after its own, so a frame's request is answered from the output
        // before it, and the lost output answers one request.
        EXPECT_EQ(tags, (std::vector<int>{1000, 50, 1001, 51, 1002, 52, 1003, 53, 1004, 54, 1005, 55}));
        EXPECT_NEAR(delivered.back().x, 0.5, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ControlThreadTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "VioThread" : "CallerThread"; });

TEST(ControlDeathTest, InvalidLabelsAreFatal) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    Script script;
    script.labels = {4};
    EXPECT_DEATH(
        {
            ControlRun run(parameters, script);
            run.feed(0.0, 0.3);
        },
        "invalid label");
}

} // namespace

} // namespace test_control
