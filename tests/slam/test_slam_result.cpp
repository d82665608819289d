// The result handed back to odometry: which map points are reported, the
// newest key frames with their observations as normalized coordinates
// (checked against the pinhole intrinsics by hand), the untracked form, and
// the absolute-prior state over a sequence of external poses.

#include "slam/pipeline/slam_result.hpp"

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <optional>
#include <string>
#include <vector>

namespace test_slam_result {

namespace {

using slam::Map;
using slam::Slam;

const double kIntrinsics[4] = {400.0, 410.0, 320.0, 240.0};

// Key frames 1 .. count chained; camera 0 a pinhole. Map point 100 + k is seen
// by key frame k alone, 200 + k by k and k - 1 (from k = 2); every point has
// descriptors except 205. The observations' pixels are distinct.
std::unique_ptr<Map> makeMap(int count) {
    auto map = Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(1, kIntrinsics, 4);
    slam::DescriptorObservationImpl<32> descriptor;
    auto observe = [&](int keyFrame, int point) {
        slam::KeyFrameObservation &observation = map->addObservation(keyFrame, point);
        observation.mapPointId = point;
        observation.keyPoints.push_back({0, float(10 * keyFrame + point % 100), float(5 * keyFrame + 1)});
    };
    for (int k = 1; k <= count; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.time = 0.5 * k;
        keyFrame.frameNumber = 8 * k;
        keyFrame.pose = util::SE3(Eigen::Vector3d(k, 0.5, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * k,
            Eigen::Vector3d(0.3, 1.0, 0.2).normalized())));
        if (k > 1) map->setPreviousKeyFrame(k, k - 1);
        map->addMapPoint(100 + k).position = Eigen::Vector3d(k, 1.0, 2.0);
        if (k > 1) map->addMapPoint(200 + k).position = Eigen::Vector3d(k, 2.0, 3.0);
    }
    for (int k = 1; k <= count; ++k) {
        observe(k, 100 + k);
        if (k > 1) observe(k, 200 + k);
        if (k > 1) observe(k - 1, 200 + k);
        map->addDescriptor(100 + k, descriptor, 32);
        if (k > 1 && k != 5) map->addDescriptor(200 + k, descriptor, 32);
    }
    return map;
}

// The input's own entry, as the pipeline puts it in before filling.
Slam::Result startedResult() {
    Slam::Result result;
    Slam::Result::KeyFrame &own = result.keyFrames.emplace_back();
    own.time = 99.0;
    own.frameId = 999;
    own.pose = Eigen::Matrix4d::Identity();
    return result;
}

int trackOf(int mapPointId) { return mapPointId == 106 ? 17 : -1; }

std::vector<int> idsOf(const Slam::Result &result) {
    std::vector<int> ids;
    for (const auto &point : result.mapPoints) ids.push_back(point.id);
    return ids;
}

void expectInversePose(const Eigen::Matrix4d &matrix, const util::SE3 &pose) {
    const Eigen::Isometry3d cameraToMap = Eigen::Translation3d(pose.t) * pose.q;
    EXPECT_TRUE(matrix.isApprox(cameraToMap.inverse().matrix(), 1e-12)) << matrix;
}

TEST(SlamResult, ReportsSharedOrTrackedPointsAndTheNewestFiveKeyFrames) {
    auto map = makeMap(7);
    Slam::Result result = startedResult();
    slam::fillSlamResult(*map, map->getKeyFrame(6, false), true, true, false, trackOf, result);
    EXPECT_TRUE(result.state);
    // 106 alone but tracked; 206 seen twice; 207 seen twice (by 6 and 7).
    EXPECT_EQ(idsOf(result), (std::vector<int>{106, 206, 207}));
    EXPECT_EQ(result.mapPoints[0].trackId, 17);
    EXPECT_EQ(result.mapPoints[1].trackId, -1);

    ASSERT_EQ(result.keyFrames.size(), 5u);
    for (int index = 0; index < 5; ++index) {
        const slam::KeyFrame &keyFrame = map->getKeyFrame(6 - index, false);
        EXPECT_EQ(result.keyFrames[index].frameId, keyFrame.frameNumber);
        EXPECT_EQ(result.keyFrames[index].time, keyFrame.time);
        expectInversePose(result.keyFrames[index].pose, keyFrame.pose);
    }
    // Key frame 6 sees all three, key frame 5 sees 206; the rest none.
    EXPECT_EQ(result.keyFrames[0].observations.size(), 3u);
    EXPECT_EQ(result.keyFrames[1].observations.size(), 1u);
    for (int index = 2; index < 5; ++index) EXPECT_TRUE(result.keyFrames[index].observations.empty());
    for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
        for (const auto &[keyFrameIndex, observationIndex] : result.mapPoints[i].observations) {
            const auto &observation = result.keyFrames.at(keyFrameIndex).observations.at(observationIndex);
            EXPECT_EQ(observation.mapPointIndex, i);
            const slam::KeyFrameObservation &stored =
                map->getObservation(6 - int(keyFrameIndex), result.mapPoints[i].id);
            EXPECT_FLOAT_EQ(observation.x, float((stored.keyPoints[0].x - kIntrinsics[2]) / kIntrinsics[0]));
            EXPECT_FLOAT_EQ(observation.y, float((stored.keyPoints[0].y - kIntrinsics[3]) / kIntrinsics[1]));
        }
    }
    EXPECT_EQ(result.mapPoints[1].observations.size(), 2u);
}

TEST(SlamResult, TheFirstKeyFrameIsTheOnlyEntry) {
    auto map = makeMap(1);
    Slam::Result result = startedResult();
    slam::fillSlamResult(*map, map->getKeyFrame(1, false), false, true, false, trackOf, result);
    EXPECT_FALSE(result.state);
    EXPECT_TRUE(result.mapPoints.empty()) << "101 has a single observer and no track";
    ASSERT_EQ(result.keyFrames.size(), 1u);
    EXPECT_EQ(result.keyFrames[0].frameId, 8);
}

TEST(SlamResult, AnUntrackedKeyFrameOnlyOverwritesTheInputEntry) {
    auto map = makeMap(3);
    Slam::Result result = startedResult();
    slam::fillSlamResult(*map, map->getKeyFrame(3, false), true, false, false, trackOf, result);
    EXPECT_TRUE(result.mapPoints.empty());
    ASSERT_EQ(result.keyFrames.size(), 1u);
    EXPECT_EQ(result.keyFrames[0].time, 1.5);
    EXPECT_EQ(result.keyFrames[0].frameId, 24);
    expectInversePose(result.keyFrames[0].pose, map->getKeyFrame(3, false).pose);
    EXPECT_TRUE(result.keyFrames[0].observations.empty());
}

TEST(SlamResult, AllMapPointsWithoutTracks) {
    auto map = makeMap(3);
    for (bool tracked : {true, false}) {
        Slam::Result result = startedResult();
        slam::fillSlamResult(*map, map->getKeyFrame(3, false), true, tracked, true, trackOf, result);
        EXPECT_EQ(idsOf(result), (std::vector<int>{101, 102, 103, 202, 203}));
        for (const auto &point : result.mapPoints) EXPECT_EQ(point.trackId, -1);
        EXPECT_EQ(result.keyFrames.size(), tracked ? 3u : 1u);
    }
}

TEST(AbsolutePriorState, TurnsTrueOnceTheExternalPosesSpanTheDistance) {
    // Per key frame: the external position (none: no constraint) and the
    // state reported with a 30 m span.
    const std::vector<std::pair<std::optional<Eigen::Vector3d>, bool>> sequence = {
        {std::nullopt, false},
        {Eigen::Vector3d(1.0, 2.0, 0.0), false},
        {Eigen::Vector3d(25.0, 2.0, 0.0), false},
        {std::nullopt, false},
        {Eigen::Vector3d(1.0, 2.0, 30.0), false},
        {Eigen::Vector3d(1.0, 32.5, 0.0), true},
        {Eigen::Vector3d(1.0, 2.0, 0.0), true},
        {std::nullopt, true},
    };
    auto map = Map::create();
    slam::AbsolutePriorState state;
    int id = 0;
    for (const auto &[position, expected] : sequence) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(++id);
        if (position) {
            slam::KeyFramePrior &prior = map->addKeyFramePrior(id);
            prior.type = 1;
            prior.payload.valid = true;
            prior.payload.position = *position;
        }
        // A prior of another type is not an external pose.
        map->addKeyFramePrior(id).type = 2;
        EXPECT_EQ(state.update(*map, keyFrame, 30.0), expected) << "key frame " << id;
    }
}

} // namespace

} // namespace test_slam_result
