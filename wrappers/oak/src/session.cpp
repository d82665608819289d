#include "session.hpp"

#include "callback_lock.hpp"
#include "depthai_calls.hpp"
#include "device_calibration.hpp"
#include "exposure_control.hpp"
#include "python_references.hpp"
#include "queue_sync.hpp"
#include "sdk_error.hpp"
#include "session_outputs.hpp"

#include <velmora/auto_exposure.hpp>
#include <velmora/vio.hpp>

#include <Eigen/Core>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace daiPlugin {

namespace {

namespace py = pybind11;
using internal::ExposureCommand;
using internal::ExposureHistory;
using internal::ExposureRecord;
using internal::QueueSync;
using internal::SessionOutputs;

// Depth pictures are 16-bit millimetres.
constexpr double kDepthScale = 0.001;
// Matching by device time on RAE boards, whose streams do not share
// sequence numbers; seconds.
constexpr double kRaeTimeTolerance = 0.01;
// The exposure that a session with the engine's auto exposure starts from,
// before the first frame (microseconds, ISO).
constexpr std::uint32_t kInitialExposureTime = 1000;
constexpr std::uint32_t kInitialSensitivity = 800;

const std::string kRule(76, '#');

std::string unknownUsbSpeedMessage() {
    return "UNKNOWN USB SPEED!\n\n" + kRule +
        "\n"
        "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
        "unnecessary. However, if you are seeing this while using USB cable, make\n"
        "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
        "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
        kRule + "\n";
}

std::string lowUsbSpeedMessage(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + kRule + "\nYour USB connection speed '" + speedName +
        "' is lower than required.\n"
        "Please check that you have connected the device to an USB 3 port with an\n"
        "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
        "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
        kRule + "\n";
}

void checkUsbSpeed(const py::object &device, const Configuration &configuration) {
    const py::object speed = depthaiCall(device, "getUsbSpeed");
    if (speed.equal(depthaiValue("UsbSpeed.UNKNOWN"))) {
        if (!configuration.silenceUsbWarnings) sdkWarning("%s", unknownUsbSpeedMessage().c_str());
        return;
    }
    const long value = depthaiAttribute(speed, "value").cast<long>();
    const long super = depthaiAttribute(depthaiValue("UsbSpeed.SUPER"), "value").cast<long>();
    if (value >= super) return;
    const std::string message = lowUsbSpeedMessage(depthaiAttribute(speed, "name").cast<std::string>());
    // Not through sdkError, which cuts messages to 255 bytes.
    if (configuration.ensureSufficientUsbSpeed) throw std::runtime_error("Velmora SDK:  error: " + message);
    if (!configuration.silenceUsbWarnings) sdkWarning("%s", message.c_str());
}

// The text of a kept error, for its warning.
std::string describe(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set &e) {
        // Its text is made with the interpreter lock, which a finalising
        // interpreter no longer hands out.
        if (!interpreterRunning()) return "a Python error";
        return e.what();
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

bool isSet(const py::object &hook) { return hook && !hook.is_none(); }

void callHook(const py::object &hook, const py::object &message) {
    if (isSet(hook)) hook(message);
}

double seconds(const py::object &duration) { return depthaiCall(duration, "total_seconds").cast<double>(); }

// When a picture was taken: the device stamps the end of its exposure.
double frameTime(const py::object &message) {
    return seconds(depthaiCall(message, "getTimestampDevice")) -
        0.5 * seconds(depthaiCall(message, "getExposureTime"));
}

int bytesPerPixel(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::GRAY16: return 2;
    case ColorFormat::RGB: return 3;
    default: return 0;
    }
}

// The pixel bytes of a picture message, checked against the size the
// engine is told, held (a buffer view on the message's data) until the
// engine has copied them. Made and released with the interpreter lock held.
class Pixels {
public:
    Pixels() = default;
    Pixels(const Pixels &) = delete;
    Pixels &operator=(const Pixels &) = delete;
    ~Pixels() {
        if (held) PyBuffer_Release(&view);
    }

    // The message's pixels at exactly `size`; a picture of another size, or
    // data too short for it, is an error naming the role.
    const std::uint8_t *read(const py::object &message, const char *role, ImageSize size, ColorFormat format) {
        const int width = depthaiCall(message, "getWidth").cast<int>();
        const int height = depthaiCall(message, "getHeight").cast<int>();
        if (width != size.width || height != size.height) throw sdkError("unexpected dimensions in %s image", role);
        const py::object data = depthaiCall(message, "getData");
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        held = true;
        const Py_ssize_t needed = Py_ssize_t(width) * height * bytesPerPixel(format);
        if (view.len < needed) throw sdkError("unexpected data size in %s image", role);
        return static_cast<const std::uint8_t *>(view.buf);
    }

private:
    Py_buffer view{};
    bool held = false;
};

// A message of the group by role, or none.
const py::object *find(const QueueSync::Group &group, const char *role) {
    const auto found = group.frames.find(role);
    return found == group.frames.end() ? nullptr : &found->second;
}

// A key-frame Script's picture: a message with a width above 0 (the
// Script's other frames are empty).
bool carriesPicture(const py::object *message) {
    return message && depthaiCall(*message, "getWidth").cast<int>() > 0;
}

// Everything a session shares with its reader thread, which keeps it alive
// for as long as it runs (a session destroyed by its own hook).
class SessionCore {
public:
    SessionCore() = default;
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    ~SessionCore() {
        // Only when the start failed: the engine's threads may call Python
        // callbacks while it shuts down.
        destroyEngine();
        dropReferences({&cameraControl, &controlQueue, &imuQueue});
    }

    void start(const Pipeline &pipeline, const py::object &device);
    // Starts the reader thread, which keeps `self` until it ends.
    void startReader(const std::shared_ptr<SessionCore> &self);
    // Returns the error kept for the caller and not raised yet, or one that
    // a callback raised while the engine shut down here; empty for none.
    std::exception_ptr close();
    // On the reader thread (a hook destroys the session): hands the reader
    // over to the exit handler's list, unless another thread is joining it.
    void orphanReader();

    bool hasOutput() const { return outputs.hasOutput(); }
    std::shared_ptr<const VioOutput> getOutput();
    std::shared_ptr<const VioOutput> waitForOutput();
    CameraPose getRgbCameraPose(const VioOutput &output) const;

    // Runs a caller's input on the engine, between the reader's inputs.
    template <class Call>
    void forward(Call &&call) {
        std::optional<py::gil_scoped_release> release;
        if (PyGILState_Check()) release.emplace();
        std::lock_guard<std::mutex> lock(engineMutex);
        if (!vio || shouldQuit) throw sdkError("the session is closed");
        call(*vio);
    }

private:
    void run(std::shared_ptr<SessionCore> self);
    bool readImu();
    bool readFrames();
    void feedFrames(const QueueSync::Group &group, double time, int frameNumber);
    // Calls into the engine without the interpreter lock, unless the
    // session was closed meanwhile (by a hook).
    template <class Call>
    void feed(Call &&call) {
        if (shouldQuit) return;
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(engineMutex);
        if (vio) call(*vio);
    }
    void onExposure(const AutoExposureOutput &correction);
    void sendExposure(const ExposureCommand &command);
    void readerFailed(const std::exception_ptr &error);
    void callbackFailed(const std::exception_ptr &error, const char *what);
    void destroyEngine();

    Configuration configuration;
    Hooks hooks;
    DeviceCalibration calibration;
    ImageSize trackingSize;
    ImageSize depthSize;
    std::shared_ptr<const Camera> rgbCamera;
    py::object cameraControl;
    // None without the Pipeline's camera-control stream.
    py::object controlQueue;
    py::object imuQueue;
    std::unique_ptr<QueueSync> queueSync;
    ExposureHistory exposures;
    SessionOutputs outputs;

    std::atomic<bool> shouldQuit{false};
    // A callback's error while the engine shuts down (the final mapping
    // output), which the output queue, closed by then, no longer keeps: for
    // the close that destroys the engine to raise.
    std::mutex closingErrorMutex;
    std::exception_ptr closingError;
    // close was called on the reader thread (by a hook), which could not
    // wait for itself: the reader destroys the engine on its way out.
    std::atomic<bool> closeOnReader{false};
    // Set before the reader can run any Python code.
    std::thread::id readerId;
    // Guards `reader` (joining, handing over): close may come from several
    // threads.
    std::mutex lifecycleMutex;
    std::thread reader;

    // The reader's own.
    std::vector<MonocularFeature> features;
    struct ImuReport {
        double time;
        Vector3d value;
    };
    std::vector<std::pair<ImuReport, ImuReport>> imuPackets;
    int nextFrameNumber = 0;

    // Guards the engine and every call into it: the engine takes the inputs
    // of one thread at a time. Never taken with the interpreter lock held.
    std::mutex engineMutex;
    // Last, so that it goes first.
    std::unique_ptr<Vio> vio;
};

void SessionCore::start(const Pipeline &pipeline, const py::object &device) {
    configuration = pipeline.configuration;
    hooks = Hooks(pipeline.hooks);
    cameraControl = depthaiValue("CameraControl")();
    controlQueue = py::none();

    calibration = convertDeviceCalibration(configuration, pipeline.imuToCameraLeft, device);
    trackingSize = configuration.useColor ? calibration.colorSize : calibration.monoSize;
    depthSize = calibration.monoSize;
    Matrix3d colorIntrinsics{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) colorIntrinsics[r][c] = calibration.colorIntrinsics(r, c);
    rgbCamera = Camera::buildPinhole(colorIntrinsics, calibration.colorSize.width, calibration.colorSize.height);

    queueSync = QueueSync::create(device, configuration.isRae() ? kRaeTimeTolerance : -1.0);
    const Configuration &c = configuration;
    if (pipeline.xoutPrimary.present()) queueSync->addFrameQueue("primary", c.monoQueueSize, false);
    if (pipeline.xoutSecondary.present()) queueSync->addFrameQueue("secondary", c.monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.present()) queueSync->addFrameQueue("primaryScript", c.monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.present()) queueSync->addFrameQueue("secondaryScript", c.monoQueueSize, true);
    if (pipeline.xoutDepth.present()) queueSync->addFrameQueue("depth", c.depthQueueSize, false);
    if (pipeline.xoutFeatures.present()) queueSync->addFeatureQueue("trackedFeatures", c.depthQueueSize);
    imuQueue = depthaiCall(device, "getOutputQueue", "velmora_imu", c.imuQueueSize, false);
    if (pipeline.xinControl.present()) controlQueue = depthaiCall(device, "getInputQueue", "velmora_control");

    checkUsbSpeed(device, c);

    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.velmoraConfigurationYAML)
                               .setCalibrationJSONScaled(calibration.calibrationJson, trackingSize.width,
                                   trackingSize.height)
                               .setRecordingFolder(c.recordingFolder)
                               .setRecordingOnly(c.recordingOnly || c.disableCameras);
    if (pipeline.mapperCallback) {
        // The engine destroys the callback before this object goes.
        builder = builder.setMapperCallback(
            [this, callback = pipeline.mapperCallback](std::shared_ptr<const mapping::MapperOutput> output) {
                try {
                    callback(std::move(output));
                } catch (...) {
                    callbackFailed(std::current_exception(), "the mapper callback");
                }
            });
    }
    if (c.useVioAutoExposure) {
        ExposureCommand initial;
        initial.exposureTime = kInitialExposureTime;
        initial.sensitivity = kInitialSensitivity;
        sendExposure(initial);
        builder = builder.setAutoExposureCallback([this](const AutoExposureOutput &correction) {
            try {
                onExposure(correction);
            } catch (...) {
                callbackFailed(std::current_exception(), "the exposure command");
            }
        });
    }
    vio = builder.build();
    // The engine's output thread; it never touches Python.
    vio->setOutputCallback([this](std::shared_ptr<const VioOutput> output) { outputs.push(std::move(output)); });

    checkUsbSpeed(device, c);
}

void SessionCore::startReader(const std::shared_ptr<SessionCore> &self) {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    reader = std::thread(&SessionCore::run, this, self);
    pthread_setname_np(reader.native_handle(), "daiReader");
    // The reader takes the interpreter lock, held by the caller, before it
    // can reach Python code that could close the session.
    readerId = reader.get_id();
}

void SessionCore::run(std::shared_ptr<SessionCore> self) {
    while (!shouldQuit && interpreterRunning()) {
        bool consumed = false;
        try {
            CallbackLock lock;
            consumed = readImu();
            if (!configuration.disableCameras && !shouldQuit) consumed = readFrames() || consumed;
        } catch (...) {
            readerFailed(std::current_exception());
            break;
        }
        if (!consumed) std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    }
    outputs.finish();
    if (closeOnReader) destroyEngine();
    // The last reference may be this thread's (a session destroyed by its
    // own hook): its Python objects are dropped with the lock, taken here.
    self.reset();
}

bool SessionCore::readImu() {
    if (!depthaiCall(imuQueue, "has").cast<bool>()) return false;
    const py::object message = depthaiCall(imuQueue, "get");
    callHook(hooks.imu, message);
    // The device reports 32-bit floats.
    const auto report = [](const py::object &reading) {
        ImuReport r;
        r.value.x = double(float(depthaiAttribute(reading, "x").cast<double>()));
        r.value.y = double(float(depthaiAttribute(reading, "y").cast<double>()));
        r.value.z = double(float(depthaiAttribute(reading, "z").cast<double>()));
        r.time = seconds(depthaiCall(reading, "getTimestampDevice"));
        return r;
    };
    imuPackets.clear();
    for (const py::handle packet : depthaiAttribute(message, "packets")) {
        imuPackets.emplace_back(report(depthaiAttribute(packet, "acceleroMeter")),
            report(depthaiAttribute(packet, "gyroscope")));
    }
    if (!imuPackets.empty()) {
        feed([this](Vio &engine) {
            for (const auto &[acceleration, rotation] : imuPackets) {
                engine.addAcc(acceleration.time, acceleration.value);
                engine.addGyro(rotation.time, rotation.value);
            }
        });
    }
    return true;
}

bool SessionCore::readFrames() {
    if (!queueSync->poll() || !queueSync->isComplete()) return false;
    const QueueSync::Group group = queueSync->takeSynchronized();
    const py::object *primary = find(group, "primary");
    const py::object *depth = find(group, "depth");
    const py::object *primaryScript = find(group, "primaryScript");
    const py::object *secondaryScript = find(group, "secondaryScript");

    const double time = depth ? frameTime(*depth) : primary ? frameTime(*primary) : -1.0;
    if (depth) callHook(hooks.depth, *depth);
    if (primaryScript) callHook(configuration.useColor ? hooks.color : hooks.monoPrimary, *primaryScript);
    if (secondaryScript) callHook(hooks.monoSecondary, *secondaryScript);

    if (configuration.useVioAutoExposure) {
        if (const py::object *exposed = primary ? primary : primaryScript) {
            ExposureRecord record;
            record.exposureTime = depthaiAttribute(depthaiCall(*exposed, "getExposureTime"), "microseconds")
                                      .cast<std::uint32_t>();
            record.sensitivity = depthaiCall(*exposed, "getSensitivity").cast<std::uint32_t>();
            record.time = time;
            exposures.push(record);
        }
    }

    // The engine's frame numbers pick SLAM's key-frame candidates; they
    // must not be negative.
    const int frameNumber = nextFrameNumber;
    nextFrameNumber = nextFrameNumber == INT_MAX ? 0 : nextFrameNumber + 1;
    feedFrames(group, time, frameNumber);
    return true;
}

void SessionCore::feedFrames(const QueueSync::Group &group, double time, int frameNumber) {
    const Configuration &c = configuration;
    const py::object *primary = find(group, "primary");
    const py::object *secondary = find(group, "secondary");
    const py::object *depth = find(group, "depth");
    const py::object *primaryScript = find(group, "primaryScript");
    const py::object *secondaryScript = find(group, "secondaryScript");
    const auto tracked = group.features.find("trackedFeatures");
    const ImageSize tracking = trackingSize;

    // A required role missing from a complete group can only be a role the
    // Pipeline did not create: a Pipeline changed by hand.
    const auto need = [](const py::object *message, const char *role) -> const py::object & {
        if (!message) throw sdkError("the device sends no %s images in this configuration", role);
        return *message;
    };

    if (c.useFeatureTracker || !c.useStereo) {
        if (tracked == group.features.end()) {
            const py::object &picture = need(primary, "primary");
            callHook(c.useColor ? hooks.color : hooks.monoPrimary, picture);
            const ColorFormat format = c.useColor ? ColorFormat::RGB : ColorFormat::GRAY;
            Pixels pixels;
            const std::uint8_t *data = pixels.read(picture, "primary mono", tracking, format);
            feed([&](Vio &engine) {
                engine.addMonoFrame(time, tracking.width, tracking.height, data, format, frameNumber);
            });
            return;
        }

        callHook(hooks.trackedFeatures, tracked->second.message);
        features.clear();
        for (const py::handle feature : tracked->second.trackedFeatures) {
            const py::object position = depthaiAttribute(feature, "position");
            MonocularFeature f;
            f.id = depthaiAttribute(feature, "id").cast<int>();
            f.point.x = float(depthaiAttribute(position, "x").cast<double>());
            f.point.y = float(depthaiAttribute(position, "y").cast<double>());
            features.push_back(f);
        }
        const MonocularFeature *list = features.data();
        const std::size_t count = features.size();

        if (!c.useStereo) {
            if (primary) {
                // The pictures stay on the device; only their size comes.
                const int width = depthaiCall(*primary, "getWidth").cast<int>();
                const int height = depthaiCall(*primary, "getHeight").cast<int>();
                if (width != tracking.width || height != tracking.height) {
                    throw sdkError("unexpected dimensions in %s image", "primary mono (meta)");
                }
            }
            if (carriesPicture(primaryScript)) throw sdkError("Mono SLAM not supported here");
            feed([&](Vio &engine) {
                engine.addMonoFeatures(time, tracking.width, tracking.height, list, count, frameNumber);
            });
            return;
        }

        Pixels depthPixels;
        const std::uint8_t *depthData =
            depthPixels.read(need(depth, "depth"), "depth", depthSize, ColorFormat::GRAY16);
        if (c.useColor) {
            Pixels keyFrame;
            const std::uint8_t *image = nullptr;
            if (carriesPicture(primaryScript)) {
                image = keyFrame.read(*primaryScript, "primary key-frame", tracking, ColorFormat::RGB);
            }
            const ColorFormat imageFormat = image ? ColorFormat::RGB : ColorFormat::NONE;
            feed([&](Vio &engine) {
                engine.addMonoFeaturesWithUnalignedDepth(time, tracking.width, tracking.height, list, count,
                    depthSize.width, depthSize.height, depthData, ColorFormat::GRAY16, kDepthScale, image, imageFormat,
                    frameNumber);
            });
        } else {
            // Key-frame pictures go with the features only as a pair.
            Pixels first, second;
            const std::uint8_t *image = nullptr;
            const std::uint8_t *secondImage = nullptr;
            if (carriesPicture(primaryScript) && carriesPicture(secondaryScript)) {
                image = first.read(*primaryScript, "primary key-frame", depthSize, ColorFormat::GRAY);
                secondImage = second.read(*secondaryScript, "secondary key-frame", depthSize, ColorFormat::GRAY);
            }
            const ColorFormat imageFormat = image ? ColorFormat::GRAY : ColorFormat::NONE;
            feed([&](Vio &engine) {
                engine.addMonoFeaturesWithDepth(time, depthSize.width, depthSize.height, list, count, depthData,
                    ColorFormat::GRAY16, image, secondImage, imageFormat, kDepthScale, frameNumber);
            });
        }
        return;
    }

    const py::object &left = need(primary, "primary");
    if (c.useGrayDepth) {
        callHook(hooks.monoPrimary, left);
        Pixels depthPixels, leftPixels;
        const std::uint8_t *depthData =
            depthPixels.read(need(depth, "depth"), "depth", depthSize, ColorFormat::GRAY16);
        const std::uint8_t *leftData = leftPixels.read(left, "primary stereo", tracking, ColorFormat::GRAY);
        feed([&](Vio &engine) {
            engine.addRGBDFrameSameSize(time, tracking.width, tracking.height, leftData, depthData, ColorFormat::GRAY,
                ColorFormat::GRAY16, kDepthScale, frameNumber);
        });
        return;
    }
    const py::object &right = need(secondary, "secondary");
    callHook(hooks.monoPrimary, left);
    callHook(hooks.monoSecondary, right);
    Pixels leftPixels, rightPixels;
    const std::uint8_t *leftData = leftPixels.read(left, "primary stereo", tracking, ColorFormat::GRAY);
    const std::uint8_t *rightData = rightPixels.read(right, "secondary stereo", tracking, ColorFormat::GRAY);
    feed([&](Vio &engine) {
        engine.addStereoFrames(time, tracking.width, tracking.height, leftData, rightData, ColorFormat::GRAY,
            frameNumber);
    });
}

void SessionCore::onExposure(const AutoExposureOutput &correction) {
    if (const std::optional<ExposureCommand> command = internal::exposureCommandFor(exposures, correction)) {
        sendExposure(*command);
    }
}

void SessionCore::sendExposure(const ExposureCommand &command) {
    // Without the camera-control stream there is nobody to tell. The
    // engine may ask while the interpreter is going: nothing is sent then.
    if (!interpreterRunning()) return;
    CallbackLock lock;
    if (controlQueue.is_none()) return;
    depthaiCall(cameraControl, "setManualExposure", command.exposureTime, command.sensitivity);
    depthaiCall(controlQueue, "send", cameraControl);
}

// Warned before the error is kept: a waiter that it wakes finds the warning
// written.
void SessionCore::readerFailed(const std::exception_ptr &error) {
    sdkWarning("the session stopped reading the device: %s", describe(error).c_str());
    outputs.keepError(error);
}

void SessionCore::callbackFailed(const std::exception_ptr &error, const char *what) {
    sdkWarning("%s failed: %s", what, describe(error).c_str());
    if (outputs.keepError(error) || !shouldQuit) return;
    std::lock_guard<std::mutex> lock(closingErrorMutex);
    if (!closingError) closingError = error;
}

void SessionCore::destroyEngine() {
    std::unique_ptr<Vio> engine;
    {
        std::optional<py::gil_scoped_release> release;
        if (Py_IsInitialized() && PyGILState_Check()) release.emplace();
        std::lock_guard<std::mutex> lock(engineMutex);
        engine = std::move(vio);
        // The engine's threads may need the interpreter lock to finish (a
        // Python mapper callback).
        engine.reset();
    }
}

std::shared_ptr<const VioOutput> SessionCore::getOutput() {
    SessionOutputs::Next next = outputs.take();
    if (next.error) std::rethrow_exception(next.error);
    return std::move(next.output);
}

std::shared_ptr<const VioOutput> SessionCore::waitForOutput() {
    SessionOutputs::Next next;
    {
        std::optional<py::gil_scoped_release> release;
        if (PyGILState_Check()) release.emplace();
        next = outputs.wait();
    }
    if (shouldQuit) throw sdkError("terminated during waitForOutput (not safe)");
    if (next.error) std::rethrow_exception(next.error);
    if (!next.output) throw sdkError("the session stopped reading the device after an error: no output will come");
    return std::move(next.output);
}

CameraPose SessionCore::getRgbCameraPose(const VioOutput &output) const {
    const CameraPose primary = output.getCameraPose(0);
    const Matrix4d cameraToWorld = primary.pose.asMatrix();
    Eigen::Matrix4d primaryToWorld;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) primaryToWorld(r, c) = cameraToWorld[r][c];
    const Eigen::Matrix4d colorToWorld = primaryToWorld * calibration.colorToPrimary;
    Matrix4d product{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) product[r][c] = colorToWorld(r, c);
    CameraPose result;
    result.pose = Pose::fromMatrix(primary.pose.time, product);
    result.camera = rgbCamera;
    return result;
}

std::exception_ptr SessionCore::close() {
    shouldQuit = true;
    std::exception_ptr kept = outputs.close();
    if (std::this_thread::get_id() == readerId) {
        // A hook closes its own session: the reader stops after the hook.
        closeOnReader = true;
        return kept;
    }
    std::optional<py::gil_scoped_release> release;
    if (PyGILState_Check()) release.emplace();
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (reader.joinable()) reader.join();
    destroyEngine();
    std::lock_guard<std::mutex> closing(closingErrorMutex);
    if (!kept) kept = std::move(closingError);
    closingError = nullptr;
    return kept;
}

// ---------------------------------------------------------------------------
// Sessions for the exit handler

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SessionCore>> open;
    // Readers of sessions destroyed by their own hooks, finishing on their
    // own.
    std::vector<std::thread> orphans;
};

Registry &registry() {
    // Never destroyed: a thread still in the list at process exit must not
    // meet a destructor that ends the process.
    static Registry *sessions = new Registry;
    return *sessions;
}

void remember(const std::shared_ptr<SessionCore> &core) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.open.erase(std::remove_if(r.open.begin(), r.open.end(), [](const auto &s) { return s.expired(); }), r.open.end());
    r.open.push_back(core);
}

// A kept error that nobody will raise. A Python error goes with the
// interpreter lock (its holder takes it), unless the interpreter is gone.
void dropError(std::exception_ptr error) {
    if (!error || interpreterRunning()) return;
    // Abandoned: nothing left to free it into.
    new std::exception_ptr(std::move(error));
}

class SessionImpl : public Session {
public:
    SessionImpl(const Pipeline &pipeline, const py::object &device) : core(std::make_shared<SessionCore>()) {
        core->start(pipeline, device);
        remember(core);
        core->startReader(core);
    }

    ~SessionImpl() override {
        // A kept error was warned about when it was kept; nobody is left to
        // raise it to.
        dropError(core->close());
        core->orphanReader();
        // The reader may hold the last reference; otherwise the Python
        // objects go here, with the interpreter lock.
        core.reset();
    }

    bool hasOutput() override { return core->hasOutput(); }
    std::shared_ptr<const VioOutput> getOutput() override { return core->getOutput(); }
    std::shared_ptr<const VioOutput> waitForOutput() override { return core->waitForOutput(); }
    bool work() override { throw sdkError("Session::work() is DEPRECATED"); }

    void addTrigger(double time, int tag) override {
        core->forward([&](Vio &engine) { engine.addTrigger(time, tag); });
    }
    void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) override {
        core->forward([&](Vio &engine) { engine.addAbsolutePose(pose, positionCovariance, orientationVariance); });
    }
    void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) override {
        core->forward([&](Vio &engine) { engine.addGnss(time, coordinates, positionCovariance); });
    }
    CameraPose getRgbCameraPose(const VioOutput &output) override { return core->getRgbCameraPose(output); }
    void close() override {
        if (std::exception_ptr error = core->close()) std::rethrow_exception(error);
    }

private:
    std::shared_ptr<SessionCore> core;
};

void SessionCore::orphanReader() {
    if (std::this_thread::get_id() != readerId) return;
    // A thread that holds the lock is joining the reader: the reader ends
    // after this hook, and that thread's join returns.
    std::unique_lock<std::mutex> lock(lifecycleMutex, std::try_to_lock);
    if (!lock.owns_lock() || !reader.joinable()) return;
    Registry &r = registry();
    std::lock_guard<std::mutex> listed(r.mutex);
    r.orphans.push_back(std::move(reader));
}

} // namespace

Session::~Session() = default;

std::unique_ptr<Session> Pipeline::startSession(const pybind11::object &device) const {
    return std::make_unique<SessionImpl>(*this, device);
}

void closeOpenSessions() {
    std::vector<std::shared_ptr<SessionCore>> open;
    std::vector<std::thread> orphans;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const std::weak_ptr<SessionCore> &session : r.open) {
            if (std::shared_ptr<SessionCore> core = session.lock()) open.push_back(std::move(core));
        }
        r.open.clear();
        orphans.swap(r.orphans);
    }
    for (const std::shared_ptr<SessionCore> &core : open) dropError(core->close());
    {
        py::gil_scoped_release release;
        for (std::thread &reader : orphans) reader.join();
    }
    // Dropping the last references releases Python objects: with the lock.
    open.clear();
}

} // namespace daiPlugin
} // namespace velmora
