// Python surface of the replay.
//
// Interpreter lock: runReplay and close run the native replay without it
// (runReplay takes it between records to run signal handlers), because the
// replay's threads take it to call the Python callbacks; so do the callback
// setters, whose native calls wait for a delivery in progress, and the
// destruction of the native replay, which closes it.
//
// Callback errors: the first exception a Python callback raises asks the
// replay to stop (the records already queued still play) and is raised again
// by runReplay or, after startReplay, by close(); exceptions raised while
// one waits to be raised go to sys.unraisablehook.

#include "bindings.hpp"
#include "configuration_yaml.hpp"
#include "sdk_error.hpp"

#include <velmora/frame.hpp>
#include <velmora/replay.hpp>
#include <velmora/vio.hpp>
#include <velmora/vio_output.hpp>

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace python_bindings {
namespace {

using velmora::Frame;
using velmora::VioOutput;

// Callbacks of a replay that this thread is running; close() called from
// one of them must not raise (and so consume) the error kept for the caller
// of runReplay or close.
thread_local int callbacksRunning = 0;

// A Python callable kept by native code. Copies share one reference, which
// is dropped with the interpreter lock taken, whatever thread drops it.
std::shared_ptr<py::object> keepCallable(py::function callable) {
    return std::shared_ptr<py::object>(new py::object(std::move(callable)), [](py::object *kept) {
        py::gil_scoped_acquire gil;
        delete kept;
    });
}

// The Python thread state of a native thread that calls Python callbacks,
// made at its first call and kept until the thread ends. A thread state made
// and deleted for every call would cost a fresh interpreter stack (memory
// mapped and unmapped) per output.
class CallbackThreadState {
public:
    CallbackThreadState() = default;
    CallbackThreadState(const CallbackThreadState &) = delete;
    CallbackThreadState &operator=(const CallbackThreadState &) = delete;

    ~CallbackThreadState() {
        // A finalising interpreter frees its thread states itself, and no
        // thread may take its lock any more.
        if (!state || !Py_IsInitialized() || _Py_IsFinalizing()) return;
        PyEval_RestoreThread(state);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
    }

    // The thread state to take the lock with: Python's own for threads it
    // knows (Python threads, or a thread inside a call from Python).
    PyThreadState *get() {
        if (PyThreadState *known = PyGILState_GetThisThreadState()) return known;
        state = PyThreadState_New(PyInterpreterState_Main());
        return state;
    }

private:
    PyThreadState *state = nullptr;
};

// Holds the interpreter lock for one callback call on any thread.
class CallbackLock {
public:
    CallbackLock() {
        thread_local CallbackThreadState threadState;
        PyThreadState *state = threadState.get();
        if (state == py::detail::get_thread_state_unchecked()) return; // already held
        PyEval_RestoreThread(state);
        taken = true;
    }
    ~CallbackLock() {
        if (taken) PyEval_SaveThread();
    }
    CallbackLock(const CallbackLock &) = delete;
    CallbackLock &operator=(const CallbackLock &) = delete;

private:
    bool taken = false;
};

// An error of the native replay that cannot be raised any more.
void warnAbout(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Velmora SDK: WARN: The replay stopped with an error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Velmora SDK: WARN: The replay stopped with an unknown error\n");
    }
}

// What a Python replay and the callbacks it installed share. Touched only
// with the interpreter lock held.
class CallbackErrors {
public:
    // The native replay to stop when a callback fails; it outlives every
    // callback call.
    void attach(velmora::Replay *nativeReplay) { replay = nativeReplay; }

    void failed(py::error_already_set &error, const py::object &callable) {
        if (pending) {
            error.discard_as_unraisable(callable);
            return;
        }
        pending.emplace(std::move(error), callable);
        // From a callback the native close only asks the replay to stop.
        py::gil_scoped_release release;
        if (replay) replay->close();
    }

    // Raises the kept error, once; a native error met on the same way out
    // is reported as a warning. Otherwise rethrows the native error, if any.
    void raise(std::exception_ptr nativeError) {
        if (pending && callbacksRunning == 0) {
            if (nativeError) warnAbout(nativeError);
            py::error_already_set error = std::move(pending->first);
            pending.reset();
            throw error;
        }
        if (nativeError) std::rethrow_exception(nativeError);
    }

    // A kept error that nobody can be given any more.
    void discard() {
        if (!pending) return;
        auto [error, callable] = std::move(*pending);
        pending.reset();
        error.discard_as_unraisable(callable);
    }

private:
    velmora::Replay *replay = nullptr;
    // The first error and the callable that raised it.
    std::optional<std::pair<py::error_already_set, py::object>> pending;
};

// Runs one call of a Python callback on a native thread; the interpreter
// lock is held.
template <class Call>
void deliver(const std::shared_ptr<py::object> &callable, CallbackErrors &errors, Call &&call) {
    struct Running {
        Running() { ++callbacksRunning; }
        ~Running() { --callbacksRunning; }
    } running;
    try {
        call(*callable);
    } catch (py::error_already_set &error) {
        errors.failed(error, *callable);
    }
}

class PythonReplay;

// The replays made from Python, for closing at exit; touched with the
// interpreter lock held.
std::vector<std::weak_ptr<PythonReplay>> &madeReplays() {
    static std::vector<std::weak_ptr<PythonReplay>> replays;
    return replays;
}

// The object behind velmora.Replay: the native replay and the errors its
// Python callbacks raised.
class PythonReplay {
public:
    explicit PythonReplay(std::unique_ptr<velmora::Replay> nativeReplay)
        : replay(std::move(nativeReplay)), errors(std::make_shared<CallbackErrors>()) {
        errors->attach(replay.get());
    }

    ~PythonReplay() {
        {
            // The native destruction closes the replay and joins its
            // threads, which may be waiting for the interpreter lock to call
            // back.
            std::optional<py::gil_scoped_release> release;
            if (PyGILState_Check()) release.emplace();
            replay.reset();
        }
        py::gil_scoped_acquire gil;
        errors->discard();
        errors.reset();
    }

    PythonReplay(const PythonReplay &) = delete;
    PythonReplay &operator=(const PythonReplay &) = delete;

    // At interpreter exit, before finalisation: the replay's threads can
    // still take the interpreter lock to deliver what is queued, which they
    // could not once the interpreter finalises. Errors are reported, not
    // raised.
    void closeAtExit() {
        const std::exception_ptr nativeError = closeNative();
        errors->discard();
        if (nativeError) warnAbout(nativeError);
    }

    void runReplay() {
        bool interrupted = false;
        std::exception_ptr nativeError;
        {
            py::gil_scoped_release release;
            try {
                while (replay->replayOneLine()) {
                    py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) {
                        interrupted = true;
                        break;
                    }
                }
            } catch (...) {
                nativeError = std::current_exception();
            }
        }
        if (interrupted) throw py::error_already_set();
        errors->raise(nativeError);
    }

    void close() { errors->raise(closeNative()); }

    void setOutputCallback(const std::optional<py::function> &callback) {
        velmora::Replay::OutputCallback forwarder;
        if (callback) {
            forwarder = [callable = keepCallable(*callback), errors = errors](std::shared_ptr<const VioOutput> output) {
                CallbackLock lock;
                deliver(callable, *errors, [&](const py::object &function) { function(shareConst(output)); });
            };
        }
        py::gil_scoped_release release;
        replay->setOutputCallback(std::move(forwarder));
    }

    void setExtendedOutputCallback(const std::optional<py::function> &callback) {
        velmora::Replay::ExtendedOutputCallback forwarder;
        if (callback) {
            forwarder = [callable = keepCallable(*callback), errors = errors](
                            std::shared_ptr<const VioOutput> output,
                            const std::vector<std::shared_ptr<const Frame>> &frames) {
                CallbackLock lock;
                deliver(callable, *errors, [&](const py::object &function) {
                    py::list list;
                    for (const std::shared_ptr<const Frame> &frame : frames) list.append(py::cast(shareConst(frame)));
                    function(shareConst(output), list);
                });
            };
        }
        py::gil_scoped_release release;
        replay->setExtendedOutputCallback(std::move(forwarder));
    }

    velmora::Replay &native() { return *replay; }

private:
    // The native close without the interpreter lock (the replay's threads
    // may need it to finish); its error is returned.
    std::exception_ptr closeNative() {
        py::gil_scoped_release release;
        try {
            replay->close();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::unique_ptr<velmora::Replay> replay;
    std::shared_ptr<CallbackErrors> errors;
};

std::shared_ptr<PythonReplay> buildReplay(
    const std::string &folder, const std::optional<py::function> &mapperCallback, const py::dict &configuration) {
    if (mapperCallback) {
        throw sdkError("mapperCallback needs SLAM, which this build of the engine does not have: pass None");
    }
    velmora::Vio::Builder vioBuilder = velmora::Vio::builder();
    if (!configuration.empty()) vioBuilder = vioBuilder.setConfigurationYAML(configurationYaml(configuration));
    auto made = std::make_shared<PythonReplay>(velmora::Replay::builder(folder, vioBuilder).build());
    std::vector<std::weak_ptr<PythonReplay>> &replays = madeReplays();
    replays.erase(std::remove_if(replays.begin(), replays.end(), [](const auto &r) { return r.expired(); }),
        replays.end());
    replays.push_back(made);
    return made;
}

} // namespace

void registerReplay(py::module_ &module) {
    // Registered at import, so it runs after the exit handlers the user's
    // code registers later (they may still use a replay).
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        std::vector<std::weak_ptr<PythonReplay>> replays;
        replays.swap(madeReplays());
        for (const std::weak_ptr<PythonReplay> &made : replays) {
            if (const std::shared_ptr<PythonReplay> replay = made.lock()) replay->closeAtExit();
        }
    }));
    py::class_<PythonReplay, std::shared_ptr<PythonReplay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(), py::arg("configuration") = py::dict(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def("setPlaybackSpeed", [](PythonReplay &self, double speed) { self.native().setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def("startReplay", [](PythonReplay &self) { self.native().startReplay(); },
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.")
        .def("runReplay", &PythonReplay::runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &PythonReplay::close, "Closes replay.")
        .def("setOutputCallback", &PythonReplay::setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &PythonReplay::setExtendedOutputCallback,
            "Set a callback that's called for new output");
}

} // namespace python_bindings
