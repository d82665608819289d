// Python surface of the replay.
//
// Interpreter lock: construction reads the folder and probes its videos
// without it; runReplay and close run the native replay without it
// (runReplay takes it between records to run signal handlers), because the
// replay's threads take it to call the Python callbacks; so do the callback
// setters, and the destruction of the native replay, which closes it.
//
// Callback errors: the first exception a Python callback raises asks the
// replay to stop (the records already queued still play) and is raised again
// by runReplay or, after startReplay, by close(); exceptions raised while
// one waits to be raised go to sys.unraisablehook.
//
// A replay whose last reference goes on one of the native threads that call
// Python (an output callback that drops it) cannot be closed there: closing
// waits for those threads. Its teardown then runs on a thread of its own,
// which the module joins at interpreter exit.

#include "bindings.hpp"
#include "callback_lock.hpp"
#include "configuration_yaml.hpp"
#include "session.hpp"

#include <velmora/frame.hpp>
#include <velmora/mapping.hpp>
#include <velmora/replay.hpp>
#include <velmora/vio.hpp>
#include <velmora/vio_output.hpp>

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace python_bindings {

// A recording folder as given from Python: str, bytes, bytearray or any
// os.PathLike. Text is encoded as the interpreter encodes file names (UTF-8,
// with undecodable bytes of a listed name restored), bytes are taken as they
// are. A path with a NUL byte does not convert: the C library would cut it
// there and open another folder.
struct FolderPath {
    std::string bytes;
};

} // namespace python_bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<python_bindings::FolderPath> {
    PYBIND11_TYPE_CASTER(python_bindings::FolderPath, const_name("Union[str, bytes, os.PathLike]"));

    bool load(handle source, bool) {
        if (PyByteArray_Check(source.ptr())) {
            value.bytes.assign(PyByteArray_AS_STRING(source.ptr()), PyByteArray_GET_SIZE(source.ptr()));
        } else if (PyBytes_Check(source.ptr())) {
            value.bytes.assign(PyBytes_AS_STRING(source.ptr()), PyBytes_GET_SIZE(source.ptr()));
        } else if (PyUnicode_Check(source.ptr()) || hasattr(source, "__fspath__")) {
            PyObject *encoded = nullptr;
            if (!PyUnicode_FSConverter(source.ptr(), &encoded)) {
                PyErr_Clear();
                return false;
            }
            auto owned = reinterpret_steal<object>(encoded);
            value.bytes.assign(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
        } else {
            return false;
        }
        return value.bytes.find('\0') == std::string::npos;
    }

    static handle cast(const python_bindings::FolderPath &path, return_value_policy, handle) {
        return PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(), static_cast<Py_ssize_t>(path.bytes.size()));
    }
};

} // namespace detail
} // namespace pybind11

namespace python_bindings {
namespace {

using velmora::Frame;
using velmora::VioOutput;
using velmora::daiPlugin::CallbackLock;
using velmora::daiPlugin::keepCallable;

// Callbacks of a replay that this thread is running; close() called from
// one of them must not raise (and so consume) the error kept for the caller
// of runReplay or close.
thread_local int callbacksRunning = 0;

// An error of the native replay that cannot be raised any more.
void warnAbout(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        sdkWarning("The replay stopped with an error: %s", e.what());
    } catch (...) {
        sdkWarning("The replay stopped with an unknown error");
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

// Teardowns of replays dropped on one of their own native threads, each on
// a thread of its own; touched with the interpreter lock held.
class DeferredTeardowns {
public:
    void add(std::unique_ptr<velmora::Replay> replay, std::shared_ptr<CallbackErrors> errors) {
        joinFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Released on the new thread only: the errors are Python objects.
        auto kept = std::make_shared<std::shared_ptr<CallbackErrors>>(std::move(errors));
        threads.push_back({std::thread([replay = std::move(replay), kept, done]() mutable {
            // Without the interpreter lock: closing waits for the replay's
            // threads, which take it to call back.
            replay.reset();
            if (velmora::daiPlugin::interpreterRunning()) {
                py::gil_scoped_acquire gil;
                (*kept)->discard();
                kept->reset();
            } else {
                // Too late to release Python objects: keep them.
                new std::shared_ptr<CallbackErrors>(std::move(*kept));
            }
            *done = true;
        }), done});
    }

    // At interpreter exit: waits for every teardown, without the lock (they
    // may call back into Python until their replay is closed).
    void joinAll() {
        while (!threads.empty()) {
            std::vector<Teardown> waiting;
            waiting.swap(threads);
            py::gil_scoped_release release;
            for (Teardown &teardown : waiting) teardown.thread.join();
        }
    }

private:
    struct Teardown {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void joinFinished() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (*it->done) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<Teardown> threads;
};

DeferredTeardowns &deferredTeardowns() {
    // Never destroyed: a teardown started during interpreter finalisation
    // (after the exit handler joined the others) must not meet a destructor
    // that would end the process over a thread still running.
    static DeferredTeardowns *teardowns = new DeferredTeardowns;
    return *teardowns;
}

// The object behind velmora.Replay: the native replay and the errors its
// Python callbacks raised.
class PythonReplay {
public:
    // `errors` may already be shared with a mapper callback that the
    // native replay's engine holds.
    PythonReplay(std::unique_ptr<velmora::Replay> nativeReplay, std::shared_ptr<CallbackErrors> callbackErrors,
        std::string folder)
        : replay(std::move(nativeReplay)), errors(std::move(callbackErrors)), folder(std::move(folder)) {
        errors->attach(replay.get());
    }

    ~PythonReplay() {
        if (callbacksRunning > 0 || velmora::daiPlugin::onNativeCallbackThread()) {
            // On a thread the native close would wait for: the callbacks
            // may still fail until the teardown is over, but they can no
            // longer stop a replay that is going anyway.
            errors->attach(nullptr);
            deferredTeardowns().add(std::move(replay), std::move(errors));
            return;
        }
        {
            // A callback failing from here on (the final map is delivered
            // while the engine goes) must not close a replay that is being
            // destroyed; its error is reported below.
            if (PyGILState_Check()) errors->attach(nullptr);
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

    void startReplay() {
        if (reading) {
            throw sdkError("startReplay: runReplay is playing this replay on another thread; one reader at a time");
        }
        replay->startReplay();
    }

    void runReplay() {
        // The native replay refuses a second reader while one reads a
        // record; between records only this flag tells that a Python
        // thread is in runReplay. Read and written with the lock held.
        if (reading) {
            throw sdkError("runReplay: this replay is already playing on another thread; one reader at a time");
        }
        reading = true;
        struct Reading {
            bool &flag;
            ~Reading() { flag = false; }
        } readingUntilReturn{reading};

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

    // The native report as a dictionary (see the class docstring).
    py::dict getReport() const {
        velmora::ReplayReport report;
        {
            py::gil_scoped_release release;
            report = replay->getReport();
        }
        py::list skipped;
        for (const velmora::ReplayReport::Skipped &entry : report.skipped) {
            py::dict item;
            item["camera"] = entry.camera;
            item["reason"] = entry.reason;
            item["count"] = entry.count;
            item["which"] = entry.which;
            item["declared"] = entry.declared;
            skipped.append(std::move(item));
        }
        py::dict result;
        result["complete"] = report.complete();
        result["playedToEnd"] = report.playedToEnd;
        result["cutShort"] = report.cutShort;
        result["linesSkipped"] = report.linesSkipped;
        result["framesSkipped"] = report.framesSkipped;
        result["framesWithoutPictures"] = report.framesWithoutPictures;
        result["skipped"] = std::move(skipped);
        return result;
    }

    velmora::Replay &native() { return *replay; }
    const std::string &getFolder() const { return folder; }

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
    std::string folder;
    bool reading = false;
};

std::shared_ptr<PythonReplay> buildReplay(
    const FolderPath &folder, const std::optional<py::function> &mapperCallback, const py::dict &configuration) {
    // Made before the replay: the mapper callback goes into the engine's
    // builder, and its errors stop the replay as the output callbacks' do.
    auto errors = std::make_shared<CallbackErrors>();
    velmora::Vio::Builder vioBuilder = velmora::Vio::builder();
    if (mapperCallback) {
        vioBuilder = vioBuilder.setMapperCallback([callable = keepCallable(*mapperCallback), errors](
                                                      std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            CallbackLock lock;
            deliver(callable, *errors, [&](const py::object &function) { function(shareConst(output)); });
        });
    }
    if (!configuration.empty()) vioBuilder = vioBuilder.setConfigurationYAML(configurationYaml(configuration));
    std::unique_ptr<velmora::Replay> native;
    try {
        // Reading the recording and probing its videos (ffprobe) take a
        // while and call no Python code.
        py::gil_scoped_release release;
        native = velmora::Replay::builder(folder.bytes, vioBuilder).build();
    } catch (...) {
        // An engine built and released on the way may have delivered its
        // (final) mapping output to a callback that failed.
        errors->discard();
        throw;
    }
    auto made = std::make_shared<PythonReplay>(std::move(native), std::move(errors), folder.bytes);
    std::vector<std::weak_ptr<PythonReplay>> &replays = madeReplays();
    replays.erase(std::remove_if(replays.begin(), replays.end(), [](const auto &r) { return r.expired(); }),
        replays.end());
    replays.push_back(made);
    return made;
}

const char *const kReplayDoc = R"(Replay previously recorded data

Plays a recording folder (data.jsonl, calibration.json, vio_config.yaml and
one video or PNG folder per camera) back into a fresh engine, paced to the
recording's clock (see setPlaybackSpeed), and hands every output to the
callbacks:

    with velmora.Replay("recordings/run1") as replay:
        replay.setPlaybackSpeed(-1)  # as fast as the engine goes
        replay.setOutputCallback(lambda output: print(output))
        replay.runReplay()

Threads and callbacks:

- The callbacks run on the engine's output thread, never on the thread that
  called runReplay or startReplay; each call holds the interpreter lock.
  runReplay and close() release the lock while they wait, so callbacks and
  other Python threads run meanwhile.
- mapperCallback (given to the constructor): f(mapperOutput) with each
  velmora.mapping.MapperOutput of the engine's SLAM, which it switches on;
  the last one, with finalMap True, comes when the engine is released at
  the end of the replay.
- setOutputCallback(f): f(output) with each VioOutput.
  setExtendedOutputCallback(f): f(output, frames) with the same output and a
  list of Frame objects, one per camera picture of the frame that produced
  it. Both may be set, replaced or cleared (None) at any time, from any
  thread, also while the replay plays; an output already being delivered
  finishes with the callback it started with. With both set, each output
  goes to the plain callback first.
- Outputs, frames and mapping outputs handed to a callback may be kept:
  they are the callback's own.
- An exception raised by a callback stops the replay (records already
  queued still play) and is raised again by runReplay, or after startReplay
  by close(); later ones go to sys.unraisablehook.
- One reader at a time: runReplay or startReplay while this replay plays on
  another thread raise RuntimeError.
- A callback may drop the last reference to its replay: the replay is then
  closed on a thread of its own. close() from a callback only asks the
  replay to stop.
- Ctrl-C (KeyboardInterrupt) stops runReplay after the current record.

A damaged recording is played as far as it can be: a line of data.jsonl
that cannot be read, and a frame record whose pictures cannot be read or
matched to it, are skipped with a warning. getReport() says what was left
out; its "complete" is True only when the whole recording was played.

Used as a context manager, the replay is closed when the block ends.)";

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
        deferredTeardowns().joinAll();
        // Depth-camera sessions read their device under the interpreter
        // lock, which a finalising interpreter no longer hands out.
        velmora::daiPlugin::closeOpenSessions();
    }));
    py::class_<PythonReplay, std::shared_ptr<PythonReplay>>(module, "Replay", kReplayDoc)
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(), py::arg("configuration") = py::dict(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def("setPlaybackSpeed", [](PythonReplay &self, double speed) { self.native().setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def("startReplay", &PythonReplay::startReplay,
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.")
        .def("runReplay", &PythonReplay::runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &PythonReplay::close, "Closes replay.")
        .def("setOutputCallback", &PythonReplay::setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &PythonReplay::setExtendedOutputCallback,
            "Set a callback that's called for new output")
        .def("getReport", &PythonReplay::getReport,
            "What the replay left out of the recording so far, as a dict.\n\n"
            "Keys: complete (bool: the whole recording was played; meaningful once runReplay has returned), "
            "playedToEnd (bool), cutShort (bool: data.jsonl "
            "ends inside its last line or without its end line), linesSkipped, framesSkipped (frame records whose "
            "pictures could not be read or matched), framesWithoutPictures (frame records the recording stored no "
            "pictures for), and skipped: a list of dicts with camera (-1 for lines of data.jsonl), reason, count, "
            "which (line or frame numbers as ranges, \"200-259, 301\") and declared (bool: the recording itself "
            "says so).")
        .def("__enter__", [](py::object self) { return self; }, "Returns the replay itself.")
        .def("__exit__",
            [](PythonReplay &self, const py::object &, const py::object &, const py::object &) { self.close(); },
            "Closes the replay (see close()); an error kept from a callback is raised here.")
        .def("__repr__",
            [](const PythonReplay &self) {
                return py::str("velmora.Replay({!r})").format(py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeFSDefaultAndSize(self.getFolder().data(),
                        static_cast<Py_ssize_t>(self.getFolder().size()))));
            },
            "velmora.Replay('folder')");
}

} // namespace python_bindings
