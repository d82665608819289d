#ifndef VELMORA_REPLAY_TOOL_REPLAY_SUMMARY_HPP
#define VELMORA_REPLAY_TOOL_REPLAY_SUMMARY_HPP

// What the replay program reports after a replay: counts, the extent of the
// estimated track, its error against the recording's ground truth when the
// recording has one, and the speed of the run.

#include "evaluation/trajectory_error.hpp"
#include "odometry/slam_report.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio_output.hpp>

#include <Eigen/Core>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace replay_tool {

struct ReplaySummary {
    std::string recording;
    // Frame records handed to the engine, and the recording times of the
    // first and the last of them (seconds).
    int framesFed = 0;
    double firstFrameTime = 0;
    double lastFrameTime = 0;
    int outputs = 0;
    int trackingOutputs = 0;
    // Times of the first and the last output.
    double firstOutputTime = 0;
    double lastOutputTime = 0;
    // Summed distance between consecutive outputs that are both TRACKING, m.
    double pathLength = 0;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();
    // Present when the recording has ground-truth poses; computed over the
    // TRACKING outputs.
    std::optional<evaluation::TrajectoryError> error;
    double wallSeconds = 0;
    // What the replay left out of the recording.
    velmora::ReplayReport report;
    // Present when SLAM was switched on: what the SLAM pipeline counted, at
    // the end those of the map as saved.
    std::optional<slam::SlamCounts> slam;
};

// Gathers the summary while a replay runs. Frames are counted on the replay's
// feeding thread and outputs on the engine's output thread, so every
// operation locks.
class SummaryCollector {
public:
    void addFrame(double time);
    void addOutput(const velmora::VioOutput &output);
    // The summary so far; the error against `groundTruth` when it is not empty.
    ReplaySummary finish(const std::string &recording, double wallSeconds,
        const std::vector<velmora::Pose> &groundTruth) const;

private:
    mutable std::mutex mutex;
    ReplaySummary summary;
    bool lastWasTracking = false;
    std::vector<evaluation::TimedPosition> tracking;
};

// The summary as "name: value" lines. ATE figures carry nanometre digits, so
// that an independent computation can be compared with them. What the
// replay left out follows the frames fed: the frame records and the lines
// of data.jsonl skipped, each count followed by one indented line per camera
// and reason ("  camera 0, frames 40-49: picture missing from data.mkv"),
// and whether the recording was cut short; with SLAM on, the key frames and
// map points of the final map, the key-frame candidates, loop closures,
// relocalisations and lost key frames; the last line says whether the whole
// recording was replayed.
void printSummary(std::ostream &out, const ReplaySummary &summary);

} // namespace replay_tool

#endif
