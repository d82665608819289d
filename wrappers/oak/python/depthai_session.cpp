// Python surface of a running depth-camera session:
// velmora.depthai.Session, made only by Pipeline.startSession.
//
// The methods pass straight through to the native session, which releases
// the interpreter lock itself where it blocks (waitForOutput, close) and
// raises the error that ended its work, once, from the next getOutput,
// waitForOutput or close. Leaving a `with` block by an exception closes the
// session without masking that exception: an error close raises then goes
// to sys.unraisablehook.

#include "bindings.hpp"

#include "session.hpp"

#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

#include <pybind11/stl.h>

#include <exception>
#include <memory>

namespace python_bindings {
namespace {

namespace py = pybind11;
using velmora::daiPlugin::Session;

// Closes the session while an exception leaves the `with` block: an error
// of the close is reported, not raised over that exception.
void closeBesideAnException(Session &session, const py::object &self) {
    try {
        session.close();
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable(self);
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        PyErr_WriteUnraisable(self.ptr());
    }
}

} // namespace

void registerDepthaiSession(py::module_ &depthai) {
    py::class_<Session>(depthai, "Session",
        "VIO session. Should be created via :func:`velmora.depthai.Pipeline.startSession`")
        .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def("work", &Session::work, "DEPRECATED")
        .def(
            "getOutput", [](Session &self) { return shareConst(self.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session &self) { return shareConst(self.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
            "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
            "generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
            "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
            "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &Session::close,
            "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def(
            "__enter__", [](py::object self) { return self; }, "Returns the session itself.")
        .def(
            "__exit__",
            [](const py::object &self, const py::object &type, const py::object &, const py::object &) {
                Session &session = self.cast<Session &>();
                if (type.is_none()) {
                    session.close();
                } else {
                    closeBesideAnException(session, self);
                }
            },
            "Closes the session (see close()). An error kept from the session's work is raised here, unless the "
            "block ends by an exception, which it would hide: then it goes to sys.unraisablehook.");
}

} // namespace python_bindings
