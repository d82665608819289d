// The recorder as the engine sees it (api/engine_recorder.hpp), registered
// with the engine while the library loads.

#include "api/engine_recorder.hpp"
#include "recorder/recorder.hpp"

#include <optional>
#include <utility>

namespace recorder {
namespace {

// Keeps "no parameters" distinct from parameters that are zero: a null pointer gives an empty
// optional, anything else a copy of the four pinhole values.
std::optional<Intrinsics> toIntrinsics(const util::CameraParameters *parameters) {
    if (!parameters) return std::nullopt;
    Intrinsics intrinsics;
    intrinsics.focalLengthX = parameters->focalLengthX;
    intrinsics.focalLengthY = parameters->focalLengthY;
    intrinsics.principalPointX = parameters->principalPointX;
    intrinsics.principalPointY = parameters->principalPointY;
    return intrinsics;
}

// The pointer refers into the optional passed in, so it is valid only as long as that object. The
// frame methods below therefore hold the converted values in locals until the recorder's call
// returns.
const Intrinsics *orNull(const std::optional<Intrinsics> &intrinsics) {
    return intrinsics ? &*intrinsics : nullptr;
}

// Adapts the engine's interface to a Recorder by forwarding each call to it on the caller's
// thread. Only camera parameters are converted on the way; the pixel and feature pointers are
// passed on as they came, without a copy or a check here.
class EngineRecorderImpl final : public api::EngineRecorder {
public:
    // Inside the initialiser, the argument of std::move is the parameter, which hides the member
    // of the same name. The parameter is empty afterwards, so a constructor body would have to use
    // this->recorder.
    explicit EngineRecorderImpl(std::unique_ptr<Recorder> recorder) : recorder(std::move(recorder)) {}

    void writeCalibration(const std::string &text) override { recorder->writeCalibration(text); }
    void writeConfiguration(const std::string &text) override { recorder->writeConfiguration(text); }
    void writeVioConfig(const std::string &text) override { recorder->writeVioConfig(text); }

    void recordAcc(double time, const velmora::Vector3d &acceleration) override {
        recorder->recordAcc(time, acceleration);
    }
    void recordGyro(double time, const velmora::Vector3d &angularVelocity) override {
        recorder->recordGyro(time, angularVelocity);
    }
    void recordAltitude(double time, float altitude) override { recorder->recordAltitude(time, altitude); }
    void recordGnss(double time, const velmora::WgsCoordinates &coordinates,
        const velmora::Matrix3d &enuPositionCovariance, double horizontalAccuracy) override {
        recorder->recordGnss(time, coordinates, enuPositionCovariance, horizontalAccuracy);
    }
    void recordVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        recorder->recordVps(time, matches);
    }
    void recordExternalPose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) override {
        recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    }

    void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
        const util::CameraParameters *intrinsics, velmora::ColorFormat format, double fps) override {
        const std::optional<Intrinsics> converted = toIntrinsics(intrinsics);
        recorder->recordMonoFrame(time, width, height, pixels, orNull(converted), format, fps);
    }
    // Each side is converted on its own, so one camera can have intrinsics while the other passes
    // null.
    void recordStereoFrame(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        const util::CameraParameters *leftIntrinsics, const util::CameraParameters *rightIntrinsics,
        velmora::ColorFormat format, double fps) override {
        const std::optional<Intrinsics> leftConverted = toIntrinsics(leftIntrinsics);
        const std::optional<Intrinsics> rightConverted = toIntrinsics(rightIntrinsics);
        recorder->recordStereoFrame(
            time, width, height, left, right, orNull(leftConverted), orNull(rightConverted), format, fps);
    }
    // The four sizes share one type, as do the two pixel pointers and the two formats. The
    // compiler accepts them swapped, so their order has to be kept by hand.
    void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, double fps, bool aligned) override {
        recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, color, depth, colorFormat,
            depthFormat, depthScale, fps, aligned);
    }
    // depthScale follows the image format here, whereas recordUnalignedStereoDepth takes it
    // directly after the depth format. Copying an argument list from one to the other would mix
    // them up.
    void recordMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, velmora::ColorFormat depthFormat, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, velmora::ColorFormat imageFormat, double depthScale, double fps) override {
        recorder->recordMonoFeaturesWithDepth(time, width, height, features, count, depth, depthFormat, firstImage,
            secondImage, imageFormat, depthScale, fps);
    }
    void recordUnalignedStereoDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth, velmora::ColorFormat depthFormat,
        double depthScale, const std::uint8_t *image, velmora::ColorFormat imageFormat, double fps) override {
        recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight, depth,
            depthFormat, depthScale, image, imageFormat, fps);
    }
    void recordStereoFeatures(
        double time, int width, int height, const velmora::StereoFeature *features, std::size_t count) override {
        recorder->recordStereoFeatures(time, width, height, features, count);
    }
    void recordFrameSet(const velmora::InputFrameSet &frames, double fps) override {
        recorder->recordFrameSet(frames, fps);
    }

    // The shared pointer arrives by value and is moved on, which passes this reference to the
    // recorder without another change of the reference count.
    void recordVioOutput(std::shared_ptr<const velmora::VioOutput> output) override {
        recorder->recordVioOutput(std::move(output));
    }
    // The text is handed over unparsed; callers that already hold a JSON value use recordJson.
    void recordJsonString(const std::string &json) override { recorder->recordJsonString(json); }
    void recordJson(const nlohmann::json &json) override { recorder->recordJson(json); }

private:
    // Sole owner of the recorder, which is destroyed together with this adapter. It must not be
    // null, since the methods above dereference it unchecked.
    std::unique_ptr<Recorder> recorder;
};

} // namespace
} // namespace recorder

// Registers the recorder with the engine while the library loads. Programs
// that link the static internal library name this symbol so that the
// registration is linked in (see the top CMakeLists.txt).
extern "C" const bool velmora_engine_recorder_registered = [] {
    // Runs during static initialisation, whose order across source files the language leaves open.
    // Only the factory is registered at this point; a Recorder comes into being when the engine
    // calls the factory with a folder and parameters.
    api::EngineRecorder::registerFactory([](const std::string &folder, const odometry::Parameters &parameters) {
        return std::make_unique<recorder::EngineRecorderImpl>(recorder::Recorder::create(folder, parameters));
    });
    // The work is the side effect of the initialiser; the value merely gives the constant
    // something to hold.
    return true;
}();
