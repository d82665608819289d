// The SLAM pipeline's account of its work: the counts the engine's report
// carries (candidates, key frames and map points, loop closures,
// relocalisations, losses, the saved map), the shutdown failures kept for the
// engine's owner, the notes written by log level and slamVerbose, and the
// map check of slamDebugChecks on a consistent map and on broken ones.
#include "slam/pipeline/slam_work_log.hpp"

#include "codegen/parameters.hpp"
#include "odometry/slam_report.hpp"
#include "slam/map/map.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace test_slam_work_log {

namespace {

// Two committed key frames observing two map points, key frame 2 after 1.
std::unique_ptr<slam::Map> smallMap() {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    map->addCamera(0);
    for (int k : {1, 2}) {
        map->addKeyFrame(k).pose = util::SE3();
        if (k == 2) map->setPreviousKeyFrame(2, 1);
    }
    for (int p : {10, 11}) {
        map->addMapPoint(p).position = Eigen::Vector3d(0.1 * p, 0, 2);
        // Each observation gets a key point, because the map check reports an observation without
        // one and the debug test needs this map to pass.
        for (int k : {1, 2}) map->addObservation(k, p).keyPoints.push_back({0, 0.1f, 0.2f});
    }
    return map;
}

slam::SlamWorkLog::Outcome outcome(int keyFrameId) {
    slam::SlamWorkLog::Outcome o;
    o.keyFrameId = keyFrameId;
    // The frame number is 8 times the id, so key frame 7 is frame 56 and key frame 2 is frame 16,
    // as the expected messages spell out. The flags set here describe an ordinary candidate, and
    // the tests change single fields from there.
    o.frameNumber = 8 * keyFrameId;
    o.committed = true;
    o.tracking = true;
    return o;
}

TEST(SlamWorkLog, TheReportCountsCandidatesEventsAndTheMapAsSaved) {
    odometry::SlamParameters parameters;
    slam::SlamReport report;
    std::unique_ptr<slam::Map> map = smallMap();
    // Creating the log already marks the report as started, before any candidate is processed.
    const auto log = slam::SlamWorkLog::create(parameters, &report);
    EXPECT_TRUE(report.getCounts().started);

    slam::SlamWorkLog::Outcome closed = outcome(3);
    closed.loopClosureKeyFrameId = 1;
    slam::SlamWorkLog::Outcome relocalized = outcome(4);
    relocalized.relocalized = true;
    slam::SlamWorkLog::Outcome lost = outcome(5);
    lost.lost = true;
    lost.committed = false;
    for (const auto &o : {outcome(2), closed, relocalized, lost}) log->candidateProcessed(*map, o);
    slam::SlamCounts counts = report.getCounts();
    EXPECT_EQ(counts.candidates, 4);
    EXPECT_EQ(counts.loopClosures, 1);
    EXPECT_EQ(counts.relocalizations, 1);
    EXPECT_EQ(counts.lost, 1);
    // This is the size of the map, not a tally of outcomes: three of the four candidates are
    // marked committed, yet the map holds two key frames.
    EXPECT_EQ(counts.keyFrames, 2);
    EXPECT_EQ(counts.mapPoints, 2);
    EXPECT_FALSE(counts.mapSaved);

    // The final passes may change the map: the shutdown's counts are those
    // of the map as saved, and each failure is kept for the engine's owner.
    map->removeMapPoint(11, false);
    log->shutDown(*map, true, {"key-frame trajectory /x/kf.jsonl: not written", "other"});
    // The counts are fetched again because the earlier copy does not follow the report. With map
    // point 11 removed one is left, and the two failures come back joined by a semicolon.
    counts = report.getCounts();
    EXPECT_TRUE(counts.mapSaved);
    EXPECT_EQ(counts.mapPoints, 1);
    EXPECT_EQ(report.getShutdownFailure(), "key-frame trajectory /x/kf.jsonl: not written; other");
}

TEST(SlamWorkLog, NotesFollowTheLogLevelAndSlamVerbose) {
    struct Case {
        int verbosity;
        bool verbose;
        bool events;
        bool everyCandidate;
    };
    // Level 2 brings the notes on events, level 3 adds one for each candidate, and slamVerbose
    // gives both even at level 1.
    const Case cases[] = {{1, false, false, false}, {2, false, true, false}, {3, false, true, true},
        {1, true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbosity);
        SCOPED_TRACE(c.verbose);
        odometry::SlamParameters parameters;
        parameters.slamVerbose = c.verbose;
        std::unique_ptr<slam::Map> map = smallMap();
        const std::string err = velmora_test::captureOutput(
            [&] {
                // The log is created inside the captured call, so its whole life runs at the level
                // under test. The report may be null; the notes do not depend on it.
                const auto log = slam::SlamWorkLog::create(parameters, nullptr);
                slam::SlamWorkLog::Outcome closed = outcome(7);
                closed.loopClosureKeyFrameId = 2;
                log->candidateProcessed(*map, closed);
            },
            c.verbosity)
                                    .err;
        // Comparing the search result with the flag checks that the note is absent where it should
        // be, as well as present where it should be.
        EXPECT_EQ(err.find("Velmora SLAM: key frame 7 (frame 56): loop closed to key frame 2") != std::string::npos,
            c.events)
            << err;
        // The totals describe the map passed in, so they stay at 2 and 2 although key frame 7 was
        // not added to it.
        EXPECT_EQ(err.find("Velmora SLAM: key frame 7 (frame 56): added, tracking; map: 2 key frames, 2 map points") !=
                      std::string::npos,
            c.everyCandidate)
            << err;
    }
}

TEST(SlamWorkLog, DebugChecksStopAtABrokenMapAndNameTheKeyFrame) {
    odometry::SlamParameters parameters;
    parameters.slamDebugChecks = true;
    {
        std::unique_ptr<slam::Map> map = smallMap();
        EXPECT_EQ(slam::findMapInconsistency(*map), "");
        const auto log = slam::SlamWorkLog::create(parameters, nullptr);
        // The intact map has to pass first, so that a throw below can be put down to the damage.
        EXPECT_NO_THROW(log->candidateProcessed(*map, outcome(2)));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        std::function<void(slam::Map &)> breakMap;
        const char *problem;
    };
    // Two of the lambdas refer to nan by reference, so it must outlive this table. Each case
    // damages one thing in a fresh map.
    const Case cases[] = {
        {"pose", [&](slam::Map &m) { m.getKeyFrame(2, false).pose.t.x() = nan; },
            "key frame 2 has a pose that is not finite"},
        {"position", [&](slam::Map &m) { m.getMapPoint(11, false).position.z() = nan; },
            "map point 11 has a position that is not finite"},
        {"key points", [](slam::Map &m) { m.getObservation(1, 10).keyPoints.clear(); },
            "key frame 1 has an observation of map point 10 without key points"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<slam::Map> map = smallMap();
        c.breakMap(*map);
        EXPECT_EQ(slam::findMapInconsistency(*map), c.problem);
        const auto log = slam::SlamWorkLog::create(parameters, nullptr);
        try {
            // The outcome names key frame 2 in each case, even where the damage is in key frame 1
            // or in a map point. The check therefore has to cover the map and not just the new key
            // frame, and the error gives both the candidate and the problem found.
            log->candidateProcessed(*map, outcome(2));
            ADD_FAILURE() << "not refused";
        } catch (const std::logic_error &error) {
            EXPECT_NE(std::string(error.what()).find("after key frame 2 (frame 16)"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
        }
    }
    // Without the switch a broken map passes unchecked.
    parameters.slamDebugChecks = false;
    std::unique_ptr<slam::Map> map = smallMap();
    cases[0].breakMap(*map);
    EXPECT_NO_THROW(slam::SlamWorkLog::create(parameters, nullptr)->candidateProcessed(*map, outcome(2)));
}

} // namespace

} // namespace test_slam_work_log
