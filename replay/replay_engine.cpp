#include "replay/replay_engine.hpp"

#include "api/internal_api.hpp"
#include "core/util/logging.hpp"

#include <stdexcept>
#include <string>
#include <utility>

ReplayEngine::~ReplayEngine() = default;

namespace {

class VioReplayEngine : public ReplayEngine {
public:
    explicit VioReplayEngine(std::unique_ptr<velmora::Vio> vio) : vio(std::move(vio)) {
        engine = dynamic_cast<api::InternalAPI *>(this->vio.get());
        if (!engine) util::fatal("The replay can only feed an engine made by Vio::Builder.");
    }

    void addGyro(double time, const velmora::Vector3d &angularVelocity) override {
        engine->addGyro(time, angularVelocity);
    }
    void addAcc(double time, const velmora::Vector3d &acceleration) override { engine->addAcc(time, acceleration); }
    void addAltitude(double, float) override { missing("addAltitude"); }
    void addVps(double, const std::vector<velmora::CameraRayTo3DMatch> &) override { missing("addVps"); }
    void addGnss(double, const velmora::WgsCoordinates &, const velmora::Matrix3d &) override { missing("addGnss"); }
    void addLidar(const util::LidarSample &) override { missing("addLidar"); }
    void addAbsolutePose(const velmora::Pose &, const velmora::Matrix3d &, double) override {
        missing("addAbsolutePose");
    }
    void addTrigger(double time, int tag) override { engine->addTrigger(time, tag); }
    void addMonoFrame(double, int, int, const std::uint8_t *, velmora::ColorFormat, int) override {
        missing("addMonoFrame");
    }
    void addStereoFrames(
        double, int, int, const std::uint8_t *, const std::uint8_t *, velmora::ColorFormat, int) override {
        missing("addStereoFrames");
    }
    void addRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, velmora::ColorFormat,
        velmora::ColorFormat, double, int) override {
        missing("addRGBDFrame");
    }
    void addUnalignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
        velmora::ColorFormat, velmora::ColorFormat, double, int) override {
        missing("addUnalignedRGBDFrame");
    }
    void addMonoFeatures(double, int, int, const velmora::MonocularFeature *, std::size_t, int) override {
        missing("addMonoFeatures");
    }
    void addMonoFeaturesWithDepth(double, int, int, const velmora::MonocularFeature *, std::size_t,
        const std::uint8_t *, velmora::ColorFormat, const std::uint8_t *, const std::uint8_t *, velmora::ColorFormat,
        double, int) override {
        missing("addMonoFeaturesWithDepth");
    }
    void addMonoFeaturesWithUnalignedDepth(double, int, int, const velmora::MonocularFeature *, std::size_t, int,
        int, const std::uint8_t *, velmora::ColorFormat, double, const std::uint8_t *, velmora::ColorFormat,
        int) override {
        missing("addMonoFeaturesWithUnalignedDepth");
    }
    void addFrameSet(const velmora::InputFrameSet &) override { missing("addFrameSet"); }
    void addTrackerFrameSet(const tracker::FrameSet &) override { missing("addTrackerFrameSet"); }

    void setOutputCallback(const velmora::Vio::OutputCallback &callback) override {
        engine->setOutputCallback(callback);
    }
    void setFrameSetCallback(const FrameSetCallback &callback) override { engine->setFrameSetCallback(callback); }
    void connectDebugAPI(odometry::DebugAPI &debugAPI) override { engine->connectDebugAPI(debugAPI); }
    velmora::Vio *getVio() override { return vio.get(); }

private:
    [[noreturn]] static void missing(const char *operation) {
        throw std::logic_error(std::string("The engine has no input ") + operation + " yet.");
    }

    std::unique_ptr<velmora::Vio> vio;
    api::InternalAPI *engine = nullptr;
};

} // namespace

std::unique_ptr<ReplayEngine> createReplayEngine(std::unique_ptr<velmora::Vio> vio) {
    return std::make_unique<VioReplayEngine>(std::move(vio));
}
