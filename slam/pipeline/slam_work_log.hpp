#ifndef VELMORA_SLAM_PIPELINE_SLAM_WORK_LOG_HPP
#define VELMORA_SLAM_PIPELINE_SLAM_WORK_LOG_HPP

// The SLAM pipeline's account of its work:
//  - the counts of the engine's SLAM report (odometry/slam_report.hpp), when
//    the engine gave one: refreshed after every key-frame candidate and at
//    the shutdown, where they describe the map as saved;
//  - notes on standard error, "Velmora SLAM: ...": the events (map loaded,
//    loop closure, relocalisation, key frame lost, map saved) with
//    slamVerbose or a log verbosity of 2 or more (-logLevel=2), and one line
//    per key-frame candidate with slamVerbose or a verbosity of 3 or more;
//  - with slamDebugChecks, a check of the map's cross-references and values
//    after every candidate, which throws std::logic_error naming the key
//    frame and the first broken invariant found (the failure reaches the
//    caller with that candidate's result).
//
// Used on the SLAM thread only.

#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;
class SlamReport;

class SlamWorkLog {
public:
    // What became of one key-frame candidate.
    struct Outcome {
        int keyFrameId = 0;
        int frameNumber = 0;
        // The key frame joined the map (it may be merged into its
        // predecessor later).
        bool committed = false;
        // Tracking against the map was regained by relocalisation.
        bool relocalized = false;
        // A loop closure to this key frame was applied; -1 for none.
        int loopClosureKeyFrameId = -1;
        // A loaded, fixed map lost track at this key frame.
        bool lost = false;
        // Tracking against the map after this candidate.
        bool tracking = false;
    };

    virtual ~SlamWorkLog();
    virtual void mapLoaded(const Map &map, const std::string &path) = 0;
    virtual void candidateProcessed(const Map &map, const Outcome &outcome) = 0;
    // After the final passes and the save; `failures` are the shutdown's
    // failures, each also kept in the report.
    virtual void shutDown(const Map &map, bool saved, const std::vector<std::string> &failures) = 0;

    // The parameters are referenced; the report (may be null) is not owned.
    static std::unique_ptr<SlamWorkLog> create(const odometry::SlamParameters &parameters, SlamReport *report);
};

// The first broken invariant of the map's stored key frames and map points,
// in words, or empty: a pose or position that is not finite, an observation
// whose map point is missing or does not list the key frame as an observer
// (or the reverse), an observation without key points, a `previous` that is
// not a stored key frame.
std::string findMapInconsistency(const Map &map);

} // namespace slam

#endif
