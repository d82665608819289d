#include "odometry/slam_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/ekf.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/vio_adapter.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <algorithm>
#include <cstddef>

namespace odometry {

SlamHandler::~SlamHandler() = default;

namespace {

// Lidar scans waiting for a key frame, at most this many (the newest).
constexpr std::size_t kMaxQueuedLidarScans = 15;

// The hand-over without a SLAM stage. Its only users of the frame's clouds
// are a debug observer's: the depth cloud is coloured every frame, and the
// newest lidar scan is turned into a cloud in the current camera's frame
// while an observer is connected (without one nothing would see the cloud,
// and a scan still being recorded would warn at every frame that it runs
// past the filter's time).
class SlamHandlerWithoutSlam : public SlamHandler {
public:
    explicit SlamHandlerWithoutSlam(PointCloudHandler &pointCloudHandler) : pointCloudHandler(pointCloudHandler) {}

    bool handleFrame(EKF &filter, TrackStore &, const VioAdapter &adapter, const std::vector<PointFeature> &,
        ExternalPoseState *, VisualUpdate &, int, const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
        const TrackerControlOutput &, bool, bool &requestKeyFrame) override {
        requestKeyFrame = false;
        queueLidarScans(filter, sample);
        if (!sample.frameSet || trackingFrames.empty()) return false;
        pointCloudHandler.computeDepthPointCloud(*sample.frameSet, trackingFrames);
        if (observer) {
            const Eigen::Matrix4d worldToCamera = adapter.getCurrentCameraPose(trackingFrames[0]->getImuToCamera());
            pointCloudHandler.computeLidarPointCloud(adapter, lidarScans, lidarCloud,
                static_cast<unsigned>(sample.frameSet->frameNumber), -1.0, worldToCamera);
        }
        return false;
    }
    std::shared_ptr<const void> getLatestSlamOutput() const override { return nullptr; }
    int getSlamState() const override { return 0; }
    void connectDebugPublisher(DebugObserver *debugObserver) override { observer = debugObserver; }
    const std::vector<SlamMapPoint> &getMapPoints() const override { return mapPoints; }
    const SlamTrackTable &getTrackTable() const override { return trackTable; }

private:
    // Appends the step's scans; scans that started before the oldest trail
    // pose can no longer be placed and leave, and so do all but the newest
    // kMaxQueuedLidarScans.
    void queueLidarScans(const EKF &filter, const SyncedSample &sample) {
        lidarScans.insert(lidarScans.end(), sample.lidar.begin(), sample.lidar.end());
        if (lidarScans.empty()) return;
        const double oldestTrailTime = filter.getTrailTime(filter.getPoseCount() - 2);
        std::size_t drop = 0;
        while (drop < lidarScans.size() && oldestTrailTime > lidarScans[drop]->time) ++drop;
        drop = std::max(drop, lidarScans.size() > kMaxQueuedLidarScans ? lidarScans.size() - kMaxQueuedLidarScans : 0);
        lidarScans.erase(lidarScans.begin(), lidarScans.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    PointCloudHandler &pointCloudHandler;
    DebugObserver *observer = nullptr;
    PointCloudHandler::LidarSamples lidarScans;
    util::PointCloud lidarCloud;
    const std::vector<SlamMapPoint> mapPoints;
    const SlamTrackTable trackTable;
};

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(
    const Parameters &parameters, CoordinateTransformer &, PointCloudHandler &pointCloudHandler) {
    if (parameters.slam.useSlam) {
        util::fatal("useSlam is set, but this build has no SLAM stage: set useSlam to false");
    }
    return std::make_unique<SlamHandlerWithoutSlam>(pointCloudHandler);
}

} // namespace odometry
