#include "replay/tool/replay_summary.hpp"

#include <cstdio>

namespace replay_tool {

void SummaryCollector::addFrame(double time) {
    std::lock_guard<std::mutex> lock(mutex);
    if (summary.framesFed == 0) summary.firstFrameTime = time;
    summary.lastFrameTime = time;
    ++summary.framesFed;
}

void SummaryCollector::addOutput(const velmora::VioOutput &output) {
    std::lock_guard<std::mutex> lock(mutex);
    const double time = output.pose.time;
    const Eigen::Vector3d position(output.pose.position.x, output.pose.position.y, output.pose.position.z);
    const bool isTracking = output.status == velmora::TrackingStatus::TRACKING;
    if (summary.outputs == 0) summary.firstOutputTime = time;
    summary.lastOutputTime = time;
    if (isTracking) {
        ++summary.trackingOutputs;
        if (lastWasTracking) summary.pathLength += (position - summary.lastPosition).norm();
        tracking.push_back({time, position});
    }
    lastWasTracking = isTracking;
    summary.lastPosition = position;
    ++summary.outputs;
}

ReplaySummary SummaryCollector::finish(const std::string &recording, double wallSeconds,
    const std::vector<velmora::Pose> &groundTruth) const {
    std::lock_guard<std::mutex> lock(mutex);
    ReplaySummary result = summary;
    result.recording = recording;
    result.wallSeconds = wallSeconds;
    if (!groundTruth.empty()) result.error = evaluation::trajectoryError(tracking, groundTruth);
    return result;
}

namespace {

std::string format(const char *pattern, double a, double b = 0, double c = 0) {
    char text[128];
    std::snprintf(text, sizeof(text), pattern, a, b, c);
    return text;
}

void printSkipped(std::ostream &out, const velmora::ReplayReport &report, bool lines, bool declared) {
    for (const velmora::ReplayReport::Skipped &skipped : report.skipped) {
        if ((skipped.camera < 0) != lines || skipped.declared != declared) continue;
        out << "  ";
        if (lines) {
            const std::string lineWord = skipped.count == 1 ? "line " : "lines ";
            out << (skipped.which.empty() ? std::string("lines") : lineWord + skipped.which);
        } else {
            out << "camera " << skipped.camera << ", frame" << (skipped.count == 1 ? " " : "s ") << skipped.which;
        }
        out << ": " << skipped.reason;
        if (skipped.count > 1) out << " (" << skipped.count << ")";
        out << "\n";
    }
}

} // namespace

void printSummary(std::ostream &out, const ReplaySummary &s) {
    const velmora::ReplayReport &report = s.report;
    out << "recording: " << s.recording << "\n";
    out << "frames fed: " << s.framesFed << "\n";
    out << "frame records skipped: " << report.framesSkipped << "\n";
    printSkipped(out, report, false, false);
    if (report.framesWithoutPictures > 0) {
        out << "frame records the recording has no pictures for: " << report.framesWithoutPictures << "\n";
        printSkipped(out, report, false, true);
    }
    out << "data.jsonl lines skipped: " << report.linesSkipped << "\n";
    printSkipped(out, report, true, false);
    if (report.cutShort) out << "data.jsonl cut short: yes\n";
    out << "outputs: " << s.outputs << "\n";
    out << "TRACKING share: "
        << (s.outputs > 0 ? format("%.1f %%", 100.0 * s.trackingOutputs / s.outputs) : std::string("-")) << "\n";
    out << "time span: " << (s.outputs > 0 ? format("%.3f s", s.lastOutputTime - s.firstOutputTime) : "-") << "\n";
    out << "path length: " << format("%.3f m", s.pathLength) << "\n";
    out << "last position: "
        << (s.outputs > 0 ? format("%.3f %.3f %.3f m", s.lastPosition.x(), s.lastPosition.y(), s.lastPosition.z())
                          : std::string("-"))
        << "\n";
    if (!s.error) {
        out << "ATE: no ground truth in the recording\n";
    } else if (s.error->pairs == 0) {
        out << "ATE: no TRACKING output within the ground truth's time span\n";
    } else {
        out << "ground-truth pairs: " << s.error->pairs << "\n";
        out << "ATE, position and yaw aligned: " << format("%.9f m", s.error->positionAndYaw.rms) << "\n";
        out << "ATE, SE(3) aligned: " << format("%.9f m", s.error->se3.rms) << "\n";
    }
    if (s.slam) {
        const slam::SlamCounts &c = *s.slam;
        out << "SLAM key frames: " << c.keyFrames << "\n";
        out << "SLAM map points: " << c.mapPoints << "\n";
        out << "SLAM key-frame candidates: " << c.candidates << "\n";
        out << "SLAM loop closures: " << c.loopClosures << "\n";
        out << "SLAM relocalisations: " << c.relocalizations << "\n";
        if (c.mapLoaded) out << "SLAM key frames lost on the loaded map: " << c.lost << "\n";
        if (!c.started) out << "SLAM: not started (no key-frame candidate was made: tracking never began)\n";
    }
    out << "wall time: " << format("%.3f s", s.wallSeconds) << "\n";
    out << "per frame set: "
        << (s.framesFed > 0 ? format("%.2f ms", 1000.0 * s.wallSeconds / s.framesFed) : std::string("-")) << "\n";
    const double recorded = s.lastFrameTime - s.firstFrameTime;
    out << "real-time factor: "
        << (s.framesFed > 1 && s.wallSeconds > 0 ? format("%.2f", recorded / s.wallSeconds) : std::string("-")) << "\n";
    out << "recording replayed completely: " << (report.complete() ? "yes" : "no") << "\n";
}

} // namespace replay_tool
