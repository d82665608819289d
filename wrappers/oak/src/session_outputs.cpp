/*
 * Hands outputs and at most one pending error from producer threads to readers, through a deque
 * under one mutex. The error's position is kept as a count of the outputs still ahead of it, so
 * whatever removes from the front must lower that count too. Flags set by finishing and closing
 * also end a blocked wait.
 */
#include "session_outputs.hpp"

#include "sdk_error.hpp"

#include <utility>

namespace velmora {
namespace daiPlugin {
namespace internal {

void SessionOutputs::push(std::shared_ptr<const VioOutput> output) {
    // Declared before the lock so that the discarded output is released after the mutex is
    // unlocked.
    std::shared_ptr<const VioOutput> dropped;
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        if (outputs.size() >= kCapacity) {
            dropped = std::move(outputs.front());
            outputs.pop_front();
            // The dropped output stood ahead of the error: with 1000 queued before it, the count
            // falls to 999. At 0 the error is already due and the count, being unsigned, must not
            // go lower.
            if (error && beforeError > 0) --beforeError;
            warn = !warnedFull;
            warnedFull = true;
        }
        outputs.push_back(std::move(output));
    }
    ready.notify_one();
    if (warn) {
        sdkWarning("%zu outputs wait unread: the oldest are dropped from now on (read them with getOutput or "
                   "waitForOutput)",
            kCapacity);
    }
}

bool SessionOutputs::keepError(std::exception_ptr newError) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || error) return false;
        error = std::move(newError);
        // With 3 outputs queued, the next three takes return them and the fourth returns the
        // error.
        beforeError = outputs.size();
    }
    ready.notify_all();
    return true;
}

void SessionOutputs::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    ready.notify_all();
}

bool SessionOutputs::hasOutput() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !outputs.empty() || error;
}

SessionOutputs::Next SessionOutputs::takeLocked() {
    Next next;
    next.closed = closed;
    if (error && beforeError == 0) {
        next.error = std::move(error);
        // Cleared explicitly, since the tests of this pointer decide whether an error is still
        // pending.
        error = nullptr;
    } else if (!outputs.empty()) {
        next.output = std::move(outputs.front());
        outputs.pop_front();
        if (error) --beforeError;
    }
    return next;
}

SessionOutputs::Next SessionOutputs::take() {
    std::lock_guard<std::mutex> lock(mutex);
    return takeLocked();
}

SessionOutputs::Next SessionOutputs::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Finishing does not discard anything: outputs still queued are handed out before a wait comes
    // back empty.
    ready.wait(lock, [this] { return closed || error || !outputs.empty() || finished; });
    return takeLocked();
}

std::exception_ptr SessionOutputs::close() {
    std::deque<std::shared_ptr<const VioOutput>> dropped;
    std::exception_ptr keptError;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        dropped.swap(outputs);
        keptError = std::move(error);
        error = nullptr;
        beforeError = 0;
    }
    ready.notify_all();
    return keptError;
}

} // namespace internal
} // namespace daiPlugin
} // namespace velmora
