// Absolute inputs as a user first tries them: made from the ground truth of
// the sample tool's recordings (the 20 s room and the loop), fed through the
// public interface beside the pictures (as rendered, before a recording's
// video coding) and the IMU, with the engine at its defaults. Each row of a table is one kind of input, clean or spoiled on
// purpose, against the same clip without absolute inputs:
//  - every row keeps all outputs, tracking wherever the odometry alone does;
//  - no absolute input makes the trajectory worse than the odometry alone
//    (ATE at most 1.2 times its own plus 0.5 cm): an input of the stated
//    noise only adds information, and one far off is refused;
//  - refused inputs are counted in the output (per kind) and warned about
//    once; good inputs are applied;
//  - the published position covariance covers the position error where the
//    estimate lives in the inputs' frame;
//  - GNSS global poses follow the truth: within 10 cm with clean fixes, and
//    back within 50 cm by the end after wild fixes.

#include "support/absolute_inputs.hpp"
#include "support/log_capture.hpp"
#include "support/vio_clip_run.hpp"

#include <velmora/vio_output.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_vio_absolute_inputs {

namespace {

using velmora_test::Accuracy;
using velmora_test::DeliveredPose;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

// The sample tool's recordings (velmora-make-sample, seed 1): 2 s at rest,
// then the room's sway or the loop's walk, the same rig, path, room and IMU.
SyntheticClipOptions sampleClip(velmora_test::TrajectoryKind kind, double duration) {
    SyntheticClipOptions options;
    options.trajectory = kind;
    options.duration = duration;
    options.restDuration = 2.0;
    return options;
}

// Input counts of one kind, from the output's "absoluteInputs".
struct Counts {
    int accepted = 0;
    int rejected = 0;
    int realigned = 0;
};

Counts countsOf(const VioRunResult &run, const char *kind) {
    Counts counts;
    const nlohmann::json json = nlohmann::json::parse(run.lastOutputJson, nullptr, false);
    if (!json.is_object() || !json.contains("absoluteInputs")) return counts;
    const nlohmann::json &count = json["absoluteInputs"][kind];
    counts.accepted = count.value("accepted", 0);
    counts.rejected = count.value("rejected", 0);
    counts.realigned = count.value("realigned", 0);
    return counts;
}

int trackingOutputs(const VioRunResult &run) {
    return int(std::count_if(run.poses.begin(), run.poses.end(), [](const DeliveredPose &p) { return p.label == 2; }));
}

// Mean of e^T C^-1 e over the tracking outputs, with e the output's position
// error against the truth in the inputs' world and C its published position
// covariance.
double meanPositionNees(const SyntheticClip &clip, const VioRunResult &run, const Eigen::Isometry3d &truthToInputs) {
    double sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < run.poses.size(); ++i) {
        const DeliveredPose &pose = run.poses[i];
        if (pose.label != 2) continue;
        const Eigen::Vector3d error = pose.position - truthToInputs * clip.truth(pose.time).position;
        Eigen::Matrix3d covariance;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) covariance(r, c) = run.positionCovariances[i][r][c];
        }
        sum += error.dot(covariance.inverse() * error);
        ++count;
    }
    return count > 0 ? sum / count : NAN;
}

struct Row {
    const char *name;
    // The input kind as the output's counts and the warning name it.
    const char *kind;
    const char *warning;
    std::string configuration;
    std::function<void(const SyntheticClip &, VioRunOptions &)> feed;
    // Inputs spoiled on purpose, each to be refused.
    int outliers = 0;
    // The inputs' world, where the estimate then lives, from the truth's (for
    // the NEES); none where the estimate keeps a world of its own.
    std::optional<Eigen::Isometry3d> truthToInputs;
};

struct RowOutcome {
    VioRunResult run;
    velmora_test::CapturedOutput captured;
    Accuracy accuracy;
    Counts counts;
    double nees = NAN;
};

// The reference every row is held to: the odometry alone on the same clip.
Accuracy odometryAloneAccuracy(const SyntheticClip &clip, const VioRunResult &alone) {
    const Accuracy accuracy = velmora_test::alignedAccuracy(clip, alone.poses);
    std::printf("%-34s outputs %4zu, tracking %4d, ATE %6.2f cm\n", "odometry alone", alone.poses.size(),
        trackingOutputs(alone), 100 * accuracy.ate);
    return accuracy;
}

// The shared checks of a row against the odometry alone; returns what the
// sample's own checks need.
RowOutcome runRow(const SyntheticClip &clip, const VioRunOptions &base, const Row &row, const VioRunResult &alone,
    const Accuracy &aloneAccuracy) {
    SCOPED_TRACE(row.name);
    RowOutcome outcome;
    VioRunOptions options = base;
    options.extraConfiguration += row.configuration;
    row.feed(clip, options);
    outcome.captured = velmora_test::captureOutput([&] { outcome.run = velmora_test::runThroughVio(clip, options); });
    const VioRunResult &run = outcome.run;
    outcome.accuracy = velmora_test::alignedAccuracy(clip, run.poses);
    outcome.counts = countsOf(run, row.kind);
    if (row.truthToInputs) outcome.nees = meanPositionNees(clip, run, *row.truthToInputs);
    const Counts &counts = outcome.counts;
    std::printf("%-34s outputs %4zu, tracking %4d, ATE %6.2f cm (alone %5.2f cm), NEES %6.2f; "
                "%s accepted %3d, rejected %3d, realigned %d\n",
        row.name, run.poses.size(), trackingOutputs(run), 100 * outcome.accuracy.ate, 100 * aloneAccuracy.ate,
        outcome.nees, row.kind, counts.accepted, counts.rejected, counts.realigned);
    std::fflush(stdout);

    // Every output, tracking from where the odometry alone tracks on.
    EXPECT_EQ(run.poses.size(), alone.poses.size());
    const std::size_t outputs = std::min(run.poses.size(), alone.poses.size());
    int lostWhereAloneTracks = 0;
    for (std::size_t i = 0; i < outputs; ++i) lostWhereAloneTracks += alone.poses[i].label == 2 && run.poses[i].label != 2;
    EXPECT_EQ(lostWhereAloneTracks, 0);
    EXPECT_LE(outcome.accuracy.ate, 1.2 * aloneAccuracy.ate + 0.005);

    EXPECT_GT(counts.accepted, 0);
    EXPECT_GE(counts.rejected, row.outliers);
    EXPECT_EQ(counts.realigned, 0);
    // A refusal is warned about once per kind, with what it was.
    const std::string warning = std::string(row.warning) + " at ";
    EXPECT_EQ(velmora_test::countOccurrences(outcome.captured.err, warning), counts.rejected > 0 ? 1u : 0u)
        << outcome.captured.err;
    return outcome;
}

// The room sample, with inputs from its first frame on: external poses (the
// truth with 2 cm and 0.6 degrees of noise, stating it) at 10 and 2 Hz, and
// VPS samples at 2 Hz (30 matches each, 1 pixel of noise) of three noise
// draws and against a map surveyed 0.2 m off. VPS is off by default: the
// rows with it switch it on, and change nothing else.
TEST(VioAbsoluteInputs, TheRoomSampleWithExternalPosesAndVps) {
    SyntheticClip clip(sampleClip(velmora_test::TrajectoryKind::ROOM, 20.0));
    clip.renderAll(4);
    VioRunOptions base;
    base.extraConfiguration = velmora_test::clipImuNoiseConfiguration(clip) + "outputJsonExtras: true\n";

    const VioRunResult alone = velmora_test::runThroughVio(clip, base);
    const Accuracy aloneAccuracy = odometryAloneAccuracy(clip, alone);
    ASSERT_GT(aloneAccuracy.poses, 300);

    // The outside system's world and the VPS map's: the truth's turned by 30
    // degrees about the vertical and moved, so that only the inputs bring the
    // estimate there. The offset map was surveyed 0.2 m off.
    Eigen::Isometry3d inputs = Eigen::Isometry3d::Identity();
    inputs.linear() = Eigen::AngleAxisd(30 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    inputs.translation() = Eigen::Vector3d(5.0, -3.0, 1.0);
    const Eigen::Vector3d offset(0.2, 0.0, 0.0);
    const Eigen::Isometry3d offsetMap = Eigen::Translation3d(offset) * inputs;
    const auto poses = [inputs](int frameStep) {
        return [frameStep, inputs](const SyntheticClip &c, VioRunOptions &o) {
            velmora_test::ExternalPoseFeed feed;
            feed.frameStep = frameStep;
            feed.truthToOutside = inputs;
            o.afterFrame = velmora_test::externalPosesFromTruth(c, feed);
        };
    };
    const auto vps = [](std::uint32_t seed, const Eigen::Isometry3d &map) {
        return [seed, map](const SyntheticClip &c, VioRunOptions &o) {
            velmora_test::VpsFeed feed;
            feed.seed = seed;
            feed.truthToMap = map;
            o.afterFrame = velmora_test::vpsSamplesFromTruth(c, feed);
        };
    };
    const std::vector<Row> rows = {
        {"external pose 10 Hz", "externalPose", "External pose", "", poses(2), 0, inputs},
        {"external pose 2 Hz", "externalPose", "External pose", "", poses(10), 0, inputs},
        {"VPS, noise seed 1", "vps", "VPS sample", "useVps: true\n", vps(1, inputs), 0, inputs},
        {"VPS, noise seed 2", "vps", "VPS sample", "useVps: true\n", vps(2, inputs), 0, inputs},
        {"VPS, noise seed 3", "vps", "VPS sample", "useVps: true\n", vps(3, inputs), 0, inputs},
        {"VPS, map 0.2 m off", "vps", "VPS sample", "useVps: true\n", vps(1, offsetMap), 0, offsetMap},
    };
    std::vector<RowOutcome> outcomes;
    for (const Row &row : rows) outcomes.push_back(runRow(clip, base, row, alone, aloneAccuracy));

    // Where the estimate lives in the inputs' frame, its published covariance
    // covers its error: e^T C^-1 e averages 3 for a consistent estimate. One
    // run's outputs are strongly correlated, a single draw of a wide
    // distribution; the mean over the runs of independent input noise must
    // lie within [1.5, 6] (a covariance in the filter's scaled units would
    // make it 250,000 times smaller, an over-confident one larger). The
    // offset map's run is not independent of its seed's (below).
    double nees = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) nees += outcomes[i].nees / double(rows.size() - 1);
    std::printf("mean position NEES over the runs in the inputs' frame: %.2f\n", nees);
    EXPECT_GE(nees, 1.5);
    EXPECT_LE(nees, 6.0);

    // The map surveyed 0.2 m off is the same map in another frame: the first
    // sample moves the estimate onto it, and from there on the run is that of
    // the true map's, moved by the offset.
    const VioRunResult &trueMap = outcomes[2].run;
    const VioRunResult &movedMap = outcomes.back().run;
    ASSERT_EQ(movedMap.poses.size(), trueMap.poses.size());
    double largestDifference = 0;
    for (std::size_t i = 0; i < trueMap.poses.size(); ++i) {
        const Eigen::Vector3d difference = movedMap.poses[i].position - trueMap.poses[i].position - offset;
        largestDifference = std::max(largestDifference, difference.norm());
    }
    EXPECT_LT(largestDifference, 0.001);
}

// GNSS global poses against the truth in the fixes' frame: the largest error
// over the outputs that carry one, the error of the last output, and the mean
// NEES of the published ENU covariance.
struct GlobalErrors {
    int outputs = 0;
    double largest = 0;
    double last = NAN;
    double nees = NAN;
    // Outputs without a global pose after the first that had one.
    int gaps = 0;
};

GlobalErrors globalErrors(const SyntheticClip &clip, const velmora_test::EnuFrame &enu, const VioRunResult &run) {
    GlobalErrors errors;
    double neesSum = 0;
    for (std::size_t i = 0; i < run.poses.size(); ++i) {
        const std::shared_ptr<const velmora::GnssVioOutput> &global = run.globalPoses[i];
        if (!global) {
            errors.gaps += errors.outputs > 0;
            continue;
        }
        const Eigen::Vector3d error = enu.toEnu(global->coordinates) - enu.truth(clip, run.poses[i].time, Eigen::Vector3d::Zero());
        Eigen::Matrix3d covariance;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) covariance(r, c) = global->enuPositionCovariance[r][c];
        }
        neesSum += error.dot(covariance.inverse() * error);
        errors.largest = std::max(errors.largest, error.norm());
        errors.last = error.norm();
        ++errors.outputs;
    }
    if (errors.outputs > 0) errors.nees = neesSum / errors.outputs;
    return errors;
}

// The loop sample, shortened to the part that shows GNSS at work: 2 s at
// rest, the walk until the antenna is gnssAlignmentDistance from where it
// started (about 12 s: the antenna, 0.3 m outward of the IMU, walks a circle
// 4.4 m across, so the distance is set to 4 m; the default 30 m is out of
// reach of any walk in a room), then twelve seconds of aligned fixes. Fixes at 5 Hz with 5 cm of noise: clean, with one
// fix 100 m east, and with one second of such fixes.
TEST(VioAbsoluteInputs, TheLoopSampleWithGnss) {
    SyntheticClip clip(sampleClip(velmora_test::TrajectoryKind::LOOP, 24.0));
    clip.renderAll(4);
    const velmora_test::EnuFrame enu;
    const Eigen::Vector3d lever(0.3, 0.0, 0.0);
    nlohmann::json calibration = nlohmann::json::parse(clip.calibrationJson());
    calibration["imuToGnss"] = {lever.x(), lever.y(), lever.z()};
    VioRunOptions base;
    base.calibrationJson = calibration.dump();
    base.extraConfiguration = velmora_test::clipImuNoiseConfiguration(clip) + "outputJsonExtras: true\n";

    const VioRunResult alone = velmora_test::runThroughVio(clip, base);
    const Accuracy aloneAccuracy = odometryAloneAccuracy(clip, alone);
    ASSERT_GT(aloneAccuracy.poses, 300);

    struct GnssRow {
        const char *name;
        double outlierFrom;
        double outlierUntil;
        int outliers;
    };
    const GnssRow gnssRows[] = {
        {"GNSS, clean fixes", -1, -2, 0},
        {"GNSS, one fix 100 m off", 16.0, 16.05, 1},
        {"GNSS, 1 s of fixes 100 m off", 16.0, 16.9, 5},
    };
    for (const GnssRow &gnssRow : gnssRows) {
        SCOPED_TRACE(gnssRow.name);
        const auto feed = [&gnssRow, &enu, &lever](const SyntheticClip &c, VioRunOptions &o) {
            velmora_test::GnssFeed fixes;
            fixes.lever = lever;
            fixes.outlierFrom = gnssRow.outlierFrom;
            fixes.outlierUntil = gnssRow.outlierUntil;
            fixes.outlierOffset = Eigen::Vector3d(100.0, 0.0, 0.0);
            o.gnssFixes = velmora_test::gnssFixesFromTruth(c, enu, fixes);
        };
        const Row row{gnssRow.name, "gnss", "GNSS fix", "gnssAlignmentDistance: 4\n", feed, gnssRow.outliers, {}};
        const RowOutcome outcome = runRow(clip, base, row, alone, aloneAccuracy);
        const GlobalErrors global = globalErrors(clip, enu, outcome.run);
        std::printf("%-34s global poses %4d, error largest %6.2f cm, last %6.2f cm, NEES %6.2f\n", "", global.outputs,
            100 * global.largest, 100 * global.last, global.nees);
        std::fflush(stdout);
        ASSERT_GT(global.outputs, 150);
        EXPECT_EQ(global.gaps, 0);
        if (gnssRow.outliers == 0) {
            EXPECT_LT(global.largest, 0.10);
        } else {
            EXPECT_LT(global.last, 0.50);
        }
    }
}

} // namespace

} // namespace test_vio_absolute_inputs
