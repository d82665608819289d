/*
 * Builds a SLAM map whose true poses and points are known, and measures how well a map's points
 * project onto its key points. The builder works in passes: cameras, true poses, candidate surface
 * points, key frames, then points with their observations, and last the errors added to the poses.
 * Key points are computed from the true geometry in the renderer's world, so the errors put on
 * poses and points never leak into them. Pixel choice, noise and error directions draw from one
 * generator, so adding or reordering a draw changes everything after it for the same seed.
 */
#include "slam/support/bundle_scene.hpp"

#include "synthetic/scene_random.hpp"
#include "synthetic/scene_renderer.hpp"

#include <Eigen/Geometry>

#include <cmath>

namespace velmora_test {
namespace {

// Renderer world (y down) into the z-up map frame: (x, y, z) -> (x, z, -y).
Eigen::Matrix3d renderToMapRotation() {
    // A proper rotation (determinant 1), so it can be multiplied onto a pose's rotation without
    // mirroring it. The point (1, 2, 3) becomes (1, 3, -2).
    Eigen::Matrix3d r;
    r << 1, 0, 0,
        0, 0, 1,
        0, -1, 0;
    return r;
}

// Expects a rigid transform and ignores the bottom row. Normalizing removes the rounding that
// matrix products leave in the quaternion.
util::SE3 toSE3(const Eigen::Matrix4d &m) {
    return util::SE3(m.topRightCorner<3, 1>(), Eigen::Quaterniond(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).normalized());
}

} // namespace

// `keyFrames` must be at least 1, since it divides the candidate count. The scene can end up with
// fewer than `mapPoints` points when too few candidates are seen twice.
BundleScene makeBundleScene(const BundleSceneOptions &options) {
    SceneRandom random(options.seed);
    const SceneRenderer renderer;
    TrajectoryOptions trajectoryOptions;
    trajectoryOptions.seed = options.seed;
    const Trajectory trajectory(trajectoryOptions);
    const int width = 640, height = 480;
    const std::vector<RigCamera> rig = makePinholeRig(width, height, options.focalLength,
        options.stereo ? options.baseline : 0.0);
    const Eigen::Matrix3d renderToMap = renderToMapRotation();

    BundleScene scene;
    scene.focalLength = options.focalLength;
    scene.map = slam::Map::create();
    slam::Map &map = *scene.map;
    for (std::size_t c = 0; c < rig.size(); ++c) {
        slam::Camera &camera = map.addCamera(static_cast<int>(c));
        camera.model = slam::Camera::Model::create(0, nullptr, 0);
        // Goes from camera 0 back to the IMU and on to camera c. For c = 0 this is the identity,
        // which makes camera 0 the key frame's own frame.
        camera.keyFrameToCamera = toSE3(rig[c].imuToCamera * rig[0].imuToCamera.inverse());
    }

    // Camera 0 in the renderer's world at each key frame.
    std::vector<Eigen::Matrix4d> imuToWorld(options.keyFrames);
    for (int k = 0; k < options.keyFrames; ++k) {
        imuToWorld[k] = trajectory.pose(k * options.keyFrameInterval).imuToWorld;
        const Eigen::Matrix4d cameraToRenderWorld = cameraToWorld(rig[0], imuToWorld[k]);
        Eigen::Matrix4d cameraToMap = Eigen::Matrix4d::Identity();
        // Both worlds share their origin, so turning the rotation and the position from the left
        // is the whole change of frame.
        cameraToMap.topLeftCorner<3, 3>() = renderToMap * cameraToRenderWorld.topLeftCorner<3, 3>();
        cameraToMap.topRightCorner<3, 1>() = renderToMap * cameraToRenderWorld.topRightCorner<3, 1>();
        scene.truePoses.push_back(toSE3(cameraToMap));
    }

    // Candidate points: surface points behind random pixels of every key
    // frame, a third more than needed since some are seen only once.
    std::vector<Eigen::Vector3d> candidates;
    // Integer arithmetic, with the 1 making up for rounding down: 500 points over 10 key frames
    // give 666 / 10 + 1 = 67 pixels each, 670 in all.
    const int perKeyFrame = (options.mapPoints * 4 / 3) / options.keyFrames + 1;
    for (int k = 0; k < options.keyFrames; ++k) {
        for (int i = 0; i < perKeyFrame; ++i) {
            const Eigen::Vector2d pixel(random.uniform(0, width - 1), random.uniform(0, height - 1));
            Eigen::Vector3d world;
            if (renderer.pixelToWorld(rig[0], imuToWorld[k], pixel, world)) candidates.push_back(world);
        }
    }

    for (int k = 0; k < options.keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map.addKeyFrame(k);
        keyFrame.time = k * options.keyFrameInterval;
        keyFrame.frameNumber = k;
        if (k > 0) map.setPreviousKeyFrame(k, k - 1);
    }

    // Pixels to normalized image coordinates: 0.5 pixels at focal length 400 is 0.00125.
    const double noise = options.pixelNoise / options.focalLength;
    int nextId = 0;
    // Candidates are ordered by the key frame they were drawn from, so the limit cuts off those of
    // the last key frames first.
    for (const Eigen::Vector3d &world : candidates) {
        if (nextId >= options.mapPoints) break;
        // Key points per key frame: camera 0 must see the point; camera 1
        // adds a second key point when it sees it too.
        std::vector<std::pair<int, std::vector<slam::KeyFrameObservation::KeyPoint>>> seen;
        for (int k = 0; k < options.keyFrames; ++k) {
            std::vector<slam::KeyFrameObservation::KeyPoint> keyPoints;
            for (std::size_t c = 0; c < rig.size(); ++c) {
                Eigen::Vector2d pixel;
                if (!renderer.projectVisible(rig[c], imuToWorld[k], world, pixel)) {
                    // Leaving here keeps `keyPoints` empty, so the key frame does not count as an
                    // observer. A miss in another camera only costs that camera's key point.
                    if (c == 0) break;
                    continue;
                }
                const Eigen::Matrix4d worldToCamera = cameraToWorld(rig[c], imuToWorld[k]).inverse();
                const Eigen::Vector3d p = worldToCamera.topLeftCorner<3, 3>() * world + worldToCamera.topRightCorner<3, 1>();
                slam::KeyFrameObservation::KeyPoint keyPoint;
                keyPoint.cameraId = static_cast<int>(c);
                keyPoint.x = static_cast<float>(p.x() / p.z() + noise * random.gaussian());
                keyPoint.y = static_cast<float>(p.y() / p.z() + noise * random.gaussian());
                keyPoints.push_back(keyPoint);
            }
            if (!keyPoints.empty()) seen.emplace_back(k, std::move(keyPoints));
            if (options.maxObservingKeyFrames > 0 && int(seen.size()) == options.maxObservingKeyFrames) break;
        }
        // The id is taken after this check, so ids run from 0 without gaps. A limit of one
        // observing key frame would let no point through.
        if (seen.size() < 2) continue;
        const int id = nextId++;
        const Eigen::Vector3d truth = renderToMap * world;
        scene.truePoints[id] = truth;
        slam::MapPoint &point = map.addMapPoint(id);
        point.position = truth + options.pointError * random.unitVector();
        for (auto &[k, keyPoints] : seen) {
            slam::KeyFrameObservation &observation = map.addObservation(k, id);
            for (const auto &keyPoint : keyPoints) observation.keyPoints.push_back(keyPoint);
            // Straight-line distance from camera 0, not the z coordinate: a point at (3, 0, 4) has
            // depth 5. It comes from the true pose and point.
            observation.depth = static_cast<float>(
                (scene.truePoses[k].inverse().transformPoint(truth)).norm());
        }
    }

    const double angle = options.poseRotationErrorDegrees * M_PI / 180.0;
    for (int k = 0; k < options.keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map.getKeyFrame(k, false);
        const util::SE3 &truth = scene.truePoses[k];
        keyFrame.pose.t = truth.t + options.poseTranslationError * random.unitVector();
        // The error turns the orientation about an axis in the map frame. The position is set
        // separately above, so the turn does not swing it.
        keyFrame.pose.q = (Eigen::Quaterniond(Eigen::AngleAxisd(angle, random.unitVector())) * truth.q).normalized();
        // What an odometry would report: the pose as started from.
        keyFrame.vioPose = keyFrame.pose;
    }
    return scene;
}

// Each key point adds two to the count, one per coordinate: a single one off by 3 and 4 pixels
// gives sqrt(25 / 2), about 3.5. A map without observations gives 0.
double rmsReprojectionErrorPixels(const slam::Map &map, double focalLength) {
    double sum = 0;
    long count = 0;
    for (const auto &[id, point] : map.mapPoints()) {
        for (const int k : map.listObservingKeyFrames(id)) {
            const slam::KeyFrame &keyFrame = map.getKeyFrame(k, false);
            const slam::KeyFrameObservation &observation = map.getObservation(k, id);
            const Eigen::Vector3d inKeyFrame = keyFrame.pose.inverse().transformPoint(point.position);
            for (const auto &keyPoint : observation.keyPoints) {
                const Eigen::Vector3d p = map.getCamera(keyPoint.cameraId).keyFrameToCamera.transformPoint(inKeyFrame);
                const Eigen::Vector2d error = p.head<2>() / p.z() - Eigen::Vector2d(keyPoint.x, keyPoint.y);
                sum += error.squaredNorm();
                count += 2;
            }
        }
    }
    return count == 0 ? 0.0 : std::sqrt(sum / count) * focalLength;
}

} // namespace velmora_test
