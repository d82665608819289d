// The depth-camera session. Its parts first: the output queue (capacity,
// errors in their place, waiters woken by close) and the exposure command
// against a numpy reference. Then sessions on a scripted device
// (session_devices.py), whose queues hold exactly the messages a test puts
// there: the engine input and hooks of every camera mode, read back from the
// engine's recording; the lifecycle; bad pictures, raising hooks and
// failing depthai calls; the USB speed check. Last, sessions on the
// simulated device playing the rendered device capture in lockstep: outputs
// that follow the true poses, the exposure loop closed, an error after
// outputs.

#include "device_calibration.hpp"
#include "exposure_control.hpp"
#include "pipeline.hpp"
#include "session.hpp"
#include "session_outputs.hpp"

#include "evaluation/trajectory_error.hpp"
#include "support/embedded_python.hpp"
#include "support/log_capture.hpp"

#include <velmora/mapping.hpp>
#include <velmora/vio_output.hpp>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_session {

namespace py = pybind11;

namespace {

using velmora::VioOutput;
using velmora::daiPlugin::Configuration;
using velmora::daiPlugin::Pipeline;
using velmora::daiPlugin::Session;
using velmora::daiPlugin::internal::ExposureHistory;
using velmora::daiPlugin::internal::ExposureRecord;
using velmora::daiPlugin::internal::SessionOutputs;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;

// The import runs on each call, but Python returns the module it already has loaded, so every
// helper works on the same module state. The caller must hold the interpreter lock.
py::module_ devices() { return py::module_::import("session_devices"); }

// Names of the process's threads that a session or its engine runs.
Lines sessionThreads() {
    // Linux keeps one directory per thread here, with the thread's name in its comm file, cut to
    // 15 characters. A thread that ends between the listing and the read leaves the name empty and
    // is passed over. A name is listed once per thread carrying it, in directory order, so callers
    // compare the whole list only with an empty one and otherwise count a name.
    Lines names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "daiReader" || name == "vio" || name == "vioOutput" || name == "allOutput" ||
            name == "mapperOutput" || name == "RecJSONL") {
            names.push_back(name);
        }
    }
    return names;
}

// Polls `done` (with the interpreter lock) until it holds, sleeping without
// the lock in between so that the session's reader and the device run. A
// deadline only keeps a broken run from hanging.
[[maybe_unused]] bool waitUntil(const std::function<bool()> &done, double seconds = 300) {
    // The steady clock does not jump when the system time is set, so the limit stays a true
    // duration.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so a condition that has come true after the
    // last sleep counts as success even when the time is up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The release lasts for the rest of the loop body only: the lock is back before `done`
        // runs again, which matters because most conditions touch Python objects or the session.
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::unique_ptr<Pipeline> pipelineFor(const Configuration &configuration) {
    return std::make_unique<Pipeline>(py::module_::import("depthai").attr("Pipeline")(), configuration);
}

// The error a call raises, as "TYPE: text" (TYPE "runtime_error" for a
// native error, else the Python exception's name), or "" for none.
std::string errorOf(const std::function<void()> &call) {
    // The Python exception is caught first, because in some pybind11 releases error_already_set
    // derives from std::runtime_error and would otherwise lose its Python type name.
    // invalid_argument is a logic_error, so the last handler would not cover it. Exceptions of
    // other types pass through and fail the test.
    try {
        call();
    } catch (py::error_already_set &e) {
        // Reading the type and the value needs the interpreter lock, so a call that may raise a
        // Python error must not be wrapped on a thread that lacks the lock.
        return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
    } catch (const std::invalid_argument &e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error &e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------
// The output queue

class TestOutput : public VioOutput {
public:
    // An output made from a time carries nothing else, which is enough for the queue tests: they
    // recognise an output by pose.time. An output made from a camera pose leaves its own pose at
    // the default and answers getCameraPose with the given one, whatever index is asked for.
    explicit TestOutput(double time) { pose.time = time; }
    explicit TestOutput(const velmora::CameraPose &primary) : primary(primary) {}
    velmora::CameraPose getCameraPose(int) const override { return primary; }

private:
    velmora::CameraPose primary;
};

std::shared_ptr<const VioOutput> output(double time) { return std::make_shared<TestOutput>(time); }

// The value -1 stands for a result without an output, be it an error, a closed queue or nothing.
// It cannot be mistaken for an output, since the times pushed by these tests start at 0.
double timeOf(const SessionOutputs::Next &next) { return next.output ? next.output->pose.time : -1.0; }

TEST(SessionOutputs, AnErrorComesAfterTheOutputsQueuedBeforeItAndOnce) {
    SessionOutputs outputs;
    EXPECT_FALSE(outputs.hasOutput());
    // The queue is built as 1, 2, error, 3 and read back in that order. take and wait are mixed on
    // purpose of the check: both must draw from the same sequence, and wait must not block while
    // something is queued.
    outputs.push(output(1));
    outputs.push(output(2));
    EXPECT_TRUE(outputs.keepError(std::make_exception_ptr(std::runtime_error("first"))));
    // One error at a time: the caller reports the others.
    EXPECT_FALSE(outputs.keepError(std::make_exception_ptr(std::runtime_error("second"))));
    outputs.push(output(3));
    EXPECT_EQ(timeOf(outputs.take()), 1);
    EXPECT_EQ(timeOf(outputs.wait()), 2);
    EXPECT_TRUE(outputs.hasOutput());
    SessionOutputs::Next next = outputs.take();
    // An error takes up a result of its own. It is not attached to the output before or after it,
    // so output 3 is still there for the next take.
    ASSERT_TRUE(next.error);
    EXPECT_FALSE(next.output);
    EXPECT_EQ(errorOf([&] { std::rethrow_exception(next.error); }), "runtime_error: first");
    EXPECT_EQ(timeOf(outputs.take()), 3);
    next = outputs.take();
    // On an open, empty queue take returns at once with all three fields unset. That closed is
    // unset too is what lets a reader tell "nothing yet" from "nothing ever again".
    EXPECT_FALSE(next.output || next.error || next.closed);
    // A new error may be kept once the first is out.
    EXPECT_TRUE(outputs.keepError(std::make_exception_ptr(std::runtime_error("third"))));
    EXPECT_TRUE(outputs.wait().error);
}

TEST(SessionOutputs, AFullQueueDropsTheOldestWithOneWarningAndKeepsAnErrorInPlace) {
    SessionOutputs outputs;
    const std::string err = velmora_test::captureOutput([&] {
        // The error is placed after output 499. By the end 1200 - 1000 = 200 outputs have been
        // dropped from the front, so 300 of the first 500 are left ahead of the error. The error
        // itself takes none of the 1000 places: all of 200 to 1199 must come out around it.
        for (int k = 0; k < 500; ++k) outputs.push(output(k));
        outputs.keepError(std::make_exception_ptr(std::runtime_error("after 500")));
        for (int k = 500; k < 1200; ++k) outputs.push(output(k));
    }).err;
    EXPECT_EQ(err, "Velmora SDK: WARN: 1000 outputs wait unread: the oldest are dropped from now on (read them with "
                   "getOutput or waitForOutput)\n");
    // 1200 pushed, 1000 kept: 200 to 499 before the error, 500 to 1199 after.
    for (int k = 200; k < 500; ++k) ASSERT_EQ(timeOf(outputs.take()), k);
    EXPECT_TRUE(outputs.take().error);
    for (int k = 500; k < 1200; ++k) ASSERT_EQ(timeOf(outputs.take()), k);
    EXPECT_FALSE(outputs.hasOutput());
    // Past the capacity again: no second warning.
    const std::string later = velmora_test::captureOutput([&] {
        // With 1001 outputs pushed into the emptied queue exactly one is dropped, number 0, so the
        // next take gives 1. The queue still drops silently, as the warning is given once per
        // queue and not once per overflow.
        for (int k = 0; k < 1001; ++k) outputs.push(output(k));
    }).err;
    EXPECT_EQ(later, "");
    EXPECT_EQ(timeOf(outputs.take()), 1);
}

TEST(SessionOutputs, CloseWakesEveryWaiterAndDropsWhatWaits) {
    SessionOutputs outputs;
    // The vector has its final size before the threads start. Each waiter writes only its own
    // element, and the elements are read after the joins, so no lock is needed.
    std::vector<SessionOutputs::Next> woken(2);
    std::vector<std::thread> waiters;
    // The index is captured by value, because the loop variable has changed or gone by the time
    // the thread uses it.
    for (int k = 0; k < 2; ++k) waiters.emplace_back([&, k] { woken[k] = outputs.wait(); });
    // A third thread closes while both wait (or before they start: the same).
    std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outputs.close();
    }).join();
    for (std::thread &waiter : waiters) waiter.join();
    for (const SessionOutputs::Next &next : woken) {
        EXPECT_TRUE(next.closed);
        EXPECT_FALSE(next.output || next.error);
    }
    // After close a push is ignored, and keepError returns false to tell its caller that the error
    // was not stored. A later wait returns at once with closed set instead of blocking.
    outputs.push(output(1));
    EXPECT_FALSE(outputs.keepError(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_FALSE(outputs.hasOutput());
    EXPECT_TRUE(outputs.wait().closed);
}

TEST(SessionOutputs, CloseHandsTheErrorNotYetTakenToTheCloser) {
    SessionOutputs outputs;
    // With no error kept, close returns a null exception pointer, which tests as false.
    EXPECT_FALSE(outputs.close());
    SessionOutputs kept;
    kept.push(output(1));
    EXPECT_TRUE(kept.keepError(std::make_exception_ptr(std::runtime_error("kept"))));
    // Output 1 waits ahead of the error and is discarded by close, but the error is handed over.
    // Otherwise a failure that nobody had read would vanish with the queue. The hand-over happens
    // once: the second close below returns null.
    const std::exception_ptr error = kept.close();
    EXPECT_EQ(errorOf([&] { std::rethrow_exception(error); }), "runtime_error: kept");
    EXPECT_FALSE(kept.close());
    // An error already taken is not handed over again.
    SessionOutputs taken;
    EXPECT_TRUE(taken.keepError(std::make_exception_ptr(std::runtime_error("taken"))));
    EXPECT_TRUE(taken.take().error);
    EXPECT_FALSE(taken.close());
}

TEST(SessionOutputs, AFinishedEmptyQueueWakesItsWaiterWithNothing) {
    SessionOutputs outputs;
    SessionOutputs::Next next;
    std::thread waiter([&] { next = outputs.wait(); });
    // finish may run before or after the waiter has begun to wait. The result is the same, because
    // the finished state stays and a later wait on the empty queue returns at once.
    outputs.finish();
    waiter.join();
    // The waiter gets the same empty result that take gives on an empty queue, with closed unset.
    // Finishing differs from closing in that the queue still accepts and hands out outputs.
    EXPECT_FALSE(next.output || next.error || next.closed);
    // Outputs that still come are handed out.
    outputs.push(output(4));
    EXPECT_EQ(timeOf(outputs.wait()), 4);
}

// ---------------------------------------------------------------------------
// The exposure command

TEST(ExposureControl, TheCommandIsTheReferencesForEveryCase) {
    struct Case {
        const char *name;
        velmora::AutoExposureOutput correction;
        ExposureRecord frame;
    };
    // Arguments are the brightness change, the measured brightness, then the exposure limits and
    // the sensitivity limits, each as minimum and maximum. The frame next to it in a row holds the
    // exposure time and sensitivity the picture was taken with, and a time that plays no part
    // here.
    const auto correction = [](int change, int brightness, int minE, int maxE, int minS, int maxS) {
        velmora::AutoExposureOutput c;
        c.brightnessChange = change;
        c.brightness = std::uint8_t(brightness);
        c.minExposureTime = minE;
        c.maxExposureTime = maxE;
        c.minSensitivity = minS;
        c.maxSensitivity = maxS;
        return c;
    };
    // The rows are inputs only; the expected commands come from the reference. Some numbers are
    // chosen for their limits. A change of -100 on brightness 50 would give -50, below black. In
    // the wrapping row 250 * 9000000 = 2250000000 still fits 32 unsigned bits, while 250 *
    // 20000000 = 5000000000 passes 2^32 = 4294967296.
    const std::vector<Case> cases = {
        {"a dark frame: a longer exposure at the highest sensitivity", correction(82, 45, 1000, 30000, 100, 800),
            {1000, 800, 0}},
        {"a bright frame: a shorter exposure at the highest sensitivity", correction(-100, 227, 1000, 30000, 100, 800),
            {5000, 400, 0}},
        {"the bisection ends at the minimum exposure", correction(1, 120, 1000, 30000, 100, 800), {1000, 400, 0}},
        {"no exposure within the limits suffices: the maximum", correction(40, 100, 1000, 12000, 100, 800),
            {11000, 800, 0}},
        {"minimum above maximum exposure: the maximum", correction(30, 100, 5000, 2000, 100, 800), {3000, 400, 0}},
        {"sensitivity raised to its minimum", correction(-60, 200, 1000, 30000, 300, 800), {1000, 310, 0}},
        {"sensitivity lowered to its maximum", correction(254, 1, 1000, 30000, 100, 800), {1000, 120, 0}},
        {"a negative correction past the brightness counts as black", correction(-100, 50, 1000, 30000, 100, 800),
            {4000, 600, 0}},
        {"a black frame", correction(127, 0, 1000, 30000, 100, 800), {1000, 400, 0}},
        {"brightness times exposure wraps at 32 bits", correction(30, 250, 15000000, 20000000, 100, 800),
            {9000000, 700, 0}},
    };
    // Each row is worked out twice from the same numbers, natively and in Python, and must agree
    // exactly. The Python result is read as 64-bit integers, so that a reference value too large
    // for 32 bits shows up as a difference and not as a failed conversion.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto command = velmora::daiPlugin::internal::exposureCommand(c.correction, c.frame);
        const auto expected = devices()
                                  .attr("exposure_command")(
                                      py::make_tuple(c.correction.brightnessChange, int(c.correction.brightness),
                                          c.correction.minExposureTime, c.correction.maxExposureTime,
                                          c.correction.minSensitivity, c.correction.maxSensitivity),
                                      py::make_tuple(c.frame.exposureTime, c.frame.sensitivity))
                                  .cast<std::pair<long long, long long>>();
        EXPECT_EQ(command.exposureTime, expected.first);
        EXPECT_EQ(command.sensitivity, expected.second);
    }
}

TEST(ExposureControl, TheHistoryFindsAFrameByItsExactTimeAndForgetsOlderOnes) {
    ExposureHistory history;
    // Record k has exposure 1000 + k, sensitivity 100 + k and time 0.05 * k. The lookups repeat
    // the same product to get the identical double: 0.05 * 3 is 0.15000000000000002, so asking for
    // 0.15 would find nothing.
    for (int k = 0; k < 12; ++k) history.push({std::uint32_t(1000 + k), std::uint32_t(100 + k), 0.05 * k});
    // Ten kept: 0 and 1 are gone.
    EXPECT_FALSE(history.take(0.05 * 1));
    const auto third = history.take(0.05 * 3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->exposureTime, 1003u);
    EXPECT_EQ(third->sensitivity, 103u);
    // Taken, and 2 was dropped as older.
    EXPECT_FALSE(history.take(0.05 * 3));
    EXPECT_FALSE(history.take(0.05 * 2));
    // A time between records drops the older ones and finds nothing.
    EXPECT_FALSE(history.take(0.05 * 5 + 0.001));
    EXPECT_FALSE(history.take(0.05 * 5));
    // Record 6 is later than the time asked for in the failed lookup, so it was left in place: a
    // miss costs only the records older than the requested time.
    EXPECT_TRUE(history.take(0.05 * 6));
}

TEST(ExposureControl, AFrameMissingFromTheHistoryIsWarnedAboutAndGetsNoCommand) {
    ExposureHistory history;
    history.push({5000, 400, 1.25});
    velmora::AutoExposureOutput correction;
    correction.brightnessChange = 30;
    correction.brightness = 90;
    correction.minExposureTime = 1000;
    correction.maxExposureTime = 30000;
    correction.minSensitivity = 100;
    correction.maxSensitivity = 800;
    // The missing time is chosen earlier than the one record at 1.25. The failed lookup therefore
    // leaves that record in the history, and the second half of the test can still find it. A
    // later time, such as 1.3, would have dropped it.
    correction.time = 1.2;
    std::optional<velmora::daiPlugin::internal::ExposureCommand> command;
    EXPECT_EQ(velmora_test::captureOutput([&] {
        command = velmora::daiPlugin::internal::exposureCommandFor(history, correction);
    }).err,
        "Velmora SDK: WARN: Could not get exposure time and gain for image with timestamp=1.200000\n");
    EXPECT_FALSE(command);
    correction.time = 1.25;
    command = velmora::daiPlugin::internal::exposureCommandFor(history, correction);
    ASSERT_TRUE(command);
    // The command computation is compared with the reference in a test of its own. Here it only
    // serves as the expected value, so that a difference points to the lookup.
    const auto expected = velmora::daiPlugin::internal::exposureCommand(correction, {5000, 400, 1.25});
    EXPECT_EQ(command->exposureTime, expected.exposureTime);
    EXPECT_EQ(command->sensitivity, expected.sensitivity);
}


// ---------------------------------------------------------------------------
// Sessions on the scripted device

struct Scripted {
    // The session is declared last so that it is destroyed first, while the device it reads and
    // the Pipeline it came from still exist.
    std::unique_ptr<Pipeline> pipeline;
    py::object device;
    std::unique_ptr<Session> session;
};

Scripted scriptedPipeline(const Configuration &configuration, py::object usbSpeed = py::none()) {
    Scripted s;
    s.pipeline = pipelineFor(configuration);
    // Without a speed the constructor is called with no argument, so the default set in Python
    // applies. The session is left null: tests that change hooks or the device do so between this
    // call and startSession.
    s.device = usbSpeed.is_none() ? devices().attr("ScriptedDevice")() : devices().attr("ScriptedDevice")(usbSpeed);
    return s;
}

Scripted startScripted(const Configuration &configuration) {
    Scripted s = scriptedPipeline(configuration);
    s.session = s.pipeline->startSession(s.device);
    return s;
}

// The picture and feature streams the Pipeline made, by role.
py::list rolesOf(const Pipeline &pipeline) {
    py::list roles;
    // A handle is present only if this configuration made its stream. Because the roles are taken
    // from the Pipeline itself, a test never puts a message on a queue that the session does not
    // read.
    const std::pair<const velmora::daiPlugin::NodeHandle *, const char *> streams[] = {
        {&pipeline.xoutPrimary, "primary"}, {&pipeline.xoutSecondary, "secondary"},
        {&pipeline.xoutPrimaryScript, "primaryScript"}, {&pipeline.xoutSecondaryScript, "secondaryScript"},
        {&pipeline.xoutDepth, "depth"}, {&pipeline.xoutFeatures, "trackedFeatures"}};
    for (const auto &[node, role] : streams) {
        if (node->present()) roles.append(role);
    }
    return roles;
}

// Puts capture k on every stream of the Pipeline; `sizes` may change the
// size of some (a dict by role), `keyFrame` gives the Scripts a picture.
void putGroup(const Scripted &s, int k, bool keyFrame = true, const py::dict &sizes = py::dict(),
    const py::dict &options = py::dict()) {
    // The dictionary is built anew for each call, so the caller's one is not changed. The colour
    // sizes are entered first and the caller's sizes after them, which lets a test override either
    // one.
    py::dict sized;
    if (s.pipeline->configuration.useColor) {
        sized["primary"] = devices().attr("COLOR");
        sized["primaryScript"] = devices().attr("COLOR");
    }
    for (const auto &item : sizes) sized[item.first] = item.second;
    // The options are unpacked into Python keyword arguments, so {'data': array} becomes
    // data=array. A name that the Python function does not accept raises there.
    devices().attr("group")(s.device, k, rolesOf(*s.pipeline), sized, keyFrame, **options);
}

// Waits (without the interpreter lock) until the reader took everything.
bool allTaken(const Scripted &s) { return s.device.attr("wait_taken")().cast<bool>(); }

// An output that arrives is discarded and gives an empty string. Callers use this only where an
// error is the expected result.
std::string waitError(Session &session) {
    return errorOf([&] { session.waitForOutput(); });
}

TEST(Session, AFreshSessionHasNothingAndAClosedOneRefusesWhatNeedsTheEngine) {
    // Later checks compare the thread list with an empty one, which means something only if no
    // earlier test left a thread behind.
    ASSERT_EQ(sessionThreads(), Lines{});
    Scripted s = startScripted(Configuration());
    // Stereo with the feature tracker: depth and features, then the IMU.
    EXPECT_EQ(s.device.attr("opened").cast<Lines>(),
        (Lines{"velmora_depth 20 False", "velmora_trackedFeatures 20 False", "velmora_imu 50 False"}));
    EXPECT_FALSE(s.session->hasOutput());
    EXPECT_EQ(s.session->getOutput(), nullptr);
    EXPECT_EQ(errorOf([&] { s.session->work(); }), "runtime_error: Velmora SDK:  error: Session::work() is DEPRECATED");
    // The reader and the engine run.
    const Lines running = sessionThreads();
    // Only these two names are counted. The list also takes in the engine's output threads, and
    // its order is that of the directory, so comparing all of it would tie the test to more than
    // it needs.
    EXPECT_EQ(std::count(running.begin(), running.end(), "daiReader"), 1);
    EXPECT_EQ(std::count(running.begin(), running.end(), "vio"), 1);
    EXPECT_EQ(errorOf([&] { s.session->addTrigger(1.0, 3); }), "");

    // The colour camera's pose: the primary camera's, composed with the
    // colour camera's place relative to it, with its own intrinsics.
    const velmora::daiPlugin::DeviceCalibration calibration =
        velmora::daiPlugin::convertDeviceCalibration(Configuration(), velmora::Matrix4d{}, s.device);
    // The orientation is a unit quaternion: 0.1^2 + 0.3^2 + 0.2^2 = 0.14, so w is sqrt(0.86),
    // about 0.927. No component is zero and all three angles are involved, so swapped axes or a
    // transposed rotation would show up in the matrix.
    velmora::CameraPose primary;
    primary.pose.time = 2.5;
    primary.pose.position = {1.0, -2.0, 0.5};
    primary.pose.orientation = {0.1, -0.3, 0.2, std::sqrt(1.0 - 0.14)};
    const velmora::CameraPose color = s.session->getRgbCameraPose(TestOutput(primary));
    // Eigen's constructor takes w first, while the orientation above lists x, y, z, w.
    const Eigen::Quaterniond q(primary.pose.orientation.w, primary.pose.orientation.x, primary.pose.orientation.y,
        primary.pose.orientation.z);
    Eigen::Matrix4d primaryToWorld = Eigen::Matrix4d::Identity();
    primaryToWorld.topLeftCorner<3, 3>() = q.toRotationMatrix();
    primaryToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, -2.0, 0.5);
    // Read from the right: a point goes from the colour camera to the primary camera and then to
    // the world. With the factors swapped the rotation and the position would both be wrong.
    const Eigen::Matrix4d colorToWorld = primaryToWorld * calibration.colorToPrimary;
    const velmora::Matrix4d written = color.pose.asMatrix();
    // The pose holds a position and a quaternion, so its matrix has gone through a conversion and
    // back; hence the tolerance. The last row of the matrix is constant and is not compared. The
    // intrinsics further down undergo no such conversion and must match exactly.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(written[r][c], colorToWorld(r, c), 1e-6) << r << ", " << c;
    EXPECT_EQ(color.pose.time, 2.5);
    ASSERT_TRUE(color.camera);
    const velmora::Matrix3d k = color.camera->getIntrinsicMatrix();
    EXPECT_EQ(k[0][0], calibration.colorIntrinsics(0, 0));
    EXPECT_EQ(k[1][1], calibration.colorIntrinsics(1, 1));
    EXPECT_EQ(k[0][2], calibration.colorIntrinsics(0, 2));
    EXPECT_EQ(k[1][2], calibration.colorIntrinsics(1, 2));

    // After close the methods part ways: waitForOutput raises, because it would otherwise block
    // for ever, while hasOutput and getOutput just report that there is nothing. The calls that
    // feed the engine are refused with an error of their own, since the engine is gone.
    s.session->close();
    EXPECT_EQ(sessionThreads(), Lines{});
    EXPECT_EQ(waitError(*s.session), "runtime_error: Velmora SDK:  error: terminated during waitForOutput (not safe)");
    EXPECT_FALSE(s.session->hasOutput());
    EXPECT_EQ(s.session->getOutput(), nullptr);
    const std::string closed = "runtime_error: Velmora SDK:  error: the session is closed";
    const velmora::Matrix3d covariance{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_EQ(errorOf([&] { s.session->addTrigger(1.0, 3); }), closed);
    EXPECT_EQ(errorOf([&] { s.session->addAbsolutePose(velmora::Pose(), covariance, -1.0); }), closed);
    EXPECT_EQ(errorOf([&] { s.session->addGnss(1.0, velmora::WgsCoordinates(), covariance); }), closed);
    // Closing again must do nothing, and so must destroying a session that is already closed. An
    // exception from either would fail the test.
    s.session->close();
    s.session.reset();

    // Destroyed without close.
    Scripted other = startScripted(Configuration());
    // The destructor has to stop and join the threads itself; the list is read straight after it,
    // without polling.
    other.session.reset();
    EXPECT_EQ(sessionThreads(), Lines{});
}

TEST(Session, WaitersAreWokenByACloseFromAnotherThread) {
    Scripted s = startScripted(Configuration());
    // Sized before the threads start, so that each waiter writes its own element and nothing is
    // reallocated under it.
    std::vector<std::string> errors(2);
    std::vector<std::thread> waiters;
    {
        // The lock is given up for the whole block, joins included. A thread that needed it while
        // this one sat in a join holding it would never finish. The waiters do not hold the lock
        // either, which works because the error they get is a native one and errorOf then reads no
        // Python object.
        py::gil_scoped_release release;
        for (int k = 0; k < 2; ++k) waiters.emplace_back([&, k] { errors[k] = waitError(*s.session); });
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.session->close();
        }).join();
        for (std::thread &waiter : waiters) waiter.join();
    }
    for (const std::string &error : errors) {
        EXPECT_EQ(error, "runtime_error: Velmora SDK:  error: terminated during waitForOutput (not safe)");
    }
}


// Every hook of `hooks` becomes log.MAKER(name).
void setHooks(velmora::daiPlugin::Hooks &hooks, const py::object &log, const char *maker) {
    using Hooks = velmora::daiPlugin::Hooks;
    // Each hook receives its own name from the log, so that a single log shows which hook was
    // called and in what order. A hook added to the Pipeline has to be entered here before the
    // tests can see its calls.
    const std::pair<py::object Hooks::*, const char *> all[] = {{&Hooks::imu, "imu"},
        {&Hooks::monoPrimary, "monoPrimary"}, {&Hooks::monoSecondary, "monoSecondary"}, {&Hooks::depth, "depth"},
        {&Hooks::color, "color"}, {&Hooks::trackedFeatures, "trackedFeatures"}};
    for (const auto &[member, name] : all) hooks.*member = log.attr(maker)(name);
}

// What a recording-only engine wrote: each frame record with its entries as
// "STREAM FORMAT WIDTHxHEIGHT" (a depth entry also "depth SCALE", an entry
// with features "N features"), its number and time, and the IMU lines.
struct Recorded {
    Lines frames;
    std::vector<Json> imu;
};

Recorded readRecording(const std::filesystem::path &folder) {
    Recorded recorded;
    std::ifstream in(folder / "data.jsonl");
    // The recording holds one JSON object per line. Lines that have neither "sensor" nor "frames"
    // are skipped; a line that is not whole makes the parser throw, so a recording cut short does
    // not pass unnoticed.
    for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line);
        if (record.contains("sensor")) recorded.imu.push_back(record);
        if (!record.contains("frames")) continue;
        // The time is written in rounded milliseconds, because truncation could turn 0.15 s into
        // 149. Capture 3 in the stereo mode with features becomes "3 @150: [0 gray16 640x400 depth
        // 0.001 40 features]".
        std::string text = std::to_string(record.at("number").get<int>()) + " @" +
            std::to_string(int(std::lround(record.at("time").get<double>() * 1000))) + ":";
        for (const Json &entry : record.at("frames")) {
            text += " [" + std::to_string(entry.at("cameraInd").get<int>()) + " " +
                entry.at("colorFormat").get<std::string>() + " " + std::to_string(entry.at("width").get<int>()) +
                "x" + std::to_string(entry.at("height").get<int>());
            if (entry.contains("depthScale")) {
                // The stream prints 0.001 and 1 in their short forms. std::to_string would give
                // "0.001000" and "1.000000", which the expected texts do not have.
                std::ostringstream scale;
                scale << entry.at("depthScale").get<double>();
                text += " depth " + scale.str();
            }
            // Written only where the entry states a size for its depth data. In the colour mode
            // with features the entry measures 640x360 while its depth has 640x400, which gives
            // "of 640x400".
            if (entry.contains("depthWidth")) {
                text += " of " + std::to_string(entry.at("depthWidth").get<int>()) + "x" +
                    std::to_string(entry.at("depthHeight").get<int>());
            }
            if (entry.contains("features")) text += " " + std::to_string(entry.at("features").size()) + " features";
            if (entry.at("pictureIndex").get<int>() < 0) text += " no picture";
            text += "]";
        }
        recorded.frames.push_back(text);
    }
    return recorded;
}

struct ModeCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    // The entries of a frame record with the key-frame Scripts' pictures
    // (captures 0 and 3) and without (the others); none with the cameras
    // off.
    std::string keyFrame;
    // In modes without key-frame Scripts both texts are the same, because leaving out the Scripts'
    // pictures changes nothing there.
    std::string other;
    // The hook calls per capture after the IMU hook's, K for its number.
    Lines hooks;
};

TEST(Session, EachCameraModeFeedsItsEngineInputAndCallsItsHooks) {
    // The expected texts are put together from these pieces. Those for additional entries begin
    // with a space, since they are appended to the text of the first entry.
    const std::string depthFeatures = "[0 gray16 640x400 depth 0.001 40 features]";
    const std::string stereoPictures = " [1 gray 640x400] [2 gray 640x400]";
    const std::string colorDepthFeatures = "[0 gray16 640x360 depth 0.001 of 640x400 40 features]";
    const std::vector<ModeCase> cases = {
        {"stereo features with depth", [](Configuration &) {}, depthFeatures, depthFeatures,
            {"depth depth #K", "trackedFeatures trackedFeatures #K"}},
        {"stereo features with depth, SLAM every 3rd frame",
            [](Configuration &c) {
                c.useSlam = true;
                c.keyframeCandidateEveryNthFrame = 3;
            },
            depthFeatures + stereoPictures, depthFeatures,
            {"depth depth #K", "monoPrimary primaryScript #K", "monoSecondary secondaryScript #K",
                "trackedFeatures trackedFeatures #K"}},
        {"colour features with depth, SLAM every 3rd frame",
            [](Configuration &c) {
                c.useColor = true;
                c.useSlam = true;
                c.keyframeCandidateEveryNthFrame = 3;
            },
            colorDepthFeatures + " [1 rgb 640x360]", colorDepthFeatures,
            {"depth depth #K", "color primaryScript #K", "trackedFeatures trackedFeatures #K"}},
        {"mono features", [](Configuration &c) { c.useStereo = false; },
            "[0 none 640x400 depth 1 40 features no picture]", "[0 none 640x400 depth 1 40 features no picture]",
            {"trackedFeatures trackedFeatures #K"}},
        {"mono frames",
            [](Configuration &c) {
                c.useStereo = false;
                c.useFeatureTracker = false;
            },
            "[0 gray 640x400]", "[0 gray 640x400]", {"monoPrimary primary #K"}},
        {"colour frames",
            [](Configuration &c) {
                c.useStereo = false;
                c.useFeatureTracker = false;
                c.useColor = true;
            },
            "[0 rgb 640x360]", "[0 rgb 640x360]", {"color primary #K"}},
        {"grey and depth",
            [](Configuration &c) {
                c.useFeatureTracker = false;
                c.useGrayDepth = true;
            },
            "[0 gray 640x400] [1 gray16 640x400 depth 0.001 0 features]",
            "[0 gray 640x400] [1 gray16 640x400 depth 0.001 0 features]", {"depth depth #K", "monoPrimary primary #K"}},
        {"stereo frames", [](Configuration &c) { c.useFeatureTracker = false; }, "[0 gray 640x400] [1 gray 640x400]",
            "[0 gray 640x400] [1 gray 640x400]", {"monoPrimary primary #K", "monoSecondary secondary #K"}},
        {"cameras off", [](Configuration &c) { c.disableCameras = true; }, "", "", {}},
    };
    // Six captures cover two rounds of the three-frame key-frame pattern: captures 0 and 3 with
    // the Scripts' pictures, the other four without.
    const int captures = 6;
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("velmora-session-modes-" + std::to_string(::getpid()));
    // The row must be taken by reference: its address minus the start of the vector gives the
    // folder's number, and a copy would have an unrelated address.
    for (const ModeCase &row : cases) {
        SCOPED_TRACE(row.name);
        Configuration configuration;
        row.configure(configuration);
        // The engine only records what it is given, as raw streams.
        const std::filesystem::path folder = root / std::to_string(&row - cases.data());
        // The folder name contains the process number, so that test runs going on at the same time
        // do not write into each other's recordings, and the row number, so that the modes do not
        // mix.
        configuration.recordingFolder = folder.string();
        configuration.recordingOnly = true;
        configuration.internalParameters["recordRawStreams"] = "true";
        Scripted s = scriptedPipeline(configuration);
        py::object log = devices().attr("HookLog")();
        // The hooks have to be in place before the start, because a session works with the hooks
        // the Pipeline had when it was started.
        setHooks(s.pipeline->hooks, log, "hook");
        s.session = s.pipeline->startSession(s.device);
        for (int k = 0; k < captures; ++k) putGroup(s, k, k % 3 == 0);
        ASSERT_TRUE(allTaken(s));
        // The recording is complete once the engine is gone.
        s.session->close();

        const Recorded recorded = readRecording(folder);
        Lines expectedFrames, expectedHooks;
        // The IMU entry comes first in each capture and is expected even with the cameras off,
        // where no frame record follows. It ends in the number of packets in the message, three,
        // whereas the picture entries end in the capture's number.
        for (int k = 0; k < captures; ++k) {
            expectedHooks.push_back("imu imu 3");
            if (configuration.disableCameras) continue;
            expectedFrames.push_back(std::to_string(k) + " @" + std::to_string(50 * k) + ": " +
                (k % 3 == 0 ? row.keyFrame : row.other));
            // The text is copied, because the same template is needed again for the next capture.
            // Only the first capital K is replaced: for capture 4 "depth depth #K" becomes "depth
            // depth #4".
            for (std::string hook : row.hooks) {
                hook.replace(hook.find('K'), 1, std::to_string(k));
                expectedHooks.push_back(hook);
            }
        }
        EXPECT_EQ(recorded.frames, expectedFrames);
        // The logs are compared as sequences, so the order of the hooks within a capture is fixed
        // as well as their number.
        EXPECT_EQ(log.attr("calls").cast<Lines>(), expectedHooks);

        // Every IMU reading, in order, as the device's 32-bit floats.
        ASSERT_EQ(recorded.imu.size(), std::size_t(6 * captures));
        // Each capture brings three packets, each giving an accelerometer and a gyroscope reading
        // in that order: 6 per capture, 36 in all. Packet i of capture k sits at 6k + 2i and 6k +
        // 2i + 1. For k = 1, i = 0 these are 6 and 7, at 0.05 - 0.04 = 0.01 s. The first readings
        // of capture 0 lie before zero, at -0.04 s.
        for (int k = 0; k < captures; ++k) {
            for (int i = 0; i < 3; ++i) {
                const Json &accelerometer = recorded.imu.at(6 * k + 2 * i);
                const Json &gyroscope = recorded.imu.at(6 * k + 2 * i + 1);
                EXPECT_EQ(accelerometer.at("sensor").at("type"), "accelerometer");
                EXPECT_EQ(gyroscope.at("sensor").at("type"), "gyroscope");
                // The device's durations count whole microseconds.
                const double time = double(std::llround((0.05 * k - 0.02 * (2 - i)) * 1e6)) / 1e6;
                EXPECT_EQ(accelerometer.at("time").get<double>(), time);
                EXPECT_EQ(gyroscope.at("time").get<double>(), time);
                // session_devices.Imu: the i-th packet of a message.
                const std::vector<double> acceleration = {double(float(0.1 * i)), double(float(9.81)),
                    double(float(1.0 / 3.0))};
                // The expected values are narrowed to float and widened again, because the
                // readings passed through 32-bit floats. Compared with the plain double 0.01 the
                // recorded value would not be equal.
                const std::vector<double> rotation = {double(0.01f), double(-0.02f), double(float(1e-7 * i))};
                EXPECT_EQ(accelerometer.at("sensor").at("values").get<std::vector<double>>(), acceleration);
                EXPECT_EQ(gyroscope.at("sensor").at("values").get<std::vector<double>>(), rotation);
            }
        }
    }
    // Reached only when all modes ran through: a failed ASSERT leaves the test earlier and the
    // recordings stay on the disk.
    std::filesystem::remove_all(root);
}

struct ReaderErrorCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    // Sets up the Pipeline's hooks or the device before the start.
    std::function<void(Scripted &)> prepare;
    // Options of session_devices.group for capture 0: sizes, then pictures.
    const char *sizes;
    // Both options are Python dictionary texts, evaluated with numpy available as np, so that a
    // row can state an array in one line.
    const char *pictures;
    std::string error;
};

TEST(Session, AnErrorEndsTheReaderAndIsRaisedOnceByTheNextWait) {
    const std::string sdk = "runtime_error: Velmora SDK:  error: ";
    const auto none = [](Scripted &) {};
    const auto stereoFrames = [](Configuration &c) { c.useFeatureTracker = false; };
    // The sizes miss by as little as possible or by the wrong format. Depth takes two bytes a
    // pixel, 640 * 400 * 2 = 512000, and the row sends 511999. The grey data for the colour
    // picture has one byte a pixel, 230400, where three are needed, 691200. The mono key-frame row
    // fails only when a picture arrives; its session starts normally.
    const std::vector<ReaderErrorCase> cases = {
        {"a stereo primary of another size", stereoFrames, none, "{'primary': (320, 200)}", "{}",
            sdk + "unexpected dimensions in primary stereo image"},
        {"a stereo secondary of another size", stereoFrames, none, "{'secondary': (640, 401)}", "{}",
            sdk + "unexpected dimensions in secondary stereo image"},
        {"depth data shorter than its size", [](Configuration &) {}, none, "{}",
            "{'data': np.zeros(640 * 400 * 2 - 1, np.uint8)}", sdk + "unexpected data size in depth image"},
        {"a colour picture with grey data", [](Configuration &c) {
             c.useStereo = false;
             c.useFeatureTracker = false;
             c.useColor = true;
         }, none, "{}", "{'data': np.zeros(640 * 360, np.uint8)}", sdk + "unexpected data size in primary mono image"},
        {"a key-frame picture of another size",
            [](Configuration &c) {
                c.useSlam = true;
                c.keyframeCandidateEveryNthFrame = 3;
            },
            none, "{'primaryScript': (320, 200)}", "{}", sdk + "unexpected dimensions in primary key-frame image"},
        {"a mono key frame", [](Configuration &c) {
             c.useStereo = false;
             c.useSlam = true;
         }, none, "{}", "{}", sdk + "Mono SLAM not supported here"},
        {"a raising hook", [](Configuration &) {},
            [](Scripted &s) { s.pipeline->hooks.depth = devices().attr("raising_hook")(); }, "{}", "{}",
            "ValueError: a hook failed"},
        {"a failing device queue", [](Configuration &) {},
            [](Scripted &s) {
                s.device.attr("fail")("trackedFeatures", py::module_::import("builtins").attr("RuntimeError")("link lost"));
            },
            "{}", "{}", "RuntimeError: link lost"},
    };
    py::dict names;
    names["np"] = py::module_::import("numpy");
    for (const ReaderErrorCase &row : cases) {
        SCOPED_TRACE(row.name);
        Configuration configuration;
        row.configure(configuration);
        Scripted s = scriptedPipeline(configuration);
        // Runs after the Pipeline and the device exist and before the session starts, the only
        // time at which a hook can still be set for this session.
        row.prepare(s);
        const py::dict sizes = py::eval(row.sizes, names);
        const py::dict pictures = py::eval(row.pictures, names);
        std::string error;
        // An ASSERT in a lambda leaves only the lambda. If the wait fails, the checks below still
        // run, with an empty error to compare.
        const std::string warned = velmora_test::captureOutput([&] {
            s.session = s.pipeline->startSession(s.device);
            putGroup(s, 0, true, sizes, pictures);
            // A waiting error counts as something to read, so hasOutput turns true without taking
            // it. The row relies on one capture giving no output ahead of the error, as waitError
            // would then return an empty text.
            ASSERT_TRUE(waitUntil([&] { return s.session->hasOutput(); }, 60));
            error = waitError(*s.session);
        }).err;
        EXPECT_EQ(error, row.error);
        // Cuts off the type that errorOf put in front, up to the first colon and space:
        // "ValueError: a hook failed" becomes "a hook failed". The remaining text must appear in
        // the warning as well.
        const std::string text = row.error.substr(row.error.find(": ") + 2);
        // rfind with position 0 can only match at the start, so this checks that the output begins
        // with the warning.
        EXPECT_EQ(warned.rfind("Velmora SDK: WARN: the session stopped reading the device: ", 0), 0u) << warned;
        EXPECT_NE(warned.find(text), std::string::npos) << warned;
        // Once: the reader has ended, nothing more will come.
        EXPECT_EQ(waitError(*s.session),
            sdk + "the session stopped reading the device after an error: no output will come");
        EXPECT_EQ(s.session->getOutput(), nullptr);
        // A plain evaluation shows that the error taken over from the reader left the interpreter
        // usable, with no Python error still pending on this thread.
        EXPECT_EQ(py::eval("sum([1, 2])").cast<int>(), 3);
        // The error is readable before the reader's thread has quite ended, hence the polling. The
        // thread must go by itself: close is called only afterwards, and must not raise, because
        // the error has already been read.
        EXPECT_TRUE(waitUntil([] {
            const Lines running = sessionThreads();
            return std::count(running.begin(), running.end(), "daiReader") == 0;
        }));
        s.session->close();
        EXPECT_EQ(sessionThreads(), Lines{});
    }
}

// The expected USB texts, written out again.
std::string usbText(const std::string &speed) {
    const std::string rule(76, '#');
    // Only an unknown speed has a text of its own. Every other name is inserted into the text
    // about a low speed, such as 'HIGH'.
    if (speed == "UNKNOWN") {
        return "UNKNOWN USB SPEED!\n\n" + rule +
            "\nIf you are using Power over Ethernet (PoE) device, this warning is likely\nunnecessary. However, if "
            "you are seeing this while using USB cable, make\nsure it and the port is USB 3 or better to ensure "
            "sufficient bandwidth.\nDisable this warning by setting config.silenceUsbWarnings to true.\n" +
            rule + "\n";
    }
    return "LOW USB SPEED!\n\n" + rule + "\nYour USB connection speed '" + speed +
        "' is lower than required.\nPlease check that you have connected the device to an USB 3 port with an\n"
        "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\nDisable this check by "
        "setting config.ensureSufficientUsbSpeed to false.\n" +
        rule + "\n";
}

TEST(Session, TheUsbSpeedIsCheckedBeforeAndAfterTheEngineIsBuilt) {
    struct Case {
        const char *speed;
        bool ensure;
        bool silence;
        std::string error;
        std::string warnings;
    };
    // The text already ends in a line break and the logger adds another, hence the extra one here.
    const std::string low = "Velmora SDK: WARN: " + usbText("HIGH") + "\n";
    const std::string unknown = "Velmora SDK: WARN: " + usbText("UNKNOWN") + "\n";
    const std::vector<Case> cases = {
        {"SUPER", true, false, "", ""},
        {"SUPER_PLUS", true, false, "", ""},
        {"HIGH", true, false, "runtime_error: Velmora SDK:  error: " + usbText("HIGH"), ""},
        {"HIGH", false, false, "", low + low},
        {"HIGH", false, true, "", ""},
        {"UNKNOWN", true, false, "", unknown + unknown},
        {"UNKNOWN", true, true, "", ""},
    };
    // A speed that is merely allowed is warned about twice, once at each check. When a sufficient
    // speed is ensured, HIGH already fails the first check, so there is an error and no warning.
    // UNKNOWN never fails the start, even when ensured; it only warns, unless silenced.
    for (const Case &row : cases) {
        SCOPED_TRACE(std::string(row.speed) + (row.ensure ? " ensured" : "") + (row.silence ? " silenced" : ""));
        Configuration configuration;
        configuration.ensureSufficientUsbSpeed = row.ensure;
        configuration.silenceUsbWarnings = row.silence;
        Scripted s = scriptedPipeline(configuration, py::module_::import("depthai").attr("UsbSpeed").attr(row.speed));
        std::string error;
        const std::string warnings = velmora_test::captureOutput([&] {
            error = errorOf([&] { s.session = s.pipeline->startSession(s.device); });
        }).err;
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(warnings, row.warnings);
        // When startSession throws, the assignment is never made and the pointer stays null. The
        // reset below then does nothing, and the thread check covers refused and started sessions
        // alike.
        EXPECT_EQ(s.session != nullptr, row.error.empty());
        s.session.reset();
        EXPECT_EQ(sessionThreads(), Lines{});
    }
}

TEST(Session, AFailedStartLeavesNothingRunning) {
    // A depthai call that raises, after the engine was built.
    Scripted s = scriptedPipeline(Configuration());
    // Chaining a tuple of one speed with an empty iterator gives an iterator that yields SUPER
    // once and then raises StopIteration. The outer lambda only binds that iterator for the inner
    // one, which takes the method's place on this one object and is therefore called without
    // arguments. StopIteration has no text, so errorOf ends after the colon and space.
    py::object speeds = py::module_::import("itertools").attr("chain")(
        py::make_tuple(py::module_::import("depthai").attr("UsbSpeed").attr("SUPER")),
        py::iter(py::make_tuple()));
    // The first check answers, the second raises.
    py::setattr(s.device, "getUsbSpeed", py::eval("lambda speeds: (lambda: next(speeds))")(speeds));
    EXPECT_EQ(errorOf([&] { s.session = s.pipeline->startSession(s.device); }), "StopIteration: ");
    EXPECT_EQ(s.session, nullptr);
    EXPECT_EQ(sessionThreads(), Lines{});

    // A raising calibration handler.
    Scripted t = scriptedPipeline(Configuration());
    // The replacement raises the very exception passed in, so its type and text can be checked at
    // the far end, unchanged by the native code in between.
    py::setattr(t.device, "readCalibration",
        devices().attr("raiser")(py::module_::import("builtins").attr("OSError")("no calibration stored")));
    EXPECT_EQ(errorOf([&] { t.session = t.pipeline->startSession(t.device); }), "OSError: no calibration stored");
    EXPECT_EQ(sessionThreads(), Lines{});

    // A configuration the engine refuses when it is built.
    Configuration refused;
    // This refusal is a std::invalid_argument, not the runtime_error of the session's own
    // messages, so it shows that the engine's exception reaches the caller with its type intact.
    refused.useSlam = true;
    refused.internalParameters["mapLoadPath"] = "map.bin";
    Scripted m = scriptedPipeline(refused);
    EXPECT_EQ(errorOf([&] { m.session = m.pipeline->startSession(m.device); }),
        "invalid_argument: mapLoadPath requires: -fixedMap");
    EXPECT_EQ(m.session, nullptr);
    EXPECT_EQ(sessionThreads(), Lines{});
}

TEST(Session, AHookMayCloseOrDestroyItsOwnSession) {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    {
        Scripted s = scriptedPipeline(configuration);
        s.pipeline->hooks.monoSecondary = devices().attr("calling_hook")(py::cpp_function([&s] { s.session->close(); }));
        // The hook refers to s.session, which is set only when startSession returns. That is early
        // enough, because the hook needs a picture to be called and the first ones are put on the
        // queues on the next line.
        s.session = s.pipeline->startSession(s.device);
        putGroup(s, 0);
        // The reader stops after the hook and takes the engine with it.
        EXPECT_TRUE(waitUntil([] { return sessionThreads().empty(); }));
        EXPECT_EQ(waitError(*s.session), "runtime_error: Velmora SDK:  error: terminated during waitForOutput (not safe)");
        s.session.reset();
    }
    {
        Scripted s = scriptedPipeline(configuration);
        // Here the Session object is destroyed while its own reader is inside the hook. The reader
        // cannot join itself, and what it still uses after the hook returns must not live in the
        // destroyed object.
        s.pipeline->hooks.monoPrimary = devices().attr("calling_hook")(py::cpp_function([&s] { s.session.reset(); }));
        s.session = s.pipeline->startSession(s.device);
        putGroup(s, 0);
        // Only the thread list is polled. The pointer is changed on the reader's thread, so it is
        // looked at once that thread is gone.
        EXPECT_TRUE(waitUntil([] { return sessionThreads().empty(); }));
        EXPECT_EQ(s.session, nullptr);
        // What the exit handler does: the reader is joined.
        velmora::daiPlugin::closeOpenSessions();
    }
    // A session left open is closed by the exit handler.
    Scripted open = startScripted(configuration);
    velmora::daiPlugin::closeOpenSessions();
    EXPECT_EQ(sessionThreads(), Lines{});
    // The exit handler closes the session but does not own it: the object is still valid here and
    // behaves like one closed by its user.
    EXPECT_EQ(waitError(*open.session), "runtime_error: Velmora SDK:  error: terminated during waitForOutput (not safe)");
}

TEST(Session, CloseRaisesAnErrorThatNoReadRaisedOnce) {
    Scripted s = scriptedPipeline(Configuration());
    s.pipeline->hooks.depth = devices().attr("raising_hook")();
    // The capture only keeps the expected warning out of the test's output. An ASSERT that fails
    // inside returns from the lambda, not from the test.
    velmora_test::captureOutput([&] {
        s.session = s.pipeline->startSession(s.device);
        putGroup(s, 0);
        ASSERT_TRUE(waitUntil([&] { return s.session->hasOutput(); }, 60));
    });
    // close raises the kept error but must still finish its work: the second call finds nothing to
    // raise and no thread is left.
    EXPECT_EQ(errorOf([&] { s.session->close(); }), "ValueError: a hook failed");
    EXPECT_EQ(errorOf([&] { s.session->close(); }), "");
    EXPECT_EQ(sessionThreads(), Lines{});
    // Raised by a read first: close has nothing left to raise.
    Scripted r = scriptedPipeline(Configuration());
    r.pipeline->hooks.depth = devices().attr("raising_hook")();
    velmora_test::captureOutput([&] {
        r.session = r.pipeline->startSession(r.device);
        putGroup(r, 0);
        ASSERT_TRUE(waitUntil([&] { return r.session->hasOutput(); }, 60));
    });
    // getOutput raises a kept error just as waitForOutput does, and taking it there uses it up.
    EXPECT_EQ(errorOf([&] { r.session->getOutput(); }), "ValueError: a hook failed");
    EXPECT_EQ(errorOf([&] { r.session->close(); }), "");
    // Destroyed with an error kept: nothing is raised.
    Scripted d = scriptedPipeline(Configuration());
    d.pipeline->hooks.depth = devices().attr("raising_hook")();
    velmora_test::captureOutput([&] {
        d.session = d.pipeline->startSession(d.device);
        putGroup(d, 0);
        ASSERT_TRUE(waitUntil([&] { return d.session->hasOutput(); }, 60));
    });
    // A destructor that let the kept error out would end the program, so the error is dropped
    // here.
    d.session.reset();
    EXPECT_EQ(sessionThreads(), Lines{});
}

TEST(Session, APipelineStartsASecondSessionAfterTheFirst) {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    std::unique_ptr<Pipeline> pipeline = pipelineFor(configuration);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        py::object log = devices().attr("HookLog")();
        setHooks(pipeline->hooks, log, "hook");
        Scripted s;
        // The session is started directly on the shared Pipeline, so Scripted is filled in by hand
        // and not by startScripted, which would make a new Pipeline.
        s.device = devices().attr("ScriptedDevice")();
        s.session = pipeline->startSession(s.device);
        // Hooks set later belong to later sessions.
        setHooks(pipeline->hooks, devices().attr("HookLog")(), "hook");
        s.pipeline = std::move(pipeline);
        for (int k = 0; k < 3; ++k) putGroup(s, k);
        ASSERT_TRUE(allTaken(s));
        // putGroup looks up the streams in s.pipeline, so the Pipeline is lent to s for that time.
        // It has to be moved back before the end of the round, where s would destroy it.
        pipeline = std::move(s.pipeline);
        s.session->close();
        // Three captures with three calls each, for the IMU, the primary and the secondary
        // picture, make 9. Had the hooks set after the start been used, these calls would be in
        // the other log.
        EXPECT_EQ(log.attr("calls").cast<Lines>().size(), 9u);
        EXPECT_EQ(sessionThreads(), Lines{});
    }
}

// ---------------------------------------------------------------------------
// Sessions on the simulated device playing the rendered capture

// The rendered device capture's folder, or empty with the reason.
std::pair<std::string, std::string> renderedCapture() {
    // The pair is a folder and a reason. An empty folder means that there is no capture to play,
    // and the tests then skip with the reason as their message.
    return devices().attr("rendered_capture")(VELMORA_BUILD_DIR, 3).cast<std::pair<std::string, std::string>>();
}

// The true IMU poses of a recording ("groundTruth" lines).
std::vector<velmora::Pose> truthOf(const std::string &folder) {
    std::vector<velmora::Pose> truth;
    std::ifstream in(std::filesystem::path(folder) / "data.jsonl");
    for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line);
        if (!record.contains("groundTruth")) continue;
        const Json &pose = record.at("groundTruth");
        velmora::Pose p;
        p.time = record.at("time").get<double>();
        // at throws when a coordinate is absent, so a damaged ground-truth line ends the test and
        // does not slip in as a zero.
        p.position = {pose.at("position").at("x"), pose.at("position").at("y"), pose.at("position").at("z")};
        p.orientation = {pose.at("orientation").at("x"), pose.at("orientation").at("y"),
            pose.at("orientation").at("z"), pose.at("orientation").at("w")};
        truth.push_back(p);
    }
    return truth;
}

// The rendered capture on the simulated device, in lockstep, with a
// session of this configuration started on it.
struct Rendered {
    std::unique_ptr<Pipeline> pipeline;
    py::object device;
    std::unique_ptr<Session> session;

    // This body runs before the members are destroyed, so both objects still exist. The session is
    // closed before the device so that its reader is no longer waiting on the queues. Either may
    // be missing if the start failed half-way, and closing a session that the test closed already
    // does nothing.
    ~Rendered() {
        if (session) session->close();
        // A device the session stopped reading waits for it: closing stops
        // its producer.
        if (device) device.attr("_device").attr("close")();
    }
};

// The struct is filled through a reference because it cannot be returned from a function by way of
// a move: its destructor suppresses the implicit move, and its unique_ptr members rule out a copy.
// It also means that a start which throws leaves the finished parts in r, whose destructor closes
// them.
void startRendered(Rendered &r, const std::string &folder, const Configuration &configuration,
    const std::function<void(velmora::daiPlugin::Hooks &)> &hooks, py::object captures = py::none()) {
    // The Pipeline and the simulated device share one depthai pipeline. The Pipeline comes first,
    // so that the device is built from a pipeline already set up; the hooks must be set before the
    // session starts.
    py::object daiPipeline = py::module_::import("depthai").attr("Pipeline")();
    r.pipeline = std::make_unique<Pipeline>(daiPipeline, configuration);
    hooks(r.pipeline->hooks);
    r.device = devices().attr("simulated_device")(daiPipeline, folder, captures);
    r.session = r.pipeline->startSession(r.device);
}

TEST(RenderedSession, StereoFramesGiveOutputsThatFollowTheTruePoses) {
    const auto [folder, why] = renderedCapture();
    if (folder.empty()) {
        GTEST_SKIP() << why;
    }
    // Read before the session starts, because the time of the last true pose decides when the
    // polling below may stop.
    const std::vector<velmora::Pose> truth = truthOf(folder);
    ASSERT_FALSE(truth.empty());

    Configuration configuration;
    configuration.useFeatureTracker = false;
    // The device in lockstep runs faster than real time on a fast machine,
    // and faster than the engine on a busy one: the engine's frame input
    // waits instead of dropping frames, as it never needs to at the pace of
    // a real device.
    configuration.internalParameters["blockingReplay"] = "true";
    py::object log = devices().attr("HookLog")();
    Rendered r;
    startRendered(r, folder, configuration, [&](velmora::daiPlugin::Hooks &hooks) {
        hooks.imu = log.attr("sequence")("imu");
        hooks.monoPrimary = log.attr("sequence")("monoPrimary");
        hooks.monoSecondary = log.attr("sequence")("monoSecondary");
    });

    // Polled until the outputs reach the end of the capture (the engine
    // holds back the last frames, which no IMU follows).
    std::vector<std::shared_ptr<const VioOutput>> outputs;
    // Each poll empties the queue without blocking and keeps what it got, so nothing is lost
    // between polls. The condition holds once the newest output lies within 0.25 s of the last
    // true pose: with a truth ending at 10 s, an output at 9.75 s is enough. An error kept by the
    // reader would be thrown from getOutput and end the test.
    const bool reached = waitUntil([&] {
        while (std::shared_ptr<const VioOutput> output = r.session->getOutput()) outputs.push_back(output);
        return !outputs.empty() && outputs.back()->pose.time >= truth.back().time - 0.25;
    });
    ASSERT_TRUE(reached) << outputs.size() << " outputs";
    ASSERT_TRUE(devices().attr("wait_for_end")(r.device).cast<bool>());

    std::vector<evaluation::TimedPosition> tracked;
    // Times must strictly increase, so a repeated output fails too. Outputs whose status is not
    // TRACKING take part in this check but are left out of the trajectory, as their positions are
    // not yet estimates to be judged.
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (k > 0) {
            EXPECT_GT(outputs[k]->pose.time, outputs[k - 1]->pose.time);
        }
        if (outputs[k]->status != velmora::TrackingStatus::TRACKING) continue;
        const velmora::Vector3d &p = outputs[k]->pose.position;
        tracked.push_back({outputs[k]->pose.time, Eigen::Vector3d(p.x, p.y, p.z)});
    }
    EXPECT_EQ(outputs.back()->status, velmora::TrackingStatus::TRACKING);
    // Visual-inertial tracking starts at a position and heading of its own, so these are aligned
    // before the comparison. The least number of pairs matters as much as the error: a handful of
    // poses could be fitted closely without showing anything. The limit is an RMS of 2 cm.
    const evaluation::TrajectoryError error = evaluation::trajectoryError(tracked, truth);
    EXPECT_GT(error.pairs, 30);
    EXPECT_LT(error.positionAndYaw.rms, 0.02);
    std::cout << outputs.size() << " outputs, " << error.pairs << " tracking, ATE (position and yaw aligned) "
              << error.positionAndYaw.rms << " m\n";

    // Every capture's pictures reached their hooks, in order, and every IMU
    // packet the device sent (it holds back what does not fill a batch).
    const int captures = devices().attr("captures_produced")(r.device).cast<int>();
    std::vector<int> primary, secondary;
    int packets = 0;
    for (const py::handle call : log.attr("calls")) {
        // The count is summed over all calls, picture hooks included, which relies on those
        // logging a count of zero.
        const auto [hook, sequence, count] = call.cast<std::tuple<std::string, int, int>>();
        if (hook == "monoPrimary") primary.push_back(sequence);
        if (hook == "monoSecondary") secondary.push_back(sequence);
        packets += count;
    }
    // Comparing with the full sequence 0, 1, 2 and so on up to the last capture catches a missing,
    // a repeated and a misplaced picture in a single check.
    std::vector<int> all(captures);
    for (int k = 0; k < captures; ++k) all[k] = k;
    EXPECT_EQ(primary, all);
    EXPECT_EQ(secondary, all);
    int readings = 0;
    std::ifstream in(std::filesystem::path(folder) / "data.jsonl");
    // A gyroscope line stands for one IMU packet. The lines are counted by a text search, which
    // adds 1 or 0 each, without parsing them. With 1000 such lines the bounds below admit 993 to
    // 1000 packets.
    for (std::string line; std::getline(in, line);) readings += line.find("\"gyroscope\"") != std::string::npos;
    EXPECT_LE(packets, readings);
    EXPECT_GE(packets, readings - 7);

    // A clean stop: the reader and the engine go, nothing is left to read.
    r.session->close();
    EXPECT_EQ(sessionThreads(), Lines{});
    EXPECT_FALSE(r.session->hasOutput());
}

TEST(RenderedSession, TheExposureLoopBringsThePicturesToTheTargetBrightness) {
    const auto [folder, why] = renderedCapture();
    if (folder.empty()) {
        GTEST_SKIP() << why;
    }
    Configuration configuration;
    configuration.useFeatureTracker = false;
    configuration.useVioAutoExposure = true;
    py::object log = devices().attr("HookLog")();
    Rendered r;
    startRendered(
        r, folder, configuration,
        [&](velmora::daiPlugin::Hooks &hooks) { hooks.monoPrimary = log.attr("brightness")("monoPrimary"); },
        py::int_(40));
    ASSERT_TRUE(devices().attr("wait_for_end")(r.device).cast<bool>());
    // The last pictures are taken; their hooks come next.
    ASSERT_TRUE(waitUntil([&] { return py::len(log.attr("calls")) == 40; }));

    // (exposure, sensitivity, pictures read before the command)
    const auto commands = r.device.attr("commands").cast<std::vector<std::tuple<int, int, int>>>();
    // At least two commands are needed: the first is sent before any picture has been read, so
    // only a later one can show that the loop is closed.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], std::make_tuple(1000, 800, 0));
    const auto brightness = log.attr("calls").cast<std::vector<std::tuple<std::string, int, double>>>();
    ASSERT_EQ(brightness.size(), 40u);
    // Later commands come with pictures the engine measured.
    EXPECT_GT(std::get<2>(commands[1]), 0);
    // The first command darkens the capture's pictures (1000 us at 800
    // against their 5000 us at 400); the engine's target (aeTargetBrightness)
    // is 127, with a tolerance of 10.
    const double target = 127;
    // Exposure times sensitivity is 1000 * 800 = 800000 for the first command, against 5000 * 400
    // = 2000000 in the capture, a factor of 0.4. The first picture is thus far from the target.
    // The last may be 12 away, slightly more than the engine's own tolerance, within which it
    // makes no further correction.
    EXPECT_GT(std::fabs(std::get<2>(brightness.front()) - target), 40);
    EXPECT_LT(std::fabs(std::get<2>(brightness.back()) - target), 12);
}

TEST(RenderedSession, AHookErrorComesAfterTheOutputsQueuedBeforeIt) {
    const auto [folder, why] = renderedCapture();
    if (folder.empty()) {
        GTEST_SKIP() << why;
    }
    Configuration configuration;
    configuration.useFeatureTracker = false;
    // The failing hook holds the device's reader until an output is queued:
    // on a slow machine the engine may not have finished a frame by the
    // 41st picture, and the order is what this shows.
    const py::object gate = py::module_::import("threading").attr("Event")();
    Rendered r;
    startRendered(r, folder, configuration, [&](velmora::daiPlugin::Hooks &hooks) {
        hooks.monoSecondary = devices().attr("raising_hook")(40, py::arg("gate") = gate);
    });
    // While the hook waits on the event, Python lets go of the interpreter lock, so this thread
    // can go on polling. The event is set only once an output is queued, which guarantees that the
    // error finds an output ahead of it.
    ASSERT_TRUE(waitUntil([&] { return r.session->hasOutput(); }, 120));
    gate.attr("set")();
    // Once the reader is gone its error is in the queue and no picture follows, so the loop below
    // is sure to reach an end.
    ASSERT_TRUE(waitUntil([&] {
        const Lines running = sessionThreads();
        return std::count(running.begin(), running.end(), "daiReader") == 0;
    }));
    int before = 0;
    std::vector<std::string> errors;
    // Reads until an error other than the hook's comes up, which is the closing message. Two
    // outputs followed by the error give before = 2 and two entries in errors. A hook error raised
    // twice would leave a third entry, and outputs that the engine finishes after the error are
    // read but not counted.
    while (errors.empty() || errors.back().rfind("ValueError", 0) == 0) {
        const std::string error = errorOf([&] { r.session->waitForOutput(); });
        if (error.empty()) {
            if (errors.empty()) ++before;
        } else {
            errors.push_back(error);
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_EQ(errors, (Lines{"ValueError: a hook failed",
                          "runtime_error: Velmora SDK:  error: the session stopped reading the device after an error: "
                          "no output will come"}));
}

} // namespace

} // namespace test_session
