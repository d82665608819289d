#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "support/log_capture.hpp"
#include "tracker/tracking/descriptor_culling.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"

namespace test_descriptor_culling {

namespace {

using tracker::DescriptorTrackCulling;
using tracker::DescriptorTrackTable;
using tracker::Feature;
using tracker::TrackIdSet;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrame = 10;

struct TrackSpec {
    bool stereo = false;
    std::uint64_t age = 1;
    Feature::Point point{320, 240};
    int camera = 0;
    std::uint32_t status0 = tracker::TRACK_VALID;
    int frameNumber = kFrame;
};

class DescriptorCullingTest : public ::testing::Test {
protected:
    int add(const TrackSpec &spec) {
        Feature track;
        track.id = nextId++;
        track.cameraIndex = {spec.camera, spec.stereo ? spec.camera + 1 : -1};
        track.status = {spec.status0, spec.stereo ? tracker::TRACK_VALID : tracker::TRACK_NO_OBSERVATION};
        track.point[0] = spec.point;
        track.age = spec.age;
        track.frameNumber = spec.frameNumber;
        tracks.append(track);
        return track.id;
    }

    // Tracks spread over a grid of positions so that spatial culling has
    // many buckets to level.
    void addSpread(int count, bool stereo) {
        for (int k = 0; k < count; ++k) {
            TrackSpec spec;
            spec.stereo = stereo;
            spec.age = 1 + static_cast<std::uint64_t>(k % 7);
            spec.point = {static_cast<float>((k * 37) % kWidth), static_cast<float>((k * 53) % kHeight)};
            add(spec);
        }
    }

    void cull(bool spatial, int maxTracks, std::size_t cameras = 2) {
        DescriptorTrackCulling &culling = culler();
        if (spatial) {
            culling.cullTracksSpatially(tracks, maxTracks, cameras, kWidth, kHeight, kFrame, removed);
        } else {
            culling.cullTracksByAge(tracks, maxTracks, kFrame, removed);
        }
    }

    void restart() {
        tracks.clear();
        removed.clear();
        culling.reset();
        nextId = 1;
    }

    DescriptorTrackCulling &culler() {
        if (!culling) culling = std::make_unique<DescriptorTrackCulling>(parameters, engine);
        return *culling;
    }

    // Kept (first observation still valid) mono and stereo tracks.
    std::pair<int, int> kept() const {
        int mono = 0;
        int stereo = 0;
        for (const Feature &track : tracks) {
            if (track.frameNumber < kFrame) continue;
            if (track.isStereo()) ++stereo;
            if (track.isMono()) ++mono;
        }
        return {mono, stereo};
    }

    odometry::Parameters parameters;
    std::mt19937 engine{0};
    std::unique_ptr<DescriptorTrackCulling> culling;
    DescriptorTrackTable tracks;
    TrackIdSet removed;
    int nextId = 1;
};

// Mono tracks first, to trunc(budget x share); stereo tracks to what the
// kept mono tracks leave. Both culling modes keep the same counts.
TEST_F(DescriptorCullingTest, BudgetsOfMonoAndStereoTracks) {
    struct Case {
        int maxTracks;
        int overlapMode;
        int mono;
        int stereo;
        int keptMono;
        int keptStereo;
    };
    const Case cases[] = {
        {400, 0, 150, 300, 100, 300},
        {400, 0, 60, 500, 60, 340},
        {400, 0, 100, 300, 100, 300},
        {400, 0, 0, 450, 0, 400},
        // Without overlap records mono tracks may fill the budget.
        {400, 1, 450, 0, 400, 0},
        {400, 0, 450, 0, 100, 0},
        {10, 0, 3, 0, 2, 0},
        {0, 0, 5, 5, 0, 0},
    };
    for (const bool spatial : {true, false}) {
        for (const Case &c : cases) {
            restart();
            parameters.tracker.cameraOverlapMode = c.overlapMode;
            addSpread(c.mono, false);
            addSpread(c.stereo, true);
            cull(spatial, c.maxTracks);
            const auto [mono, stereo] = kept();
            EXPECT_EQ(mono, c.keptMono) << (spatial ? "spatial " : "by age ") << c.mono << "/" << c.stereo;
            EXPECT_EQ(stereo, c.keptStereo) << (spatial ? "spatial " : "by age ") << c.mono << "/" << c.stereo;
            EXPECT_EQ(static_cast<int>(removed.size()), c.mono + c.stereo - c.keptMono - c.keptStereo);
            for (const Feature &track : tracks) {
                const bool culled = removed.contains(track.id);
                EXPECT_EQ(culled, track.status[0] == tracker::TRACK_CULLED);
                if (culled) {
                    EXPECT_EQ(track.status[1], tracker::TRACK_CULLED);
                }
            }
        }
    }
}

// Four tracks in one culling cell and one in each of two others, three to
// go: the full cell loses its three youngest first.
TEST_F(DescriptorCullingTest, FullestBucketsAreLevelledYoungestFirst) {
    parameters.tracker.cameraOverlapMode = 1;
    const std::vector<std::uint64_t> crowdAges = {5, 1, 9, 2};
    std::vector<int> crowd;
    for (std::size_t k = 0; k < crowdAges.size(); ++k) {
        TrackSpec spec;
        spec.age = crowdAges[k];
        spec.point = {20.0f + 5.0f * static_cast<float>(k), 20};
        crowd.push_back(add(spec));
    }
    TrackSpec single;
    single.age = 1;
    single.point = {320, 240};
    const int middle = add(single);
    single.point = {600, 450};
    const int corner = add(single);

    cull(true, 3, 1);
    EXPECT_EQ(removed, (TrackIdSet{crowd[0], crowd[1], crowd[3]}));
    for (int id : {crowd[2], middle, corner}) EXPECT_TRUE(tracks.at(id).isAlive()) << id;
}

// When every track of a pass must go, spatial culling draws nothing from
// the engine; culling by age shuffles all the same.
TEST_F(DescriptorCullingTest, CullingEverythingDrawsNoNumberSpatially) {
    addSpread(20, false);
    std::mt19937 untouched = engine;
    cull(true, 0);
    EXPECT_EQ(removed.size(), 20u);
    EXPECT_EQ(engine, untouched);

    restart();
    addSpread(20, false);
    cull(false, 0);
    EXPECT_EQ(removed.size(), 20u);
    EXPECT_NE(engine, untouched);
}

// Only this frame set's tracks with a valid first observation are counted:
// rejected tracks (status 4) and tracks of earlier frame sets neither take
// part nor use the budget; a track whose second observation alone was
// rejected counts as mono.
TEST_F(DescriptorCullingTest, OnlyThisFrameSetsValidTracksTakePart) {
    for (const bool spatial : {true, false}) {
        restart();
        TrackSpec spec;
        spec.status0 = tracker::TRACK_RANSAC_OUTLIER;
        for (int k = 0; k < 5; ++k) add(spec);
        spec = TrackSpec();
        spec.frameNumber = kFrame - 1;
        for (int k = 0; k < 5; ++k) add(spec);
        spec = TrackSpec();
        spec.stereo = true;
        const int halfRejected = add(spec);
        tracks.at(halfRejected).status[1] = tracker::TRACK_RANSAC_OUTLIER;
        addSpread(3, false);
        // Budget 8, mono share 0.25: two mono tracks stay of four.
        cull(spatial, 8);
        EXPECT_EQ(removed.size(), 2u) << spatial;
        for (int id = 1; id <= 10; ++id) EXPECT_NE(tracks.at(id).status[0], tracker::TRACK_CULLED) << id;
    }
}

// Youngest first in culling by age, the seeded shuffle settling equal ages.
TEST_F(DescriptorCullingTest, ByAgeCullsTheYoungest) {
    parameters.tracker.cameraOverlapMode = 1;
    const std::vector<std::uint64_t> ages = {3, 1, 7, 2, 9, 1, 4};
    for (std::uint64_t age : ages) {
        TrackSpec spec;
        spec.age = age;
        add(spec);
    }
    cull(false, 4);
    // The two of age 1 and the one of age 2 go.
    EXPECT_EQ(removed, (TrackIdSet{2, 4, 6}));
}

TEST_F(DescriptorCullingTest, BucketBeyondTheFirstLayoutThrows) {
    addSpread(10, false);
    cull(true, 2, 1);
    TrackSpec spec;
    spec.camera = 1;
    add(spec);
    EXPECT_THROW(cull(true, 2, 2), std::out_of_range);
}

TEST_F(DescriptorCullingTest, SameSeedSameChoice) {
    const auto run = [&](std::uint32_t seed) {
        restart();
        engine.seed(seed);
        addSpread(300, false);
        addSpread(300, true);
        cull(true, 200);
        return std::set<int>(removed.begin(), removed.end());
    };
    const std::set<int> first = run(5);
    EXPECT_EQ(run(5), first);
    EXPECT_EQ(first.size(), 400u);
}

} // namespace

} // namespace test_descriptor_culling
