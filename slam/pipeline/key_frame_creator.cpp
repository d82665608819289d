/*
 * Builds a pending key frame from one odometry input in a fixed order: pose and prior first, then
 * the link to the newest stored key frame, the cameras, the track observations and finally the
 * map-point creator's work. Later steps lean on earlier ones, since the link can replace the
 * predicted pose, and that pose places the cameras from which points are measured. Between calls
 * the class carries the link pose, the newest odometry pose, the correction and the track tables.
 * updateCorrection works from the odometry pose that the latest createKeyFrame stored, so it
 * belongs after that call, while finishKeyFrame starts the link afresh.
 */
#include "slam/pipeline/key_frame_creator.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "slam/features/map_point_creator.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <vector>

namespace slam {

KeyFrameCreator::~KeyFrameCreator() = default;

namespace {

// Assertions of setNextKeyFrameId.
constexpr int NON_POSITIVE_KEY_FRAME_ID = 109;
constexpr int DECREASING_KEY_FRAME_ID = 110;

class KeyFrameCreatorImpl final : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(unsigned int *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : slamParameters(parameters.slam),
          mapPointIdCounter(nextMapPointId),
          mapPointCreator(MapPointCreator::create(nextMapPointId, frameSet, parameters, publisher)) {
        VELMORA_ASSERT(nextMapPointId != nullptr);
    }

    void createKeyFrame(Map &map, const Slam::Input &input, bool lost) override {
        // at() throws on an empty trail here, before an id is consumed or the map is touched.
        const Slam::Input::TrailPose &newest = input.poseTrail.at(0);
        // Camera into odometry world.
        const util::SE3 odometryPose = util::SE3::fromMatrix(newest.worldToCamera).inverse();

        KeyFrame &keyFrame = map.beginKeyFrame(nextKeyFrameId++);
        keyFrame.vioPose = odometryPose;
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.time = newest.time;
        keyFrame.previous = nullptr;

        if (slamParameters.useAbsolutePosePrior && input.externalPoseConstraint.valid) {
            KeyFramePrior &prior = map.addKeyFramePrior(keyFrame.id);
            prior.type = EXTERNAL_POSE_PRIOR;
            prior.payload = input.externalPoseConstraint;
        }

        // Kept without the correction, so that updateCorrection derives the whole correction anew
        // instead of an increment on the old one.
        lastOdometryPose = odometryPose;
        keyFrame.vioPose = correction * odometryPose;
        keyFrame.hasVioPrior = !slamParameters.fixedMap;
        util::SE3 predicted = keyFrame.vioPose;
        util::SE3 relativePose;

        // Without a stored key frame, predicted stays the corrected odometry pose and relativePose
        // the identity.
        if (map.keyFrameCount() > 0) linkToPrevious(map, input, lost, keyFrame, predicted, relativePose);

        // Must follow linkToPrevious, which searches the trail for the former value. Set earlier,
        // it would match entry 0 and the measured motion would be the identity.
        lastKeyFrameFrameId = newest.frameId;
        keyFrame.pose = predicted;
        if (slamParameters.fixKeyFrameHeight) keyFrame.pose.t.z() = 0.0;

        const tracker::FrameSet &frameSet = *input.frameSet;
        frameSet.getTrackingFrames(trackingFrames);
        // The IMU-to-camera matrix of camera 0 defines key-frame coordinates.
        const Eigen::Matrix4d firstImuToCamera =
            trackingFrames.empty() ? Eigen::Matrix4d::Identity() : trackingFrames[0]->getImuToCamera();
        // Camera ids are positions in trackingFrames. A camera the map already has keeps its first
        // model and calibration. For camera 0 the product below is the identity, so its
        // coordinates are those of the key frame.
        for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
            const int id = static_cast<int>(i);
            if (map.hasCamera(id)) continue;
            Camera &camera = map.addCamera(id);
            camera.model = Camera::Model::wrapTrackerCamera(slamParameters, trackingFrames[i]->camera);
            camera.keyFrameToCamera =
                util::SE3::fromMatrix(trackingFrames[i]->getImuToCamera() * firstImuToCamera.inverse());
            const tracker::CameraModelParameters intrinsics = trackingFrames[i]->camera->getParameters();
            camera.calibration = Camera::Calibration{intrinsics.focalLengthX, intrinsics.focalLengthY,
                intrinsics.principalPointX, intrinsics.principalPointY};
        }

        // Without the visual stage the key frame still has its poses, link and cameras, but gets
        // no observations here, and the track tables stay as they were.
        if (!slamParameters.visualKeyFrameStage) return;

        cameraPoses.clear();
        for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
            // Camera into key frame, then key frame into map. The index must equal the camera id,
            // because observeTracks looks poses up by a feature's cameraIndex.
            cameraPoses.push_back(predicted * map.getCamera(static_cast<int>(i)).keyFrameToCamera.inverse());
        }
        usedMapPoints.clear();
        observeTracks(map, input, keyFrame);

        if (trackingFrames.empty()) util::throwInvalidSubscript();
        mapPointCreator->createMapPoints(map, keyFrame, frameSet, &input.features, map.getCamera(0),
            static_cast<float>(trackingFrames[0]->camera->getFocalLength()), 1, trackToMapPoint, mapPointToTrack,
            !lost, relativePose, false);

        // Keep only the tracks this key frame observes.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (!usedMapPoints.contains(it->second)) {
                mapPointToTrack.erase(it->second);
                // The post-increment moves the iterator on before its entry is erased, since
                // erasing invalidates it.
                trackToMapPoint.erase(it++);
            } else {
                ++it;
            }
        }
    }

    void finishKeyFrame() override {
        // Until this reset, linkToPrevious composes each measured motion onto linkPose, so a link
        // can span several inputs: motions M1 and then M2 without a reset in between give M2 * M1.
        linkPose = util::SE3();
        linkUncertainty = {};
    }

    void setNextKeyFrameId(int id) override {
        if (id <= 0) util::fatal("x:%d", NON_POSITIVE_KEY_FRAME_ID);
        // The current next id itself passes: with 5 next, 5 and 9 are accepted and 4 is fatal.
        if (id < nextKeyFrameId) util::fatal("x:%d", DECREASING_KEY_FRAME_ID);
        nextKeyFrameId = id;
    }

    void updateCorrection(const util::SE3 &committedPose, bool keyFrameChanged) override {
        const util::SE3 difference = committedPose * lastOdometryPose.inverse();
        const Eigen::Matrix3d yaw = util::yawRotation(difference.rotationMatrix());
        Eigen::Quaterniond rotation(yaw);
        // Chosen so that the correction puts the last odometry position exactly on the committed
        // one; of the rotation only the yaw is matched. With a yaw of 90 degrees, an odometry
        // position (1, 0, 0) and a committed position (5, 5, 0), the turned position is (0, 1, 0)
        // and the translation (5, 4, 0), which add up to (5, 5, 0).
        Eigen::Vector3d translation = committedPose.t - yaw * lastOdometryPose.t;
        if (!keyFrameChanged) {
            // Weight of the new correction: 0 keeps the old one, 1 takes the new one whole, and
            // 0.25 moves a translation from 0 to 2 only as far as 0.5. Both rotations turn about
            // z, so the blend does too. The member is assigned after both blends, which therefore
            // read the old value.
            const double a = static_cast<double>(slamParameters.slamCorrectionBlend);
            // Eigen's slerp takes the shorter arc and falls back to linear
            // weights 1 - a, a when |cos| >= 1 - machine epsilon.
            rotation = correction.q.slerp(a, rotation);
            translation = (1.0 - a) * correction.t + a * translation;
        }
        Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
        matrix.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
        matrix.topRightCorner<3, 1>() = translation;
        correction = util::SE3::fromMatrix(matrix);
    }

    bool reservedCheck(const Map &map, const KeyFrame &keyFrame, const Camera &camera) override {
        return mapPointCreator->reservedCheck(map, keyFrame, camera);
    }

    void forgetTracks() override {
        trackToMapPoint.clear();
        mapPointToTrack.clear();
    }

    int getTrackOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:
    // The odometry link from the newest stored key frame, measured between
    // the trail entry of the previous input's frame and entry 0.
    void linkToPrevious(Map &map, const Slam::Input &input, bool lost, KeyFrame &keyFrame, util::SE3 &predicted,
        util::SE3 &relativePose) {
        // Stays null when tracking is lost: the pose is then not predicted from the map and no
        // link is stored, yet linkPose still advances. Otherwise the map must hold a key frame,
        // which createKeyFrame checks before calling.
        const KeyFrame *previous = nullptr;
        if (!lost) {
            previous = &map.keyFramesReversed().begin()->second;
            keyFrame.previous = previous;
        }
        const std::vector<Slam::Input::TrailPose> &trail = input.poseTrail;
        std::size_t g = 0;
        while (g < trail.size() && trail[g].frameId != lastKeyFrameFrameId) ++g;
        // On this return a previous key frame set above remains, but without a link from here, and
        // predicted keeps the corrected odometry pose.
        if (g == trail.size()) {
            util::logWarn("missing key frame in pose trail, skipping VIO constraint");
            return;
        }
        // The older key frame's camera into the new one's, in camera
        // coordinates.
        relativePose = util::SE3::fromMatrix(trail[0].worldToCamera * trail[g].worldToCamera.inverse());
        // Read right to left: linkPose leads from the stored key frame to the previous input's
        // camera, relativePose from there to the new camera.
        const util::SE3 newLink = relativePose * linkPose;
        // Entry j holds the motion from entry j to j + 1; the first g of them
        // span the link (at least entry 0's).
        const std::size_t k = g >= 2 ? g : 1;
        // Summed element by element over the steps: g = 3 adds entries 0, 1 and 2, while g = 0 and
        // g = 1 both take entry 0 alone. Each entry must hold at least as many values as
        // LinkUncertainty, as they are read through a bare pointer.
        LinkUncertainty uncertainty = {};
        for (std::size_t j = 0; j < k; ++j) {
            const double *values = trail[j].motionUncertainty.data();
            for (std::size_t n = 0; n < uncertainty.size(); ++n) uncertainty[n] += static_cast<float>(values[n]);
        }
        // The link maps the previous key frame into the new one, so its inverse places the new key
        // frame in the previous one. Starting from the previous map pose carries over whatever the
        // map has changed in it, which the corrected odometry pose need not reflect.
        if (previous) predicted = previous->pose * newLink.inverse();
        linkUncertainty = uncertainty;
        linkPose = newLink;
        if (previous) {
            KeyFrameLink &link = map.getOrAddKeyFrameLink(previous->id, keyFrame.id);
            link.type = RELATIVE_POSE_LINK;
            link.pose = newLink;
            link.uncertainty = uncertainty;
        }
    }

    // Observations of the valid odometry tracks, with new map points where a
    // track has a measured distance and no map point yet, and the tracker's
    // descriptors of every observed point.
    void observeTracks(Map &map, const Slam::Input &input, const KeyFrame &keyFrame) {
        const std::vector<tracker::Feature> &features = input.features;
        const StereoTrackDescriptorStore &store = input.descriptors;
        // Views are looked up by feature index, so descriptors are used only when the store has
        // one entry per feature.
        const bool withDescriptors = store.views.size() == features.size();
        for (std::size_t n = 0; n < features.size(); ++n) {
            const tracker::Feature &feature = features[n];
            if (!tracker::isValidTrackStatus(feature.status[0])) continue;
            KeyFrameObservation observation;
            observation.depth = feature.depth;
            observation.useDepth = false;
            bool measured = false;
            Eigen::Vector3d point = Eigen::Vector3d::Zero();
            const std::size_t viewCount = slamParameters.useSecondCamera ? 2 : 1;
            for (std::size_t v = 0; v < viewCount; ++v) {
                if (!tracker::isValidTrackStatus(feature.status[v])) continue;
                const int c = feature.cameraIndex[v];
                const Eigen::Vector2f pixel(feature.point[v].x, feature.point[v].y);
                Eigen::Vector2f modelPixel;
                if (!map.getCamera(c).model->imageToModelPixel(pixel, modelPixel)) continue;
                observation.keyPoints.push_back({c, modelPixel.x(), modelPixel.y()});
                // Only view 0 yields a measured point. The negated comparison also turns away a
                // NaN depth.
                if (v != 0 || !(feature.depth > 0.0f)) continue;
                Eigen::Vector3d ray;
                const tracker::Frame &frame = *trackingFrames.at(static_cast<std::size_t>(c));
                if (!frame.camera->pixelToRay(pixel.cast<double>(), ray)) continue;
                // The depth scales the ray in camera coordinates, and the camera pose carries the
                // result into the map: a ray (0, 0, 1) with depth 2 gives (0, 0, 2) before the
                // pose is applied.
                point = cameraPoses.at(static_cast<std::size_t>(c))
                            .transformPoint(Eigen::Vector3d(ray * static_cast<double>(feature.depth)));
                measured = true;
            }
            // An observation's first key point must be of view 0: the depth
            // is measured along its ray, and every user of the observation
            // reads that key point.
            if (observation.keyPoints.empty() || observation.keyPoints.front().cameraId != feature.cameraIndex[0]) {
                continue;
            }
            if (tracker::isValidTrackStatus(feature.status[1]) && observation.depth > 0.0f) {
                // With the second camera in use, view 1 can enter as a key point of its own, and
                // the depth is left unused.
                observation.useDepth = !slamParameters.useSecondCamera;
            }

            int m = -1;
            if (const auto it = trackToMapPoint.find(feature.id); it != trackToMapPoint.end()) {
                m = it->second;
                // The track's point has left the map, so the track starts over with a new id. Its
                // old entry in trackToMapPoint is overwritten below if a point is made; otherwise
                // the pruning in createKeyFrame removes it, as the old id is not marked used.
                if (!map.hasMapPoint(m, true)) {
                    mapPointToTrack.erase(m);
                    m = -1;
                }
            }
            // The id is spent even if the track then gets no point for want of a distance, so ids
            // are unique but can have gaps.
            if (m == -1) m = static_cast<int>((*mapPointIdCounter)++);
            // If two tracks lead to the same map point, the first one observes it and the later
            // one is dropped, which keeps one observation per point and key frame.
            if (!usedMapPoints.insert(m).second) continue;
            observation.mapPointId = m;

            if (!map.hasMapPoint(m, true)) {
                if (!measured) continue;
                map.addPendingMapPoint(m).position = point;
                trackToMapPoint[feature.id] = m;
                mapPointToTrack[m] = feature.id;
            }
            map.addObservation(keyFrame.id, m) = observation;

            if (!withDescriptors) continue;
            // Read after the point is known to exist, because the viewing direction and distance
            // below need its position.
            const std::array<StereoTrackDescriptorStore::View, 2> views = store.getViews(n);
            const Eigen::Vector3d position = map.getMapPoint(m, true).position;
            for (std::size_t v = 0; v < 2; ++v) {
                if (!tracker::isValidTrackStatus(feature.status[v]) || !views[v].valid) continue;
                const std::size_t c = static_cast<std::size_t>(feature.cameraIndex[v]);
                StereoTrackDescriptorStore::DescriptorObservationView view = views[v].view;
                // The translation of a camera-into-map pose is the camera centre, so this runs
                // from the camera to the point in map axes.
                const Eigen::Vector3f d = (position - cameraPoses.at(c).t).cast<float>();
                const float length = d.norm();
                const Eigen::Vector3f direction = length > 0.0f ? Eigen::Vector3f(d / length) : d;
                view.viewDirection = {direction.x(), direction.y(), direction.z()};
                const float focalLength = static_cast<float>(trackingFrames.at(c)->camera->getFocalLength());
                // Distance relative to focal length times feature scale: length 10, focal length
                // 500 and scale 2 give log(0.01), about -4.6. Doubling both distance and scale
                // leaves the value unchanged.
                view.logDistance = std::log(length / (focalLength * view.scale));
                map.addDescriptor(m, view, store.descriptorSize);
            }
        }
    }

    const odometry::SlamParameters &slamParameters;
    unsigned int *mapPointIdCounter;
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    // Frame id of trail entry 0 of the previous input.
    int lastKeyFrameFrameId = -1;
    // Newest stored key frame into the camera of the last linked input; the identity after a
    // reset.
    util::SE3 linkPose;
    LinkUncertainty linkUncertainty = {};
    util::SE3 correction;
    // Camera into odometry world, of the newest input.
    util::SE3 lastOdometryPose;
    // This table and the next are inverses of each other and have to be changed together;
    // getTrackOfMapPoint reads the second.
    MapPointCreator::IdTable trackToMapPoint;
    MapPointCreator::IdTable mapPointToTrack;
    // Map point ids taken by tracks of the key frame being built; decides both duplicates and
    // which tracks survive the pruning.
    absl::flat_hash_set<int> usedMapPoints;
    std::vector<tracker::Frame *> trackingFrames;
    // Camera into map, per tracking camera of the key frame being built.
    std::vector<util::SE3> cameraPoses;
};

} // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(unsigned int *nextMapPointId,
    const tracker::FrameSet &frameSet, const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, frameSet, parameters, publisher);
}

} // namespace slam
