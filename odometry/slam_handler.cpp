#include "odometry/slam_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"

namespace odometry {

SlamHandler::~SlamHandler() = default;

namespace {

// The hand-over without a SLAM stage.
class SlamHandlerWithoutSlam : public SlamHandler {
public:
    bool handleFrame(EKF &, TrackStore &, const VioAdapter &, const std::vector<PointFeature> &, ExternalPoseState *,
        VisualUpdate &, int, const SyncedSample &, const std::vector<tracker::Frame *> &, const TrackerControlOutput &,
        bool, bool &requestKeyFrame) override {
        requestKeyFrame = false;
        return false;
    }
    std::shared_ptr<const void> getLatestSlamOutput() const override { return nullptr; }
    int getSlamState() const override { return 0; }
    void connectDebugPublisher(DebugObserver *) override {}
    const std::vector<SlamMapPoint> &getMapPoints() const override { return mapPoints; }
    const SlamTrackTable &getTrackTable() const override { return trackTable; }

private:
    const std::vector<SlamMapPoint> mapPoints;
    const SlamTrackTable trackTable;
};

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(
    const Parameters &parameters, CoordinateTransformer &, PointCloudHandler &) {
    if (parameters.slam.useSlam) {
        util::fatal("useSlam is set, but this build has no SLAM stage: set useSlam to false");
    }
    return std::make_unique<SlamHandlerWithoutSlam>();
}

} // namespace odometry
