#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"
#include "reconstruction/async_reconstruction.hpp"
#include "slam/configuration_check.hpp"
#include "slam/features/frame_image.hpp"
#include "slam/features/map_point_deduplication.hpp"
#include "slam/loop/loop_closure_optimizer.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/pipeline/debug_publishing.hpp"
#include "slam/pipeline/key_frame_creator.hpp"
#include "slam/pipeline/key_frame_decision.hpp"
#include "slam/pipeline/map_culling.hpp"
#include "slam/pipeline/map_reorientation.hpp"
#include "slam/pipeline/mapper.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/pipeline/single_shot_localizer.hpp"
#include "slam/pipeline/slam_result.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace slam {

SyncSlam::~SyncSlam() = default;

namespace {

using Channel = DebugPublisher::ImageChannel;
using Status = DebugPublisher::LoopClosureStatus;

// Outcome of relocalisation and the loop-closure search for one key frame.
struct LoopClosureResult {
    // A visual loop closure was optimised and applied.
    bool closed = false;
    // The key frame re-recognition proposed, as found in the map.
    const KeyFrame *keyFrame = nullptr;
};

struct TrackingState {
    // The pipeline started from a saved map.
    bool mapWasLoaded = false;
    // The current key frames are tracked against the map.
    bool isTracking = true;
    // Set by the first successful tracking or relocalisation.
    bool hasRelocalized = false;
    // Consecutive failed trackings on a loaded, fixed map.
    unsigned lostCount = 0;
    // Consecutive relocalisation attempts whose re-recognition found nothing.
    unsigned failedReRecognitionCount = 0;
    AbsolutePriorState absolutePrior;
};

class SyncSlamImpl final : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput, MapperOutputSink *outputSink,
        DebugPublisher *publisher)
        : slam(parameters.slam), publisher(publisher) {
        checkSlamConfiguration(parameters);
        if (!firstInput.frameSet) throw std::invalid_argument("the first SLAM input has no frame set");

        keyFrameCreator = KeyFrameCreator::create(&nextMapPointId, *firstInput.frameSet, parameters, publisher);
        poseOptimizer = PoseOptimizer::create(parameters);
        bundleAdjuster = BundleAdjuster::create(parameters);
        deduplicator = Deduplicator::create(slam);
        loopClosureOptimizer = LoopClosureOptimizer::create(parameters, deduplicator.get(), publisher);
        reRecognition = ReRecognition::create(parameters, publisher);
        mapCulling = MapCulling::create(slam);
        reconstruction = reconstruction::Reconstruction::create(slam);
        map = Map::create();
        localizer = Localizer::create(reRecognition.get());
        debugPublishing =
            DebugPublishing::create(publisher, *keyFrameCreator, *reRecognition, *poseOptimizer, *bundleAdjuster);
        imuToOutput = parameters.imuToOutput;
        useInputPointCloud = parameters.odometry.useLidar;

        if (!slam.mapLoadPath.empty()) loadStartMap();

        firstInput.frameSet->getTrackingFrames(trackingFrames);
        if (trackingFrames.empty()) util::throwInvalidSubscript();
        imuToCamera = trackingFrames[0]->getImuToCamera();
        buildMapper(outputSink, *firstInput.frameSet);

        tracking.mapWasLoaded = map->keyFrameCount() > 0;
        tracking.isTracking = map->keyFrameCount() == 0;
    }

    ~SyncSlamImpl() override {
        try {
            shutdown();
        } catch (const std::exception &) {
            // Each failure was logged where it happened.
        }
    }

    bool process(Slam::Input &input, Slam::Result &result) override;

    void shutdown() override {
        if (shutDown) return;
        shutDown = true;
        // Only a saved map or a final mapping output makes the final passes
        // worth running.
        const bool finalAdjustment = slam.finalGlobalBundleAdjustment && (!slam.mapSavePath.empty() || mapper);
        for (int round = 0; finalAdjustment && round < slam.finalOptimizationRounds; ++round) {
            bundleAdjuster->globalBundleAdjustment(*map);
        }
        std::vector<std::string> failures;
        if (!slam.mapSavePath.empty()) {
            try {
                saveMap(*map, slam.mapSavePath);
            } catch (const std::exception &error) {
                util::logWarn("%s", error.what());
                failures.push_back(std::string("map ") + slam.mapSavePath + ": " + error.what());
            }
        }
        if (mapper) {
            mapper->updateMap(*map);
            mapper->triggerCallback(true);
            mapper->waitForCallback();
        }
        if (!slam.keyFrameTrajectoryPath.empty() &&
            !saveKeyFrameTrajectory(*map, imuToOutput, imuToCamera, slam.keyFrameTrajectoryPath)) {
            failures.push_back("key-frame trajectory " + slam.keyFrameTrajectoryPath + ": not written");
        }
        if (failures.empty()) return;
        std::string message = "SLAM shutdown could not write";
        for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : " ") + failures[i];
        throw std::runtime_error(message);
    }

private:
    // A mapper only when its output has a receiver: the dense
    // reconstruction (fed first, on this thread) or the caller's mapper
    // callback.
    void buildMapper(MapperOutputSink *outputSink, const tracker::FrameSet &firstFrameSet) {
        Mapper::MappingCallback meshing;
        if (reconstruction) {
            meshing = [this](std::shared_ptr<velmora::mapping::MapperOutput> output) {
                const bool meshFinalMap = output && output->finalMap && !slam.meshOutputPath.empty();
                reconstruction::submitMapperOutput(*reconstruction, slam, output);
                if (!meshFinalMap) return;
                // The file gets the final map's mesh (SLAM waits for it with
                // a path anyway): the final output carries that same mesh.
                reconstruction->waitUntilDone();
                if (std::shared_ptr<const reconstruction::Mesh> mesh = reconstruction->getMesh()) {
                    output->mesh = std::make_shared<MeshWrapper>(std::move(mesh));
                }
            };
        }
        if (meshing || (outputSink && outputSink->hasMapperOutputCallback())) {
            mapper = Mapper::create(outputSink, std::move(meshing), firstFrameSet);
        }
    }

    void loadStartMap() {
        loadMap(*map, slam.mapLoadPath);
        const bool hasKeyFrames = map->keyFrameCount() > 0;
        const bool hasMapPoints = map->mapPointCount() > 0;
        if (hasKeyFrames != hasMapPoints) {
            throw std::runtime_error("x:842: the map " + slam.mapLoadPath + " has " +
                                     (hasKeyFrames ? "key frames but no map points" : "map points but no key frames"));
        }
        // New ids continue after the loaded ones (ascending tables: the last
        // entry holds the largest).
        if (hasMapPoints) {
            int largest = 0;
            for (const auto &entry : map->mapPoints()) largest = entry.first;
            nextMapPointId = static_cast<unsigned int>(largest) + 1;
        }
        if (hasKeyFrames) keyFrameCreator->setNextKeyFrameId(map->keyFramesReversed().begin()->first + 1);
    }

    // Landmarks are refused by the configuration check, so only the tracking
    // state decides.
    bool needsRelocalization() const { return !tracking.isTracking; }
    bool localMapTracking(KeyFrame &keyFrame, bool relocalizing);
    bool relocalize(KeyFrame &keyFrame, const Camera &camera, bool &keyFrameChanged, const cv::Mat *image);
    void searchLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image, bool &keyFrameChanged,
        LoopClosureResult &loopClosure);
    void detectLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image,
        LoopClosureResult &loopClosure);
    LinkUncertainty scaledOdometryUncertainty(const KeyFrame &keyFrame) const;
    void attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame);
    void fillResult(const KeyFrame &keyFrame, Slam::Result &result, bool tracked);
    void publishImage(int channel, const cv::Mat *image, const std::function<cv::Mat(const cv::Mat &)> &render) {
        if (publisher && image && publisher->isImageEnabled(channel)) publisher->publishImage(channel, render(*image));
    }

    const odometry::SlamParameters &slam;
    DebugPublisher *publisher;
    // Shared with the key-frame creator, which draws new map-point ids from it.
    unsigned int nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    // Null without denseReconstruction. Declared before the map and the
    // mapper, so destroyed after them: its destructor writes the final mesh
    // once the final mapping output has been handed over.
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<Map> map;
    // Null without a receiver of mapping output.
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<DebugPublishing> debugPublishing;
    TrackingState tracking;
    // Key-frame point clouds come from the input's lidar points instead of
    // the frame set's depth.
    bool useInputPointCloud = false;
    // Key frames offered to the early-map re-orientation.
    std::uint64_t reorientationCount = 0;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // Of the first tracking frame of the first frame set.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    ReRecognition::Result reRecognitionResult;
    std::vector<tracker::Frame *> trackingFrames;
    bool shutDown = false;
};

bool SyncSlamImpl::process(Slam::Input &input, Slam::Result &result) {
    if (const std::shared_ptr<util::TimingStats> timing = util::sharedTimingStats(util::SharedTimingStats::Slam)) {
        timing->beginIteration();
    }
    result.mapPoints.clear();
    result.keyFrames.clear();
    result.mesh.reset();
    result.icpUpdated = false;
    result.state = false;

    VELMORA_ASSERT(!input.poseTrail.empty());
    {
        Slam::Result::KeyFrame &own = result.keyFrames.emplace_back();
        own.time = input.poseTrail.front().time;
        own.frameId = input.frameNumber;
        own.pose = input.poseTrail.front().worldToCamera;
    }
    if (input.externalPoseAligned) bundleAdjuster->setResetFlag();

    keyFrameCreator->createKeyFrame(*map, input, !tracking.isTracking);
    KeyFrame *current = map->getPendingKeyFrame();
    VELMORA_ASSERT(current);
    const KeyFrame *previous = current->previous;
    attachPointCloud(input, *current);

    // No ICP in this build (icpEnabled is refused): nothing is aligned to the
    // previous key frame and no proposal is refined by ICP.
    VELMORA_ASSERT(map->cameraCount() > 0);
    const Camera &camera = map->cameras().begin()->second;
    input.frameSet->getTrackingFrames(trackingFrames);
    const cv::Mat *image = frameImageAt(*input.frameSet, 0, trackingFrames);
    bool keyFrameChanged = false;
    bool trackingSucceeded = true;
    LoopClosureResult loopClosure;
    bool committed = false;

    const bool searchLoops = !input.externalPoseAligned && tracking.isTracking &&
                             !(tracking.mapWasLoaded && slam.fixedMap) && slam.loopClosureEnabled;
    bool lostAgain = false;
    if (needsRelocalization()) {
        committed = relocalize(*current, camera, keyFrameChanged, image);
        if (!committed) fillResult(*current, result, false);
    } else {
        if (searchLoops) searchLoopClosure(*current, camera, image, keyFrameChanged, loopClosure);
        if (!loopClosure.closed && slam.trackLocalMap) {
            trackingSucceeded = localMapTracking(*current, false);
            publishImage(Channel::POSE_OPTIMIZATION_CHANNEL, image,
                [&](const cv::Mat &frame) { return poseOptimizer->debugImage(*map, frame, *current); });
            if (trackingSucceeded) {
                tracking.isTracking = true;
                tracking.hasRelocalized = true;
                tracking.lostCount = 0;
                tracking.failedReRecognitionCount = 0;
            } else if (tracking.mapWasLoaded && slam.fixedMap &&
                       ++tracking.lostCount >= slam.maxRelocalizationFailures) {
                tracking.isTracking = false;
                if (previous) dropKeyFrame(*map, current->id, previous->id);
                previous = nullptr;
                fillResult(*current, result, false);
                lostAgain = true;
            }
        }
        committed = !lostAgain;
    }

    if (committed) {
        current = &map->commitPendingKeyFrame();
        if (mapper) mapper->addKeyFrame(*current, *input.frameSet);
        if (slam.vioPriorOnNewestKeyFrameOnly && current->hasVioPrior && previous) {
            map->getKeyFrame(previous->id, false).hasVioPrior = false;
        }
        if (!slam.fixedMap) {
            // Multi-way registration after a loop closure is refused by the
            // configuration check: this build has none.
            if (slam.globalBundleAdjustmentOnLoopClosure && loopClosure.closed) {
                bundleAdjuster->globalBundleAdjustment(*map);
            } else {
                bundleAdjuster->localBundleAdjustment(*map, -1, BundleAdjuster::Scorer());
            }
        }
        fillResult(*current, result, trackingSucceeded);

        if (previous) {
            mapCulling->cullKeyFramePoints(*map, *previous);
            if (slam.fixedMap || !keyFrameDecision(*map, *previous, slam, !tracking.isTracking)) {
                keyFrameChanged = true;
                dropKeyFrame(*map, current->id, previous->id);
            } else {
                mapCulling->cullMap(*map);
            }
        }
        // Landmarks are refused by the configuration check; absolute pose
        // priors fix the map's orientation themselves.
        if (!slam.fixedMap && !slam.useAbsolutePosePrior && reorientationCount++ <= slam.mapReorientationKeyFrames) {
            if (reorientEarlyMap(*map, slam.mapReorientationParameter)) keyFrameChanged = true;
        }
        if (!input.externalPoseAligned) keyFrameCreator->updateCorrection(current->pose, keyFrameChanged);
    }

    keyFrameCreator->finishKeyFrame();
    // No ICP ran (refused in this build), so there is no alignment to show.
    debugPublishing->publishDebugMap(*map, *current, loopClosure.closed, reRecognitionResult);
    if (!committed) map->discardPendingKeyFrame();
    if (mapper) {
        mapper->updateMap(*map);
        if (reconstruction) {
            // The same published mesh for odometry's result and the output.
            std::shared_ptr<const reconstruction::Mesh> mesh = reconstruction->getMesh();
            result.mesh = mesh;
            mapper->setMesh(std::move(mesh));
        }
        mapper->triggerCallback(false);
    }
    return true;
}

void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) {
    keyFrame.pointCloud.reset();
    if (useInputPointCloud) {
        if (!input.pointCloud.positions.empty()) keyFrame.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
        return;
    }
    // Depth from a depth camera and from stereo matching alike: the depth
    // frame builds its cloud once (coloured by the hand-over when it was
    // asked to), in the first camera's coordinates, which are the key
    // frame's.
    const std::shared_ptr<tracker::DepthFrame> depth = input.frameSet->getDepthFrame(trackingFrames);
    if (depth) keyFrame.pointCloud = std::make_shared<util::PointCloud>(depth->getPointCloud());
}

bool SyncSlamImpl::localMapTracking(KeyFrame &keyFrame, bool relocalizing) {
    if (!poseOptimizer->optimize(*map, keyFrame, false)) return false;
    unsigned count = 0;
    for (const KeyFrameObservation &observation : map->getObservationsOfKeyFrame(keyFrame.id)) {
        const int id = observation.mapPointId;
        if (map->getObservationCount(id) == 1) {
            // Seen only here: re-placed from its depth at the optimised pose.
            Eigen::Vector3d position;
            if (observation.unprojectWithDepth(keyFrame.pose, *map, position)) {
                map->getMapPoint(id, true).position = position;
            }
        } else if (map->hasDescriptors(id)) {
            ++count;
        }
    }
    return count >= (relocalizing ? slam.minLocalMapMatchesAfterRelocalization : slam.minLocalMapMatches);
}

bool SyncSlamImpl::relocalize(KeyFrame &keyFrame, const Camera &camera, bool &keyFrameChanged, const cv::Mat *image) {
    const util::SE3 savedPose = keyFrame.pose;
    const auto succeed = [&] {
        keyFrameChanged = true;
        tracking.isTracking = true;
        tracking.hasRelocalized = true;
        tracking.lostCount = 0;
        tracking.failedReRecognitionCount = 0;
        return true;
    };
    if (tracking.hasRelocalized) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, camera, false, true, reRecognitionResult);
        const bool matched = !reRecognitionResult.matches.empty();
        tracking.failedReRecognitionCount = matched ? 0 : tracking.failedReRecognitionCount + 1;
        if (matched) {
            publishImage(Channel::RE_RECOGNITION_CHANNEL, image,
                [&](const cv::Mat &frame) { return reRecognition->debugImage(frame); });
            deduplicator->deduplicate(*map, reRecognitionResult.matches);
            if (localMapTracking(keyFrame, true)) return succeed();
        }
    }
    if (!tracking.hasRelocalized || tracking.failedReRecognitionCount >= slam.maxRelocalizationFailures) {
        if (localizer->localize(*map, camera, reRecognitionResult)) {
            deduplicator->deduplicate(*map, reRecognitionResult.matches);
            publishImage(Channel::LOCALIZATION_CHANNEL, image, [&](const cv::Mat &frame) { return localizer->visualize(frame); });
            if (localMapTracking(keyFrame, true)) return succeed();
        }
    }
    keyFrame.pose = savedPose;
    return false;
}

void SyncSlamImpl::detectLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image,
    LoopClosureResult &loopClosure) {
    if (publisher) publisher->setLoopClosureStatus(Status::LOOP_CLOSURE_SEARCH_STARTS);
    reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, camera, false, true, reRecognitionResult);
    if (reRecognitionResult.matches.empty()) return;
    publishImage(Channel::RE_RECOGNITION_CHANNEL, image, [&](const cv::Mat &frame) { return reRecognition->debugImage(frame); });
    if (!slam.loopClosureEnabled || !reRecognitionResult.keyFrame) return;
    loopClosure.keyFrame = map->findKeyFrame(reRecognitionResult.keyFrame->id, false);
    if (!loopClosure.keyFrame) return;
    loopClosure.closed = loopClosureOptimizer->closeLoop(*map, keyFrame, *loopClosure.keyFrame, std::nullopt,
        reRecognitionResult.matches, true, static_cast<int>(slam.loopClosureNeighbors), reRecognitionResult.stats);
    if (publisher) publisher->setLoopClosureStatus(loopClosure.closed ? Status::LOOP_CLOSURE_APPLIED : Status::LOOP_CLOSURE_REJECTED);
}

void SyncSlamImpl::searchLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image,
    bool &keyFrameChanged, LoopClosureResult &loopClosure) {
    detectLoopClosure(keyFrame, camera, image, loopClosure);
    // Without ICP there is no proximity loop closure to try instead.
    if (!loopClosure.closed) return;
    keyFrameChanged = true;
    if (!slam.addLoopClosureLinks) return;
    LoopClosureLink &link = map->addLoopClosureLink(keyFrame.id, loopClosure.keyFrame->id);
    // Current key frame into the recognised one.
    link.pose = loopClosure.keyFrame->pose.inverse() * keyFrame.pose;
    link.uncertainty = scaledOdometryUncertainty(keyFrame);
}

LinkUncertainty SyncSlamImpl::scaledOdometryUncertainty(const KeyFrame &keyFrame) const {
    // A closed loop always has the odometry link: the loop-closure optimiser
    // rejects a key frame without one.
    VELMORA_ASSERT(keyFrame.previous);
    LinkUncertainty uncertainty = map->getKeyFrameLink(keyFrame.previous->id, keyFrame.id).uncertainty;
    for (float &value : uncertainty) value *= slam.linkInformationScale;
    return uncertainty;
}

void SyncSlamImpl::fillResult(const KeyFrame &keyFrame, Slam::Result &result, bool tracked) {
    const bool state = slam.useAbsolutePosePrior
                           ? tracking.absolutePrior.update(*map, keyFrame, slam.absolutePriorMinSpan)
                           : tracking.hasRelocalized;
    const KeyFrameCreator *creator = keyFrameCreator.get();
    fillSlamResult(*map, keyFrame, state, tracked, slam.resultIncludesAllMapPoints,
        [creator](int mapPointId) { return creator->getTrackOfMapPoint(mapPointId); }, result);
}

} // namespace

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    MapperOutputSink *outputSink, DebugPublisher *publisher) {
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputSink, publisher);
}

} // namespace slam
