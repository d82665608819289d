// Map-point creation on rendered stereo and mono views: ORB map points against
// the renderer's surface, descriptors handed to tracked map points,
// re-association of single-view map points with and without merging,
// matching of key points outside the stereo overlap, and the debug images.

#include "slam/features/map_point_creator.hpp"

#include "slam/features/descriptors.hpp"
#include "slam/features/triangulator.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/key_frame_creator.hpp"
#include "slam/support/recording_debug_publisher.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_map_point_creator {

namespace {

using slam::MultiLevelKeyPoint;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// With parallel cameras, depth follows from disparity as focal times baseline over depth: a point
// 5 m away shifts by 500 * 0.25 / 5 = 25 pixels between the two images.
constexpr double kBaseline = 0.25;

// Takes its argument by value because nth_element reorders it. An even count gives the upper
// middle value, so {1, 2, 3, 4} yields 3. No values yield 1e9, which makes an upper-bound check
// fail instead of passing on nothing.
double median(std::vector<double> values) {
    if (values.empty()) return 1e9;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// A rendered rig (stereo unless the baseline is 0) with a map holding its
// SLAM cameras; poses are the trajectory's.
struct Scene {
    odometry::Parameters parameters;
    velmora_test::SceneRenderer renderer;
    std::vector<velmora_test::RigCamera> rig;
    std::vector<velmora_test::TrajectoryPose> trajectory = velmora_test::makeTrajectory();
    std::unique_ptr<velmora_test::RigFrameSets> frameSets;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    // Each scene starts the counter at the same value, so scenes that process the same frames in
    // the same way give their map points the same ids. The stereo descriptor test depends on this
    // when it looks up an id from its dry run in another scene's map.
    unsigned int counter = 100;

    explicit Scene(double baseline, const odometry::Parameters &configuration = odometry::Parameters())
        : parameters(configuration), rig(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, baseline)) {
        // Has to come before the frame sets are built, so that they are constructed with a stereo
        // flag that agrees with the rig.
        parameters.tracker.useStereo = baseline > 0;
        frameSets = std::make_unique<velmora_test::RigFrameSets>(rig, parameters);
        for (std::size_t i = 0; i < rig.size(); ++i) {
            slam::Camera &camera = map->addCamera(static_cast<int>(i));
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[i].camera);
            // The IMU frame is the first camera's.
            camera.keyFrameToCamera = util::SE3::fromMatrix(rig[i].imuToCamera);
        }
    }

    // The pose of the first camera only, also for a stereo rig. A frame outside the trajectory
    // throws, because the lookup uses at().
    Eigen::Matrix4d cameraToWorld(int frame) const {
        return velmora_test::cameraToWorld(rig[0], trajectory.at(frame).imuToWorld);
    }

    // Renders one image per rig camera, in rig order, so index 0 is the first camera throughout.
    // The frame index picks the pose and the time and is also passed on as the frame number.
    std::shared_ptr<tracker::FrameSet> frameSet(int frame) const {
        std::vector<cv::Mat> images;
        for (const auto &camera : rig) images.push_back(renderer.render(camera, trajectory.at(frame).imuToWorld));
        return frameSets->make(images, trajectory.at(frame).time, frame);
    }

    // The pending key frame at the frame's true pose.
    slam::KeyFrame &begin(int id, int frame) {
        slam::KeyFrame &keyFrame = map->beginKeyFrame(id);
        keyFrame.pose = util::SE3::fromMatrix(cameraToWorld(frame));
        // Odometry and map start from the same pose, so the scene itself brings in no drift
        // between them.
        keyFrame.vioPose = keyFrame.pose;
        return keyFrame;
    }

    // The defaults describe a key frame without tracks: no features, an empty track table, no
    // search and an identity relative pose. The key frame must already have been started with
    // begin(). The creator's own count is returned, and the tests compare it between runs.
    std::size_t create(slam::MapPointCreator &creator, slam::KeyFrame &keyFrame, const tracker::FrameSet &frames,
        const std::vector<tracker::Feature> *features = nullptr,
        const slam::MapPointCreator::IdTable &trackToMapPoint = {}, bool search = false,
        const util::SE3 &relativePose = util::SE3()) {
        return creator.createMapPoints(*map, keyFrame, frames, features, map->getCamera(0), static_cast<float>(kFocal),
            1, trackToMapPoint, {}, search, relativePose, false);
    }

    // Runs a detector separately from the creator, but with the scene's own parameters and on the
    // first camera's image. The tests use the result to find out, by pixel position, which key
    // point a map point came from and on which levels it was found.
    std::vector<MultiLevelKeyPoint> detect(const tracker::FrameSet &frames) const {
        auto descriptors = slam::Descriptors::create(parameters.slam);
        std::vector<MultiLevelKeyPoint> keyPoints;
        descriptors->createDetector(kWidth, kHeight, parameters.tracker)
            ->detect(frames.frames[0]->bitmap->getMat(), keyPoints);
        return keyPoints;
    }

    // Image pixel of an observation's first key point.
    Eigen::Vector2f pixelOf(const slam::KeyFrameObservation &observation) const {
        // Observations hold camera-model coordinates rather than pixels, so they have to go
        // through the camera model before they can be compared with detected key points or tracks.
        // An observation without key points throws here.
        Eigen::Vector2f pixel;
        const slam::KeyFrameObservation::KeyPoint &k = observation.keyPoints.at(0);
        EXPECT_TRUE(map->getCamera(k.cameraId).model->modelToImagePixel(Eigen::Vector2f(k.x, k.y), pixel));
        return pixel;
    }

    // Distance of the key frame's map points from the surface points the
    // first camera sees at their key points, relative to the distance.
    std::vector<double> surfaceErrors(int keyFrameId, int frame) const {
        std::vector<double> errors;
        for (const slam::KeyFrameObservation &o : map->getObservationsOfKeyFrame(keyFrameId)) {
            // The true surface point is computed for the first camera, so an observation whose
            // first key point belongs to another camera has nothing to be compared with.
            if (o.keyPoints.at(0).cameraId != 0) continue;
            Eigen::Vector3d truth;
            // A pixel for which the renderer reports no surface point is left out and does not
            // count as an error. The callers therefore check the number of errors as well as their
            // median.
            if (!renderer.pixelToWorld(rig[0], trajectory.at(frame).imuToWorld, pixelOf(o).cast<double>(), truth)) continue;
            const Eigen::Vector3d centre = cameraToWorld(frame).topRightCorner<3, 1>();
            // Dividing by the true distance makes near and far points comparable: a point 0.06 m
            // off at 4 m gives 0.015, which would pass the stereo limit of 0.02.
            errors.push_back((map->getMapPoint(o.mapPointId, true).position - truth).norm() / (truth - centre).norm());
        }
        return errors;
    }

    std::shared_ptr<slam::Slam::Input> input(int frame, const std::shared_ptr<tracker::FrameSet> &frames) const {
        auto in = std::make_shared<slam::Slam::Input>();
        in->frameSet = frames;
        in->frameNumber = frame;
        // The trail runs from the newest pose back to the oldest and holds at most nine: frame 4
        // gives frames 4 to 0, frame 10 would give 10 to 2, and frame 0 gives only itself.
        for (int j = frame; j >= std::max(0, frame - 8); --j) {
            slam::Slam::Input::TrailPose pose;
            // This is the inverse of what cameraToWorld returns for the same frame, so the trail
            // agrees with the true poses used to measure the errors.
            pose.worldToCamera = rig[0].imuToCamera * trajectory.at(j).imuToWorld.inverse();
            pose.time = trajectory.at(j).time;
            pose.frameId = j;
            in->poseTrail.push_back(pose);
        }
        return in;
    }
};

// Stores the value as a property in the test report, so the accuracy reached can be read there
// even when the limit is met.
void recordMedian(const char *name, double value) { ::testing::Test::RecordProperty(name, std::to_string(value)); }

TEST(MapPointCreator, StereoKeyFramesLieOnTheSurface) {
    Scene scene(kBaseline);
    auto first = scene.frameSet(0);
    auto creator = slam::KeyFrameCreator::create(&scene.counter, *first, scene.parameters, nullptr);
    for (int frame : {0, 4}) {
        SCOPED_TRACE(frame);
        auto frames = frame == 0 ? first : scene.frameSet(frame);
        creator->createKeyFrame(*scene.map, *scene.input(frame, frames), false);
        // The id and the errors are read while the key frame is still pending. Committing it and
        // finishing the creator's work come last, before the next frame begins.
        const int id = scene.map->getPendingKeyFrame()->id;
        const std::vector<double> errors = scene.surfaceErrors(id, frame);
        EXPECT_GT(errors.size(), 200u);
        const double value = median(errors);
        recordMedian(frame == 0 ? "medianRelativeErrorFirst" : "medianRelativeErrorSecond", value);
        EXPECT_LT(value, 0.02);
        scene.map->commitPendingKeyFrame();
        creator->finishKeyFrame();
    }
}

TEST(MapPointCreator, MonoTriangulatesTheSecondKeyFrameAgainstTheFirst) {
    Scene scene(0.0);
    auto first = scene.frameSet(0);
    auto creator = slam::KeyFrameCreator::create(&scene.counter, *first, scene.parameters, nullptr);
    creator->createKeyFrame(*scene.map, *scene.input(0, first), false);
    // One view from one camera fixes no depth, so the first key frame creates no map points. It
    // has to be committed before the second one can be triangulated against it.
    EXPECT_TRUE(scene.map->getMapPointIdsOfKeyFrame(1).empty());
    scene.map->commitPendingKeyFrame();
    creator->finishKeyFrame();

    const int frame = 6;
    creator->createKeyFrame(*scene.map, *scene.input(frame, scene.frameSet(frame)), false);
    const std::vector<double> errors = scene.surfaceErrors(2, frame);
    EXPECT_GT(errors.size(), 50u);
    const double value = median(errors);
    recordMedian("medianRelativeError", value);
    EXPECT_LT(value, 0.05);
    // Two-view points carry no depth constraint.
    for (const slam::KeyFrameObservation &o : scene.map->getObservationsOfKeyFrame(2)) EXPECT_FALSE(o.useDepth);
}

// A feature tracked onto map point trackedId, seen at the pixel.
tracker::Feature trackAt(int trackId, const Eigen::Vector2f &pixel, bool stereo) {
    // Builds a minimal track. For mono the second camera gets index -1 and the status for no
    // observation. In both cases only the first camera's point is filled in, and the depth is a
    // fixed 2.
    tracker::Feature f;
    f.id = trackId;
    f.cameraIndex = {0, stereo ? 1 : -1};
    f.status = {tracker::TRACK_VALID, stereo ? tracker::TRACK_VALID : tracker::TRACK_NO_OBSERVATION};
    f.point[0] = {pixel.x(), pixel.y()};
    f.depth = 2.0f;
    return f;
}

// Copies the 32 bytes of every descriptor out of the map, in stored order, so that the lists of
// two different maps can be compared by content with a plain ==.
std::vector<std::vector<std::uint8_t>> descriptorsOf(const slam::Map &map, int mapPointId) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const slam::DescriptorObservation &d : map.getDescriptors(mapPointId)) out.emplace_back(d.data(), d.data() + 32);
    return out;
}

// Three scenes process the same frame set. The dry run picks a suitable key point, the second run
// puts a track next to it, and the last one repeats that with the default radius. The id chosen in
// the dry run stands for the same new map point in all of them.
TEST(MapPointCreator, StereoKeyPointNearATrackGivesItsDescriptors) {
    odometry::Parameters configuration;
    configuration.slam.trackDescriptorRadius = 2.0f;
    // A dry run without the track shows which key points become map points.
    Scene dry(kBaseline, configuration);
    auto frames = dry.frameSet(0);
    auto dryCreator = slam::MapPointCreator::create(&dry.counter, *frames, dry.parameters, nullptr);
    const std::size_t dryCount = dry.create(*dryCreator, dry.begin(1, 0), *frames);
    ASSERT_GT(dryCount, 100u);
    const std::vector<int> dryIds = dry.map->getMapPointIdsOfKeyFrame(1);
    // A new map point whose key point was found on level 0 (only those give
    // their descriptors away).
    const std::vector<MultiLevelKeyPoint> keyPoints = dry.detect(*frames);
    int chosen = -1;
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
    // The loop stops as soon as a point is chosen, before pixel is overwritten, so afterwards
    // pixel still holds the position of the chosen point.
    for (std::size_t i = 10; i < dryIds.size() && chosen < 0; ++i) {
        pixel = dry.pixelOf(dry.map->getObservation(1, dryIds[i]));
        for (const MultiLevelKeyPoint &k : keyPoints) {
            // The pixel has been through the camera model and back in single precision, so it is
            // matched with a small tolerance instead of exact equality.
            if ((k.pt - pixel).norm() < 0.01f && k.levels.front().level == 0) chosen = dryIds[i];
        }
    }
    ASSERT_GE(chosen, 0);

    Scene scene(kBaseline, configuration);
    auto creator = slam::MapPointCreator::create(&scene.counter, *frames, scene.parameters, nullptr);
    slam::KeyFrame &keyFrame = scene.begin(1, 0);
    const int tracked = 5000;
    scene.map->addPendingMapPoint(tracked).position = Eigen::Vector3d(1, 2, 3);
    // The key point at (0, 0) is only a placeholder that makes the key frame observe the tracked
    // point. The position near the chosen key point comes from the feature below.
    scene.map->addObservation(1, tracked).keyPoints.push_back({0, 0.0f, 0.0f});
    // The offset is about 0.71 pixels long, well inside the radius of 2.
    const std::vector<tracker::Feature> features = {trackAt(77, pixel + Eigen::Vector2f(0.5f, -0.5f), true)};
    const std::size_t count = scene.create(*creator, keyFrame, *frames, &features, {{77, tracked}});

    // The key point still counts although its descriptors go to the tracked point instead of a new
    // one.
    EXPECT_EQ(count, dryCount);
    EXPECT_EQ(descriptorsOf(*scene.map, tracked), descriptorsOf(*dry.map, chosen));
    EXPECT_FALSE(scene.map->hasMapPoint(chosen, true));
    // One new map point fewer and the tracked one more leave the total as it was: with 150 points
    // in the dry run, 149 new ones and the tracked one are listed here.
    EXPECT_EQ(scene.map->getMapPointIdsOfKeyFrame(1).size(), dryIds.size());

    // Off by default: the same run keeps every new map point.
    Scene plain(kBaseline);
    auto plainCreator = slam::MapPointCreator::create(&plain.counter, *frames, plain.parameters, nullptr);
    slam::KeyFrame &plainKeyFrame = plain.begin(1, 0);
    plain.map->addPendingMapPoint(tracked);
    plain.map->addObservation(1, tracked).keyPoints.push_back({0, 0.0f, 0.0f});
    plain.create(*plainCreator, plainKeyFrame, *frames, &features, {{77, tracked}});
    EXPECT_FALSE(plain.map->hasDescriptors(tracked));
    EXPECT_TRUE(plain.map->hasMapPoint(chosen, true));
}

TEST(MapPointCreator, MonoKeyPointNearATrackDescribesIt) {
    odometry::Parameters configuration;
    configuration.slam.trackDescriptorRadius = 2.0f;
    Scene scene(0.0, configuration);
    auto frames = scene.frameSet(0);
    const std::vector<MultiLevelKeyPoint> keyPoints = scene.detect(*frames);
    const auto level0 = std::find_if(keyPoints.begin(), keyPoints.end(),
        [](const MultiLevelKeyPoint &k) { return k.levels.front().level == 0; });
    ASSERT_NE(level0, keyPoints.end());
    // A key point first found on a coarser level with no level-0 key point
    // within the radius.
    const auto deeper = std::find_if(keyPoints.begin(), keyPoints.end(), [&](const MultiLevelKeyPoint &k) {
        return k.levels.front().level > 0 && std::none_of(keyPoints.begin(), keyPoints.end(), [&](const MultiLevelKeyPoint &o) {
            // The 3 pixels exceed the radius of 2, so no level-0 key point can be close enough to
            // describe the second track in place of the coarser one.
            return o.levels.front().level == 0 && (o.pt - k.pt).norm() < 3.0f;
        });
    });
    ASSERT_NE(deeper, keyPoints.end());

    auto creator = slam::MapPointCreator::create(&scene.counter, *frames, scene.parameters, nullptr);
    slam::KeyFrame &keyFrame = scene.begin(1, 0);
    // The offset from the camera centre is sqrt(0.09 + 0.16 + 1.44) = 1.3 long, which gives the
    // exact distance and view direction expected below. The offset is along world axes, and so is
    // the expected direction.
    const Eigen::Vector3d position = keyFrame.pose.t + Eigen::Vector3d(0.3, -0.4, 1.2);
    for (int id : {5000, 5001}) {
        scene.map->addPendingMapPoint(id).position = position;
        scene.map->addObservation(1, id).keyPoints.push_back({0, 0.0f, 0.0f});
    }
    // The second track sits on a key point first found on a coarser level,
    // which never gives its descriptors.
    const std::vector<tracker::Feature> features = {
        trackAt(77, level0->pt, false), trackAt(78, deeper->pt, false)};
    EXPECT_EQ(scene.create(*creator, keyFrame, *frames, &features, {{77, 5000}, {78, 5001}}), 0u);

    EXPECT_FALSE(scene.map->hasDescriptors(5001));
    const double distance = 1.3;
    // The depth is the full distance from the camera centre to the map point, 1.3, and not just
    // one component of the offset such as 1.2.
    EXPECT_FLOAT_EQ(scene.map->getObservation(1, 5000).depth, static_cast<float>(distance));
    std::size_t level = 0;
    for (const slam::DescriptorObservation &d : scene.map->getDescriptors(5000)) {
        ASSERT_LT(level, level0->levels.size());
        EXPECT_TRUE(std::equal(d.data(), d.data() + 32, level0->levels[level].descriptor.begin()));
        EXPECT_NEAR(d.viewDirection[0], 0.3 / distance, 1e-6);
        EXPECT_NEAR(d.viewDirection[1], -0.4 / distance, 1e-6);
        EXPECT_NEAR(d.viewDirection[2], 1.2 / distance, 1e-6);
        EXPECT_EQ(d.scale, 0.0f);
        // The distance is divided by the focal length and scaled by 1.2 per pyramid level before
        // the logarithm. Level 0 gives log(1.3 / 500), about -5.95, and each further level adds
        // log(1.2), about 0.18.
        EXPECT_NEAR(d.logDistance, std::log(distance / kFocal * std::pow(1.2, level0->levels[level].level)), 1e-5);
        ++level;
    }
    // Checks that no level was left out. The loop alone would also pass if the map point had
    // received too few descriptors or none.
    EXPECT_EQ(level, level0->levels.size());
}

// Two stereo key frames two frames apart: the second one's new map points
// are single-view, and many are images of the first one's.
TEST(MapPointCreator, SingleViewMapPointsAreReassociated) {
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merge" : "no merge");
        Scene scene(kBaseline);
        auto first = scene.frameSet(0);
        auto second = scene.frameSet(2);
        auto creator = slam::MapPointCreator::create(&scene.counter, *first, scene.parameters, nullptr);
        scene.create(*creator, scene.begin(1, 0), *first);
        scene.map->commitPendingKeyFrame();
        // A stored neighbour of key frame 1 that sees its map points, as the
        // key frames of a running map do through their shared tracks.
        scene.map->addKeyFrame(3).pose = scene.map->getKeyFrame(1, false).pose;
        const std::vector<int> firstIds = scene.map->getMapPointIdsOfKeyFrame(1);
        for (int id : firstIds) {
            // Taken by value, so the source does not depend on the map's storage while the next
            // line adds an observation to it.
            const slam::KeyFrameObservation copy = scene.map->getObservation(1, id);
            scene.map->addObservation(3, id) = copy;
        }
        slam::KeyFrame &keyFrame = scene.begin(2, 2);
        scene.map->setPreviousKeyFrame(2, 1);
        scene.create(*creator, keyFrame, *second);

        // Ids and positions are saved before the search, because merging deletes older points and
        // they could not be looked up afterwards.
        std::map<int, Eigen::Vector3d> older;
        for (int id : scene.map->getMapPointIdsOfKeyFrame(1)) older[id] = scene.map->getMapPoint(id, true).position;
        // The position measures how far apart the two associated points were. The key-point
        // coordinates identify the observation once it has moved to another map point.
        struct Single {
            Eigen::Vector3d position;
            float x, y;
        };
        std::map<int, Single> singles;
        for (const slam::KeyFrameObservation &o : scene.map->getObservationsOfKeyFrame(2)) {
            singles[o.mapPointId] = {scene.map->getMapPoint(o.mapPointId, true).position, o.keyPoints[0].x, o.keyPoints[0].y};
        }

        const std::size_t count = creator->searchLocalMapByReprojection(
            *scene.map, keyFrame, nullptr, *second, {}, scene.map->getCamera(0), true, merge);
        EXPECT_GT(count, 50u);

        std::size_t seen = 0;
        std::vector<double> gaps;
        if (!merge) {
            // The key frame's observation moved to the older point, key point
            // and all; the single-view point lost it.
            for (const auto &[id, single] : singles) {
                if (scene.map->hasObservation(2, id)) continue;
                ++seen;
                // The observation moves unchanged, so its coordinates can be compared exactly. An
                // older point that the second key frame does not observe gives a null pointer and
                // is skipped.
                const auto moved = std::find_if(older.begin(), older.end(), [&](const auto &o) {
                    const slam::KeyFrameObservation *k = scene.map->findObservation(2, o.first);
                    return k && k->keyPoints[0].x == single.x && k->keyPoints[0].y == single.y;
                });
                ASSERT_NE(moved, older.end());
                EXPECT_TRUE(scene.map->hasObservation(1, moved->first));
                gaps.push_back((single.position - moved->second).norm());
            }
        } else {
            // The single-view point took the older point's place.
            for (const auto &[id, single] : singles) {
                if (!scene.map->hasObservation(1, id)) continue;
                ++seen;
                const Eigen::Vector3d &now = scene.map->getMapPoint(id, true).position;
                // The surviving point takes over the older point's position exactly, so equality
                // of positions tells which older point it replaced. That point must then be gone
                // from the map.
                const auto replaced = std::find_if(
                    older.begin(), older.end(), [&](const auto &o) { return o.second == now; });
                ASSERT_NE(replaced, older.end());
                EXPECT_FALSE(scene.map->hasMapPoint(replaced->first, true));
                gaps.push_back((single.position - now).norm());
            }
        }
        // Ties the returned count to what happened in the map: each re-association must show up as
        // exactly one changed single-view point.
        EXPECT_EQ(seen, count);
        // Both points are images of one surface point some 2 to 6 m away.
        EXPECT_LT(median(gaps), 0.1);
    }
}

TEST(MapPointCreator, TwoNonStereoKeyPointsOnOneMapPointKeepTheCloserMatch) {
    odometry::Parameters configuration;
    configuration.slam.matchNonStereoKeyPoints = true;
    // The second camera covers half of the first one's image.
    configuration.tracker.cameraOverlapMode = tracker::OVERLAP_STEREO_PAIRS;
    configuration.tracker.cameraOverlapRatio = 0.5f;
    Scene probe(kBaseline, configuration);
    auto frames = probe.frameSet(0);
    // The key points outside the stereo overlap, found as map-point creation
    // will find them.
    std::vector<MultiLevelKeyPoint> keyPoints = probe.detect(*frames);
    std::vector<MultiLevelKeyPoint> nonStereo;
    std::vector<int> ids;
    auto triangulator = slam::Triangulator::create(*frames, &probe.counter, probe.parameters);
    // Splits the detected key points: those without a stereo match end up in nonStereo, and the
    // returned count is the baseline for the creator's count at the end of the test.
    const std::size_t stereoCount = triangulator->triangulateStereo(*probe.map, *frames, probe.map->getCamera(0),
        probe.map->getCamera(1), static_cast<float>(kFocal), keyPoints, nonStereo, ids, probe.begin(1, 0));
    ASSERT_GE(nonStereo.size(), 2u);
    std::size_t a = 0, b = 1;
    for (std::size_t i = 0; i < nonStereo.size(); ++i) {
        for (std::size_t j = i + 1; j < nonStereo.size(); ++j) {
            // Finds the closest pair, with a below b. The closer the two are, the smaller the
            // search angle that covers both from one map point.
            if ((nonStereo[i].pt - nonStereo[j].pt).norm() < (nonStereo[a].pt - nonStereo[b].pt).norm()) a = i, b = j;
        }
    }
    // The gap becomes an angle at the camera: 10 pixels give atan(10 / 500), about 1.15 degrees,
    // so the search angle would be 3.15. It is set after the probe copied the configuration, so
    // only the scene below uses it.
    const double gap = (nonStereo[a].pt - nonStereo[b].pt).norm();
    // Both key points within the search angle of the map point's ray.
    configuration.slam.reprojectionSearchAngle = static_cast<float>(2.0 + std::atan(gap / kFocal) * 180.0 / M_PI);

    Scene scene(kBaseline, configuration);
    // Key frame 12 follows 11, which shares a map point with 10; 10 also sees
    // the map point that both key points resemble.
    const int shared = 7000, target = 7001;
    const Eigen::Matrix4d pose = scene.cameraToWorld(0);
    const Eigen::Vector2f middle = 0.5f * (nonStereo[a].pt + nonStereo[b].pt);
    // Turns the pixel halfway between the two key points into a viewing ray, with the principal
    // point at (319.5, 239.5). For example, pixel (419.5, 239.5) gives (0.2, 0, 1).
    const Eigen::Vector3d ray((middle.x() - 0.5 * (kWidth - 1)) / kFocal, (middle.y() - 0.5 * (kHeight - 1)) / kFocal, 1);
    // Lies 3 units along that ray from the camera and is then moved into the world, so it projects
    // midway between the two key points.
    scene.map->addMapPoint(target).position = (pose * (3.0 * ray.normalized()).homogeneous()).head<3>();
    // Lies 5 units behind the camera, so it links key frames 10 and 11 without being visible
    // itself.
    scene.map->addMapPoint(shared).position = (pose * Eigen::Vector4d(0, 0, -5, 1)).head<3>();
    for (int keyFrameId : {10, 11}) {
        scene.map->addKeyFrame(keyFrameId).pose = util::SE3::fromMatrix(pose);
        scene.map->addObservation(keyFrameId, shared).keyPoints.push_back({0, 0.0f, 0.0f});
    }
    scene.map->addObservation(10, target).keyPoints.push_back({0, 0.0f, 0.0f});
    slam::DescriptorObservationImpl<32> exact, near;
    exact.descriptor = nonStereo[a].levels[0].descriptor;
    near.descriptor = nonStereo[b].levels[0].descriptor;
    // Flips three bits, so the second key point is 3 bits from this descriptor while the first one
    // matches its own exactly. Both resemble the target, but the first is the closer match.
    near.descriptor[0] ^= 0x07;
    scene.map->addDescriptor(target, exact, 32);
    scene.map->addDescriptor(target, near, 32);
    slam::DescriptorObservationImpl<32> other;
    other.descriptor.fill(0x5a);
    scene.map->addDescriptor(shared, other, 32);

    auto creator = slam::MapPointCreator::create(&scene.counter, *frames, scene.parameters, nullptr);
    slam::KeyFrame &keyFrame = scene.begin(12, 0);
    scene.map->setPreviousKeyFrame(12, 11);
    const std::size_t count = scene.create(*creator, keyFrame, *frames);

    // Both key points compete for the same map point, so only one match is added to the stereo
    // ones.
    EXPECT_EQ(count, stereoCount + 1);
    ASSERT_TRUE(scene.map->hasObservation(12, target));
    const slam::KeyFrameObservation &o = scene.map->getObservation(12, target);
    ASSERT_EQ(o.keyPoints.size(), 1u);
    EXPECT_LT((scene.pixelOf(o) - nonStereo[a].pt).norm(), 1e-3);
    // A match outside the stereo overlap brings no measured depth: the value stays at -1 and the
    // depth is not used.
    EXPECT_EQ(o.depth, -1.0f);
    EXPECT_FALSE(o.useDepth);
    EXPECT_EQ(std::count(scene.map->getMapPointIdsOfKeyFrame(12).begin(), scene.map->getMapPointIdsOfKeyFrame(12).end(),
                  target), 1);
}

TEST(MapPointCreator, DebugImagesReachThePublisherOnlyWhenAsked) {
    struct Case {
        std::set<int> enabled;
        // Lists the channels in the order of publication, which need not be ascending: with the
        // first four enabled, channel 1 comes before channel 0.
        std::vector<int> published;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0}, {0}},
        {{1}, {1}},
        {{2}, {2}},
        {{3}, {3}},
        {{4, 5, 6}, {}},
        {{0, 1, 2, 3}, {1, 0, 2, 3}},
    };
    Scene scene(kBaseline);
    auto frames = scene.frameSet(0);
    const cv::Mat &image = frames->frames[0]->bitmap->getMat();
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.enabled));
        velmora_test::RecordingDebugPublisher publisher;
        publisher.enabledChannels = c.enabled;
        // Every case starts from an empty map, so key frame 1 can be begun again. The rendered
        // frames are shared between the cases.
        Scene fresh(kBaseline);
        auto creator = slam::MapPointCreator::create(&fresh.counter, *frames, fresh.parameters, &publisher);
        fresh.create(*creator, fresh.begin(1, 0), *frames, nullptr, {}, true);
        EXPECT_EQ(publisher.imageChannels(), c.published);
        for (const auto &[channel, published] : publisher.images) {
            ASSERT_EQ(published.size(), image.size());
            // Map-point creation draws nothing on the key-point, triangulation
            // and reprojection images.
            if (channel != 0) {
                // The infinity norm is the largest difference of any pixel value, so zero means
                // the published image equals the input exactly.
                EXPECT_EQ(cv::norm(published, image, cv::NORM_INF), 0.0);
            }
        }
        // Only image questions and images: map-point creation publishes no
        // map data.
        EXPECT_EQ(publisher.count("isImageEnabled") + publisher.count("publishImage"), publisher.calls.size());
    }
}

} // namespace

} // namespace test_map_point_creator
