#ifndef VELMORA_WRAPPERS_OAK_PIPELINE_HPP
#define VELMORA_WRAPPERS_OAK_PIPELINE_HPP

// The device side of the depth-camera plugin: a Configuration becomes device
// nodes, their settings, links and named streams inside the caller's depthai
// pipeline (a Python object the caller created and keeps owning). Nothing
// runs here; a session later reads the device by the stream names
// "velmora_imu", "velmora_primary", "velmora_secondary",
// "velmora_trackedFeatures", "velmora_primaryScript",
// "velmora_secondaryScript", "velmora_depth", and writes camera control to
// "velmora_control".
//
// The constructors drive depthai through Python and need the interpreter
// lock held by the caller. The Pipeline keeps a handle on every node it
// created, so that a caller can inspect or replace nodes before the device
// starts; it keeps no reference to the depthai pipeline itself. Its node
// handles and hooks drop their references with the interpreter lock, taken
// when needed, so a Pipeline may be destroyed on any thread.
//
// Failures are runtime errors "Velmora SDK:  error: ..."; an error raised by
// a depthai call propagates as that Python error (pybind11::error_already_set).
// Either way the partly built Pipeline releases what it holds; nodes already
// added to the depthai pipeline stay there.

#include "configuration.hpp"
#include "hooks.hpp"
#include "node_handle.hpp"

#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace velmora {
namespace daiPlugin {

class Session;

class Pipeline {
public:
    // A default Configuration, no mapper callback.
    explicit Pipeline(const pybind11::object &depthaiPipeline);
    Pipeline(const pybind11::object &depthaiPipeline, const Configuration &configuration);
    // A mapper callback turns SLAM on (as a non-empty aprilTagPath does);
    // the session hands it to the engine builder. It may be empty.
    Pipeline(const pybind11::object &depthaiPipeline, const Configuration &configuration,
        const Vio::MapperCallback &onMapperOutput);

    Pipeline(Pipeline &&) noexcept = default;
    Pipeline &operator=(Pipeline &&) noexcept = default;
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;
    ~Pipeline() = default;

    // Starts a session on `device`, a depthai device running the depthai
    // pipeline this Pipeline was built on (see session.hpp). Called with the
    // interpreter lock held. The session copies what it needs (hooks,
    // configuration, configuration text, mapper callback) and keeps no
    // reference to the Pipeline.
    std::unique_ptr<Session> startSession(const pybind11::object &device) const;

    // The Pipeline's own copy, with useSlam forced on as above.
    Configuration configuration;
    NodeHandle imu;
    // Mono cameras on the sockets CAM_B (left) and CAM_C (right).
    NodeHandle monoLeft;
    NodeHandle monoRight;
    // Second handles: monoLeft and monoRight in stereo mode, the other way
    // round with one camera.
    NodeHandle monoPrimary;
    NodeHandle monoSecondary;
    // Colour camera on CAM_A.
    NodeHandle color;
    // Colour to grey, feeding the feature tracker.
    NodeHandle imageManip;
    NodeHandle stereo;
    NodeHandle featureTracker;
    // The key-frame Scripts: every N-th frame whole, the others as empty
    // frames with the same sequence number and time.
    NodeHandle primaryScript;
    NodeHandle secondaryScript;
    NodeHandle xinControl;
    NodeHandle xoutImu;
    // Second handles on the image streams fed by the left and right camera.
    NodeHandle xoutLeft;
    NodeHandle xoutRight;
    NodeHandle xoutPrimaryScript;
    NodeHandle xoutSecondaryScript;
    NodeHandle xoutPrimary;
    NodeHandle xoutSecondary;
    NodeHandle xoutFeatures;
    NodeHandle xoutDepth;
    // IMU to left camera; all zero until set, and used by the calibration
    // conversion only when its element [3][3] is not zero.
    Matrix4d imuToCameraLeft{};
    // The engine configuration text, generated once from the configuration;
    // may be replaced before a session starts.
    std::string velmoraConfigurationYAML;
    Hooks hooks;
    Vio::MapperCallback mapperCallback;
};

} // namespace daiPlugin
} // namespace velmora

#endif
