#ifndef VELMORA_SLAM_LOOP_LOOP_CLOSURE_OPTIMIZER_HPP
#define VELMORA_SLAM_LOOP_LOOP_CLOSURE_OPTIMIZER_HPP

// Closes a loop that re-recognition or ICP proposed. The chain of key frames
// from the current one back along `previous` to the recognised key frame is
// made free; the recognised key frame, the far end of the chain and every
// key frame that an earlier loop closure linked to the chain stay fixed. The
// chain is tied to the old part of the map either by an ICP pose of the
// current key frame (which is then fixed there) or by observations of the
// matched old map points, solved in a scratch copy, and accepted only when
// no free key frame tilted by more than loopClosureOutlierThreshold degrees
// against its odometry orientation and every odometry link stayed
// consistent (with landmarks: enough landmark observations stay inliers).
// An accepted result is written into the map and the matched map points are
// merged.
//
// One thread (the SLAM stage's).

#include "core/util/se3.hpp"
#include "odometry/slam_records.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Deduplicator;
class Map;
struct KeyFrame;

class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer();

    // Re-optimises every key frame of the map (the pending one included),
    // the cameras constant, under the same acceptance tests, and writes the
    // result back when accepted.
    virtual bool optimizeWithLandmarks(Map &map, DebugPublisher::CurrentLoopClosureStats &stats) = 0;

    // The current key frame (normally the pending one) against the
    // recognised one. icpPose: the current key frame's pose (key frame into
    // map) found by ICP, or none. matches: queryIdx a map point the current
    // key frame observes, trainIdx the matched old map point. The chain walk
    // stops at the recognised key frame, at a missing odometry link, or
    // after a key-frame id gap larger than maxIdGap (when positive). Fewer
    // than two chain entries, or with `apply` fewer than minLoopClosureLinks
    // before its far end, reject at once. Returns whether the loop closure
    // was accepted (and with `apply` written back, the current key frame
    // then at the ICP pose when one was given, and the matched points
    // merged). A walk that meets a key frame without a previous one before
    // it stops is a broken map: fatal "<label>detached loop closure".
    virtual bool closeLoop(Map &map, KeyFrame &currentKeyFrame, const KeyFrame &recognizedKeyFrame,
        const std::optional<util::SE3> &icpPose, const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap,
        DebugPublisher::CurrentLoopClosureStats &stats) = 0;

    // The record must outlive the optimizer. The deduplicator (not owned)
    // merges the matched map points after an accepted loop closure; the
    // publisher may be null and only decides whether statistics are written.
    static std::unique_ptr<LoopClosureOptimizer> create(
        const odometry::Parameters &parameters, Deduplicator *deduplicator, DebugPublisher *publisher);
};

} // namespace slam

#endif
