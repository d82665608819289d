#ifndef VELMORA_REPLAY_REPLAY_ENGINE_HPP
#define VELMORA_REPLAY_REPLAY_ENGINE_HPP

// What a replay does with the engine it feeds: the input operations a
// recorded line turns into, the two callbacks the output handler installs
// and the pass-through of debug hooks. The replay talks to the engine only
// through this interface, so its feeding and life cycle can be tested
// against an engine that records the calls; createReplayEngine adapts a
// built velmora::Vio.
//
// Argument meanings are those of the velmora::Vio operations of the same
// name (times in seconds, sizes in pixels, packed 8- or 16-bit pixel rows
// owned by the caller for the duration of the call, the tag copied into the
// outputs the input produces).

#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct DebugAPI;
}
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

class ReplayEngine {
public:
    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    virtual ~ReplayEngine();

    virtual void addGyro(double time, const velmora::Vector3d &angularVelocity) = 0;
    virtual void addAcc(double time, const velmora::Vector3d &acceleration) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) = 0;
    virtual void addGnss(double time, const velmora::WgsCoordinates &coordinates, const velmora::Matrix3d &covariance) = 0;
    virtual void addLidar(const util::LidarSample &sample) = 0;
    virtual void addAbsolutePose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addTrigger(double time, int tag) = 0;

    virtual void addMonoFrame(
        double time, int width, int height, const std::uint8_t *data, velmora::ColorFormat colorFormat, int tag) = 0;
    virtual void addStereoFrames(double time, int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, velmora::ColorFormat colorFormat, int tag) = 0;
    virtual void addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *image, const std::uint8_t *depth, velmora::ColorFormat imageFormat,
        velmora::ColorFormat depthFormat, double depthScale, int tag) = 0;
    virtual void addUnalignedRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *image, const std::uint8_t *depth, velmora::ColorFormat imageFormat,
        velmora::ColorFormat depthFormat, double depthScale, int tag) = 0;
    virtual void addMonoFeatures(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int tag) = 0;
    virtual void addMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, velmora::ColorFormat depthFormat, const std::uint8_t *image,
        const std::uint8_t *secondImage, velmora::ColorFormat imageFormat, double depthScale, int tag) = 0;
    virtual void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depth, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        velmora::ColorFormat imageFormat, int tag) = 0;
    virtual void addFrameSet(const velmora::InputFrameSet &frameSet) = 0;
    // A frame set already in the engine's own form (the developer frame-set
    // input); the engine copies it.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;

    virtual void setOutputCallback(const velmora::Vio::OutputCallback &callback) = 0;
    // Called with every frame set the engine builds, before its output.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugAPI) = 0;
    // Waits at most `timeout` until every output of the inputs fed so far
    // has been through the output callback; true when so, false when the
    // time ran out. Releasing the engine drops what is still queued.
    virtual bool waitForOutputs(std::chrono::milliseconds timeout) = 0;

    // The engine behind this interface; null when there is none (a test
    // double).
    virtual velmora::Vio *getVio() = 0;
};

// Feeds the engine that `vio` (made by velmora::Vio::Builder) is.
std::unique_ptr<ReplayEngine> createReplayEngine(std::unique_ptr<velmora::Vio> vio);

#endif
