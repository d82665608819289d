#ifndef VELMORA_API_ENGINE_RECORDER_HPP
#define VELMORA_API_ENGINE_RECORDER_HPP

// What the engine asks of a recording: the copies of its calibration and
// configuration texts, and one record per input and output. The recorder
// (recorder/recorder.hpp) lives in a layer above this one and implements
// this interface; the builder's build, which sits above both, hands the
// engine a factory for it (recorder/vio_build.cpp).
//
// Times are in seconds; pixel pointers may be null (no picture) and are read
// only during the call; rows are packed; intrinsics are as the caller gave
// them (a non-positive value is "not given"; null: none at all); fps is the
// frame rate written into the image streams.

#include <velmora/bitmap.hpp>
#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace api {

class EngineRecorder {
public:
    virtual ~EngineRecorder();

    // calibration.json, configuration.json and vio_config.yaml in the folder,
    // written before the call returns.
    virtual void writeCalibration(const std::string &text) = 0;
    virtual void writeConfiguration(const std::string &text) = 0;
    virtual void writeVioConfig(const std::string &text) = 0;

    // Side samples, vectors as the engine takes them. horizontalAccuracy in
    // metres (the engine passes the square root of the Frobenius norm of the
    // covariance's upper-left 2x2 block).
    virtual void recordAcc(double time, const velmora::Vector3d &acceleration) = 0;
    virtual void recordGyro(double time, const velmora::Vector3d &angularVelocity) = 0;
    virtual void recordAltitude(double time, float altitude) = 0;
    virtual void recordGnss(double time, const velmora::WgsCoordinates &coordinates,
        const velmora::Matrix3d &enuPositionCovariance, double horizontalAccuracy) = 0;
    virtual void recordVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) = 0;
    virtual void recordExternalPose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) = 0;

    virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
        const util::CameraParameters *intrinsics, velmora::ColorFormat format, double fps) = 0;
    virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, const util::CameraParameters *leftIntrinsics,
        const util::CameraParameters *rightIntrinsics, velmora::ColorFormat format, double fps) = 0;
    virtual void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, velmora::ColorFormat colorFormat,
        velmora::ColorFormat depthFormat, double depthScale, double fps, bool aligned) = 0;
    virtual void recordMonoFeaturesWithDepth(double time, int width, int height,
        const velmora::MonocularFeature *features, std::size_t count, const std::uint8_t *depth,
        velmora::ColorFormat depthFormat, const std::uint8_t *firstImage, const std::uint8_t *secondImage,
        velmora::ColorFormat imageFormat, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double time, int width, int height,
        const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depth, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        velmora::ColorFormat imageFormat, double fps) = 0;
    virtual void recordStereoFeatures(
        double time, int width, int height, const velmora::StereoFeature *features, std::size_t count) = 0;
    // Frame i's picture goes to stream i (with its row stride); FREAK
    // descriptors of non-depth frames go to descriptor files.
    virtual void recordFrameSet(const velmora::InputFrameSet &frames, double fps) = 0;

    // The output's asJson text as one line (an output whose text is empty is
    // refused like an invalid record).
    virtual void recordVioOutput(std::shared_ptr<const velmora::VioOutput> output) = 0;
    // A JSON text: one that is a single line (with or without a final line
    // feed) is stored byte for byte; one spread over several lines is stored
    // as the compact text of its value.
    virtual void recordJsonString(const std::string &json) = 0;
    // Any JSON value, compact with sorted keys.
    virtual void recordJson(const nlohmann::json &json) = 0;

    // Creates the folder (with missing parents) and a recording in it; the
    // recorder's errors (an empty folder, data.jsonl that cannot be created)
    // are its exceptions.
    using Factory =
        std::function<std::unique_ptr<EngineRecorder>(const std::string &folder, const odometry::Parameters &parameters)>;
};

// The factory's recording, or std::runtime_error when there is no factory.
std::unique_ptr<EngineRecorder> createEngineRecorder(
    const EngineRecorder::Factory &factory, const std::string &folder, const odometry::Parameters &parameters);

} // namespace api

#endif
