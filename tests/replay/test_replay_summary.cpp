// The replay program's summary: what it counts, which outputs enter the path
// length and the trajectory error, and how it is printed.

#include "replay/tool/replay_summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_replay_summary {

namespace {

// An output filled in by hand with just a time, a status and a pose, so the collector can be
// tested without an engine. Asking it for a camera pose throws, which fails the test if the
// summary ever comes to depend on one.
class PlainOutput : public velmora::VioOutput {
public:
    PlainOutput(double time, velmora::TrackingStatus trackingStatus, double x, double y, double z) {
        status = trackingStatus;
        pose.time = time;
        pose.position = {x, y, z};
        pose.orientation = {0, 0, 0, 1};
    }
    velmora::CameraPose getCameraPose(int) const override { throw std::out_of_range("no camera"); }
};

// Sets only time and position; the other fields of the pose keep what their default construction
// gives them.
velmora::Pose truthAt(double time, double x, double y, double z) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = {x, y, z};
    return pose;
}

// Returns what follows "name: " on the first line that begins with it. The colon must come right
// after the name, so "ATE" does not match the line "ATE, position and yaw aligned: ...", and
// indented detail lines never match an unindented name. For "frames fed: 11" the cut is at 10 + 2
// characters, leaving "11". A line that is not there gives "(missing)", which shows up in the
// failed comparison.
std::string lineOf(const std::string &text, const std::string &name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return "(missing)";
}

TEST(ReplaySummary, CountsTrackedPathAndError) {
    using velmora::TrackingStatus;
    replay_tool::SummaryCollector collector;
    // Frames run from 100.0 to 105.0 s, half a second longer than the outputs, so the printed
    // figures show which span they use: the time span is 4.5 s, while the real-time factor takes
    // the 5 s of frames.
    for (int frame = 0; frame < 11; ++frame) collector.addFrame(100.0 + 0.5 * frame);
    // Outputs along x; the jump into and out of the lost stretch is not path.
    collector.addOutput(PlainOutput(100.0, TrackingStatus::INIT, 0, 0, 0));
    collector.addOutput(PlainOutput(101.0, TrackingStatus::TRACKING, 1, 0, 0));
    collector.addOutput(PlainOutput(102.0, TrackingStatus::TRACKING, 2, 0, 0));
    collector.addOutput(PlainOutput(103.0, TrackingStatus::TRACKING, 3, 0, 0));
    collector.addOutput(PlainOutput(103.5, TrackingStatus::LOST_TRACKING, 50, 0, 0));
    collector.addOutput(PlainOutput(104.0, TrackingStatus::TRACKING, 4, 0, 1));
    collector.addOutput(PlainOutput(104.5, TrackingStatus::TRACKING, 4, 0, 4));

    // Ground truth equals the TRACKING outputs except 0.3 m in y at 102.0
    // and 104.5 s; the INIT and LOST outputs lie far off and must not count.
    // Interpolated at 101..104.5 s: errors 0, 0.3, 0, 0, 0.3 in y.
    const std::vector<velmora::Pose> groundTruth = {truthAt(100.0, 0, 9, 9), truthAt(101.0, 1, 0, 0),
        truthAt(102.0, 2, 0.3, 0), truthAt(103.0, 3, 0, 0), truthAt(104.0, 4, 0, 1), truthAt(104.5, 4, 0.3, 4)};
    const replay_tool::ReplaySummary summary = collector.finish("rec", 2.5, groundTruth);

    EXPECT_EQ(summary.framesFed, 11);
    EXPECT_EQ(summary.outputs, 7);
    EXPECT_EQ(summary.trackingOutputs, 5);
    // Only steps between consecutive TRACKING outputs count: 1 to 2, 2 to 3, then z from 1 to 4.
    // The metre from the INIT output is left out, and so is the step from (3, 0, 0) to (4, 0, 1)
    // across the lost stretch.
    EXPECT_DOUBLE_EQ(summary.pathLength, 1.0 + 1.0 + 3.0);
    EXPECT_EQ(summary.lastPosition, Eigen::Vector3d(4, 0, 4));
    ASSERT_TRUE(summary.error);
    // All five TRACKING outputs find a partner, including the one at 104.5 s, exactly on the last
    // ground truth pose: the end of the span is inclusive.
    EXPECT_EQ(summary.error->pairs, 5);
    // Independently: a translation by the mean y error 0.12 is the best
    // position-and-yaw alignment only if no yaw helps; the residual RMS is
    // then sqrt((3 * 0.12^2 + 2 * 0.18^2) / 5).
    const double translationOnly = std::sqrt((3 * 0.12 * 0.12 + 2 * 0.18 * 0.18) / 5);
    // The bound is sqrt(0.108 / 5), about 0.147 m. It is an upper limit rather than the expected
    // value, because a yaw may reduce the residual further.
    EXPECT_LE(summary.error->positionAndYaw.rms, translationOnly + 1e-12);
    // A full rigid alignment can do whatever position and yaw can, so its best residual cannot be
    // larger; the 1e-12 allows for rounding.
    EXPECT_LE(summary.error->se3.rms, summary.error->positionAndYaw.rms + 1e-12);

    std::ostringstream text;
    replay_tool::printSummary(text, summary);
    EXPECT_EQ(lineOf(text.str(), "recording"), "rec");
    EXPECT_EQ(lineOf(text.str(), "frames fed"), "11");
    EXPECT_EQ(lineOf(text.str(), "outputs"), "7");
    // 5 of 7 outputs, 71.43 %.
    EXPECT_EQ(lineOf(text.str(), "TRACKING share"), "71.4 %");
    EXPECT_EQ(lineOf(text.str(), "time span"), "4.500 s");
    EXPECT_EQ(lineOf(text.str(), "path length"), "5.000 m");
    EXPECT_EQ(lineOf(text.str(), "last position"), "4.000 0.000 4.000 m");
    EXPECT_EQ(lineOf(text.str(), "ground-truth pairs"), "5");
    char expected[64];
    // The test knows only a bound for this error, so the expected text is formatted from the
    // summary's own value and checks the label and the nine decimals.
    std::snprintf(expected, sizeof(expected), "%.9f m", summary.error->positionAndYaw.rms);
    EXPECT_EQ(lineOf(text.str(), "ATE, position and yaw aligned"), expected);
    EXPECT_EQ(lineOf(text.str(), "wall time"), "2.500 s");
    // 2.5 s of wall time over 11 frames.
    EXPECT_EQ(lineOf(text.str(), "per frame set"), "227.27 ms");
    EXPECT_EQ(lineOf(text.str(), "real-time factor"), "2.00") << "5 s of recording in 2.5 s";
}

TEST(ReplaySummary, WithoutGroundTruthOrOutputs) {
    replay_tool::SummaryCollector collector;
    // With no frames, no outputs and no wall time, each ratio would divide by zero; the summary
    // prints "-" for them instead. An empty ground truth leaves the error unset.
    const replay_tool::ReplaySummary summary = collector.finish("empty", 0.0, {});
    EXPECT_FALSE(summary.error);
    std::ostringstream text;
    replay_tool::printSummary(text, summary);
    EXPECT_EQ(lineOf(text.str(), "ATE"), "no ground truth in the recording");
    EXPECT_EQ(lineOf(text.str(), "TRACKING share"), "-");
    EXPECT_EQ(lineOf(text.str(), "real-time factor"), "-");

    // Ground truth, but every output before it begins.
    collector.addOutput(PlainOutput(1.0, velmora::TrackingStatus::TRACKING, 0, 0, 0));
    // The same collector is finished a second time, now with one output. Ground truth that exists
    // but pairs with nothing gives an error with zero pairs, not an unset one, and the printed
    // reason differs accordingly.
    const replay_tool::ReplaySummary early = collector.finish("early", 1.0, {truthAt(5.0, 0, 0, 0)});
    ASSERT_TRUE(early.error);
    EXPECT_EQ(early.error->pairs, 0);
    std::ostringstream earlyText;
    replay_tool::printSummary(earlyText, early);
    EXPECT_EQ(lineOf(earlyText.str(), "ATE"), "no TRACKING output within the ground truth's time span");
}

// What the replay left out follows the frames fed: counts, then one
// indented line per camera (or data.jsonl) and reason; the last line says
// whether the whole recording was replayed.
TEST(ReplaySummary, SaysWhatWasLeftOut) {
    replay_tool::SummaryCollector collector;
    replay_tool::ReplaySummary summary = collector.finish("damaged", 1.0, {});
    std::ostringstream intact;
    // The report is filled in by hand here, since finish is given nothing about skipped records.
    summary.report.playedToEnd = true;
    replay_tool::printSummary(intact, summary);
    EXPECT_EQ(lineOf(intact.str(), "frame records skipped"), "0");
    EXPECT_EQ(lineOf(intact.str(), "data.jsonl lines skipped"), "0");
    EXPECT_EQ(intact.str().find("cut short"), std::string::npos);
    EXPECT_EQ(intact.str().find("has no pictures for"), std::string::npos);
    EXPECT_EQ(lineOf(intact.str(), "recording replayed completely"), "yes");

    using Skipped = velmora::ReplayReport::Skipped;
    // playedToEnd stays true from above, so the closing "no" comes from the losses alone.
    summary.report.cutShort = true;
    summary.report.linesSkipped = 3;
    summary.report.framesSkipped = 61;
    summary.report.framesWithoutPictures = 1;
    // Camera -1 stands for data.jsonl itself. The counts agree with the totals above: 2 + 1 lines,
    // 60 + 1 frames. The entry flagged true is counted apart, as the one frame without pictures,
    // and is printed under its own heading although it sits between the two cameras' entries.
    summary.report.skipped = {Skipped{-1, "not valid JSON", 2, "9, 40", false},
        Skipped{-1, "cut short: the file ends inside it", 1, "77", false},
        Skipped{0, "picture missing from data.mkv", 60, "200-259", false},
        Skipped{0, "the recording stored no picture", 1, "300", true},
        Skipped{1, "data2.mkv cannot be read", 1, "7", false}};
    std::ostringstream damaged;
    replay_tool::printSummary(damaged, summary);
    const std::string text = damaged.str();
    // Matched as one piece, so order and adjacency count too. The number in brackets appears only
    // for counts above one, and a single item reads "frame" or "line" instead of the plural.
    const std::string leftOut = "frames fed: 0\n"
                                "frame records skipped: 61\n"
                                "  camera 0, frames 200-259: picture missing from data.mkv (60)\n"
                                "  camera 1, frame 7: data2.mkv cannot be read\n"
                                "frame records the recording has no pictures for: 1\n"
                                "  camera 0, frame 300: the recording stored no picture\n"
                                "data.jsonl lines skipped: 3\n"
                                "  lines 9, 40: not valid JSON (2)\n"
                                "  line 77: cut short: the file ends inside it\n"
                                "data.jsonl cut short: yes\n"
                                "outputs: 0\n";
    EXPECT_NE(text.find(leftOut), std::string::npos) << text;
    // Compares everything from the last such label to the end of the text, so nothing may be
    // printed after this line.
    EXPECT_EQ(text.substr(text.rfind("recording replayed")), "recording replayed completely: no\n");
}

} // namespace

} // namespace test_replay_summary
