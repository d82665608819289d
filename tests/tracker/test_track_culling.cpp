// The optical-flow tracker's spacing and culling rules over hand-built track
// lists.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace test_track_culling {

namespace {

using tracker::Feature;
using Status = std::array<std::uint32_t, 2>;

Feature track(float x, float y, Status status = {1, 0}, std::uint64_t age = 1, std::array<std::int32_t, 2> cameras = {0, -1}) {
    Feature f;
    f.point[0] = {x, y};
    f.status = status;
    f.age = age;
    f.cameraIndex = cameras;
    return f;
}

std::vector<Status> statuses(const std::vector<Feature> &tracks) {
    std::vector<Status> out;
    for (const Feature &f : tracks) out.push_back(f.status);
    return out;
}

TEST(TrackCulling, DensityExponentStepsAndBounds) {
    struct Case {
        double exponent;
        std::size_t held;
        int maxTracks;
        double expected;
    };
    const Case cases[] = {
        {0.0, 199, 200, -1.0}, // below the budget: down by one
        {0.0, 200, 200, 0.5},  // at the budget: up by a half
        {0.0, 250, 200, 0.5},
        {4.8, 200, 200, 5.0},  // capped
        {5.0, 200, 200, 5.0},
        {-4.5, 0, 200, -5.0},
        {-5.0, 10, 200, -5.0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tracker::nextDensityExponent(c.exponent, c.held, c.maxTracks), c.expected)
            << c.exponent << " " << c.held;
    }
    // A full budget takes ten frame sets from 0 to the top, an empty one
    // five from there to the bottom.
    double exponent = 0;
    for (int i = 0; i < 12; ++i) exponent = tracker::nextDensityExponent(exponent, 200, 200);
    EXPECT_EQ(exponent, 5.0);
    for (int i = 0; i < 12; ++i) exponent = tracker::nextDensityExponent(exponent, 0, 200);
    EXPECT_EQ(exponent, -5.0);
}

TEST(TrackCulling, MinimumFeatureDistance) {
    struct Case {
        double exponent;
        int width, height;
        double fraction;
        int expected;
    };
    const Case cases[] = {
        {0.0, 640, 480, 0.0667, 32},   // 480 x 0.0667 = 32.02
        {5.0, 640, 480, 0.0667, 119},  // x 1.3^5 = 3.71293: 118.87
        {-5.0, 640, 480, 0.0667, 9},   // x 0.269329: 8.62
        {0.0, 480, 640, 0.0667, 32},   // the shorter side, whichever it is
        {-5.0, 64, 48, 0.0667, 2},     // 0.86, raised to the floor of 2
        {0.0, 20, 20, 0.125, 3},       // exactly 2.5: halves away from zero
        {0.0, 36, 40, 0.125, 5},       // exactly 4.5
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tracker::minFeatureDistance(c.exponent, c.width, c.height, c.fraction), c.expected)
            << c.exponent << " " << c.width << "x" << c.height << " " << c.fraction;
    }
}

TEST(TrackCulling, ClosePairLoserRules) {
    const Status stereo = {1, 1};
    const Status mono = {1, 0};
    const Status culledMono = {8, 0};
    struct Case {
        const char *what;
        std::vector<Feature> tracks;
        std::vector<Status> expected;
    };
    const Case cases[] = {
        {"fewer valid observations goes, first",
            {track(100, 100, mono), track(102, 100, stereo, 1, {0, 1})}, {culledMono, stereo}},
        {"fewer valid observations goes, second",
            {track(100, 100, stereo, 1, {0, 1}), track(102, 100, mono)}, {stereo, culledMono}},
        {"a late stereo match counts as valid",
            {track(100, 100, {2, 2}, 1, {0, 1}), track(102, 100, {1, 3}, 9, {0, 1})}, {{2, 2}, {8, 8}}},
        {"equal validity: the younger goes", {track(100, 100, mono, 3), track(102, 100, mono, 5)}, {culledMono, mono}},
        {"equal validity and age: the later one goes", {track(100, 100, mono, 4), track(102, 100, mono, 4)},
            {mono, culledMono}},
        {"exactly at the threshold D^2/16 = 64", {track(100, 100), track(108, 100)}, {mono, culledMono}},
        {"just beyond it", {track(100, 100), track(108.001f, 100)}, {mono, mono}},
        {"other first camera", {track(100, 100), track(101, 100, mono, 1, {1, -1})}, {mono, mono}},
        {"other second cameras", {track(100, 100, stereo, 1, {0, 1}), track(101, 100, stereo, 1, {0, 2})},
            {stereo, stereo}},
        {"second camera unknown on one side",
            {track(100, 100, stereo, 1, {0, 1}), track(101, 100, mono, 1, {0, -1})}, {stereo, culledMono}},
        {"a track that is not alive is no partner", {track(100, 100, {3, 0}), track(101, 100)}, {{3, 0}, mono}},
        {"status 1 of the loser stays 0 only when it was 0",
            {track(100, 100, {1, 6}, 1, {0, 1}), track(101, 100, {1, 7}, 2, {0, 1})}, {{8, 8}, {1, 7}}},
    };
    std::vector<tracker::ClosePair> scratch;
    for (const Case &c : cases) {
        std::vector<Feature> tracks = c.tracks;
        tracker::cullClosePairs(tracks, 32, scratch);
        EXPECT_EQ(statuses(tracks), c.expected) << c.what;
    }
}

TEST(TrackCulling, ClosePairThresholdHasAFloorOfTwoSquarePixels) {
    // D = 2: D^2 / 16 = 0.25, raised to 2.
    std::vector<tracker::ClosePair> scratch;
    std::vector<Feature> near = {track(10, 10), track(11.4f, 10)};   // 1.96
    std::vector<Feature> apart = {track(10, 10), track(11.5f, 10)};  // 2.25
    tracker::cullClosePairs(near, 2, scratch);
    tracker::cullClosePairs(apart, 2, scratch);
    EXPECT_EQ(near[1].status[0], 8u);
    EXPECT_EQ(apart[1].status[0], 1u);
}

TEST(TrackCulling, ThreeCloseTracksAreVisitedNearestFirst) {
    std::vector<tracker::ClosePair> scratch;
    // A-C 1 px, B-C 2 px, A-B 3 px: (A, C) culls C, (B, C) is skipped since C
    // is gone, (A, B) culls B. One survives.
    std::vector<Feature> tracks = {track(100, 100), track(103, 100), track(101, 100)};
    tracker::cullClosePairs(tracks, 32, scratch);
    EXPECT_EQ(statuses(tracks), (std::vector<Status>{{1, 0}, {8, 0}, {8, 0}}));

    // Equal distances keep list order: (A, B) before (B, C). A and C are 10
    // px apart, beyond the threshold, so the order decides: (A, B) culls B
    // and (B, C) is then skipped; taken the other way round, (B, C) would
    // cull C and (A, B) then B, leaving only A.
    tracks = {track(0, 100), track(5, 100), track(10, 100)};
    tracker::cullClosePairs(tracks, 32, scratch);
    EXPECT_EQ(statuses(tracks), (std::vector<Status>{{1, 0}, {8, 0}, {1, 0}}));
}

TEST(TrackCulling, MonoQuotaCullsTheYoungest) {
    std::vector<std::size_t> scratch;
    // maxTracks 16 x 0.25 = 4 mono tracks allowed; five mono tracks: the
    // youngest goes, the first in the list of the two youngest.
    std::vector<Feature> tracks = {track(0, 0, {1, 0}, 3), track(0, 0, {1, 1}, 1), track(0, 0, {1, 0}, 1),
        track(0, 0, {1, 0}, 2), track(0, 0, {1, 0}, 1), track(0, 0, {2, 3}, 5), track(0, 0, {3, 0}, 1)};
    tracker::cullMonoTracks(tracks, 16, 0.25f, scratch);
    EXPECT_EQ(statuses(tracks),
        (std::vector<Status>{{1, 0}, {1, 1}, {8, 8}, {1, 0}, {1, 0}, {2, 3}, {3, 0}}));

    // 9 x 0.25 = 2.25, truncated to 2: three go, youngest first.
    tracks = {track(0, 0, {1, 0}, 3), track(0, 0, {1, 1}, 1), track(0, 0, {1, 0}, 1), track(0, 0, {1, 0}, 2),
        track(0, 0, {1, 0}, 1), track(0, 0, {2, 3}, 5)};
    tracker::cullMonoTracks(tracks, 9, 0.25f, scratch);
    EXPECT_EQ(statuses(tracks), (std::vector<Status>{{1, 0}, {1, 1}, {8, 8}, {8, 8}, {8, 8}, {2, 3}}));

    // 60 mono tracks against the default budget (200 x 0.25 = 50): ten go.
    tracks.clear();
    for (int i = 0; i < 60; ++i) tracks.push_back(track(0, 0, {1, 0}, static_cast<std::uint64_t>(60 - i)));
    tracker::cullMonoTracks(tracks, 200, 0.25f, scratch);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(tracks[static_cast<std::size_t>(i)].status[0], i >= 50 ? 8u : 1u) << i;
}

// Records what the tracker reports, instead of histogramming it.
class RecordingStatistics : public tracker::TrackStatistics {
public:
    void addNewTrack(double, const Feature &) override {}
    void addLostTrack(double time, const Feature &feature) override { lost.push_back({time, feature.id}); }
    std::unique_ptr<Histograms> getHistograms(double) override { return nullptr; }
    std::vector<std::pair<double, int>> lost;
};

TEST(TrackCulling, RemovalReportsLostButNotCulledTracks) {
    std::vector<Feature> tracks;
    const Status list[] = {{1, 0}, {8, 0}, {3, 0}, {2, 2}, {4, 4}, {8, 8}, {5, 0}, {6, 6}, {7, 7}, {9, 9}, {0, 0}, {1, 7}};
    for (const Status &status : list) {
        tracks.push_back(track(0, 0, status));
        tracks.back().id = static_cast<int>(tracks.size());
    }
    RecordingStatistics statistics;
    tracker::eraseDeadTracks(tracks, 2.5, &statistics);
    std::vector<int> kept;
    for (const Feature &f : tracks) kept.push_back(f.id);
    EXPECT_EQ(kept, (std::vector<int>{1, 4, 12}));
    EXPECT_EQ(statistics.lost,
        (std::vector<std::pair<double, int>>{{2.5, 3}, {2.5, 5}, {2.5, 7}, {2.5, 8}, {2.5, 9}, {2.5, 10}, {2.5, 11}}));

    // Without statistics the same tracks go.
    std::vector<Feature> again;
    for (const Status &status : list) again.push_back(track(0, 0, status));
    tracker::eraseDeadTracks(again, 0, nullptr);
    EXPECT_EQ(again.size(), 3u);
}

} // namespace

} // namespace test_track_culling
