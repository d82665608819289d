#include "codegen/parameters.hpp"
#include "odometry/odometry_output.hpp"
#include "odometry/session/tracking_quality.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_tracking_quality {

namespace {

using odometry::TrackingQualityEstimator;

constexpr int INIT = TrackingQualityEstimator::STATE_INIT;
constexpr int GOOD = TrackingQualityEstimator::STATE_GOOD;
constexpr int DEGRADED = TrackingQualityEstimator::STATE_DEGRADED;
constexpr int LOST = TrackingQualityEstimator::STATE_LOST;

// The state read back through the public answers, which must agree with
// each other.
int stateOf(const TrackingQualityEstimator &q) {
    const int status = q.getStatus();
    const std::string text = q.getStatusText();
    if (status == 0 && text == "INIT" && !q.isGood()) return INIT;
    if (status == 2 && text.empty() && q.isGood()) return GOOD;
    if (status == 2 && text == "DEGRADED" && !q.isGood()) return DEGRADED;
    if (status == 3 && text == "LOST" && !q.isGood()) return LOST;
    ADD_FAILURE() << "inconsistent answers: status " << status << ", text \"" << text << "\"";
    return -1;
}

// Frames of the default 30 Hz rate; a good frame has 5 of 5 tracks passing
// the gate, a bad one none of 5.
struct QualityRun {
    explicit QualityRun(const odometry::Parameters &parameters) : q(TrackingQualityEstimator::create(parameters)) {}
    int push(bool good, double dt = 1.0 / 30) {
        q->update(false, 5, good ? 5 : 0, t);
        t += dt;
        ++count;
        return stateOf(*q);
    }
    std::unique_ptr<TrackingQualityEstimator> q;
    double t = 0;
    int count = 0;
};

TEST(TrackingQuality, FrameIntervalBelowOneCountsAsEveryFrame) {
    const struct {
        int configured;
        int used;
    } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-4, 1}};
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.visualUpdateFrameInterval = c.configured;
        EXPECT_EQ(odometry::visualUpdateFrameInterval(parameters), c.used) << c.configured;
    }
}

// The short window (frame rate / interval x 0.3 s) must be full of good
// frames: with the defaults 9 frames, so the 9th good update starts tracking.
TEST(TrackingQuality, StartsTrackingWhenTheShortWindowIsFullOfGoodFrames) {
    const struct {
        const char *name;
        int interval;
        double frameRate;
        int goodUpdate; // the update that switches to good
    } cases[] = {
        {"defaults", 1, -1.0, 9},
        {"every third frame", 3, -1.0, 3},
        {"interval 0 read as 1", 0, -1.0, 9},
        {"negative interval read as 1", -2, -1.0, 9},
        {"20 Hz", 1, 20.0, 6},
        {"20 Hz, every second frame", 2, 20.0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.visualUpdateFrameInterval = c.interval;
        parameters.tracker.targetFrameRate = c.frameRate;
        QualityRun run(parameters);
        for (int i = 1; i < c.goodUpdate; ++i) ASSERT_EQ(run.push(true), INIT) << "update " << i;
        EXPECT_EQ(run.push(true), GOOD);
    }
}

TEST(TrackingQuality, GoodFrameTest) {
    // good: succeeded >= 5 x 0.75 and attempted x 0.5 > attempted - succeeded,
    // or stationary whatever the update did.
    const struct {
        bool stationary;
        int attempted;
        int succeeded;
        bool good;
    } cases[] = {
        {false, 5, 5, true},
        {false, 5, 4, true},
        {false, 4, 4, true},
        {false, 5, 3, false},  // 3 < 3.75
        {false, 8, 4, false},  // 4 = 8 - 4: failures not below half
        {false, 9, 5, true},   // 4.5 > 4
        {false, 10, 5, false}, // 5 > 5 fails
        {false, 0, 0, false},
        {true, 0, 0, true},
        {true, 10, 0, true},
    };
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        auto q = TrackingQualityEstimator::create(parameters);
        // Nine identical frames fill the short window: good ones start
        // tracking.
        for (int i = 0; i < 9; ++i) q->update(c.stationary, c.attempted, c.succeeded, i / 30.0);
        EXPECT_EQ(q->isGood(), c.good) << c.stationary << " " << c.attempted << " " << c.succeeded;
    }
}

// A frame is judged against the smallest of the update's limits that are
// set and the default limit (5): a lower limit lowers the count, a higher
// one (or none) does not raise it.
TEST(TrackingQuality, TrackTargetIsTheSmallestLimitUpToTheDefault) {
    const struct {
        int maxSuccessful;
        int maxTriangulations;
        int target;
    } cases[] = {
        {5, 10, 5},     // the defaults
        {20, 10, 5},
        {50, 1000, 5},
        {0, 0, 5},      // no limits
        {-3, -1, 5},
        {3, 10, 3},
        {20, 2, 2},
        {0, 1, 1},
        {1, 0, 1},
    };
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.maxSuccessfulVisualUpdates = c.maxSuccessful;
        parameters.odometry.maxTriangulationsPerUpdate = c.maxTriangulations;
        EXPECT_EQ(odometry::visualUpdateTrackTarget(parameters), c.target)
            << c.maxSuccessful << " " << c.maxTriangulations;
    }
}

// Raised limits let an update use more tracks; they do not ask more of a
// frame. Frames whose every track passes the gate keep tracking whether they
// offer fewer tracks than the limit or more, and a starved frame (two tracks)
// is still a failed one, so tracking is still lost where the pictures give
// out.
TEST(TrackingQuality, RaisedLimitsKeepWellTrackedFramesGoodAndStarvedOnesBad) {
    const struct {
        const char *name;
        int maxSuccessful;
        int maxTriangulations;
    } cases[] = {
        {"defaults", 5, 10},
        {"20 tracks", 20, 10},
        {"20 tracks, 1000 triangulations", 20, 1000},
        {"50 tracks, 1000 triangulations", 50, 1000},
        {"no limits", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.maxSuccessfulVisualUpdates = c.maxSuccessful;
        parameters.odometry.maxTriangulationsPerUpdate = c.maxTriangulations;
        auto q = TrackingQualityEstimator::create(parameters);
        double t = 0;
        const auto frames = [&](int count, int tracks) {
            for (int i = 0; i < count; ++i, t += 1.0 / 30) q->update(false, tracks, tracks, t);
        };
        frames(9, 30);
        ASSERT_EQ(stateOf(*q), GOOD);
        // Two long windows of frames with 12 tracks, as a slow device in a
        // small scene gives them, and then of frames with 40.
        for (const int tracks : {12, 40}) {
            for (int i = 0; i < 120; ++i) {
                frames(1, tracks);
                ASSERT_EQ(stateOf(*q), GOOD) << tracks << " tracks, frame " << i;
            }
        }
        frames(60, 2);
        EXPECT_EQ(stateOf(*q), LOST);
    }
}

TEST(TrackingQuality, NeverGoodStaysInitForEver) {
    odometry::Parameters parameters;
    QualityRun run(parameters);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(run.push(false), INIT) << i;
}

// Long window 60, short 9 (defaults). Goods at updates 1-9 start tracking;
// the long window is rated only with more than 30 entries.
TEST(TrackingQuality, DegradesThenLosesThenRecovers) {
    odometry::Parameters parameters;
    QualityRun run(parameters);
    for (int i = 1; i <= 9; ++i) run.push(true);
    ASSERT_EQ(stateOf(*run.q), GOOD);
    // Updates 10-30 are bad, but the long window holds at most 30: unrated.
    for (int i = 10; i <= 30; ++i) ASSERT_EQ(run.push(false), GOOD) << i;
    // 31: 9 of 31 good (0.29), between the lost (0.05) and degraded (0.8)
    // thresholds.
    EXPECT_EQ(run.push(false), DEGRADED);
    // The goods leave the full window from update 61 on: after update 60 + j
    // it holds 9 - j of them. 3 of 60 is exactly the single-precision 0.05,
    // not below it; 2 of 60 is.
    while (run.count < 66) ASSERT_EQ(run.push(false), DEGRADED) << run.count + 1;
    EXPECT_EQ(run.push(false), LOST); // update 67
    // Recovery from LOST needs the short window at mean 0.5 (5 of 9 at
    // update 72), but the long window (5 of 60) keeps it LOST.
    for (int i = 68; i <= 72; ++i) ASSERT_EQ(run.push(true), LOST) << i;
    // Good again once 48 of the 60 are good: update 67 + 48 (48/60 is the
    // single-precision 0.8, not below it).
    while (run.count < 114) ASSERT_EQ(run.push(true), LOST) << run.count + 1;
    EXPECT_EQ(run.push(true), GOOD);
}

TEST(TrackingQuality, FromInitTheLongWindowCanHoldTrackingBack) {
    const struct {
        const char *name;
        float lostThreshold;
        float degradedThreshold;
        int expected; // after 40 bad and 9 good updates
    } cases[] = {
        // 9 of 49 (0.18): between the thresholds, so the rating returns to
        // the state before the call.
        {"between the thresholds", 0.05f, 0.8f, INIT},
        // Below a raised lost threshold: LOST straight from INIT.
        {"below the lost threshold", 0.5f, 0.8f, LOST},
        // At or above a lowered degraded threshold: good at once.
        {"above the degraded threshold", 0.05f, 0.1f, GOOD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.qualityLostThreshold = c.lostThreshold;
        parameters.odometry.qualityDegradedThreshold = c.degradedThreshold;
        QualityRun run(parameters);
        for (int i = 0; i < 40; ++i) run.push(false);
        for (int i = 0; i < 8; ++i) run.push(true);
        EXPECT_EQ(run.push(true), c.expected);
    }
    // Between the thresholds INIT lasts until 48 of the 60 are good.
    odometry::Parameters parameters;
    QualityRun run(parameters);
    for (int i = 0; i < 40; ++i) run.push(false);
    for (int k = 1; k < 48; ++k) ASSERT_EQ(run.push(true), INIT) << k;
    EXPECT_EQ(run.push(true), GOOD);
}

// The labels reach the caller as INIT, TRACKING (good and degraded alike)
// and LOST_TRACKING.
TEST(TrackingQuality, LabelsBecomeTrackingStatuses) {
    odometry::Parameters parameters;
    QualityRun run(parameters);
    std::vector<velmora::TrackingStatus> seen;
    const auto note = [&] {
        const velmora::TrackingStatus status = odometry::toTrackingStatus(run.q->getStatus());
        if (seen.empty() || seen.back() != status) seen.push_back(status);
    };
    note();
    for (int i = 0; i < 9; ++i) run.push(true), note();
    for (int i = 0; i < 60; ++i) run.push(false), note();
    ASSERT_EQ(stateOf(*run.q), LOST);
    const std::vector<velmora::TrackingStatus> expected = {
        velmora::TrackingStatus::INIT, velmora::TrackingStatus::TRACKING, velmora::TrackingStatus::LOST_TRACKING};
    EXPECT_EQ(seen, expected);
}

TEST(TrackingQuality, WarmUpHoldsTrackingUntilItsEnd) {
    odometry::Parameters parameters;
    parameters.odometry.qualityWarmupTime = 3.0f;
    QualityRun run(parameters);
    // Updates at t = 0, 0.25, ... (exact in binary): the short window is full
    // at update 9 (t = 2), the warm-up ends at t = 3 (update 13), and
    // tracking starts at the first update after it.
    while (run.count < 13) ASSERT_EQ(run.push(true, 0.25), INIT) << run.count + 1;
    EXPECT_EQ(run.push(true, 0.25), GOOD);
}

} // namespace

} // namespace test_tracking_quality
