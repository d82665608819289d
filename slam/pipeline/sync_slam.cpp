#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"
#include "reconstruction/async_reconstruction.hpp"
#include "slam/april_tag/april_tag.hpp"
#include "slam/features/frame_image.hpp"
#include "slam/features/map_point_deduplication.hpp"
#include "slam/loop/loop_closure_optimizer.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_search.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/pipeline/configuration_check.hpp"
#include "slam/pipeline/debug_publishing.hpp"
#include "slam/pipeline/icp.hpp"
#include "slam/pipeline/icp_odometry_check.hpp"
#include "slam/pipeline/key_frame_creator.hpp"
#include "slam/pipeline/key_frame_decision.hpp"
#include "slam/pipeline/landmark_localizer.hpp"
#include "slam/pipeline/map_calibration_check.hpp"
#include "slam/pipeline/map_culling.hpp"
#include "slam/pipeline/map_reorientation.hpp"
#include "slam/pipeline/mapper.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/pipeline/multiway_registration.hpp"
#include "slam/pipeline/single_shot_localizer.hpp"
#include "slam/pipeline/slam_result.hpp"
#include "slam/pipeline/slam_work_log.hpp"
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
    // Landmark localisation (useLandmarks) placed the key frame.
    bool landmarkLocalized = false;
    // The visual proposal's pose is the one ICP refined (the outcome in
    // `icp`: the current key frame in the coordinates of key frame
    // `icpKeyFrameId`, which is -1 when no refinement ran).
    bool usedIcp = false;
    ICP::Result icp;
    int icpKeyFrameId = -1;
    // ICP proximity detection was tried, chose `proximityKeyFrame` (or
    // none) and its loop closure was optimised and applied.
    bool proximityTried = false;
    bool proximityClosed = false;
    const KeyFrame *proximityKeyFrame = nullptr;
    int proximityKeyFrameId = -1;
    ICP::Result proximityIcp;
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
        // AprilTag landmarks and the localisation by them.
        aprilTag = AprilTag::create(parameters, publisher);
        landmarkLocalizer = LandmarkLocalizer::create(slam, *loopClosureOptimizer);
        mapSearch = MapSearch::create();
        reconstruction = reconstruction::Reconstruction::create(slam);
        map = Map::create();
        icp = ICP::create(parameters, mapSearch.get());
        multiwayRegistration = MultiwayRegistration::create(parameters);
        localizer = Localizer::create(reRecognition.get());
        debugPublishing =
            DebugPublishing::create(publisher, *keyFrameCreator, *reRecognition, *poseOptimizer, *bundleAdjuster);
        imuToOutput = parameters.imuToOutput;
        useInputPointCloud = parameters.odometry.useLidar;
        workLog = SlamWorkLog::create(slam, outputSink ? outputSink->getSlamReport() : nullptr);

        firstInput.frameSet->getTrackingFrames(trackingFrames);
        if (trackingFrames.empty()) util::throwInvalidSubscript();
        imuToCamera = trackingFrames[0]->getImuToCamera();
        buildMapper(outputSink, *firstInput.frameSet);

        if (!slam.mapLoadPath.empty()) loadStartMap();

        tracking.mapWasLoaded = map->keyFrameCount() > 0;
        tracking.isTracking = map->keyFrameCount() == 0;
    }

    ~SyncSlamImpl() override {
        try {
            shutdown();
        } catch (const std::exception &) {
            // Each failure was logged where it happened and is kept in the
            // engine's SLAM report, from which the engine's owner raises it.
        }
    }

    bool process(Slam::Input &input, Slam::Result &result) override;

    void shutdown() override {
        if (shutDown) return;
        shutDown = true;
        // Only a saved map or a final mapping output makes the final passes
        // worth running.
        const bool finalPasses = !slam.mapSavePath.empty() || mapper;
        const bool finalAdjustment = slam.finalGlobalBundleAdjustment && finalPasses;
        const bool finalMultiway = slam.finalMultiwayRegistration && finalPasses;
        for (int round = 0; (finalAdjustment || finalMultiway) && round < slam.finalOptimizationRounds; ++round) {
            if (finalMultiway) multiwayRegistration->run(*map);
            if (finalAdjustment) bundleAdjuster->globalBundleAdjustment(*map);
        }
        std::vector<std::string> failures;
        bool saved = false;
        if (!slam.mapSavePath.empty()) {
            try {
                saveMap(*map, slam.mapSavePath);
                saved = true;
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
        workLog->shutDown(*map, saved, failures);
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
        // A map of another rig would be tracked against with the wrong
        // geometry, silently: refused before anything uses it.
        checkLoadedMapCalibration(*map, trackingFrames, slam.mapLoadPath);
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
        workLog->mapLoaded(*map, slam.mapLoadPath);
    }

    // Landmark hook: with landmarks the map needs placing until the landmark
    // localiser has placed it.
    bool needsRelocalization() const {
        return slam.useLandmarks ? !landmarkLocalizer->isLocalized() : !tracking.isTracking;
    }
    // Landmark hook: localisation by landmarks in place of relocalisation and
    // of the loop-closure search.
    void localizeByLandmarks(bool &keyFrameChanged, LoopClosureResult &loopClosure) {
        loopClosure.landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
        // The map has moved under the key frame (rigidly the first time).
        if (loopClosure.landmarkLocalized) keyFrameChanged = true;
    }
    bool localMapTracking(KeyFrame &keyFrame, bool relocalizing);
    bool relocalize(KeyFrame &keyFrame, const Camera &camera, bool icpAttempted, bool &keyFrameChanged,
        const cv::Mat *image, LoopClosureResult &loopClosure);
    void searchLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image, bool icpAttempted,
        bool &keyFrameChanged, LoopClosureResult &loopClosure);
    void detectLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image, bool icpAttempted,
        LoopClosureResult &loopClosure);
    bool refineWithPrevious(KeyFrame &keyFrame, const KeyFrame &previous, ICP::Result &icpResult);
    bool refineLoopClosureWithIcp(const KeyFrame &keyFrame, LoopClosureResult &loopClosure, util::SE3 &pose);
    void proximityLoopClosure(KeyFrame &keyFrame, LoopClosureResult &loopClosure);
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
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    std::unique_ptr<MapSearch> mapSearch;
    // Null without denseReconstruction. Declared before the map and the
    // mapper, so destroyed after them: its destructor writes the final mesh
    // once the final mapping output has been handed over.
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<Map> map;
    // Null without a receiver of mapping output.
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<ICP> icp;
    // The run's record of ICP alignments against the odometry links.
    IcpOdometryCheck icpOdometryCheck;
    std::unique_ptr<MultiwayRegistration> multiwayRegistration;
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
    std::unique_ptr<SlamWorkLog> workLog;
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

    // A restarted odometry brings new track ids, which must not name the old
    // tracks' map points, and a trail that does not reach back to the
    // previous key frame, so the key frame gets no odometry link to it: it
    // joins the map through what tracking against the map finds.
    if (input.odometryRestarted) keyFrameCreator->forgetTracks();
    keyFrameCreator->createKeyFrame(*map, input, !tracking.isTracking);
    KeyFrame *current = map->getPendingKeyFrame();
    VELMORA_ASSERT(current);
    const KeyFrame *previous = current->previous;
    attachPointCloud(input, *current);
    // Landmark hook: tags seen by the candidate become landmark observations
    // of the pending key frame.
    if (slam.aprilTagEnabled) aprilTag->detect(*input.frameSet, *map);

    // ICP to the previous key frame: on success it rewrites their link and
    // the new key frame's pose.
    const bool icpAttempted = slam.icpEnabled && current->pointCloud != nullptr;
    const bool icpWithPrevious = icpAttempted && previous && previous->pointCloud && slam.icpRefineVio;
    ICP::Result icpResult;
    if (icpWithPrevious && refineWithPrevious(*current, *previous, icpResult)) result.icpUpdated = true;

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
    const bool relocalizing = needsRelocalization();
    int closedLoopTo = -1;
    if (relocalizing && slam.useLandmarks) {
        localizeByLandmarks(keyFrameChanged, loopClosure);
        committed = true;
    } else if (relocalizing) {
        committed = relocalize(*current, camera, icpAttempted, keyFrameChanged, image, loopClosure);
        if (!committed) fillResult(*current, result, false);
    } else {
        if (searchLoops && slam.useLandmarks) {
            localizeByLandmarks(keyFrameChanged, loopClosure);
            // Landmark hook: a map that keeps failing the landmark
            // constraints starts again from this candidate.
            if (!loopClosure.landmarkLocalized && landmarkLocalizer->shouldReset(*map)) {
                keyFrameCreator->finishKeyFrame();
                map->clear();
                return process(input, result);
            }
        } else if (searchLoops) {
            searchLoopClosure(*current, camera, image, icpAttempted, keyFrameChanged, loopClosure);
        }
        // Read now: later steps of this candidate may merge key frames.
        if (loopClosure.closed) {
            closedLoopTo = loopClosure.keyFrame->id;
        } else if (loopClosure.proximityClosed) {
            closedLoopTo = loopClosure.proximityKeyFrameId;
        }
        if (!loopClosure.closed && !loopClosure.proximityClosed && !loopClosure.landmarkLocalized &&
            slam.trackLocalMap) {
            if (icpWithPrevious && icpResult.success) {
                // The key frame stands where the link ICP rewrote puts it:
                // a pose-only refinement, without map points that would pull
                // it back towards the odometry's estimate.
                trackingSucceeded = poseOptimizer->optimize(*map, *current, true);
            } else {
                trackingSucceeded = localMapTracking(*current, false);
                publishImage(Channel::POSE_OPTIMIZATION_CHANNEL, image,
                    [&](const cv::Mat &frame) { return poseOptimizer->debugImage(*map, frame, *current); });
            }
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
            if (slam.multiwayRegistrationOnLoopClosure && (loopClosure.closed || loopClosure.proximityClosed)) {
                multiwayRegistration->run(*map);
            }
            if (slam.globalBundleAdjustmentOnLoopClosure && loopClosure.closed) {
                bundleAdjuster->globalBundleAdjustment(*map);
            } else {
                bundleAdjuster->localBundleAdjustment(*map, -1, BundleAdjuster::Scorer());
            }
        }
        fillResult(*current, result, trackingSucceeded);

        if (previous) {
            mapCulling->cullKeyFramePoints(*map, *previous);
            // Landmark hook: key frames that see landmarks are kept while the
            // map is not placed.
            const bool keepLandmarkKeyFrames =
                slam.useLandmarks ? !landmarkLocalizer->isLocalized() : !tracking.isTracking;
            if (slam.fixedMap || !keyFrameDecision(*map, *previous, slam, keepLandmarkKeyFrames)) {
                keyFrameChanged = true;
                dropKeyFrame(*map, current->id, previous->id);
            } else {
                mapCulling->cullMap(*map);
            }
        }
        // Landmark hook: landmarks and absolute pose priors fix the map's
        // orientation themselves.
        if (!slam.fixedMap && !slam.useLandmarks && !slam.useAbsolutePosePrior &&
            reorientationCount++ <= slam.mapReorientationKeyFrames) {
            if (reorientEarlyMap(*map, slam.mapReorientationParameter)) keyFrameChanged = true;
        }
        if (!input.externalPoseAligned) keyFrameCreator->updateCorrection(current->pose, keyFrameChanged);
    }

    keyFrameCreator->finishKeyFrame();
    IcpAlignments alignments;
    if (icpWithPrevious) alignments.odometry = &icpResult;
    if (loopClosure.icpKeyFrameId >= 0) {
        alignments.loopClosure = &loopClosure.icp;
        alignments.loopClosureKeyFrameId = loopClosure.icpKeyFrameId;
    }
    if (loopClosure.proximityTried && loopClosure.proximityKeyFrameId >= 0) {
        alignments.proximity = &loopClosure.proximityIcp;
        alignments.proximityKeyFrameId = loopClosure.proximityKeyFrameId;
    }
    debugPublishing->publishDebugMap(*map, *current, loopClosure.closed, reRecognitionResult, alignments);
    SlamWorkLog::Outcome outcome;
    outcome.keyFrameId = current->id;
    outcome.frameNumber = input.frameNumber;
    if (!committed) map->discardPendingKeyFrame();
    outcome.committed = committed;
    outcome.relocalized = relocalizing && committed;
    outcome.loopClosureKeyFrameId = closedLoopTo;
    outcome.lost = lostAgain;
    outcome.tracking = tracking.isTracking;
    workLog->candidateProcessed(*map, outcome);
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

bool SyncSlamImpl::relocalize(KeyFrame &keyFrame, const Camera &camera, bool icpAttempted, bool &keyFrameChanged,
    const cv::Mat *image, LoopClosureResult &loopClosure) {
    const util::SE3 savedPose = keyFrame.pose;
    // With ICP a proposed key frame is checked by aligning the clouds, which
    // also gives the pose; otherwise (and when the alignment fails) by
    // tracking against the local map.
    std::optional<util::SE3> icpPose;
    const auto verify = [&] {
        icpPose.reset();
        loopClosure.usedIcp = false;
        if (icpAttempted && slam.icpRefineLoopClosure && reRecognitionResult.keyFrame) {
            util::SE3 pose;
            if (refineLoopClosureWithIcp(keyFrame, loopClosure, pose)) {
                loopClosure.usedIcp = true;
                icpPose = pose;
                return true;
            }
        }
        return localMapTracking(keyFrame, true);
    };
    const auto succeed = [&] {
        keyFrameChanged = true;
        tracking.isTracking = true;
        tracking.hasRelocalized = true;
        tracking.lostCount = 0;
        tracking.failedReRecognitionCount = 0;
        if (icpPose) keyFrame.pose = *icpPose;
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
            if (verify()) return succeed();
        }
    }
    if (!tracking.hasRelocalized || tracking.failedReRecognitionCount >= slam.maxRelocalizationFailures) {
        if (localizer->localize(*map, camera, reRecognitionResult)) {
            deduplicator->deduplicate(*map, reRecognitionResult.matches);
            publishImage(Channel::LOCALIZATION_CHANNEL, image, [&](const cv::Mat &frame) { return localizer->visualize(frame); });
            if (verify()) return succeed();
        }
    }
    keyFrame.pose = savedPose;
    return false;
}

void SyncSlamImpl::detectLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image,
    bool icpAttempted, LoopClosureResult &loopClosure) {
    if (publisher) publisher->setLoopClosureStatus(Status::LOOP_CLOSURE_SEARCH_STARTS);
    reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, camera, false, true, reRecognitionResult);
    if (reRecognitionResult.matches.empty()) return;
    publishImage(Channel::RE_RECOGNITION_CHANNEL, image, [&](const cv::Mat &frame) { return reRecognition->debugImage(frame); });
    if (!slam.loopClosureEnabled || !reRecognitionResult.keyFrame) return;
    loopClosure.keyFrame = map->findKeyFrame(reRecognitionResult.keyFrame->id, false);
    if (!loopClosure.keyFrame) return;
    // A proposal that ICP cannot refine goes on as without ICP: the
    // pictures' verification stands on its own.
    std::optional<util::SE3> icpPose;
    util::SE3 pose;
    loopClosure.usedIcp =
        icpAttempted && slam.icpRefineLoopClosure && refineLoopClosureWithIcp(keyFrame, loopClosure, pose);
    if (loopClosure.usedIcp) icpPose = pose;
    loopClosure.closed = loopClosureOptimizer->closeLoop(*map, keyFrame, *loopClosure.keyFrame, icpPose,
        reRecognitionResult.matches, true, static_cast<int>(slam.loopClosureNeighbors), reRecognitionResult.stats);
    if (publisher) publisher->setLoopClosureStatus(loopClosure.closed ? Status::LOOP_CLOSURE_APPLIED : Status::LOOP_CLOSURE_REJECTED);
}

void SyncSlamImpl::searchLoopClosure(KeyFrame &keyFrame, const Camera &camera, const cv::Mat *image,
    bool icpAttempted, bool &keyFrameChanged, LoopClosureResult &loopClosure) {
    detectLoopClosure(keyFrame, camera, image, icpAttempted, loopClosure);
    if (loopClosure.closed) {
        keyFrameChanged = true;
        if (!slam.addLoopClosureLinks) return;
        LoopClosureLink &link = map->addLoopClosureLink(keyFrame.id, loopClosure.keyFrame->id);
        // Current key frame into the recognised one.
        link.pose = loopClosure.usedIcp ? loopClosure.icp.relativePose : loopClosure.keyFrame->pose.inverse() * keyFrame.pose;
        link.uncertainty = scaledOdometryUncertainty(keyFrame);
        return;
    }
    // Geometry alone, when the pictures found no loop.
    loopClosure.proximityTried = icpAttempted && slam.icpProximityDetection;
    if (!loopClosure.proximityTried) return;
    proximityLoopClosure(keyFrame, loopClosure);
    if (!loopClosure.proximityClosed) return;
    keyFrameChanged = true;
    if (!slam.addLoopClosureLinks) return;
    LoopClosureLink &link = map->addLoopClosureLink(keyFrame.id, loopClosure.proximityKeyFrame->id);
    link.pose = loopClosure.proximityIcp.relativePose;
    link.uncertainty = scaledOdometryUncertainty(keyFrame);
}

bool SyncSlamImpl::refineWithPrevious(KeyFrame &keyFrame, const KeyFrame &previous, ICP::Result &icpResult) {
    icpResult = icp->refineVioTransform(*map, previous, keyFrame);
    if (!icpResult.success) return false;
    // Odometry that knows its motion better than ICP keeps its link.
    if (!icpOdometryCheck.accept(icpResult.relativePose, previous, map->getKeyFrameLink(previous.id, keyFrame.id))) {
        icpResult.success = false;
        return false;
    }
    // The link keeps its uncertainty; its pose maps the previous key frame
    // into this one.
    KeyFrameLink &link = map->getKeyFrameLink(previous.id, keyFrame.id);
    link.type = RELATIVE_POSE_LINK;
    link.pose = icpResult.relativePose.inverse();
    keyFrame.pose = previous.pose * icpResult.relativePose;
    return true;
}

bool SyncSlamImpl::refineLoopClosureWithIcp(const KeyFrame &keyFrame, LoopClosureResult &loopClosure, util::SE3 &pose) {
    loopClosure.keyFrame = map->findKeyFrame(reRecognitionResult.keyFrame->id, false);
    if (!loopClosure.keyFrame) return false;
    loopClosure.icpKeyFrameId = loopClosure.keyFrame->id;
    loopClosure.icp = icp->refineLoopClosureTransform(*map, *loopClosure.keyFrame, keyFrame, reRecognitionResult.pose);
    if (loopClosure.icp.success) pose = loopClosure.keyFrame->pose * loopClosure.icp.relativePose;
    return loopClosure.icp.success;
}

void SyncSlamImpl::proximityLoopClosure(KeyFrame &keyFrame, LoopClosureResult &loopClosure) {
    loopClosure.proximityIcp = icp->proximityDetection(*map, loopClosure.proximityKeyFrame, keyFrame);
    if (loopClosure.proximityKeyFrame) loopClosure.proximityKeyFrameId = loopClosure.proximityKeyFrame->id;
    if (!loopClosure.proximityIcp.success) return;
    const util::SE3 pose = loopClosure.proximityKeyFrame->pose * loopClosure.proximityIcp.relativePose;
    // The published statistics belong to the visual search.
    DebugPublisher::CurrentLoopClosureStats stats;
    loopClosure.proximityClosed = loopClosureOptimizer->closeLoop(*map, keyFrame, *loopClosure.proximityKeyFrame, pose,
        {}, true, static_cast<int>(slam.loopClosureNeighbors), stats);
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
    // Landmark hook: with landmarks SLAM's state is whether the map is placed.
    const bool state = slam.useLandmarks ? landmarkLocalizer->isLocalized()
                       : slam.useAbsolutePosePrior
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
