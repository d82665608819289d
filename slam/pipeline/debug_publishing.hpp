#ifndef VELMORA_SLAM_PIPELINE_DEBUG_PUBLISHING_HPP
#define VELMORA_SLAM_PIPELINE_DEBUG_PUBLISHING_HPP

// Streams the SLAM pipeline's state to a debug publisher after every key
// frame: the current key frame's odometry pose, the latest re-recognition,
// every key frame of the map with its links, point cloud, loop-closure
// links, external pose priors and landmark observations, every map point
// with the flags below, the loop-closure statistics and the landmarks.
//
// Key-frame flags (11 bits): 1 in the last bundle-adjustment slice, 2 a
// constant key frame there, 4 the current key frame that was not committed,
// 16 the odometry pose of the current key frame (published as id -2), 1024
// the slice's anchor; 2047 (every bit) the current key frame at the pose
// re-recognition estimated (also id -2).
//
// Map-point flags: 1 fewer than two key frames observe it; 2 in the last
// bundle-adjustment slice, 4 constant there; 8 it has descriptors; 16 the
// current key frame observes it; 32 a key frame sharing a map point with the
// current one observes it; 64, 128 and 256 the key-frame creator's,
// re-recognition's and pose optimiser's per-point checks (which never apply
// here); 512 an outlier of the latest pose optimisation.
//
// ICP alignments of the step are drawn relative to the key frame each was
// aligned with: the estimate before and after alignment and that key frame's
// pose (the proximity alignment only when it carries its clouds).
//
// Without a publisher nothing is called and nothing is changed.
//
// SLAM thread only; the collaborators must outlive the object.

#include "odometry/slam_records.hpp"
#include "slam/loop/re_recognition.hpp"
#include "slam/pipeline/icp.hpp"

#include <memory>

namespace slam {

class BundleAdjuster;
class KeyFrameCreator;
class Map;
class PoseOptimizer;
struct KeyFrame;

// The ICP alignments of one key frame's step; null where none ran. The
// other key frames are named by id: culling may have removed them since
// (their alignment is then not drawn).
struct IcpAlignments {
    // The current key frame against its previous one.
    const ICP::Result *odometry = nullptr;
    // The refinement of a visual proposal, and the proposed key frame.
    const ICP::Result *loopClosure = nullptr;
    int loopClosureKeyFrameId = -1;
    // Proximity detection, and the candidate it chose.
    const ICP::Result *proximity = nullptr;
    int proximityKeyFrameId = -1;
};

class DebugPublishing {
public:
    virtual ~DebugPublishing();

    // The whole map after the current key frame's step (committed or still
    // pending); then clears the re-recognition result for the next key
    // frame (no key frame, no matches, fresh verification records, identity
    // pose, zero statistics, whose loop-closure-applied field first takes
    // `loopClosureApplied`).
    virtual void publishDebugMap(const Map &map, const KeyFrame &current, bool loopClosureApplied,
        ReRecognition::Result &reRecognitionResult, const IcpAlignments &icp = IcpAlignments()) = 0;
    // One key frame with the flags, its odometry link to the previous key
    // frame, co-visibility links to older key frames, point cloud,
    // loop-closure links, external pose priors and landmark observations.
    virtual void publishDebugKeyFrame(const Map &map, const KeyFrame &keyFrame, DebugPublisher::KeyFrameFlags flags) = 0;

    // The publisher may be null.
    static std::unique_ptr<DebugPublishing> create(DebugPublisher *publisher, KeyFrameCreator &keyFrameCreator,
        const ReRecognition &reRecognition, const PoseOptimizer &poseOptimizer, const BundleAdjuster &bundleAdjuster);
};

} // namespace slam

#endif
