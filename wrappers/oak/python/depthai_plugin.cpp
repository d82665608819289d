// Python surface of the depth-camera plugin: the submodule velmora.depthai
// with Configuration (depthai_configuration.cpp), Hooks, Pipeline and
// Session (depthai_session.cpp).
//
// Everything here runs with the interpreter lock held: the Pipeline
// constructors and startSession drive the depthai package through Python.
// A running session calls the hooks from its device reader with the lock
// taken there; the mapper callback takes it on the engine thread that calls
// it (CallbackLock), and an error it raises is kept by the session and
// raised by the next getOutput, waitForOutput or close.

#include "bindings.hpp"

#include "callback_lock.hpp"
#include "configuration.hpp"
#include "hooks.hpp"
#include "pipeline.hpp"
#include "session.hpp"

#include <velmora/mapping.hpp>
#include <velmora/vio.hpp>

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

namespace python_bindings {

// The third argument of Pipeline(pipeline, configuration, onMapperOutput):
// a Python callable, or None (in the pass with conversions) for none.
struct MapperCallbackArgument {
    std::optional<pybind11::function> callable;
};

} // namespace python_bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<python_bindings::MapperCallbackArgument> {
    PYBIND11_TYPE_CASTER(
        python_bindings::MapperCallbackArgument, const_name("Callable[[velmora.mapping.MapperOutput], None]"));

    bool load(handle source, bool convert) {
        if (source.is_none()) {
            if (!convert) return false;
            value.callable.reset();
            return true;
        }
        if (!PyCallable_Check(source.ptr())) return false;
        value.callable = reinterpret_borrow<function>(source);
        return true;
    }

    static handle cast(const python_bindings::MapperCallbackArgument &, return_value_policy, handle) {
        return none().release();
    }
};

} // namespace detail
} // namespace pybind11

namespace python_bindings {
namespace {

namespace py = pybind11;
using velmora::daiPlugin::Configuration;
using velmora::daiPlugin::Hooks;
using velmora::daiPlugin::NodeHandle;
using velmora::daiPlugin::Pipeline;

velmora::Vio::MapperCallback mapperCallbackOf(const MapperCallbackArgument &argument) {
    if (!argument.callable) return {};
    return [callable = velmora::daiPlugin::keepCallable(*argument.callable)](
               std::shared_ptr<const velmora::mapping::MapperOutput> output) {
        velmora::daiPlugin::CallbackLock lock;
        // A raised error leaves as pybind11::error_already_set, which the
        // session keeps for the caller.
        (*callable)(shareConst(output));
    };
}

// A device-node slot: None when the constructor made no node there, else
// what it holds (what was assigned, None included).
void nodeProperty(py::class_<Pipeline> &cls, const char *name, NodeHandle Pipeline::*member, const char *doc) {
    cls.def_property(
        name,
        [member](const Pipeline &pipeline) -> py::object {
            const NodeHandle &handle = pipeline.*member;
            if (!handle.present() || !handle.node()) return py::none();
            return handle.node();
        },
        [member](Pipeline &pipeline, py::object node) { (pipeline.*member).assign(std::move(node)); }, doc);
}

const char *const kPipelineDoc =
    "Velmora pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it is "
    "also possible to replace or configure all parts manually. The class properties correspond to Depth AI objects "
    "created by the Velmora SDK and it is possbile to share them, e.g., by creating new output links from them, but "
    "modifying their settings (e.g., changing camera FPS), might affect VIO performance.";

} // namespace

void registerDepthai(py::module_ &module) {
    // No docstring: the submodule is known to the import system under its
    // full name, so `import velmora.depthai` gives this same object.
    py::module_ depthai = module.def_submodule("depthai");
    registerDepthaiConfiguration(depthai);

    py::class_<Hooks, std::shared_ptr<Hooks>>(depthai, "Hooks", "DepthAI data hooks")
        .def_readwrite("imu", &Hooks::imu, "DepthAI IMU data")
        .def_readwrite("monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images")
        .def_readwrite("monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images")
        .def_readwrite("depth", &Hooks::depth, "DepthAI depth images")
        .def_readwrite("color", &Hooks::color, "DepthAI color images")
        .def_readwrite("trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");

    py::class_<Pipeline> pipeline(depthai, "Pipeline", kPipelineDoc);
    pipeline.def(py::init<const py::object &>());
    pipeline.def(py::init<const py::object &, const Configuration &>(),
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
    pipeline.def(py::init([](const py::object &daiPipeline, const Configuration &configuration,
                              const MapperCallbackArgument &onMapperOutput) {
        return std::make_unique<Pipeline>(daiPipeline, configuration, mapperCallbackOf(onMapperOutput));
    }),
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback function");
    pipeline.def(py::init([](const py::object &daiPipeline, const py::kwargs &kwargs) {
        // The configuration's own update checks every name and value.
        Configuration configuration;
        {
            py::object view = py::cast(&configuration, py::return_value_policy::reference);
            view.attr("update")(**kwargs);
        }
        return Pipeline(daiPipeline, configuration);
    }),
        "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");

    pipeline.def(
        "startSession", [](const Pipeline &self, const py::object &device) { return self.startSession(device); },
        "Start a VIO session. The argument must be a ``depthai.Device``");
    pipeline.def_property_readonly(
        "hooks", [](Pipeline &self) -> Hooks & { return self.hooks; }, py::return_value_policy::reference_internal,
        "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames");
    pipeline.def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix");
    pipeline.def_readwrite(
        "velmoraConfigurationYAML", &Pipeline::velmoraConfigurationYAML, "SDK internal override parameters (do not touch)");
    nodeProperty(pipeline, "imu", &Pipeline::imu, "DepthAI IMU node");
    nodeProperty(pipeline, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(pipeline, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    nodeProperty(pipeline, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
    nodeProperty(pipeline, "monoSecondary", &Pipeline::monoSecondary, "DepthAI secondary monocular camera node");
    nodeProperty(pipeline, "color", &Pipeline::color,
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    nodeProperty(pipeline, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    nodeProperty(pipeline, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    nodeProperty(pipeline, "xoutImu", &Pipeline::xoutImu, "DepthAI output link of the IMU stream");
    nodeProperty(pipeline, "xoutLeft", &Pipeline::xoutLeft, "DepthAI output link of the left camera's images");
    nodeProperty(pipeline, "xoutRight", &Pipeline::xoutRight, "DepthAI output link of the right camera's images");
    nodeProperty(pipeline, "xoutFeatures", &Pipeline::xoutFeatures, "DepthAI output link of the tracked features");
    nodeProperty(pipeline, "xoutDepth", &Pipeline::xoutDepth, "DepthAI output link of the depth images");

    registerDepthaiSession(depthai);
}

} // namespace python_bindings
