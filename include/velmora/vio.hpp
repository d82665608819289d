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
//
// Calibration. calibration.json needs, for every camera, `model`,
// `imuToCamera` (4x4, IMU to camera coordinates) and the focal lengths
// `focalLengthX` and `focalLengthY` in pixels; the principal point defaults to
// the image centre. Every key, its type, default and meaning, with examples
// for a stereo pair and a single camera, and the configuration keys below are
// in docs/calibration.md.
//
// Pacing. By default (`vioThread: true`) the inputs return at once and the
// engine processes them on its own thread "vio". Fed faster than it
// processes (a recording read from disk), it keeps up to `maxQueuedFrames`
// (10) frames waiting and then drops queued frames with the warning
// "Dropping frames!". With `blockingReplay: true` a frame input instead waits
// while that many frames wait; with `vioThread: false` every input call does
// the processing it completes before it returns. Outputs wait for the
// callback in a queue of `outputQueueSize` (30); when it is full the oldest
// is dropped with a warning, or, with `dropOldestOutputs: false`, the
// processing waits for the callback.
//
// Warm-up. Outputs start once tracking has: the IMU pairing first collects
// 15 gyroscope samples, and the filter initialises from the first frames
// that show enough features (on a 20 Hz recording typically within the first
// second of frames). Until then outputs are held back, unless
// `outputWhileInitializing: true` asks for them with the status INIT.
//
// Frame size. An engine keeps the size of each camera's first frame: a frame
// of another size (or an empty one) is refused with std::invalid_argument and
// the engine goes on; build a new engine for another size. An input naming a
// camera that calibration.json lacks (camera 1 of a stereo pair, frame i of a
// frame set) is refused with std::out_of_range.
//
// Errors of the processing thread. An exception thrown while the "vio" thread
// processes (a failure inside the odometry) drops that step and is thrown,
// once, by a later input call of the caller, with its own type and text; one
// that no input call reported before the engine is destroyed is written as a
// warning.

#include <velmora/auto_exposure.hpp>
#include <velmora/export.hpp>
#include <velmora/frontend.hpp>
#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>
#include <velmora/visualization.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// Defined in mapping.hpp.
namespace mapping {
struct MapperOutput;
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

    // Stops the engine: delivery of outputs ends first (the callback running
    // at that moment, if any, is waited for; outputs not delivered yet are
    // dropped, counted in one warning), then the processing thread and the
    // output threads are joined. Destroying the engine from inside the output
    // callback is a fatal usage error (it would wait for itself). Views from
    // createVisualization must be released before.
    virtual ~Vio();

    // Sets the function that receives every output from now on (an empty
    // function discards them). May be called at any time, also from inside
    // the callback itself, where the new function takes over from the next
    // output; called from another thread it waits for a callback that is
    // running. Outputs are delivered in order, one at a time, on an output
    // thread; an exception thrown by the callback is reported as a warning
    // and delivery goes on. The callback may keep the outputs it receives.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;

    // Inputs. Times are seconds on the IMU clock. Every input is recorded
    // first (with a recording folder) and then, unless the engine only
    // records, handed to the odometry. The engine keeps nothing of the
    // caller's buffers once a call returns. The inputs of one engine are
    // called from one thread at a time, except that the accelerometer and
    // gyroscope may each have their own thread beside the camera thread.
    //
    // Pixel buffers hold packed rows of width x height pixels of 8-bit
    // channels in the given format (GRAY, RGB, RGBA, BGR or BGRA; any other
    // format is a fatal usage error); depth buffers are GRAY (8-bit) or
    // GRAY16 (16-bit) with `depthScale` metres per unit. `frameNumber` is
    // the caller's own number of the frame (not negative). Sizes must be
    // positive and, per camera, those of its first frame (std::invalid_argument
    // otherwise, before anything is recorded); null pixels with a positive
    // size and a null feature array with a positive count are fatal usage
    // errors. Any input call may also throw an exception of the processing
    // thread (see above).

    // Acceleration in m/s^2 and angular rate in rad/s, in the IMU frame. A
    // sample older than the previous one of its stream, one more than a
    // second ahead of everything else the engine has seen (its own stream,
    // the other IMU stream, the last frame), or one with a time or value that
    // is not finite, is recorded and then refused with a warning. A stream
    // whose clock really jumped is taken on its new times after 50 such
    // samples in a row that agree among themselves, with one warning.
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;
    virtual void addGyro(double time, const Vector3d &angularVelocity) = 0;
    // Barometric altitude in metres; used with the useAltitude parameter.
    virtual void addAltitude(double time, float altitude) = 0;
    // A GNSS fix with its 3x3 east-north-up position covariance (m^2); the
    // first fix is the origin of the local frame of the global poses.
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) = 0;
    // Visual-positioning matches; used with the useVps parameter.
    virtual void addVps(double time, const std::vector<CameraRayTo3DMatch> &matches) = 0;

    // Features tracked by the caller in one camera (useStereo false).
    virtual void addMonoFeatures(double time, int width, int height, const MonocularFeature *features,
        std::size_t count, int frameNumber) = 0;
    // One camera image (useStereo false). Intrinsics come from
    // calibration.json; a missing principal point is the image centre.
    virtual void addMonoFrame(double time, int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
        int frameNumber) = 0;
    // Features tracked by the caller in both cameras of a stereo pair
    // (useStereo true), with the pair's images (either may be null).
    virtual void addStereoFeaturesWithImages(double time, int width, int height, const StereoFeature *features,
        std::size_t count, const std::uint8_t *leftData, const std::uint8_t *rightData, ColorFormat colorFormat,
        int frameNumber) = 0;
    virtual void addStereoFeatures(double time, int width, int height, const StereoFeature *features,
        std::size_t count, int frameNumber) = 0;
    // The two images of a stereo pair taken at the same time (useStereo
    // true).
    virtual void addStereoFrames(double time, int width, int height, const std::uint8_t *leftData,
        const std::uint8_t *rightData, ColorFormat colorFormat, int frameNumber) = 0;
    // Features with a depth map registered to their camera (used with
    // useStereo true), and optionally one or two images of the same size
    // (used when SLAM is on; null when absent).
    virtual void addMonoFeaturesWithDepth(double time, int width, int height, const MonocularFeature *features,
        std::size_t count, const std::uint8_t *depthData, ColorFormat depthFormat, const std::uint8_t *imageData,
        const std::uint8_t *secondImageData, ColorFormat imageFormat, double depthScale, int frameNumber) = 0;
    // Features with the depth map of another camera (calibration camera 1)
    // of its own size, and optionally an image of the features' camera.
    virtual void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depthData, ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
        ColorFormat imageFormat, int frameNumber) = 0;
    // A colour image with a depth map registered to it (used with useStereo
    // true; without it only the colour image is used).
    virtual void addRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorData, const std::uint8_t *depthData, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    virtual void addRGBDFrameSameSize(double time, int width, int height, const std::uint8_t *colorData,
        const std::uint8_t *depthData, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
        int frameNumber) = 0;
    // A colour image with the depth map of another camera (calibration
    // camera 1).
    virtual void addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
        int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    // The frames of one time instant from any number of cameras (all of
    // them with useStereo, else the first; frame i is camera i of
    // calibration.json). A set without frames is refused with
    // std::invalid_argument. Depth frames can only be recorded (a
    // recording-only engine); otherwise they are a fatal usage error, as is
    // a null frame set.
    virtual void addFrameSet(const InputFrameSet *frameSet) = 0;
    // Asks for one extra output at `time`, carrying `tag`, once the odometry
    // has processed that far.
    virtual void addTrigger(double time, int tag) = 0;
    // An absolute pose of the output frame from an outside positioning
    // system, with its 3x3 position covariance (m^2) and orientation
    // variance; used with the useExternalPoseFusion parameter. A pose whose
    // orientation is not a unit quaternion (within 0.001) is ignored.
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) = 0;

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
    // Mapping output (see mapping.hpp); switches SLAM on, keeps the key
    // frames' pictures and turns the reset after lost tracking off. The
    // callback receives the current map after every key-frame candidate
    // SLAM processes, on an output thread (never on SLAM's own), and the
    // last one (finalMap) before destroying the engine returns. What it
    // throws is logged.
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
    // engine is made. Besides text that does not parse, calibration.json is
    // refused when it would fail at the first frame or output: a camera
    // without positive focal lengths, distortion coefficients its model
    // cannot take, an `imuToCamera` or `imuToOutput` that is not invertible.
    // Keys the format does not have are named in a warning, with the nearest
    // key it has.
    std::unique_ptr<Vio> build() const;

    // The shared settings, for the library's own front doors (the replay
    // fills parts of them directly).
    const std::shared_ptr<Data> &getData() const { return data; }

private:
    std::shared_ptr<Data> data;
};

} // namespace velmora

#endif
