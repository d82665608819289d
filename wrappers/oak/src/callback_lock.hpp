#ifndef VELMORA_WRAPPERS_OAK_CALLBACK_LOCK_HPP
#define VELMORA_WRAPPERS_OAK_CALLBACK_LOCK_HPP

// How native threads call Python: the threads of an engine or a replay that
// run Python callbacks, and a plugin session's device reader. Each such
// thread gets one Python thread state at its first call and keeps it until
// it ends (a thread state made and deleted for every call would cost a fresh
// interpreter stack, memory mapped and unmapped, per call); threads Python
// knows (its own threads, or a thread inside a call from Python) use their
// own state.

#include <pybind11/pybind11.h>

#include <memory>

namespace velmora {
namespace daiPlugin {

// Holds the interpreter lock for its lifetime on any thread; nothing is
// taken when the thread holds it already. The interpreter must be running
// (not finalising): a thread that asks for the lock during finalisation is
// ended by Python.
class CallbackLock {
public:
    CallbackLock();
    ~CallbackLock();
    CallbackLock(const CallbackLock &) = delete;
    CallbackLock &operator=(const CallbackLock &) = delete;

private:
    bool taken = false;
};

// True on a native thread (one Python did not start) once it has taken the
// lock through a CallbackLock: a thread of an engine, a replay or a session.
bool onNativeCallbackThread();

// True while the interpreter is up and not finalising: only then may a
// native thread take the lock.
bool interpreterRunning();

// A Python callable kept by native code. Copies share one reference, which
// is dropped with the interpreter lock taken, whatever thread drops it.
std::shared_ptr<pybind11::object> keepCallable(pybind11::object callable);

} // namespace daiPlugin
} // namespace velmora

#endif
