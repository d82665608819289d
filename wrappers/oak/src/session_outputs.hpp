#ifndef VELMORA_WRAPPERS_OAK_SESSION_OUTPUTS_HPP
#define VELMORA_WRAPPERS_OAK_SESSION_OUTPUTS_HPP

// The outputs of a depth-camera session, waiting for the caller, with the
// error that ended the session's work (its device reader, or a callback on
// an engine thread). The engine's output thread pushes; the caller polls or
// waits.
//
// An error takes its place in the stream: the outputs queued before it are
// handed out first, then it is raised once; outputs that come later follow
// it. One error is kept at a time; the session reports the others as
// warnings.
//
// The queue holds at most kCapacity outputs: a caller that stops reading
// loses the oldest ones (with one warning per session), not the memory of
// the process. Closing drops what is queued, hands the kept error to the
// closer and wakes every waiter.
//
// Its mutex guards nothing else and is never held while anything else is
// taken (the interpreter lock included): a kept Python error is dropped
// outside it.

#include <velmora/vio_output.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace velmora {
namespace daiPlugin {
namespace internal {

class SessionOutputs {
public:
    static constexpr std::size_t kCapacity = 1000;

    // What a wait ended with: an output, an error to raise, or neither
    // (closed, or nothing will come any more).
    struct Next {
        std::shared_ptr<const VioOutput> output;
        std::exception_ptr error;
        bool closed = false;
    };

    // Queues an output and wakes one waiter; dropped once closed.
    void push(std::shared_ptr<const VioOutput> output);
    // Keeps the error behind the outputs queued so far; false when another
    // error is kept already or the queue is closed (the caller then only
    // reports it).
    bool keepError(std::exception_ptr error);
    // No more outputs will come (the reader has ended): waiters on an empty
    // queue wake.
    void finish();
    // An output or an error is due.
    bool hasOutput() const;
    // The oldest output, or an empty pointer; an error that is due is
    // returned in `error` instead, once.
    Next take();
    // Blocks until an output or an error is due, the queue is closed, or
    // it is empty and finished (then none of the three is set).
    Next wait();
    // Drops the queued outputs and wakes every waiter; returns the kept
    // error that was not raised yet (empty when none), for the closer to
    // raise. Later errors are not kept.
    std::exception_ptr close();

private:
    // The next item, under the lock: the due error first.
    Next takeLocked();

    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<const VioOutput>> outputs;
    std::exception_ptr error;
    // Outputs queued before the error.
    std::size_t beforeError = 0;
    bool closed = false;
    bool finished = false;
    bool warnedFull = false;
};

} // namespace internal
} // namespace daiPlugin
} // namespace velmora

#endif
