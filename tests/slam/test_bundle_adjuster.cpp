// Bundle adjustment: accuracy and clean-up on scenes from the test
// renderer's geometry, the selection of each adjustment kind, and what a
// failed or too small adjustment leaves alone.

#include "slam/optimization/bundle_adjuster.hpp"

#include "codegen/parameters.hpp"
#include "slam/support/bundle_scene.hpp"
#include "synthetic/scene_random.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <set>
#include <vector>

namespace test_bundle_adjuster {

namespace {

using slam::BundleAdjuster;
using velmora_test::BundleScene;
using velmora_test::BundleSceneOptions;

// A purely visual adjustment: the scene's key frames carry no odometry
// prior, and the gravity prior (tilt from the odometry pose, here the
// perturbed start) is off.
odometry::Parameters visualParameters() {
    odometry::Parameters parameters;
    parameters.slam.gravityPriorStd = 0;
    return parameters;
}

// Position (metres) and orientation (degrees) errors of the key frames after
// the rigid transform that maps the first key frame onto its truth: the
// first key frame holds the gauge of a global adjustment.
struct PoseErrors {
    double maxPosition = 0;
    double maxAngleDegrees = 0;
};

// The transform is rigid with no scale term, so a map that came out too large or too small still
// shows up as position error. The first key frame's own error is zero by construction, and the
// maxima therefore come from the other key frames. The map must contain key frame 0.
PoseErrors poseErrorsAfterGaugeAlignment(const BundleScene &scene) {
    const slam::KeyFrame &first = scene.map->getKeyFrame(0, false);
    const util::SE3 alignment = scene.truePoses[0] * first.pose.inverse();
    PoseErrors errors;
    for (const auto &[id, keyFrame] : scene.map->keyFrames()) {
        const util::SE3 aligned = alignment * keyFrame.pose;
        // Key frame ids index truePoses directly, so the scene has to number its key frames from 0
        // without going past the end of that list.
        const util::SE3 &truth = scene.truePoses[id];
        errors.maxPosition = std::max(errors.maxPosition, (aligned.t - truth.t).norm());
        errors.maxAngleDegrees =
            std::max(errors.maxAngleDegrees, aligned.q.angularDistance(truth.q) * 180.0 / M_PI);
    }
    return errors;
}

// The name becomes the suffix of the generated test's name, so it has to be unique and use only
// characters GoogleTest accepts there: no spaces or dashes.
struct AccuracyCase {
    const char *name;
    int keyFrames;
    int mapPoints;
};

class GlobalAdjustmentAccuracy : public testing::TestWithParam<AccuracyCase> {};

TEST_P(GlobalAdjustmentAccuracy, RecoversPosesAndReachesTheNoiseLevel) {
    BundleSceneOptions options;
    options.keyFrames = GetParam().keyFrames;
    options.mapPoints = GetParam().mapPoints;
    BundleScene scene = velmora_test::makeBundleScene(options);
    // Integer arithmetic: 500 requested points require at least 450 in the map, and 2500 require
    // 2250. A scene that came out much sparser would make the accuracy limits below mean something
    // else.
    ASSERT_GE(scene.map->mapPointCount(), std::size_t(GetParam().mapPoints * 9 / 10));

    const PoseErrors before = poseErrorsAfterGaugeAlignment(scene);
    // The perturbed start must be more than ten times worse than the 5 mm accepted afterwards;
    // otherwise an adjustment that did nothing could pass.
    ASSERT_GT(before.maxPosition, 0.05);

    const odometry::Parameters parameters = visualParameters();
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->globalBundleAdjustment(*scene.map), BundleAdjuster::OPTIMIZED);

    const PoseErrors after = poseErrorsAfterGaugeAlignment(scene);
    EXPECT_LT(after.maxPosition, 0.005);
    EXPECT_LT(after.maxAngleDegrees, 0.1);
    // Per image coordinate; the key points carry 0.5 px of noise.
    const double rms = velmora_test::rmsReprojectionErrorPixels(*scene.map, scene.focalLength);
    // The band sits around the 0.5 px noise. The upper limit shows that the fit explains
    // everything but the noise. The fit also absorbs a little of the noise, so the result may fall
    // somewhat below 0.5, but a value under 0.35 would mean that the residuals no longer reflect
    // the noise put in.
    EXPECT_LT(rms, 0.55);
    EXPECT_GT(rms, 0.35);
}

INSTANTIATE_TEST_SUITE_P(RendererScenes, GlobalAdjustmentAccuracy,
    testing::Values(AccuracyCase{"TenKeyFrames", 10, 500}, AccuracyCase{"FiftyKeyFrames", 50, 2500}),
    [](const testing::TestParamInfo<AccuracyCase> &info) { return std::string(info.param.name); });

TEST(BundleAdjusterCleanUp, RemovesMovedObservationsAndPointsBehindCameras) {
    BundleSceneOptions options;
    options.keyFrames = 10;
    options.mapPoints = 500;
    BundleScene scene = velmora_test::makeBundleScene(options);
    slam::Map &map = *scene.map;

    // 5 % of the observations moved by 20 px in seeded directions.
    velmora_test::SceneRandom random(7);
    // Pairs of key frame id and map point id, recorded before the adjustment so that each
    // observation can be looked up afterwards, whether or not it is still in the map.
    std::set<std::pair<int, int>> moved, kept;
    for (const auto &[id, point] : map.mapPoints()) {
        for (const int k : std::vector<int>(map.listObservingKeyFrames(id).begin(), map.listObservingKeyFrames(id).end())) {
            if (random.uniform(0, 1) < 0.05) {
                const double direction = random.uniform(0, 2 * M_PI);
                // Key points are in normalised image coordinates, hence the division by the focal
                // length: at a focal length of 500 px, for example, 20 px become 0.04. Cosine and
                // sine split that length over x and y, so every moved observation is off by the
                // same distance whatever its direction.
                const float dx = static_cast<float>(20.0 / scene.focalLength * std::cos(direction));
                const float dy = static_cast<float>(20.0 / scene.focalLength * std::sin(direction));
                // All key points of the observation get the same offset, so the observation is
                // wrong as a whole and not just inconsistent between its key points.
                for (auto &keyPoint : map.getObservation(k, id).keyPoints) {
                    keyPoint.x += dx;
                    keyPoint.y += dy;
                }
                moved.insert({k, id});
            } else {
                kept.insert({k, id});
            }
        }
    }
    // The 95 % limit below needs a sample large enough to tolerate a survivor: with 51 moved
    // observations at least 49 must go, which leaves room for two.
    ASSERT_GT(moved.size(), 50u);

    // One point put behind the first key frame that sees it, on its ray.
    const int behindId = map.mapPoints().begin()->first;
    {
        const int k = map.listObservingKeyFrames(behindId)[0];
        const slam::KeyFrame &keyFrame = map.getKeyFrame(k, false);
        Eigen::Vector3d &position = map.getMapPoint(behindId, false).position;
        // Mirrors the point through the key frame's position and doubles its distance: 5 m ahead
        // becomes 10 m behind. Seen from that position x/z and y/z are unchanged, because both
        // signs flip and the factor cancels, so the projection alone does not reveal that the
        // point is behind.
        position = keyFrame.pose.t - 2.0 * (position - keyFrame.pose.t);
    }

    const odometry::Parameters parameters = visualParameters();
    auto adjuster = BundleAdjuster::create(parameters);
    // A failed solve leaves the map as it was, and the removal counts below would then say nothing
    // about the clean-up.
    ASSERT_NE(adjuster->globalBundleAdjustment(map), BundleAdjuster::FAILED);

    int movedRemoved = 0, keptRemoved = 0;
    for (const auto &[k, id] : moved) movedRemoved += !map.hasObservation(k, id);
    // Correct observations of the point behind the camera are left out of this count, since they
    // are expected to disappear together with the point and would otherwise look like wrongly
    // removed ones.
    for (const auto &[k, id] : kept) keptRemoved += id != behindId && !map.hasObservation(k, id);
    EXPECT_GE(movedRemoved, 0.95 * moved.size());
    EXPECT_LT(keptRemoved, 0.01 * kept.size());
    EXPECT_FALSE(map.hasMapPoint(behindId, true));

    // Depths of the remaining observations follow the adjusted geometry.
    for (const auto &[id, point] : map.mapPoints()) {
        for (const int k : map.listObservingKeyFrames(id)) {
            const slam::KeyFrameObservation &observation = map.getObservation(k, id);
            const Eigen::Vector3d inKeyFrame = map.getKeyFrame(k, false).pose.inverse().transformPoint(point.position);
            // The point goes from map to key frame to camera coordinates, using the camera of the
            // observation's first key point. The stored depth is the distance from the camera
            // centre, not the z coordinate, hence the norm. The tolerance is relative: 0.5 mm at 5
            // m.
            const Eigen::Vector3d inCamera =
                map.getCamera(observation.keyPoints[0].cameraId).keyFrameToCamera.transformPoint(inKeyFrame);
            ASSERT_NEAR(observation.depth, inCamera.norm(), 1e-4 * inCamera.norm());
        }
    }
}

// Key frames 0.2 m apart along x, all looking along +z at a wall of map
// points 5 m away that every key frame sees; exact observations, so the
// adjustments below change little and the tests look at the selection.
std::unique_ptr<slam::Map> makeWallMap(int keyFrames, int mapPoints) {
    auto map = slam::Map::create();
    slam::Camera &camera = map->addCamera(0);
    camera.model = slam::Camera::Model::create(0, nullptr, 0);
    for (int k = 0; k < keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.pose.t = Eigen::Vector3d(0.2 * k, 0, 0);
        // As the odometry made them: the prior holds the scale of this
        // single-camera map.
        keyFrame.vioPose = keyFrame.pose;
        // The prior keeps the exact position. A test that later shifts a key frame's pose leaves
        // the prior where it was, so an adjustment that runs has a reason to move the key frame
        // back.
        keyFrame.hasVioPrior = true;
        // The previous key frame is already in the map because ids are added in ascending order;
        // key frame 0 has no predecessor.
        if (k > 0) map->setPreviousKeyFrame(k, k - 1);
    }
    for (int i = 0; i < mapPoints; ++i) {
        slam::MapPoint &point = map->addMapPoint(i);
        // A grid with ten points per row, 0.3 m apart, starting at x = -1.5 and y = -1.0. Point 13
        // is in column 3 of row 1, at (-0.6, -0.7, 5).
        point.position = Eigen::Vector3d(0.3 * (i % 10) - 1.5, 0.3 * (i / 10) - 1.0, 5.0);
        for (int k = 0; k < keyFrames; ++k) {
            slam::KeyFrameObservation &observation = map->addObservation(k, i);
            // Subtracting the position is the whole transform only because every key frame keeps
            // its default orientation and the camera its default offset. From key frame 2, at x =
            // 0.4, point 13 is at (-1.0, -0.7, 5) and its key point is (-0.2, -0.14). Rotating the
            // key frames here would make the observations inexact.
            const Eigen::Vector3d p = point.position - map->getKeyFrame(k, false).pose.t;
            observation.keyPoints.push_back({0, float(p.x() / p.z()), float(p.y() / p.z())});
        }
    }
    return map;
}

// Holds the ids themselves, not just their number. An id is in at most one of the two sets.
struct SliceCounts {
    std::set<int> variable;
    std::set<int> constant;
};

// Reads the slice the adjuster currently holds, so it has to be called after the adjustment under
// test. Key frames that the slice leaves out appear in neither set.
SliceCounts keyFramesOfSlice(const BundleAdjuster &adjuster, const slam::Map &map) {
    SliceCounts counts;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        if (!adjuster.sliceHasKeyFrame(id)) continue;
        (adjuster.sliceHasConstantKeyFrame(id) ? counts.constant : counts.variable).insert(id);
    }
    return counts;
}

// Both ends are included: range(22, 29) gives eight ids. It is empty when first is greater than
// last.
std::set<int> range(int first, int last) {
    std::set<int> ids;
    for (int id = first; id <= last; ++id) ids.insert(id);
    return ids;
}

// Only the switch is set. The window of 8 and the limit of 20 constants that the tests below
// expect are the defaults, so changing those defaults changes the expected sets.
odometry::Parameters localParameters() {
    odometry::Parameters parameters;
    parameters.slam.localBundleAdjustmentEnabled = true;
    return parameters;
}

TEST(BundleAdjusterSelection, LocalAdjustmentIsOffByDefault) {
    auto map = makeWallMap(12, 20);
    // Moves the last key frame away from both its observations and its prior, so that an
    // adjustment that did run would visibly change the pose.
    map->getKeyFrame(11, false).pose.t.x() += 0.1;
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::NOT_OPTIMIZED);
    EXPECT_DOUBLE_EQ(map->getKeyFrame(11, false).pose.t.x(), 0.2 * 11 + 0.1);
}

TEST(BundleAdjusterSelection, LocalWindowThenCovisibleConstants) {
    struct Case {
        int minVariableKeyFrameId;
        std::set<int> variable;
        int closingConstant;
    };
    // 30 key frames, window 8, up to 20 constants: the window closes with one
    // constant key frame and 19 more come from the 21 covisible candidates.
    for (const Case &c : {Case{-1, range(22, 29), 21}, Case{26, range(26, 29), 25}}) {
        SCOPED_TRACE(c.minVariableKeyFrameId);
        auto map = makeWallMap(30, 20);
        const odometry::Parameters parameters = localParameters();
        auto adjuster = BundleAdjuster::create(parameters);
        EXPECT_NE(adjuster->localBundleAdjustment(*map, c.minVariableKeyFrameId, {}), BundleAdjuster::FAILED);
        const SliceCounts counts = keyFramesOfSlice(*adjuster, *map);
        EXPECT_EQ(counts.variable, c.variable);
        EXPECT_TRUE(counts.constant.count(c.closingConstant));
        EXPECT_EQ(counts.constant.size(), 20u);
        // Constants may only be older than the window; together with the check on the closing key
        // frame this fixes where the window ends.
        for (int id : counts.constant) EXPECT_LE(id, c.closingConstant);
        EXPECT_TRUE(adjuster->isSliceAnchor(-1));
    }
}

TEST(BundleAdjusterSelection, SmallMapsAndTheAllSwitchTakeTheGlobalAdjustment) {
    struct Case {
        int keyFrames;
        bool all;
    };
    // Eight key frames fit entirely into the window of eight, so there is nothing older to hold
    // constant. Twelve would not fit, so in the second case it is the switch that leads to the
    // global adjustment.
    for (const Case &c : {Case{8, false}, Case{12, true}}) {
        SCOPED_TRACE(c.keyFrames);
        auto map = makeWallMap(c.keyFrames, 20);
        odometry::Parameters parameters = localParameters();
        parameters.slam.localBundleAdjustmentAll = c.all;
        auto adjuster = BundleAdjuster::create(parameters);
        EXPECT_NE(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::FAILED);
        const SliceCounts counts = keyFramesOfSlice(*adjuster, *map);
        // The global adjustment's gauge: the first key frame constant.
        EXPECT_EQ(counts.constant, std::set<int>{0});
        EXPECT_EQ(counts.variable, range(1, c.keyFrames - 1));
    }
}

TEST(BundleAdjusterSelection, GlobalGaugeAndCameras) {
    struct Case {
        const char *name;
        int keyFrames;
        bool reset;
        bool landmark;
        bool firstConstant;
        bool camerasConstant;
    };
    // The first two cases differ only in the number of key frames and show that the camera becomes
    // variable from ten on. The last two keep nine key frames and show that a reset or a landmark
    // each frees the first key frame without freeing the camera.
    for (const Case &c : {Case{"nine key frames", 9, false, false, true, true},
             Case{"ten key frames", 10, false, false, true, false},
             Case{"after setResetFlag", 9, true, false, false, true},
             Case{"with a landmark", 9, false, true, false, true}}) {
        SCOPED_TRACE(c.name);
        auto map = makeWallMap(c.keyFrames, 20);
        if (c.landmark) map->addLandmark(3);
        const odometry::Parameters parameters;
        auto adjuster = BundleAdjuster::create(parameters);
        if (c.reset) adjuster->setResetFlag();
        const slam::MapSlice &slice = adjuster->globalBundleAdjustmentSlice(*map);
        EXPECT_EQ(slice.isConstant(slam::MapSlice::Entry::KEY_FRAME, 0), c.firstConstant);
        EXPECT_EQ(slice.isConstant(slam::MapSlice::Entry::CAMERA, 0), c.camerasConstant);
        EXPECT_EQ(slice.anchorKeyFrameId, -1);
        // The flag counts as one when the first key frame is constant: 8 + 1 = 9, or 9 + 0 = 9
        // after a reset. Either way every key frame of the map is in the slice.
        EXPECT_EQ(keyFramesOfSlice(*adjuster, *map).variable.size() + c.firstConstant, std::size_t(c.keyFrames));
    }
}

TEST(BundleAdjusterSelection, TooFewMapPointsChangeNothing) {
    auto map = makeWallMap(5, 9);
    // Off its prior and its observations by 5 cm, so an adjustment would move it. The exact
    // comparison below then shows that the pose was not written at all.
    map->getKeyFrame(3, false).pose.t.y() = 0.05;
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::NOT_OPTIMIZED);
    EXPECT_EQ(map->getKeyFrame(3, false).pose.t.y(), 0.05);
    EXPECT_EQ(map->mapPointCount(), 9u);
}

TEST(BundleAdjusterSelection, VioAdjustment) {
    auto map = makeWallMap(10, 20);
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::create(parameters);

    // Without fixed key frames it is the global adjustment.
    EXPECT_NE(adjuster->vioBundleAdjustment(*map, {}, {}), BundleAdjuster::FAILED);
    SliceCounts counts = keyFramesOfSlice(*adjuster, *map);
    EXPECT_EQ(counts.constant, std::set<int>{0});
    EXPECT_EQ(counts.variable, range(1, 9));

    // Fixed key frames take over the gauge: key frame 0, constant in the call above, now varies,
    // which leaves 10 - 2 = 8 variable ones. Reusing the adjuster also shows that the second call
    // replaces the slice of the first instead of adding to it.
    EXPECT_NE(adjuster->vioBundleAdjustment(*map, {7, 2}, {}), BundleAdjuster::FAILED);
    counts = keyFramesOfSlice(*adjuster, *map);
    EXPECT_EQ(counts.constant, (std::set<int>{2, 7}));
    EXPECT_EQ(counts.variable.size(), 8u);
    EXPECT_TRUE(adjuster->isSliceAnchor(-1));
}

TEST(BundleAdjusterSelection, LoopClosureAdjustment) {
    struct Case {
        int loopKeyFrameId;
        std::set<int> variable;
        std::set<int> constant;
    };
    // With loop key frame 5 in the map, it is held constant, the later ones vary, and 0 to 4 are
    // not in the slice at all. Id 42 does not exist in the map; then all ten key frames vary and
    // none is constant.
    for (const Case &c : {Case{5, range(6, 9), {5}}, Case{42, range(0, 9), {}}}) {
        SCOPED_TRACE(c.loopKeyFrameId);
        auto map = makeWallMap(10, 20);
        const odometry::Parameters parameters;
        auto adjuster = BundleAdjuster::create(parameters);
        EXPECT_NE(adjuster->loopClosureBundleAdjustment(*map, c.loopKeyFrameId), BundleAdjuster::FAILED);
        const SliceCounts counts = keyFramesOfSlice(*adjuster, *map);
        EXPECT_EQ(counts.variable, c.variable);
        EXPECT_EQ(counts.constant, c.constant);
    }
}

TEST(BundleAdjusterCleanUp, ObservationCountDecidesWhetherAPointSurvivesAnOutlier) {
    auto map = makeWallMap(6, 30);
    // Point 0 keeps five good views; point 1 is seen by two key frames only.
    // The key points move across the baseline, where depth cannot explain
    // them.
    for (int k = 2; k < 6; ++k) map->removeObservation(k, 1);
    for (const int id : {0, 1}) {
        auto &keyPoint = map->getObservation(0, id).keyPoints[0];
        // At 5 m depth 0.3 corresponds to 1.5 m on the wall. Both points get the same error in key
        // frame 0, so the number of their other views is what tells them apart.
        keyPoint.y += 0.3f;
    }
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_FALSE(map->hasObservation(0, 0));
    EXPECT_TRUE(map->hasMapPoint(0, false));
    // Six views less the outlier. Point 1 has only one other view, and a single ray cannot
    // determine a depth.
    EXPECT_EQ(map->getObservationCount(0), 5u);
    EXPECT_FALSE(map->hasMapPoint(1, true));
}

TEST(BundleAdjusterCleanUp, AFailedSolveRemovesAndUpdatesNothing) {
    auto map = makeWallMap(6, 20);
    // An odometry prior on the constant first key frame 100 km away: a cost
    // the solve cannot bring below its failure limit.
    slam::KeyFrame &first = map->getKeyFrame(0, false);
    first.hasVioPrior = true;
    // Only the prior moves, not the pose. As the first key frame is constant, no step of the solve
    // can reduce this term.
    first.vioPose.t.x() += 1e5;
    // An outlier of 2.5 m on the wall, which a clean-up would be expected to remove; its survival
    // shows that the clean-up was skipped.
    map->getObservation(3, 4).keyPoints[0].x += 0.5f;
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_TRUE(map->hasObservation(3, 4));
    // The wall map never sets a depth, so -1 is still the initial value, where a successful
    // adjustment would have stored a distance.
    EXPECT_EQ(map->getObservation(3, 4).depth, -1.0f);
    EXPECT_EQ(map->mapPointCount(), 20u);
}

} // namespace

} // namespace test_bundle_adjuster
