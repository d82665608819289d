// The odometry side of SLAM per frame, with the default settings (a
// candidate every 8 frames, sent 8 frames later with the 20-pose trail and
// its conditional covariances, its result taken up 4 frames after that) and
// a stand-in SLAM stage that answers at once with 5 key frames and 300 map
// points. Each candidate carries 200 tracked features. Only the hand-over
// call is timed; the filter's step and the window's advance between calls
// are not. Target: 0.5 ms per frame.
#include "codegen/parameters.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/session/session.hpp"
#include "odometry/slam_factory.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using slam::Slam;

class InstantStage : public Slam {
public:
    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        auto result = std::make_shared<Result>();
        result->state = true;
        for (int k = 0; k < 5; ++k) {
            Result::KeyFrame keyFrame;
            // Key frames lie 8 frames apart, like the candidates: input frame 40 gives 40, 32, 24,
            // 16 and 8.
            keyFrame.frameId = input->frameNumber - 8 * k;
            // The first trail pose serves all five key frames, so the input's trail must not be
            // empty.
            keyFrame.pose = input->poseTrail.front().worldToCamera;
            result->keyFrames.push_back(keyFrame);
        }
        for (int i = 0; i < 300; ++i) {
            Result::MapPoint point;
            point.id = i;
            // Half of the points name a track, the odd ones with their own id; the even ones have
            // -1. As the tracked features have ids 0 to 199, 100 of the points share an id with
            // one.
            point.trackId = i % 2 ? i : -1;
            point.position = Eigen::Vector3d(0.01 * i, 1.0, 2.0);
            result->mapPoints.push_back(point);
        }
        auto handle = std::make_shared<AsyncResult>();
        // The future must be taken only once from a promise. Setting the value before returning
        // makes the handle ready without any other thread.
        handle->future = handle->promise.get_future();
        handle->promise.set_value(result);
        return handle;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}
};

class InstantFactory : public odometry::SlamFactory {
public:
    std::unique_ptr<Slam> create(const odometry::Parameters &) override { return std::make_unique<InstantStage>(); }
};

// The slam handler is created with a reference to a point cloud handler, so one must exist; these
// empty overrides add practically nothing to the measured time.
class NoClouds : public odometry::PointCloudHandler {
public:
    void computeLidarPointCloud(const odometry::VioAdapter &, LidarSamples &, util::PointCloud &, unsigned, double,
        const Eigen::Matrix4d &) override {}
    void computeDepthPointCloud(tracker::FrameSet &, const std::vector<tracker::Frame *> &) override {}
    void computeStereoDepth(tracker::FrameSet &) override {}
    void computeFeatureDepths(
        tracker::FrameSet &, const std::vector<tracker::Frame *> &, std::vector<tracker::Feature> &) override {}
    void computePointFeatures(const Eigen::Matrix4d &, FeaturePoint, const odometry::TrackStore &,
        const tracker::Camera &, const std::vector<tracker::Frame *> &, const tracker::FrameSet &,
        std::vector<odometry::PointFeature> &) override {}
    void setDebugAPI(odometry::DebugObserver *) override {}
};

void BM_SlamHandOverPerFrame(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    InstantFactory factory;
    NoClouds clouds;
    // Holds on to the factory by address, so the factory is declared earlier and therefore
    // destroyed later.
    auto resources = std::make_unique<odometry::SessionResources>(parameters, &factory);
    auto ekf = odometry::EKF::create(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
    odometry::TrackStore store(parameters);
    store.addFrame(0, 0.0);
    auto adapter = odometry::EKFVioAdapter::create(*ekf, store, parameters);
    auto visualUpdate = odometry::VisualUpdate::create(parameters);
    auto transformer = odometry::CoordinateTransformer::create(parameters);
    auto handler = odometry::SlamHandler::create(*resources, *transformer, clouds);
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(64, 48, 50, 0.1);
    velmora_test::RigFrameSets frameSets(rig, parameters);
    // Both entries share one pixel buffer, since copying a cv::Mat copies only its header. The
    // same black pictures serve every frame.
    const std::vector<cv::Mat> images(2, cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)));
    odometry::TrackerControlOutput trackerOutput;
    for (int i = 0; i < 200; ++i) {
        tracker::Feature feature;
        feature.id = i;
        feature.cameraIndex = {0, 1};
        feature.status = {tracker::TRACK_VALID, tracker::TRACK_VALID};
        trackerOutput.features.push_back(feature);
    }
    std::vector<tracker::Frame *> trackingFrames;
    int frame = 0;
    int applied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++frame;
        const double t = 0.05 * frame;
        // No rotation and an acceleration that equals the one used for the initial orientation:
        // the simulated device stands still, 0.05 s per frame.
        ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        // addFrame runs first, and its result selects the trail pose that the filter drops. Both
        // must happen once per frame to keep the store's window and the filter's trail in step.
        ekf->removeTrailPose(store.addFrame(frame, t) - 1);
        odometry::SyncedSample sample;
        sample.frameSet = frameSets.make(images, t, frame);
        sample.frameSet->frameNumber = frame;
        sample.frameSet->getTrackingFrames(trackingFrames);
        transformer->setImuToCamera(trackingFrames[0]->getImuToCamera());
        bool candidate = false;
        state.ResumeTiming();
        applied += handler->handleFrame(*ekf, store, *adapter, nullptr, nullptr, *visualUpdate, 2, sample,
            trackingFrames, trackerOutput, true, candidate);
    }
    // frame equals the number of repetitions here. With a candidate every 8 frames, each applied
    // once, the value approaches 1 / 8 = 0.125.
    state.counters["applied per frame"] = benchmark::Counter(applied / static_cast<double>(frame));
}
// A fixed count covers about 500 candidates, so the mean includes the cheap frames between them in
// a steady proportion.
BENCHMARK(BM_SlamHandOverPerFrame)->Unit(benchmark::kMicrosecond)->Iterations(4000);

} // namespace

BENCHMARK_MAIN();
