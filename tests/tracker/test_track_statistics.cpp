/*
 * Feeds hand-made track births and losses to TrackStatistics and reads back its four grids of
 * weights per image cell. A loss is looked up by track id, weighted by the square root of the
 * distance from the stored origin, and added at the origin and at the end point. So addNewTrack
 * has to come before addLostTrack for the same id. The recent grids also depend on the time passed
 * to getHistograms.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "tracker/tracking/track_statistics.hpp"

namespace test_track_statistics {

namespace {

using tracker::Feature;
using tracker::TrackStatistics;

Feature track(int id, float x, float y) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    return f;
}

struct GridCase {
    int width, height;
    int rows, columns;
    double cellWidth, cellHeight;
};

TEST(TrackStatisticsTest, GridHasFifteenCellsOnTheLongerSide) {
    // The short side gets as many whole cells as fit at the long side's cell size, and they are
    // then stretched to fill it. For 640 x 480: 640 / 15 = 42.67 and 480 / 42.67 = 11.25, so 11
    // rows of 43.64 px.
    const GridCase cases[] = {
        {640, 480, 11, 15, 640.0 / 15, 480.0 / 11},
        {480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
        {1280, 720, 8, 15, 1280.0 / 15, 90.0},
        {500, 500, 15, 15, 500.0 / 15, 500.0 / 15},
        // Too flat for a second row: the short side keeps one cell.
        {3100, 100, 1, 15, 3100.0 / 15, 100.0},
    };
    for (const GridCase &c : cases) {
        auto statistics = TrackStatistics::create(c.width, c.height);
        const auto h = statistics->getHistograms(0);
        EXPECT_EQ(h->allOrigin.rows(), c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(h->allOrigin.cols(), c.columns) << c.width << "x" << c.height;
        EXPECT_DOUBLE_EQ(h->cellWidth, c.cellWidth);
        EXPECT_DOUBLE_EQ(h->cellHeight, c.cellHeight);
        for (const auto *grid : {&h->allLost, &h->recentOrigin, &h->recentLost}) {
            EXPECT_EQ(grid->rows(), c.rows);
            EXPECT_EQ(grid->cols(), c.columns);
            EXPECT_EQ(grid->sum(), 0.0);
        }
    }
}

TEST(TrackStatisticsTest, LossAddsSquareRootOfDistanceAtOriginAndEnd) {
    auto statistics = TrackStatistics::create(640, 480);
    statistics->addNewTrack(0, track(1, 10, 10));
    // Had this call moved the origin to (300, 300), the loss at (10, 26) would lie 399 px away and
    // weigh about 20 instead of 4.
    statistics->addNewTrack(0, track(1, 300, 300)); // the origin stays
    statistics->addNewTrack(0, track(2, 100, 100));
    statistics->addLostTrack(1, track(1, 10, 26));  // 16 px: weight 4
    statistics->addLostTrack(1, track(2, 100, 100)); // at its origin: weight 0
    const auto h = statistics->getHistograms(1);
    EXPECT_DOUBLE_EQ(h->allOrigin(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(h->allLost(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(h->allOrigin.sum(), 4.0);
    EXPECT_DOUBLE_EQ(h->recentOrigin(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(h->recentLost(0, 0), 4.0);
}

TEST(TrackStatisticsTest, LossOutsideTheImageCountsInTheBorderCell) {
    auto statistics = TrackStatistics::create(640, 480);
    statistics->addNewTrack(0, track(1, 630, 470));
    statistics->addLostTrack(0, track(1, 655, 470));  // right of the image
    statistics->addNewTrack(0, track(2, 5, 5));
    statistics->addLostTrack(0, track(2, -20, -4));   // above and left
    statistics->addNewTrack(0, track(3, 320, 470));
    statistics->addLostTrack(0, track(3, 320, 1e9f)); // far below
    const auto h = statistics->getHistograms(0);
    // 25 px give weight 5. Column 655 / 42.67 = 15.35 is past the last one and is held at 14; row
    // 470 / 43.64 = 10.77 is 10.
    EXPECT_DOUBLE_EQ(h->allLost(10, 14), 5.0);
    EXPECT_GT(h->allLost(0, 0), 0.0);
    EXPECT_GT(h->allLost(10, 7), 0.0);
    // A loss adds the same weight to both grids, so equal sums show that no outside end point was
    // dropped.
    EXPECT_DOUBLE_EQ(h->allLost.sum(), h->allOrigin.sum());
}

TEST(TrackStatisticsTest, RecentGridsKeepTheLastFifteenSeconds) {
    auto statistics = TrackStatistics::create(640, 480);
    const double times[] = {0.0, 5.0, 10.0};
    for (int id = 0; id < 3; ++id) {
        statistics->addNewTrack(times[id], track(id, 100, 100));
        statistics->addLostTrack(times[id], track(id, 104, 103)); // weight sqrt(5)
    }
    // At 15 the event at 0 lies exactly 15 s back and is dropped.
    auto h = statistics->getHistograms(15.0);
    EXPECT_DOUBLE_EQ(h->recentLost.sum(), 2 * std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(h->allLost.sum(), 3 * std::sqrt(5.0));
    // The event at 5 is now 19.999 s back and gone; the one at 10 is 14.999 s back and stays until
    // 25.0.
    h = statistics->getHistograms(24.999);
    EXPECT_DOUBLE_EQ(h->recentOrigin.sum(), std::sqrt(5.0));
    h = statistics->getHistograms(25.0);
    EXPECT_EQ(h->recentOrigin.sum(), 0.0);
    EXPECT_DOUBLE_EQ(h->allOrigin.sum(), 3 * std::sqrt(5.0));
}

TEST(TrackStatisticsTest, LossOfAnUnknownTrackThrowsOutOfRange) {
    auto statistics = TrackStatistics::create(640, 480);
    EXPECT_THROW(statistics->addLostTrack(0, track(7, 1, 1)), std::out_of_range);
    statistics->addNewTrack(0, track(7, 1, 1));
    statistics->addLostTrack(0, track(7, 2, 1));
    // Recording a loss forgets the origin, so a second loss of id 7 is as unknown as the very
    // first call above.
    EXPECT_THROW(statistics->addLostTrack(0, track(7, 2, 1)), std::out_of_range);
}

} // namespace

} // namespace test_track_statistics
