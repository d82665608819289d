// The queue synchronisation over scripted device queues
// (scripted_queues.py): its cases as one table of scripts run in both
// matching modes, then seeded random schedules of captures with drops,
// delays and duplicates, checked against invariants written in Python; the
// device is never waited for. Then ownership of the messages it holds.

#include "queue_sync.hpp"

#include "support/embedded_python.hpp"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_queue_sync {

namespace py = pybind11;

namespace {

using velmora::daiPlugin::internal::QueueSync;
using Lines = std::vector<std::string>;

const double kSequence = -1.0;
const double kTime = 0.01;

py::module_ scripted() { return py::module_::import("scripted_queues"); }

// The session's roles: three required picture roles, the optional key-frame
// Script, the tracked features.
const Lines kRequired = {"depth", "primary", "secondary"};
const Lines kOptional = {"primaryScript"};
const Lines kFeatures = {"trackedFeatures"};

std::unique_ptr<QueueSync> registered(const py::object &device, double tolerance) {
    auto sync = QueueSync::create(device, tolerance);
    sync->addFrameQueue("primary", 8, false);
    sync->addFrameQueue("secondary", 8, false);
    sync->addFrameQueue("primaryScript", 8, true);
    sync->addFrameQueue("depth", 20, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    return sync;
}

// A taken group as scripted_queues.check_groups reads it.
py::dict describe(const QueueSync::Group &group, bool warned) {
    py::dict frames, features;
    for (const auto &[role, message] : group.frames) frames[py::str(role)] = message;
    for (const auto &[role, entry] : group.features) {
        features[py::str(role)] = py::make_tuple(entry.message, entry.trackedFeatures);
    }
    py::dict described;
    described["number"] = group.sequenceNumber;
    described["time"] = group.time;
    described["frames"] = frames;
    described["features"] = features;
    described["warned"] = warned;
    return described;
}

// ---------------------------------------------------------------------------
// Scripts. One step per line:
//   + ROLE N T       a message of capture N at device time T on ROLE's queue
//   poll 0|1         poll, expecting false or true
//   complete 0|1     isComplete
//   waiting ROLE K   K messages still wait on ROLE's queue
//   renumber ROLE N  the last message put on ROLE reports N from now on
//   take N T ROLE=N ...  takeSynchronized: the group's number and time and
//                    the number of each message it holds; "take!" when the
//                    warning is expected. T may be "S|T": S matching by
//                    sequence number, T by time.

struct Script {
    const char *name;
    std::vector<double> tolerances;
    Lines steps;
};

const std::vector<Script> kScripts = {
    {"sequence numbers: an older message is dropped, an equal one kept, a newer one replaces the group",
        {kSequence},
        {"+ secondary 10 1.0", "poll 1", "complete 0", "+ primary 9 0.95", "poll 0", "+ primary 10 1.0", "poll 1",
            "+ depth 12 1.1", "poll 1", "complete 0", "take 12 1.1 depth=12",
            // The next group expects 13: a late 12 is dropped.
            "+ primary 12 1.1", "poll 0", "+ primary 13 1.15", "+ secondary 13 1.15", "+ depth 13 1.15", "poll 1",
            "complete 0", "+ trackedFeatures 13 1.15", "poll 1", "complete 1",
            "take 13 -1 depth=13 primary=13 secondary=13 trackedFeatures=13"}},
    {"device time: within the tolerance one group, beyond it a new one, before it dropped", {kTime},
        {"+ primary 0 1.000", "poll 1", "+ secondary 1 1.009", "poll 1", "complete 0", "+ depth 2 1.02", "poll 1",
            "+ primary 3 0.98", "poll 0", "complete 0", "take 2 1.02 depth=2",
            // An untimed group takes the next message's time whatever its
            // number; numbers do not count.
            "+ primary 7 1.1", "+ secondary 7 1.1", "+ depth 8 1.105", "+ trackedFeatures 7 1.097", "poll 1",
            "complete 1", "take 3 1.105 depth=8 primary=7 secondary=7 trackedFeatures=7",
            // Just beyond the tolerance, either way.
            "+ primary 9 1.2", "poll 1", "+ secondary 9 1.1888", "poll 0", "+ secondary 10 1.2112", "poll 1",
            "take 10 1.2112 secondary=10"}},
    {"one message per queue and poll; the optional Script joins but does not count", {kSequence, kTime},
        {"+ primary 0 0", "+ primary 1 0.05", "+ primaryScript 0 0", "poll 1", "waiting primary 1",
            "+ secondary 0 0", "+ depth 0 0", "poll 1", "complete 0", "+ trackedFeatures 0 0", "poll 1", "complete 1",
            "take 0 -1|0 depth=0 primary=0 primaryScript=0 secondary=0 trackedFeatures=0", "waiting primary 1",
            "poll 1", "waiting primary 0", "complete 0"}},
    {"only the optional Script delivers", {kSequence, kTime},
        {"+ primaryScript 0 0", "poll 0", "complete 0", "+ primaryScript 1 0.05", "poll 0", "complete 0",
            "waiting primaryScript 1", "take 0 -1|0 primaryScript=0"}},
    {"a filled role is not read again until its group is replaced", {kSequence, kTime},
        {"+ primary 5 0", "poll 1", "+ primary 5 0", "+ primary 6 0.05", "poll 0", "waiting primary 2",
            "+ secondary 6 0.05", "poll 1", "complete 0",
            // The duplicate of 5 is read and dropped; 6 waits for the next poll.
            "poll 0", "waiting primary 1", "poll 1", "waiting primary 0", "take 6 0.05 primary=6 secondary=6"}},
    {"a message that reports another number once held: the group comes with the warning", {kSequence},
        {"+ primary 3 0", "poll 1", "+ primaryScript 3 0", "poll 0", "renumber primaryScript 4", "+ secondary 3 0",
            "+ depth 3 0", "+ trackedFeatures 3 0", "poll 1", "complete 1",
            "take! 3 0 depth=3 primary=3 primaryScript=4 secondary=3 trackedFeatures=3"}},
};

double timeFor(const std::string &token, double tolerance) {
    const std::size_t bar = token.find('|');
    if (bar == std::string::npos) return std::stod(token);
    return std::stod(tolerance < 0 ? token.substr(0, bar) : token.substr(bar + 1));
}

void runScript(const Script &script, double tolerance) {
    py::object device = scripted().attr("Device")();
    auto sync = registered(device, tolerance);
    EXPECT_EQ(device.attr("opened").cast<Lines>(),
        (Lines{"velmora_primary 8 False", "velmora_secondary 8 False", "velmora_primaryScript 8 False",
            "velmora_depth 20 False", "velmora_trackedFeatures 20 False"}));
    for (const std::string &step : script.steps) {
        SCOPED_TRACE(step);
        std::istringstream in(step);
        std::string word;
        in >> word;
        if (word == "+") {
            std::string role;
            long long number = 0;
            double time = 0;
            in >> role >> number >> time;
            device.attr("put")(role, number, time);
        } else if (word == "poll") {
            int expected = 0;
            in >> expected;
            device.attr("beginPoll")();
            EXPECT_EQ(sync->poll(), expected == 1);
        } else if (word == "complete") {
            int expected = 0;
            in >> expected;
            EXPECT_EQ(sync->isComplete(), expected == 1);
        } else if (word == "waiting") {
            std::string role;
            int expected = 0;
            in >> role >> expected;
            EXPECT_EQ(device.attr("waiting")(role).cast<int>(), expected);
        } else if (word == "renumber") {
            std::string role;
            long long number = 0;
            in >> role >> number;
            device.attr("renumber")(role, number);
        } else if (word == "take" || word == "take!") {
            long long number = 0;
            std::string time;
            in >> number >> time;
            std::map<std::string, long long> expected;
            for (std::string entry; in >> entry;) {
                const std::size_t equals = entry.find('=');
                expected[entry.substr(0, equals)] = std::stoll(entry.substr(equals + 1));
            }
            testing::internal::CaptureStderr();
            const QueueSync::Group group = sync->takeSynchronized();
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                word == "take!" ? "Velmora SDK: WARN: Frames are not synchronized!\n" : "");
            EXPECT_EQ(group.sequenceNumber, number);
            EXPECT_EQ(group.time, timeFor(time, tolerance));
            std::map<std::string, long long> held;
            for (const auto &[role, message] : group.frames) held[role] = message.attr("sequence").cast<long long>();
            for (const auto &[role, entry] : group.features) {
                held[role] = entry.message.attr("sequence").cast<long long>();
                EXPECT_TRUE(entry.trackedFeatures.is(entry.message.attr("trackedFeatures")));
            }
            EXPECT_EQ(held, expected);
            // The next group starts empty.
            EXPECT_FALSE(sync->isComplete());
        } else {
            FAIL() << "unknown step";
        }
    }
    EXPECT_EQ(device.attr("violations")().cast<Lines>(), Lines{});
}

TEST(QueueSync, ScriptsInBothMatchingModes) {
    for (const Script &script : kScripts) {
        for (double tolerance : script.tolerances) {
            SCOPED_TRACE(std::string(script.name) + (tolerance < 0 ? " (sequence numbers)" : " (device time)"));
            runScript(script, tolerance);
        }
    }
}

// ---------------------------------------------------------------------------
// Random schedules

struct Schedule {
    const char *name;
    double drops;
    double delays;
    double duplicates;
    bool inOrder;
};

const Schedule kSchedules[] = {
    {"in order, nothing lost", 0.0, 0.3, 0.0, true},
    {"drops, delays and duplicates", 0.08, 0.25, 0.1, false},
    {"in order with drops and duplicates", 0.1, 0.2, 0.15, true},
};

// Plays the schedule the way a session's reader reads the device: poll,
// and while a poll completes a group take it and poll again at once; a few
// more steps once everything is delivered, for what still waits.
py::list play(const py::object &device, QueueSync &sync) {
    py::list groups;
    int last = -1;
    for (int step = 0; last < 0 || step <= last + 10; ++step) {
        if (!device.attr("advance")(step).cast<bool>() && last < 0) last = step;
        for (;;) {
            device.attr("beginPoll")();
            if (!(sync.poll() && sync.isComplete())) break;
            testing::internal::CaptureStderr();
            QueueSync::Group group = sync.takeSynchronized();
            const bool warned = !testing::internal::GetCapturedStderr().empty();
            groups.append(describe(group, warned));
        }
    }
    return groups;
}

TEST(QueueSync, RandomSchedulesKeepTheInvariants) {
    const py::module_ s = scripted();
    const int captures = 150;
    for (double tolerance : {kSequence, kTime}) {
        for (const Schedule &schedule : kSchedules) {
            SCOPED_TRACE(std::string(schedule.name) + (tolerance < 0 ? " (sequence numbers)" : " (device time)"));
            for (int seed : {1, 2, 3}) {
                SCOPED_TRACE(seed);
                py::object device = s.attr("Device")();
                // Capture times move by up to 4 ms, within the 10 ms tolerance
                // of each other; captures are 50 ms apart.
                device.attr("load")(s.attr("schedule")(seed, captures, kRequired, kOptional, kFeatures,
                    py::arg("drops") = schedule.drops, py::arg("delays") = schedule.delays,
                    py::arg("duplicates") = schedule.duplicates, py::arg("inOrder") = schedule.inOrder,
                    py::arg("jitter") = 0.004));
                auto sync = registered(device, tolerance);
                const py::list groups = play(device, *sync);
                EXPECT_EQ(device.attr("violations")().cast<Lines>(), Lines{});
                EXPECT_EQ(s.attr("check_groups")(groups, kRequired, kOptional, kFeatures, tolerance).cast<Lines>(),
                    Lines{});
                const auto taken = s.attr("captures_taken")(groups).cast<std::vector<std::optional<int>>>();
                if (schedule.inOrder && schedule.drops == 0 && schedule.duplicates == 0) {
                    std::vector<std::optional<int>> every;
                    for (int k = 0; k < captures; ++k) every.push_back(k);
                    EXPECT_EQ(taken, every);
                } else {
                    // Something is lost, never everything.
                    EXPECT_GT(taken.size(), captures / 4u);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Ownership

TEST(QueueSync, HoldsWhatItKeepsAndDropsItWithTheInterpreterLock) {
    const py::module_ s = scripted();
    py::object device = s.attr("Device")();
    auto sync = registered(device, kSequence);
    py::object weakref = py::module_::import("weakref").attr("ref");
    device.attr("put")("primary", 0, 0.0);
    device.attr("put")("trackedFeatures", 0, 0.0);
    py::object primary = weakref(device.attr("last")["primary"]);
    py::object features = weakref(device.attr("last")["trackedFeatures"]);
    device.attr("beginPoll")();
    ASSERT_TRUE(sync->poll());
    device.attr("last").attr("clear")();
    // Only the pending group holds the messages now.
    EXPECT_FALSE(primary().is_none());
    QueueSync::Group group = sync->takeSynchronized();
    EXPECT_FALSE(features().is_none());
    {
        // A group and the synchroniser dropped on a thread without the lock.
        py::gil_scoped_release release;
        std::thread([&group, &sync] {
            QueueSync::Group gone = std::move(group);
            sync.reset();
        }).join();
    }
    EXPECT_TRUE(primary().is_none());
    EXPECT_TRUE(features().is_none());
    // Nothing but the test holds the device and its queues any more.
    py::object queue = weakref(device.attr("queues")["velmora_primary"]);
    device.attr("queues").attr("clear")();
    EXPECT_TRUE(queue().is_none());
}

} // namespace

} // namespace test_queue_sync
