/*
 * Adapts an engine owned as velmora::Vio to the interface that a replay feeds. The constructor
 * looks up the internal API of that same object once, and the operations then forward their
 * arguments to it directly. Nothing is queued, copied or locked at this level, so a call runs on
 * the caller's thread and borrowed pixel, feature and depth pointers reach the engine as they
 * came. The factory at the end is the way in from outside, since the adapter class is local to
 * this file.
 */
#include "replay/replay_engine.hpp"

#include "api/internal_api.hpp"
#include "core/util/logging.hpp"

#include <utility>

// The interface's only virtual that is not pure, defined here once. Being virtual, it lets a
// std::unique_ptr<ReplayEngine> destroy the adapter together with the engine it owns.
ReplayEngine::~ReplayEngine() = default;

namespace {

class VioReplayEngine : public ReplayEngine {
public:
    explicit VioReplayEngine(std::unique_ptr<velmora::Vio> vio) : vio(std::move(vio)) {
        // The parameter hides the member of the same name and has already been moved from, so the
        // cast has to go through this->vio. A null vio gives a null result here, just like an
        // object of another type.
        engine = dynamic_cast<api::InternalAPI *>(this->vio.get());
        // The forwarding methods dereference engine without a check and rely on this test.
        if (!engine) util::fatal("The replay can only feed an engine made by Vio::Builder.");
    }

    void addGyro(double time, const velmora::Vector3d &angularVelocity) override {
        engine->addGyro(time, angularVelocity);
    }
    void addAcc(double time, const velmora::Vector3d &acceleration) override { engine->addAcc(time, acceleration); }
    void addAltitude(double time, float altitude) override { engine->addAltitude(time, altitude); }
    void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        engine->addVps(time, matches);
    }
    void addGnss(double time, const velmora::WgsCoordinates &coordinates, const velmora::Matrix3d &covariance) override {
        engine->addGnss(time, coordinates, covariance);
    }
    void addLidar(const util::LidarSample &sample) override { engine->addLidar(sample); }
    void addAbsolutePose(
        const velmora::Pose &pose, const velmora::Matrix3d &positionCovariance, double orientationVariance) override {
        engine->addAbsolutePose(pose, positionCovariance, orientationVariance);
    }
    void addTrigger(double time, int tag) override { engine->addTrigger(time, tag); }
    void addMonoFrame(double time, int width, int height, const std::uint8_t *data, velmora::ColorFormat colorFormat,
        int tag) override {
        engine->addMonoFrame(time, width, height, data, colorFormat, tag);
    }
    void addStereoFrames(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        velmora::ColorFormat colorFormat, int tag) override {
        engine->addStereoFrames(time, width, height, left, right, colorFormat, tag);
    }
    void addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *image,
        const std::uint8_t *depth, velmora::ColorFormat imageFormat, velmora::ColorFormat depthFormat,
        double depthScale, int tag) override {
        engine->addRGBDFrame(
            time, width, height, depthWidth, depthHeight, image, depth, imageFormat, depthFormat, depthScale, tag);
    }
    void addUnalignedRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *image, const std::uint8_t *depth, velmora::ColorFormat imageFormat,
        velmora::ColorFormat depthFormat, double depthScale, int tag) override {
        engine->addUnalignedRGBDFrame(
            time, width, height, depthWidth, depthHeight, image, depth, imageFormat, depthFormat, depthScale, tag);
    }
    void addMonoFeatures(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, int tag) override {
        engine->addMonoFeatures(time, width, height, features, count, tag);
    }
    void addMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, velmora::ColorFormat depthFormat, const std::uint8_t *image,
        const std::uint8_t *secondImage, velmora::ColorFormat imageFormat, double depthScale, int tag) override {
        // Both pictures and the depth are plain byte pointers, and the two formats share one type,
        // so swapped arguments would still compile. Here depthScale follows the image format.
        engine->addMonoFeaturesWithDepth(
            time, width, height, features, count, depth, depthFormat, image, secondImage, imageFormat, depthScale, tag);
    }
    void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depth, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        velmora::ColorFormat imageFormat, int tag) override {
        // Unlike in the aligned variant, depthScale comes before the image, and there is no second
        // image.
        engine->addMonoFeaturesWithUnalignedDepth(time, width, height, features, count, depthWidth, depthHeight, depth,
            depthFormat, depthScale, image, imageFormat, tag);
    }
    // The engine takes a pointer where this interface takes a reference, so it is never null and
    // points to the caller's object.
    void addFrameSet(const velmora::InputFrameSet &frameSet) override { engine->addFrameSet(&frameSet); }
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override { engine->addTrackerFrameSet(frameSet); }

    void setOutputCallback(const velmora::Vio::OutputCallback &callback) override {
        engine->setOutputCallback(callback);
    }
    void setFrameSetCallback(const FrameSetCallback &callback) override { engine->setFrameSetCallback(callback); }
    void connectDebugAPI(odometry::DebugAPI &debugAPI) override { engine->connectDebugAPI(debugAPI); }
    // The only forwarded call with a result: the engine's answer is returned unchanged.
    bool waitForOutputs(std::chrono::milliseconds timeout) override { return engine->waitForOutputDelivery(timeout); }
    // Borrowed: the adapter keeps ownership, so the pointer must not be deleted or used after the
    // adapter is gone.
    velmora::Vio *getVio() override { return vio.get(); }

private:
    std::unique_ptr<velmora::Vio> vio;
    // A second view of the object that vio owns, valid only as long as vio holds it.
    api::InternalAPI *engine = nullptr;
};

} // namespace

std::unique_ptr<ReplayEngine> createReplayEngine(std::unique_ptr<velmora::Vio> vio) {
    return std::make_unique<VioReplayEngine>(std::move(vio));
}
