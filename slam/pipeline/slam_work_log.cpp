/*
 * Keeps running counts of the SLAM work, passes them to a report and writes notes to the log. Each
 * event updates and publishes the counts before its notes are written, so the report is not behind
 * the log. How much is noted depends on two verbosity thresholds. After a candidate the map can
 * also be checked for broken cross references between key frames and map points; that check only
 * reads the map, and a problem it finds is thrown as an exception.
 */
#include "slam/pipeline/slam_work_log.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/slam_report.hpp"
#include "slam/map/map.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace slam {

SlamWorkLog::~SlamWorkLog() = default;

namespace {

constexpr const char *kNotePrefix = "Velmora SLAM: ";

class SlamWorkLogImpl final : public SlamWorkLog {
public:
    // The parameters are kept by reference and must outlive the log. The report may be null:
    // counting goes on, but nothing is published.
    SlamWorkLogImpl(const odometry::SlamParameters &parameters, SlamReport *report)
        : parameters(parameters), report(report) {
        counts.started = true;
        publish();
    }

    void mapLoaded(const Map &map, const std::string &path) override {
        counts.mapLoaded = true;
        counts.keyFrames = static_cast<std::int64_t>(map.keyFrameCount());
        counts.mapPoints = static_cast<std::int64_t>(map.mapPointCount());
        publish();
        if (events()) {
            note("map loaded from %s: %zu key frames, %zu map points; relocalising against it", path.c_str(),
                map.keyFrameCount(), map.mapPointCount());
        }
    }

    void candidateProcessed(const Map &map, const Outcome &outcome) override {
        ++counts.candidates;
        // The outcomes are tested independently, so a candidate that relocalised and also closed a
        // loop adds to both counts. Key frame id 0 is a valid loop target; a negative id means no
        // loop was closed.
        if (outcome.relocalized) ++counts.relocalizations;
        if (outcome.loopClosureKeyFrameId >= 0) ++counts.loopClosures;
        if (outcome.lost) ++counts.lost;
        // Sizes are read from the map each time, not added up, so they fall when key frames or
        // points are removed.
        counts.keyFrames = static_cast<std::int64_t>(map.keyFrameCount());
        counts.mapPoints = static_cast<std::int64_t>(map.mapPointCount());
        publish();

        if (events()) {
            if (outcome.relocalized) {
                note("key frame %d (frame %d): relocalised against the map", outcome.keyFrameId, outcome.frameNumber);
            }
            if (outcome.loopClosureKeyFrameId >= 0) {
                note("key frame %d (frame %d): loop closed to key frame %d", outcome.keyFrameId, outcome.frameNumber,
                    outcome.loopClosureKeyFrameId);
            }
            if (outcome.lost) {
                note("key frame %d (frame %d): lost track of the fixed map; relocalising", outcome.keyFrameId,
                    outcome.frameNumber);
            }
        }
        if (everyCandidate()) {
            note("key frame %d (frame %d): %s, %s; map: %zu key frames, %zu map points", outcome.keyFrameId,
                outcome.frameNumber, outcome.committed ? "added" : "not added",
                outcome.tracking ? "tracking" : "not tracking", map.keyFrameCount(), map.mapPointCount());
        }
        // Runs last, so the counts and notes of this candidate are already out when the exception
        // leaves.
        if (parameters.slamDebugChecks) {
            const std::string problem = findMapInconsistency(map);
            if (!problem.empty()) {
                throw std::logic_error("slamDebugChecks: after key frame " + std::to_string(outcome.keyFrameId) +
                                       " (frame " + std::to_string(outcome.frameNumber) + ") the map is inconsistent: " +
                                       problem);
            }
        }
    }

    void shutDown(const Map &map, bool saved, const std::vector<std::string> &failures) override {
        counts.mapSaved = saved;
        counts.keyFrames = static_cast<std::int64_t>(map.keyFrameCount());
        counts.mapPoints = static_cast<std::int64_t>(map.mapPointCount());
        publish();
        // Failures go to the report alone; without one they are dropped here, and no note mentions
        // them.
        if (report) {
            for (const std::string &failure : failures) report->addShutdownFailure(failure);
        }
        if (events() && saved) {
            note("map saved to %s: %zu key frames, %zu map points", parameters.mapSavePath.c_str(),
                map.keyFrameCount(), map.mapPointCount());
        }
    }

private:
    // slamVerbose turns on both levels of notes. Otherwise verbosity 2 gives the events, and 3
    // adds the line for every candidate.
    bool events() const { return parameters.slamVerbose || util::logVerbosity() >= 2; }
    bool everyCandidate() const { return parameters.slamVerbose || util::logVerbosity() >= 3; }

    // The attribute counts the hidden this as argument 1, so the format is 2 and its values start
    // at 3. Text beyond 511 characters is cut, as a long map path can cause. The finished text is
    // passed on through "%s" so that a percent sign in a path is not read as a format again.
    void note(const char *format, ...) const __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        util::logWarnWithPrefix(kNotePrefix, "%s", text);
    }

    void publish() {
        if (report) report->setCounts(counts);
    }

    const odometry::SlamParameters &parameters;
    SlamReport *const report;
    SlamCounts counts;
};

// One NaN or infinity in the translation or the quaternion is enough to fail.
bool isFinite(const util::SE3 &pose) { return pose.t.allFinite() && pose.q.coeffs().allFinite(); }

} // namespace

std::unique_ptr<SlamWorkLog> SlamWorkLog::create(const odometry::SlamParameters &parameters, SlamReport *report) {
    return std::make_unique<SlamWorkLogImpl>(parameters, report);
}

// Stops at the first problem and returns its description; an empty string means both passes
// succeeded.
std::string findMapInconsistency(const Map &map) {
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        const std::string name = "key frame " + std::to_string(id);
        if (!isFinite(keyFrame.pose)) return name + " has a pose that is not finite";
        // Compares addresses, not just ids: a previous pointer to a different object with the same
        // id fails too, with the same message.
        if (keyFrame.previous && map.findKeyFrame(keyFrame.previous->id, false) != keyFrame.previous) {
            return name + " follows key frame " + std::to_string(keyFrame.previous->id) + ", which is not in the map";
        }
        for (const int mapPointId : map.getMapPointIdsOfKeyFrame(id)) {
            // Existence is tested first, so the observer lookup below is made just for points the
            // map holds.
            if (!map.hasMapPoint(mapPointId, false)) {
                return name + " observes map point " + std::to_string(mapPointId) + ", which is not in the map";
            }
            if (!map.getObservingKeyFrames(mapPointId).contains(id)) {
                return name + " observes map point " + std::to_string(mapPointId) +
                       ", which does not list it as an observer";
            }
            const KeyFrameObservation *observation = map.findObservation(id, mapPointId);
            if (!observation || observation->keyPoints.empty()) {
                return name + " has an observation of map point " + std::to_string(mapPointId) + " without key points";
            }
        }
    }
    for (const auto &[id, mapPoint] : map.mapPoints()) {
        const std::string name = "map point " + std::to_string(id);
        if (!mapPoint.position.allFinite()) return name + " has a position that is not finite";
        // The opposite direction finds links the first pass cannot see: if point 9 lists key frame
        // 4 but key frame 4 has no observation of it, the loop above never reaches that pair.
        for (const int keyFrameId : map.getObservingKeyFrames(id)) {
            if (!map.findKeyFrame(keyFrameId, false)) {
                return name + " lists key frame " + std::to_string(keyFrameId) + " as an observer, which is not in the map";
            }
            if (!map.hasObservation(keyFrameId, id)) {
                return name + " lists key frame " + std::to_string(keyFrameId) +
                       " as an observer without an observation";
            }
        }
    }
    return "";
}

} // namespace slam
