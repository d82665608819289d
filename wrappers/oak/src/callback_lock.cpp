#include "callback_lock.hpp"

#include <utility>

namespace velmora {
namespace daiPlugin {

namespace {

thread_local bool nativeCallbackThread = false;

// The thread state of a native thread, made at its first call and deleted
// when the thread ends.
class CallbackThreadState {
public:
    CallbackThreadState() = default;
    CallbackThreadState(const CallbackThreadState &) = delete;
    CallbackThreadState &operator=(const CallbackThreadState &) = delete;

    ~CallbackThreadState() {
        // A finalising interpreter frees its thread states itself, and no
        // thread may take its lock any more.
        if (!state || !interpreterRunning()) return;
        PyEval_RestoreThread(state);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
    }

    // The thread state to take the lock with: Python's own for threads it
    // knows.
    PyThreadState *get() {
        if (state) return state;
        if (PyThreadState *known = PyGILState_GetThisThreadState()) return known;
        state = PyThreadState_New(PyInterpreterState_Main());
        nativeCallbackThread = true;
        return state;
    }

private:
    PyThreadState *state = nullptr;
};

} // namespace

CallbackLock::CallbackLock() {
    thread_local CallbackThreadState threadState;
    PyThreadState *state = threadState.get();
    if (state == pybind11::detail::get_thread_state_unchecked()) return; // already held
    PyEval_RestoreThread(state);
    taken = true;
}

CallbackLock::~CallbackLock() {
    if (taken) PyEval_SaveThread();
}

bool onNativeCallbackThread() { return nativeCallbackThread; }

bool interpreterRunning() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

std::shared_ptr<pybind11::object> keepCallable(pybind11::object callable) {
    return std::shared_ptr<pybind11::object>(new pybind11::object(std::move(callable)), [](pybind11::object *kept) {
        pybind11::gil_scoped_acquire gil;
        delete kept;
    });
}

} // namespace daiPlugin
} // namespace velmora
