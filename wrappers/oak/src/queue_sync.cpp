/*
 * Gathers messages from several device queues into one group per capture. Queues are registered by
 * role first; after that each poll takes at most one message from each queue and tries to fit it
 * into the pending group, isComplete tells whether the needed roles are filled, and
 * takeSynchronized hands the group over and starts the next. A negative tolerance matches messages
 * by sequence number, any other by device time. A later message discards an unfinished group and
 * an earlier one is itself discarded, so the pending group only moves forward once its number or
 * time is set. Polling and taking a group call into Python and need the interpreter lock, while
 * teardown takes the lock itself.
 */
#include "queue_sync.hpp"

#include "depthai_calls.hpp"
#include "python_references.hpp"
#include "sdk_error.hpp"

#include <stdexcept>
#include <utility>

namespace velmora {
namespace daiPlugin {
namespace internal {

namespace {

namespace py = pybind11;

using Frames = std::map<std::string, py::object>;
using Features = std::map<std::string, QueueSync::FeatureMessage>;

// Empties both maps, dropping the message references with the interpreter
// lock held (see python_references.hpp).
void releaseMessages(Frames &frames, Features &features) noexcept {
    if (frames.empty() && features.empty()) return;
    if (!Py_IsInitialized()) {
        // Nothing left to free them into.
        for (auto &entry : frames) entry.second.release();
        // Each feature entry owns two references, the message and its feature list; both must be
        // let go before the maps are cleared, or clearing would drop them without an interpreter.
        for (auto &entry : features) {
            entry.second.message.release();
            entry.second.trackedFeatures.release();
        }
        frames.clear();
        features.clear();
        return;
    }
    // Re-entrant: a thread that holds the lock keeps it.
    py::gil_scoped_acquire lock;
    frames.clear();
    features.clear();
}

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(const py::object &device, double tolerance) : device(device), tolerance(tolerance) {}

    // Empties every Python holder explicitly, so the member destructors that follow have no
    // references left to drop and this may run on any thread.
    ~QueueSyncImpl() override {
        releaseMessages(pending.frames, pending.features);
        for (auto *queues : {&requiredQueues, &optionalQueues, &featureQueues}) {
            for (auto &entry : *queues) dropReferences({&entry.second});
        }
        dropReferences({&device});
    }

    void addFrameQueue(const std::string &role, unsigned int queueSize, bool optional) override {
        add(optional ? optionalQueues : requiredQueues, role, queueSize);
    }

    void addFeatureQueue(const std::string &role, unsigned int queueSize) override {
        add(featureQueues, role, queueSize);
    }

    bool poll() override {
        bool accepted = false;
        // Optional queues are read but do not count in the result: a caller hears of progress only
        // when a needed role was filled.
        for (const auto &[role, queue] : requiredQueues) accepted |= read(role, queue, Kind::FRAME);
        for (const auto &[role, queue] : optionalQueues) read(role, queue, Kind::FRAME);
        for (const auto &[role, queue] : featureQueues) accepted |= read(role, queue, Kind::FEATURES);
        return accepted;
    }

    // Optional roles are ignored, so a group may be complete without them. With no required or
    // feature queue registered this is true at once.
    bool isComplete() const override {
        for (const auto &entry : requiredQueues) {
            if (!pending.frames.count(entry.first)) return false;
        }
        for (const auto &entry : featureQueues) {
            if (!pending.features.count(entry.first)) return false;
        }
        return true;
    }

    Group takeSynchronized() override {
        Group group;
        group.sequenceNumber = pending.sequenceNumber;
        group.time = pending.time;
        group.frames.swap(pending.frames);
        group.features.swap(pending.features);
        // Having handed over capture 41, the pending group expects 42, so by sequence number a
        // late message of 41 is refused. The time -1 means unset: by time, the next message to
        // arrive sets it.
        reset(group.sequenceNumber + 1, -1);
        // Matching by time skips this check, since messages of one capture may then carry
        // different numbers.
        if (bySequence()) {
            bool synchronized = true;
            for (const auto &entry : group.frames) {
                synchronized = synchronized && numberOf(entry.second) == group.sequenceNumber;
            }
            for (const auto &entry : group.features) {
                synchronized = synchronized && numberOf(entry.second.message) == group.sequenceNumber;
            }
            if (!synchronized) sdkWarning("Frames are not synchronized!");
        }
        return group;
    }

private:
    enum class Kind { FRAME, FEATURES };

    bool bySequence() const { return tolerance < 0; }

    static std::int64_t numberOf(const py::object &message) {
        return depthaiCall(message, "getSequenceNum").cast<std::int64_t>();
    }

    void add(std::map<std::string, py::object> &queues, const std::string &role, unsigned int queueSize) {
        // A role may appear in only one of the three maps, because frames of required and optional
        // queues share one map keyed by role.
        if (requiredQueues.count(role) || optionalQueues.count(role) || featureQueues.count(role)) {
            throw std::logic_error("the device queue of role " + role + " is registered already");
        }
        // The last argument makes the queue non-blocking: when it is full, old messages give way
        // to new ones instead of holding up the device.
        queues.emplace(role, depthaiCall(device, "getOutputQueue", "velmora_" + role, queueSize, false));
    }

    // The pending group becomes capture s at time t, empty.
    void reset(std::int64_t s, double t) {
        // Whatever was gathered for the previous group is dropped here, complete or not;
        // takeSynchronized swaps its messages out first.
        releaseMessages(pending.frames, pending.features);
        pending.sequenceNumber = s;
        pending.time = t;
        timeSet = t != -1;
    }

    // Whether a message of capture s at time t belongs to the pending group,
    // which a later capture replaces first.
    bool belongs(std::int64_t s, double t) {
        // With 10 pending, a message numbered 9 is refused, 10 joins, and 11 empties the group and
        // becomes its first message.
        if (bySequence()) {
            if (s < pending.sequenceNumber) return false;
            if (s > pending.sequenceNumber) reset(s, t);
            return true;
        }
        if (!timeSet) {
            pending.time = t;
            timeSet = t != -1;
            return true;
        }
        // With tolerance 0.01 and a pending time of 5.000, a message at 5.008 joins, one at 5.020
        // starts a new group and one at 4.980 is refused. The group keeps the time of its first
        // message, so the window does not drift as others join.
        const double d = t - pending.time;
        if (d < -tolerance) return false;
        if (d > tolerance) reset(s, t);
        return true;
    }

    // True when a message of this queue joined the pending group.
    bool read(const std::string &role, const py::object &queue, Kind kind) {
        const bool filled = kind == Kind::FRAME ? pending.frames.count(role) != 0 : pending.features.count(role) != 0;
        // A queue whose role is filled is left alone, so its next message waits there. If the left
        // role holds 10 and the right queue then delivers 11, the group restarts at 11 and the
        // next poll can still fetch the left 11.
        if (filled || !depthaiCall(queue, "has").cast<bool>()) return false;
        py::object message = depthaiCall(queue, "get");
        const std::int64_t s = numberOf(message);
        const double t = depthaiCall(depthaiCall(message, "getTimestampDevice"), "total_seconds").cast<double>();
        // The message has already left its queue, so a refusal here drops it for good.
        if (!belongs(s, t)) return false;
        if (kind == Kind::FRAME) {
            pending.frames.emplace(role, std::move(message));
        } else {
            // Read before the message is moved into the map entry below, while the local reference
            // still holds it.
            py::object features = depthaiAttribute(message, "trackedFeatures");
            pending.features.emplace(role, FeatureMessage{std::move(message), std::move(features)});
        }
        return true;
    }

    py::object device;
    // In seconds, like the message times; negative selects matching by sequence number.
    const double tolerance;
    std::map<std::string, py::object> requiredQueues;
    std::map<std::string, py::object> optionalQueues;
    std::map<std::string, py::object> featureQueues;
    // The group being gathered; timeSet tells whether a message has set its
    // time yet.
    Group pending;
    bool timeSet = false;
};

} // namespace

// Old messages are released under the lock before the maps are replaced; moving the maps alone
// would drop them without it.
QueueSync::Group &QueueSync::Group::operator=(Group &&other) noexcept {
    if (this != &other) {
        releaseMessages(frames, features);
        sequenceNumber = other.sequenceNumber;
        time = other.time;
        frames = std::move(other.frames);
        features = std::move(other.features);
    }
    return *this;
}

// A group handed to another thread can be destroyed there; if its messages were moved out and the
// maps are empty, no lock is taken.
QueueSync::Group::~Group() { releaseMessages(frames, features); }

QueueSync::~QueueSync() = default;

std::unique_ptr<QueueSync> QueueSync::create(const pybind11::object &device, double tolerance) {
    return std::make_unique<QueueSyncImpl>(device, tolerance);
}

} // namespace internal
} // namespace daiPlugin
} // namespace velmora
