// Map culling: which map points and key frames go after a key frame, checked
// against survivors worked out by hand from each small map.

#include "slam/pipeline/map_culling.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace test_map_culling {

namespace {

using slam::Map;

struct PointSpec {
    int id;
    std::vector<int> observers;
    bool descriptors;
};

// Stored key frames 1 .. count chained through `previous`, and the points.
std::unique_ptr<Map> makeMap(int keyFrames, const std::vector<PointSpec> &points) {
    auto map = Map::create();
    for (int id = 1; id <= keyFrames; ++id) {
        map->addKeyFrame(id);
        if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    }
    slam::DescriptorObservationImpl<32> descriptor;
    for (const PointSpec &point : points) {
        map->addMapPoint(point.id);
        for (int keyFrame : point.observers) map->addObservation(keyFrame, point.id);
        if (point.descriptors) map->addDescriptor(point.id, descriptor, 32);
    }
    return map;
}

std::set<int> mapPointIds(const Map &map) {
    std::set<int> ids;
    for (const auto &entry : map.mapPoints()) ids.insert(entry.first);
    return ids;
}

struct CullMapCase {
    const char *name;
    int keyFrames;
    unsigned maxKeyFrames;
    int age;
    std::vector<PointSpec> points;
    std::set<int> survivors;
    bool keyFrameRemoved;
};

class CullMap : public testing::TestWithParam<CullMapCase> {};

TEST_P(CullMap, RemovesWeakPointsOfTheExaminedKeyFrameAndTheOldestBeyondTheLimit) {
    const CullMapCase &c = GetParam();
    odometry::SlamParameters parameters;
    parameters.maxKeyFrames = c.maxKeyFrames;
    parameters.mapCullingKeyFrameAge = c.age;
    auto map = makeMap(c.keyFrames, c.points);
    auto culling = slam::MapCulling::create(parameters);
    EXPECT_EQ(culling->cullMap(*map), c.keyFrameRemoved);
    EXPECT_EQ(mapPointIds(*map), c.survivors);
    EXPECT_EQ(map->keyFrameCount(), std::size_t(c.keyFrames - (c.keyFrameRemoved ? 1 : 0)));
    EXPECT_EQ(map->findKeyFrame(1, false) == nullptr, c.keyFrameRemoved);
}

// Points: 10 one observer with descriptors, 11 two observers with
// descriptors, 12 one observer without descriptors, on key frame 1; 20 one
// observer with descriptors on key frame 2.
const std::vector<PointSpec> kPoints = {
    {10, {1}, true}, {11, {1, 4}, true}, {12, {1}, false}, {20, {2}, true}};

INSTANTIATE_TEST_SUITE_P(Cases, CullMap,
    testing::Values(
        // Three key frames: no fourth newest, nothing changes.
        CullMapCase{"ShorterThanTheAge", 3, 200, 3, {{10, {1}, true}, {20, {2}, true}}, {10, 20}, false},
        // Four: the oldest is the fourth newest; only its weak point with
        // descriptors goes.
        CullMapCase{"FourKeyFrames", 4, 200, 3, kPoints, {11, 12, 20}, false},
        CullMapCase{"AgeTwoExaminesTheSecond", 4, 200, 2, kPoints, {10, 11, 12}, false},
        CullMapCase{"AgeZeroExaminesTheNewest", 4, 200, 0, {{40, {4}, true}, {10, {1}, true}}, {10}, false},
        CullMapCase{"AtTheLimitNothingIsRemoved", 4, 4, 3, kPoints, {11, 12, 20}, false},
        // Past the limit the oldest key frame goes, with the points only it
        // observes.
        CullMapCase{"OverTheLimit", 4, 3, 3, kPoints, {11, 20}, true},
        CullMapCase{"NoLimit", 4, 0, 3, kPoints, {11, 12, 20}, false},
        CullMapCase{"TwoHundredAndOne", 201, 200, 3, {{500, {200, 201}, true}}, {500}, true},
        CullMapCase{"TwoHundredAndOneWithoutLimit", 201, 0, 3, {{500, {200, 201}, true}}, {500}, false}),
    [](const testing::TestParamInfo<CullMapCase> &info) { return std::string(info.param.name); });

TEST(CullKeyFramePoints, RemovesOnlyLonelyPointsWithoutDescriptors) {
    odometry::SlamParameters parameters;
    auto map = makeMap(2, {{1, {1}, false}, {2, {1}, true}, {3, {1, 2}, false}, {4, {2}, false}});
    auto culling = slam::MapCulling::create(parameters);
    culling->cullKeyFramePoints(*map, map->getKeyFrame(1, false));
    EXPECT_EQ(mapPointIds(*map), (std::set<int>{2, 3, 4}));
    EXPECT_EQ(map->getMapPointIdsOfKeyFrame(1), (std::vector<int>{2, 3}));
}

TEST(CullKeyFramePoints, AllowsALonelyPointWithDescriptorsUntilTheMapCullingReachesItsKeyFrame) {
    odometry::SlamParameters parameters;
    auto map = makeMap(1, {{7, {1}, true}});
    auto culling = slam::MapCulling::create(parameters);
    culling->cullKeyFramePoints(*map, map->getKeyFrame(1, false));
    EXPECT_TRUE(map->hasMapPoint(7, false));
    // Key frames 2 .. 4 come; the examined key frame reaches 1 with the 4th.
    for (int id = 2; id <= 4; ++id) {
        EXPECT_FALSE(culling->cullMap(*map));
        EXPECT_TRUE(map->hasMapPoint(7, false)) << "with " << id - 1 << " key frames";
        map->addKeyFrame(id);
        map->setPreviousKeyFrame(id, id - 1);
    }
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_FALSE(map->hasMapPoint(7, false));
}

} // namespace

} // namespace test_map_culling
