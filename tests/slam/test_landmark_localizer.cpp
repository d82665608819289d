// The landmark localiser on a small map whose key frames see one AprilTag
// landmark: the map kept in a frame of its own until localisation moves it
// into the marker frame, where the key frames' true poses are; the counting
// of failures and the reset; and the rigid move carrying the map points
// along.

#include "slam/pipeline/landmark_localizer.hpp"

#include "codegen/parameters.hpp"
#include "slam/loop/loop_closure_optimizer.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace test_landmark_localizer {

namespace {

constexpr double kFocal = 450.0;
constexpr double kCx = 319.5;
constexpr double kCy = 239.5;
constexpr int kTag = 7;
constexpr double kTagSize = 0.3;

util::SE3 pose(const Eigen::Vector3d &axis, double degrees, const Eigen::Vector3d &translation) {
    return util::SE3(translation, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized())));
}

Eigen::Vector2d project(const util::SE3 &cameraToWorld, const Eigen::Vector3d &world) {
    const Eigen::Vector3d p = cameraToWorld.inverse().transformPoint(world);
    return Eigen::Vector2d(kFocal * p.x() / p.z() + kCx, kFocal * p.y() / p.z() + kCy);
}

// The tag on a wall of a z-up world, upright: tag x along world x, tag y
// (down the face) along world -z, tag z (into the wall) along world y.
util::SE3 tagToWorld() {
    Eigen::Matrix3d rotation;
    rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    return util::SE3(Eigen::Vector3d(0.4, 3.0, 1.2), Eigen::Quaterniond(rotation));
}

Eigen::Vector3d tagCorner(int i) {
    const double h = 0.5 * kTagSize;
    const double corners[4][2] = {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
    return Eigen::Vector3d(corners[i][0], corners[i][1], 0.0);
}

// Camera into world of key frame k in the marker world: the camera looks
// along world y (at the wall), walking sideways, a little turned.
util::SE3 truePose(int k) {
    Eigen::Matrix3d lookingAtTheWall;
    lookingAtTheWall << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    const util::SE3 level(Eigen::Vector3d(0.1 * k, 0.2, 1.0 + 0.02 * k), Eigen::Quaterniond(lookingAtTheWall));
    return level * pose(Eigen::Vector3d::UnitY(), 3.0 * k, Eigen::Vector3d::Zero());
}

// Where the map starts: its own frame, a yaw and a shift away from the
// marker world (odometry's frame is gravity aligned like the marker
// world's).
const util::SE3 kMapFromWorld = pose(Eigen::Vector3d::UnitZ(), 70.0, Eigen::Vector3d(-2.0, 0.5, 0.3));

// Map points in front of the key frames, in the marker world.
std::vector<Eigen::Vector3d> worldPoints() {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 12; ++i) points.emplace_back(-0.8 + 0.15 * i, 2.0 + 0.1 * (i % 4), 0.6 + 0.07 * (i % 5));
    return points;
}

struct LandmarkMap {
    explicit LandmarkMap(const std::function<void(odometry::SlamParameters &)> &configure = {}) {
        parameters.slam.useSlam = true;
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.useVioAbsolutePrior = false;
        if (configure) configure(parameters.slam);
        optimizer = slam::LoopClosureOptimizer::create(parameters, nullptr, nullptr);
        localizer = slam::LandmarkLocalizer::create(parameters.slam, *optimizer);
        slam::Camera &camera = map->addCamera(0);
        const double intrinsics[] = {kFocal, kFocal, kCx, kCy};
        camera.model = slam::Camera::Model::create(1, intrinsics, 4);
        slam::Landmark &landmark = map->addLandmark(kTag);
        landmark.pose = tagToWorld();
        for (int i = 0; i < 4; ++i) landmark.points.push_back(tagToWorld().transformPoint(tagCorner(i)));
    }

    // Key frame k, stored or pending, placed in the map's frame, observing
    // the map points (their pixels a little off, so that reprojection
    // errors are not all zero) and, when asked, the tag: exactly, or with
    // every corner far off (an optimisation that cannot succeed).
    void addKeyFrame(int k, bool pending, bool seesTag, bool cornersOff = false) {
        slam::KeyFrame &keyFrame = pending ? map->beginKeyFrame(k) : map->addKeyFrame(k);
        keyFrame.pose = kMapFromWorld * truePose(k);
        keyFrame.vioPose = keyFrame.pose;
        const std::vector<Eigen::Vector3d> points = worldPoints();
        for (std::size_t j = 0; j < points.size(); ++j) {
            // Points 100 + j are stored; a pending key frame adds points of
            // its own (200 + j) besides.
            for (int base : pending ? std::vector<int>{100, 200} : std::vector<int>{100}) {
                const int id = base + static_cast<int>(j);
                if (!map->hasMapPoint(id, true)) {
                    slam::MapPoint &point = base == 200 ? map->addPendingMapPoint(id) : map->addMapPoint(id);
                    // The pending key frame's own points lie a little behind the stored ones.
                    const Eigen::Vector3d world = points[j] + Eigen::Vector3d(0.0, base == 200 ? 0.05 : 0.0, 0.0);
                    point.position = kMapFromWorld.transformPoint(world);
                }
                const Eigen::Vector2d pixel = project(truePose(k), kMapFromWorld.inverse().transformPoint(
                    map->getMapPoint(id, true).position)) + Eigen::Vector2d(0.3 * (j % 3), -0.2 * (j % 2));
                slam::KeyFrameObservation &observation = map->addObservation(k, id);
                observation.keyPoints.push_back({0, static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            }
        }
        if (!seesTag) return;
        slam::LandmarkObservation &observation = map->addLandmarkObservation(k, kTag);
        observation.cameraId = 0;
        observation.pose = tagToWorld().inverse() * truePose(k);
        for (int i = 0; i < 4; ++i) {
            Eigen::Vector2d pixel = project(truePose(k), tagToWorld().transformPoint(tagCorner(i)));
            if (cornersOff) pixel += Eigen::Vector2d(60.0, -45.0) * (i % 2 ? 1.0 : -1.0);
            observation.corners.push_back(pixel.cast<float>());
        }
    }

    // Every observation's pixel error at the current poses and positions.
    std::map<std::pair<int, int>, double> reprojectionErrors() const {
        std::map<std::pair<int, int>, double> errors;
        const auto add = [&](const slam::KeyFrame &keyFrame) {
            for (const slam::KeyFrameObservation &observation : map->getObservationsOfKeyFrame(keyFrame.id)) {
                const Eigen::Vector2d pixel = project(keyFrame.pose, map->getMapPoint(observation.mapPointId, true).position);
                const Eigen::Vector2d measured(observation.keyPoints[0].x, observation.keyPoints[0].y);
                errors[{keyFrame.id, observation.mapPointId}] = (pixel - measured).norm();
            }
        };
        for (const auto &[id, keyFrame] : map->keyFrames()) add(keyFrame);
        if (map->getPendingKeyFrame()) add(*map->getPendingKeyFrame());
        return errors;
    }

    std::map<int, util::SE3> poses() const {
        std::map<int, util::SE3> out;
        for (const auto &[id, keyFrame] : map->keyFrames()) out[id] = keyFrame.pose;
        if (map->getPendingKeyFrame()) out[map->getPendingKeyFrame()->id] = map->getPendingKeyFrame()->pose;
        return out;
    }

    bool localize() { return localizer->localize(*map, result); }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer;
    std::unique_ptr<slam::LandmarkLocalizer> localizer;
    slam::ReRecognition::Result result;
};

void expectSamePoses(const std::map<int, util::SE3> &a, const std::map<int, util::SE3> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto &[id, pose] : a) {
        EXPECT_EQ(pose.t, b.at(id).t) << "key frame " << id;
        EXPECT_EQ(pose.q.coeffs(), b.at(id).q.coeffs()) << "key frame " << id;
    }
}

// The first success moves the map into the marker world, where the key
// frames are at their true poses; the result record's recognised key frame
// is cleared.
TEST(LandmarkLocalizer, PlacesTheMapInTheMarkerWorld) {
    LandmarkMap scene;
    for (int k = 0; k < 3; ++k) scene.addKeyFrame(k, false, true);
    scene.addKeyFrame(3, true, true);
    slam::KeyFrame other;
    scene.result.keyFrame = &other;
    EXPECT_FALSE(scene.localizer->isLocalized());
    ASSERT_TRUE(scene.localize());
    EXPECT_TRUE(scene.localizer->isLocalized());
    EXPECT_EQ(scene.result.keyFrame, nullptr);
    for (const auto &[id, pose] : scene.poses()) {
        EXPECT_LT((pose.t - truePose(id).t).norm(), 1e-3) << "key frame " << id;
        EXPECT_LT(pose.q.angularDistance(truePose(id).q), 1e-3) << "key frame " << id;
    }
}

// Calls that find too little to work with neither move the map nor count
// as failures: a key frame without landmark observations, and (before the
// first success) fewer than minLandmarkObservations in the whole map.
TEST(LandmarkLocalizer, TooFewObservationsChangeNothing) {
    LandmarkMap scene;
    scene.addKeyFrame(0, false, true);
    scene.addKeyFrame(1, false, false);
    scene.addKeyFrame(2, true, true);
    // Two observations of the landmark in all.
    const auto before = scene.poses();
    const auto errorsBefore = scene.reprojectionErrors();
    EXPECT_FALSE(scene.localize());
    expectSamePoses(scene.poses(), before);
    EXPECT_EQ(scene.reprojectionErrors(), errorsBefore);

    // Nine failed optimisations, then a key frame that sees no tag: not a
    // failure, so the reset comes with the tenth failure after it.
    scene.map->commitPendingKeyFrame();
    scene.addKeyFrame(3, true, true, true);
    for (int n = 0; n < 9; ++n) EXPECT_FALSE(scene.localize());
    EXPECT_FALSE(scene.localizer->shouldReset(*scene.map));
    scene.map->discardPendingKeyFrame();
    scene.addKeyFrame(4, true, false);
    const auto unseen = scene.poses();
    EXPECT_FALSE(scene.localize());
    expectSamePoses(scene.poses(), unseen);
    EXPECT_FALSE(scene.localizer->shouldReset(*scene.map));
    scene.map->discardPendingKeyFrame();
    scene.addKeyFrame(5, true, true, true);
    EXPECT_FALSE(scene.localize());
    EXPECT_TRUE(scene.localizer->shouldReset(*scene.map));
    EXPECT_FALSE(scene.localizer->isLocalized());
}

// The tenth consecutive failure asks for a reset once; a success in between
// starts the count again; a map without stored key frames never resets, and
// minLandmarkKeyFrames 0 switches resets off.
TEST(LandmarkLocalizer, ResetAfterConsecutiveFailures) {
    struct Case {
        const char *name;
        unsigned resetFailures;
        int storedKeyFrames;
        // After ten failures.
        bool reset;
    };
    const Case cases[] = {
        {"default", 10, 3, true},
        {"resets off", 0, 3, false},
        {"no stored key frames", 10, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LandmarkMap scene([&](odometry::SlamParameters &s) {
            s.minLandmarkKeyFrames = c.resetFailures;
            s.minLandmarkObservations = 1;
        });
        for (int k = 0; k < c.storedKeyFrames; ++k) scene.addKeyFrame(k, false, true, true);
        scene.addKeyFrame(10, true, true, true);
        for (int n = 0; n < 9; ++n) EXPECT_FALSE(scene.localize());
        EXPECT_FALSE(scene.localizer->shouldReset(*scene.map));
        EXPECT_FALSE(scene.localize());
        EXPECT_EQ(scene.localizer->shouldReset(*scene.map), c.reset);
        // Once only: the count starts again.
        EXPECT_FALSE(scene.localizer->shouldReset(*scene.map));
    }
}

// After the first success the map is never moved rigidly again, even when
// an optimisation fails.
TEST(LandmarkLocalizer, NoRigidMoveAfterTheFirstSuccess) {
    LandmarkMap scene;
    for (int k = 0; k < 3; ++k) scene.addKeyFrame(k, false, true);
    scene.addKeyFrame(3, true, true);
    ASSERT_TRUE(scene.localize());
    scene.map->commitPendingKeyFrame();
    // Corners that no pose fits make every optimisation fail from here on.
    for (int k = 0; k < 4; ++k) {
        std::vector<Eigen::Vector2f> &corners = scene.map->getLandmarkObservation(k, kTag).corners;
        corners[0] += Eigen::Vector2f(-70.0f, 50.0f);
        corners[1] += Eigen::Vector2f(70.0f, -50.0f);
    }
    // A key frame still in the map's old frame: before the first success it
    // would have been moved.
    scene.addKeyFrame(4, true, true, true);
    const auto before = scene.poses();
    EXPECT_FALSE(scene.localize());
    expectSamePoses(scene.poses(), before);
    EXPECT_TRUE(scene.localizer->isLocalized());
}

// The rigid move (here with an optimisation that then fails) puts the
// pending key frame where its landmark observation says, moves every key
// frame alike and carries the map points, stored and pending, along: every
// reprojection error stays as it was.
TEST(LandmarkLocalizer, RigidMoveKeepsMapPointsWithTheirKeyFrames) {
    LandmarkMap scene;
    for (int k = 0; k < 3; ++k) scene.addKeyFrame(k, false, true, true);
    scene.addKeyFrame(3, true, true, true);
    const auto before = scene.poses();
    const auto errorsBefore = scene.reprojectionErrors();
    ASSERT_EQ(errorsBefore.size(), 3u * 12u + 24u);
    EXPECT_FALSE(scene.localize());
    const auto after = scene.poses();
    // The pending key frame at the pose its observation gives.
    EXPECT_LT((after.at(3).t - truePose(3).t).norm(), 1e-9);
    EXPECT_LT(after.at(3).q.angularDistance(truePose(3).q), 1e-9);
    // The others moved as the pending one did.
    const util::SE3 move = after.at(3) * before.at(3).inverse();
    for (int k = 0; k < 3; ++k) {
        EXPECT_LT((after.at(k).t - (move * before.at(k)).t).norm(), 1e-9);
        EXPECT_LT((after.at(k).t - truePose(k).t).norm(), 1e-9);
    }
    const auto errorsAfter = scene.reprojectionErrors();
    ASSERT_EQ(errorsAfter.size(), errorsBefore.size());
    double largestError = 0.0;
    for (const auto &[key, error] : errorsBefore) {
        EXPECT_NEAR(errorsAfter.at(key), error, 1e-6) << key.first << " " << key.second;
        largestError = std::max(largestError, error);
    }
    EXPECT_GT(largestError, 0.2);
}

} // namespace

} // namespace test_landmark_localizer
