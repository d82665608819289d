/*
 * Builds small SLAM maps by hand, keeping apart the poses stored in the map and the true poses
 * that measurements come from. Odometry links and key points follow the true poses, so a stored
 * pose can be wrong while its measurements stay exact. Key frames come first, then the points
 * described from them, then the observations that tie the two together. Random draws are seeded
 * from the scene's seed plus a point count or id, so they do not depend on the order of calls.
 */
#include "slam/support/loop_scene.hpp"

#include "synthetic/scene_random.hpp"
#include "tracker/tracking/descriptor_observation.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>

namespace velmora_test {

LoopScene::LoopScene(std::uint32_t seed) : mapStore(slam::Map::create()), seed(seed) {
    const double intrinsics[4] = {kFocal, kFocal, kCentreX, kCentreY};
    for (int c = 0; c < 2; ++c) mapStore->addCamera(c).model = slam::Camera::Model::create(1, intrinsics, 4);
    // Moves points into camera 1's coordinates, hence the minus sign: a point at x = 0.1 in the
    // key frame lands at x = 0 in camera 1.
    mapStore->getCamera(1).keyFrameToCamera.t = Eigen::Vector3d(-kBaseline, 0, 0);
}

util::SE3 LoopScene::poseAt(const Eigen::Vector3d &position, double yaw, double pitch) {
    // Camera axes in the map: x right along +x, y down along -z, z forward
    // along +y.
    Eigen::Matrix3d level;
    level << 1, 0, 0,
        0, 0, 1,
        0, -1, 0;
    // Applied right to left: level the camera, tilt it about the map's x axis, then turn it about
    // the vertical. Tilting before the yaw keeps the tilt axis horizontal and to the camera's
    // right. A yaw of 90 degrees looks along -x.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                                     Eigen::AngleAxisd(-pitch, Eigen::Vector3d::UnitX()).toRotationMatrix() * level;
    return util::SE3(position, Eigen::Quaterniond(rotation));
}

void LoopScene::linkTo(slam::KeyFrame &keyFrame, int previousId, const util::SE3 *truePose) {
    // Recorded before the early return, so that a first key frame without a predecessor can still
    // supply the truth for the next link.
    if (truePose) truePoses.emplace_back(keyFrame.id, *truePose);
    if (previousId < 0) return;
    mapStore->setPreviousKeyFrame(keyFrame.id, previousId);
    slam::KeyFrameLink &link = mapStore->getOrAddKeyFrameLink(previousId, keyFrame.id);
    link.type = 1;
    // The odometry's measurement: the true motion when both true poses are
    // known, else what the stored poses say.
    util::SE3 previousPose = mapStore->getKeyFrame(previousId, false).pose;
    util::SE3 pose = keyFrame.pose;
    const auto known = [&](int id, util::SE3 &out) {
        for (const auto &[k, p] : truePoses) {
            if (k == id) {
                out = p;
                return true;
            }
        }
        return false;
    };
    util::SE3 truePrevious, trueCurrent;
    // Both or neither: one true pose alone is not mixed with a stored one. For unturned key frames
    // truly at x = 0 and 0.2 but stored at 0 and 0.25, the link's translation is x = -0.2, as it
    // maps previous key-frame coordinates into the current ones.
    if (known(previousId, truePrevious) && known(keyFrame.id, trueCurrent)) {
        previousPose = truePrevious;
        pose = trueCurrent;
    }
    link.pose = pose.inverse() * previousPose;
    // Orientation block 1e-6 I (rad^2), position block 1e-4 I (m^2).
    link.uncertainty = {};
    for (int i = 0; i < 3; ++i) {
        // Steps of 4 walk the diagonal of a 3x3 block: entries 0, 4, 8 for orientation and 9, 13,
        // 17 for position.
        link.uncertainty[static_cast<std::size_t>(i * 4)] = 1e-6f;
        link.uncertainty[static_cast<std::size_t>(9 + i * 4)] = 1e-4f;
    }
}

slam::KeyFrame &LoopScene::addKeyFrame(int id, double time, const util::SE3 &pose, int previousId,
    const util::SE3 *truePose) {
    slam::KeyFrame &keyFrame = mapStore->addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.frameNumber = id;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    keyFrame.hasVioPrior = true;
    linkTo(keyFrame, previousId, truePose);
    return keyFrame;
}

slam::KeyFrame &LoopScene::beginKeyFrame(int id, double time, const util::SE3 &pose, int previousId,
    const util::SE3 *truePose) {
    slam::KeyFrame &keyFrame = mapStore->beginKeyFrame(id);
    keyFrame.time = time;
    keyFrame.frameNumber = id;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    keyFrame.hasVioPrior = true;
    linkTo(keyFrame, previousId, truePose);
    return keyFrame;
}

std::vector<Eigen::Vector3d> LoopScene::wall(int count, double wallDistance, double halfSize, double centreX,
    double centreZ) {
    // The seed depends on the count but not on the placement, so two walls with equal counts have
    // the same pattern, merely shifted when only distance or centre differ.
    SceneRandom random(seed * 7919u + static_cast<std::uint32_t>(count));
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) {
        const double x = centreX + random.uniform(-halfSize, halfSize);
        const double z = centreZ + random.uniform(-halfSize, halfSize);
        points.emplace_back(x, wallDistance + random.uniform(-0.3, 0.3), z);
    }
    return points;
}

// The key frame and the point's position must already be in the map, since the viewing direction,
// a unit vector in map axes, is computed from both.
void LoopScene::describe(int mapPointId, const std::uint8_t *bytes, int describedBy) {
    slam::DescriptorObservationImpl<32> descriptor;
    std::copy(bytes, bytes + 32, descriptor.descriptor.begin());
    const slam::KeyFrame &keyFrame = mapStore->getKeyFrame(describedBy, true);
    const Eigen::Vector3f direction =
        (mapStore->getMapPoint(mapPointId, true).position - keyFrame.pose.t).normalized().cast<float>();
    descriptor.viewDirection = {direction.x(), direction.y(), direction.z()};
    // Unknown distance: every scale passes.
    descriptor.logDistance = -1.0f;
    mapStore->addDescriptor(mapPointId, descriptor, 32);
}

slam::MapPoint &LoopScene::addPoint(int id, const Eigen::Vector3d &position, int describedBy) {
    slam::MapPoint &point = mapStore->addMapPoint(id);
    point.position = position;
    std::array<std::uint8_t, 32> bytes;
    SceneRandom random(seed * 104729u + static_cast<std::uint32_t>(id));
    for (std::uint8_t &byte : bytes) byte = static_cast<std::uint8_t>(random.uniform(0, 256));
    describe(id, bytes.data(), describedBy);
    return mapStore->getMapPoint(id, false);
}

slam::MapPoint &LoopScene::addPointLike(int id, const Eigen::Vector3d &position, int copyFrom, int describedBy,
    bool pending) {
    // Without a pending key frame the point is stored directly, even if pending is set.
    slam::MapPoint &point = pending && mapStore->getPendingKeyFrame() ? mapStore->addPendingMapPoint(id)
                                                                      : mapStore->addMapPoint(id);
    point.position = position;
    const std::vector<std::uint8_t> bytes = descriptorOf(copyFrom);
    describe(id, bytes.data(), describedBy);
    return mapStore->getMapPoint(id, true);
}

bool LoopScene::observe(int keyFrameId, int mapPointId, const util::SE3 &truePose, const Eigen::Vector3d &truePosition,
    int cameraId, bool bothCameras) {
    slam::KeyFrameObservation observation;
    observation.mapPointId = mapPointId;
    const Eigen::Vector3d inKeyFrame = truePose.inverse().transformPoint(truePosition);
    // The other camera is 1 - cameraId, so cameraId must be 0 or 1.
    const int cameras[2] = {cameraId, 1 - cameraId};
    for (int n = 0; n < (bothCameras ? 2 : 1); ++n) {
        const slam::Camera &camera = mapStore->getCamera(cameras[n]);
        const Eigen::Vector3d p = camera.keyFrameToCamera.transformPoint(inKeyFrame);
        Eigen::Vector2f pixel;
        // One failed projection rejects the whole observation, even if the first camera saw the
        // point. With focal length 400, a point at (0.5, 0, 4) gives x = 370 in camera 0 and 360
        // in camera 1, both inside the 640 x 480 image.
        if (!camera.model->projectToPixel(p, pixel)) return false;
        if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 2 * kCentreX || pixel.y() > 2 * kCentreY) return false;
        observation.keyPoints.push_back({cameras[n], pixel.x(), pixel.y()});
        if (n == 0) observation.depth = static_cast<float>(p.norm());
    }
    // An existing observation of this point is kept unchanged, and the call still returns true.
    if (!mapStore->hasObservation(keyFrameId, mapPointId)) mapStore->addObservation(keyFrameId, mapPointId) = observation;
    return true;
}

std::vector<std::uint8_t> LoopScene::descriptorOf(int mapPointId) const {
    // The point must have at least one descriptor, as the first is read without a check.
    const slam::DescriptorObservation &descriptor = *mapStore->getDescriptors(mapPointId).begin();
    return std::vector<std::uint8_t>(descriptor.data(), descriptor.data() + 32);
}

} // namespace velmora_test
