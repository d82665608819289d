#ifndef VELMORA_VIO_HPP
#define VELMORA_VIO_HPP

// The engine and its builder.
//
// A caller collects calibration, configuration and callbacks in a
// Vio::Builder, builds the engine and receives its outputs through the
// output callback, on an output thread of the engine:
//
//     std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
//         .setCalibrationJSON(calibrationText)
//         .setConfigurationYAML(configurationText)
//         .build();
//     vio->setOutputCallback([](std::shared_ptr<const velmora::VioOutput> output) { ... });
//
// Every setter returns a builder that shares the settings of the one it was
// called on, so copies made before a setter see its effect. One thread
// configures a builder at a time.

#include <velmora/auto_exposure.hpp>
#include <velmora/export.hpp>
#include <velmora/frontend.hpp>
#include <velmora/vio_output.hpp>

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class Visualization;

namespace mapping {
class MapperOutput;
} // namespace mapping

class VELMORA_API Vio {
public:
    class Builder;

    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

    // A builder holding fresh settings: no calibration or configuration, no
    // recording, no callbacks.
    static Builder builder();

    virtual ~Vio();

    // Sets the function that receives every output from now on (an empty
    // function discards them). May be called at any time, also from inside
    // the callback itself, where the new function takes over from the next
    // output. Outputs are delivered in order, one at a time, on an output
    // thread; an exception thrown by the callback is reported as a warning
    // and delivery goes on.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;

    // Inertial samples, times in seconds on the IMU clock: acceleration in
    // m/s^2 and angular rate in rad/s, in the IMU frame. Call from one thread
    // at a time, together with the other inputs.
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;
    virtual void addGyro(double time, const Vector3d &angularVelocity) = 0;
    // Asks for one extra output at `time`, carrying `tag`, once the odometry
    // has processed that far.
    virtual void addTrigger(double time, int tag) = 0;

    // A live picture of the engine's state, by type name: "VIDEO", "POSE",
    // "TRACK_STATISTICS", "COVARIANCE_MAGNITUDES" or "CORRELATION" (see
    // velmora/visualization.hpp); names are exact and any other name ends
    // the process. After a "VIDEO" view, every frame input keeps a picture
    // for drawing, for the rest of the engine's life. A view must not
    // outlive the engine.
    virtual std::shared_ptr<Visualization> createVisualization(const std::string &type) = 0;

protected:
    Vio() = default;
    Vio(const Vio &) = delete;
    Vio &operator=(const Vio &) = delete;
};

class VELMORA_API Vio::Builder {
public:
    // The settings a builder shares with the builders made from it.
    class VELMORA_API Data {
    public:
        virtual ~Data();
    };

    // A builder without settings: every setter on it is a fatal usage error.
    // Use Vio::builder().
    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data);

    // Configuration text (parameter names and values), as YAML or as JSON;
    // give one of the two.
    Builder setConfigurationYAML(const std::string &yaml) const;
    Builder setConfigurationJSON(const std::string &json) const;
    // The calibration.json text of the sensor rig.
    Builder setCalibrationJSON(const std::string &json) const;
    // The calibration.json text with intrinsics for another image width than
    // the calibrated one: intrinsics scale by width / the first camera's
    // "imageWidth", which the text must then give. The height is not used.
    Builder setCalibrationJSONScaled(const std::string &json, int width, int height) const;
    // Records every input into this folder (created when missing), together
    // with copies of the calibration and configuration.
    Builder setRecordingFolder(const std::string &folder) const;
    // With a recording folder: inputs are only recorded, not processed.
    Builder setRecordingOnly(bool recordingOnly) const;
    // The caller's own feature detection and tracking; the builder takes it
    // over, replacing (and destroying) one set earlier.
    Builder setFrontend(std::unique_ptr<Frontend> frontend) const;
    Builder setMapperCallback(const MapperCallback &callback) const;
    Builder setAutoExposureCallback(const AutoExposureCallback &callback) const;

    // Builds the engine from the settings; its output threads (and, unless
    // the configuration says otherwise, its processing thread "vio") run
    // when this returns. Consumes the frontend: a later build from the same
    // settings has none. With a recording folder, the calibration and
    // configuration copies are in the folder before this returns.
    //
    // Errors in the calibration or configuration texts, and a recording
    // folder that cannot be created, are exceptions (std::exception) and no
    // engine is made.
    std::unique_ptr<Vio> build() const;

    // The shared settings, for the library's own front doors (the replay
    // fills parts of them directly).
    const std::shared_ptr<Data> &getData() const { return data; }

private:
    std::shared_ptr<Data> data;
};

} // namespace velmora

#endif
