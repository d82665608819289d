#ifndef VELMORA_WRAPPERS_OAK_QUEUE_SYNC_HPP
#define VELMORA_WRAPPERS_OAK_QUEUE_SYNC_HPP

// Groups the device's per-stream messages (pictures, depth, the key-frame
// Scripts' pictures, tracked features) by the camera capture they belong to,
// so that a session hands matching pictures and features to the engine
// together.
//
// Messages match by device sequence number (a negative tolerance), or, for
// devices whose streams do not share sequence numbers, by device time within
// the tolerance (seconds). One group is pending at a time: a message of a
// later capture starts a new group and drops what the pending one held; a
// message of an earlier one is dropped.
//
// Only the session's reader thread uses it, with the interpreter lock held:
// every device call is a Python call, and an error raised there propagates
// as that Python error. It never waits for the device: it asks `has` before
// every `get` and takes at most one message per queue and poll. A role
// already filled is not read again until its group is taken or replaced, so
// its messages wait in the device's queue meanwhile.
//
// It keeps references to the device, its queues and the messages it holds;
// the references are dropped with the interpreter lock held (taken when the
// destroying thread does not hold it).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velmora {
namespace daiPlugin {
namespace internal {

class QueueSync {
public:
    struct FeatureMessage {
        pybind11::object message;
        // The message's trackedFeatures.
        pybind11::object trackedFeatures;
    };

    // A group of messages by role name. Its destructor drops the message
    // references with the interpreter lock, so a group may outlive the
    // reader's pass.
    struct Group {
        Group() = default;
        Group(Group &&) noexcept = default;
        Group &operator=(Group &&other) noexcept;
        Group(const Group &) = delete;
        Group &operator=(const Group &) = delete;
        ~Group();

        std::int64_t sequenceNumber = 0;
        // Device time in seconds; -1 when no message has set it.
        double time = -1;
        std::map<std::string, pybind11::object> frames;
        std::map<std::string, FeatureMessage> features;
    };

    // A negative tolerance matches by sequence number, else by device time.
    static std::unique_ptr<QueueSync> create(const pybind11::object &device, double tolerance);

    virtual ~QueueSync();
    // Opens the device's output queue "velmora_<role>" (non-blocking, that
    // size) for a picture role. An optional role joins the groups when its
    // messages come but is not needed for a complete group, and its messages
    // alone never make poll answer true. A role name may be registered once.
    virtual void addFrameQueue(const std::string &role, unsigned int queueSize, bool optional) = 0;
    // The same for a queue of tracked features.
    virtual void addFeatureQueue(const std::string &role, unsigned int queueSize) = 0;
    // Reads each queue at most once (required picture queues by name, then
    // optional ones, then feature queues); true when a message of a required
    // picture or feature queue joined the pending group.
    virtual bool poll() = 0;
    // The pending group holds a message of every required picture queue and
    // every feature queue.
    virtual bool isComplete() const = 0;
    // Hands the pending group over and starts the next one, which expects the
    // next sequence number. Matching by sequence number, a message that
    // reports another number than the group's prints "Frames are not
    // synchronized!" as a warning; the group is handed over all the same.
    virtual Group takeSynchronized() = 0;
};

} // namespace internal
} // namespace daiPlugin
} // namespace velmora

#endif
