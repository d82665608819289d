#ifndef VELMORA_SLAM_PIPELINE_KEY_FRAME_DECISION_HPP
#define VELMORA_SLAM_PIPELINE_KEY_FRAME_DECISION_HPP

// Whether a key frame adds anything to the map, and its removal with the
// odometry links around it merged into one. The pipeline asks about the
// previous key frame once the next one is committed.
//
// Used on the SLAM thread only.

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Map;
struct KeyFrame;

// True to keep the stored key frame k, false when it is redundant: an older
// key frame (smaller id) lies within keyFrameRedundancyDistance of it and
// views within keyFrameRedundancyAngle of its viewing axis (the third column
// of the pose's rotation). Kept regardless: a key frame with loop-closure
// links stored under it; with `testLandmarks`, one that observes landmarks;
// one with an external pose prior whose previous key frame has none.
bool keyFrameDecision(const Map &map, const KeyFrame &k, const odometry::SlamParameters &parameters,
    bool testLandmarks);

// Removes the stored key frame `keyFrameId`. When its previous key frame p
// and the key frame `currentKeyFrameId` are linked to it by odometry links
// (p, k) and (k, current), the two become one relative-pose link (p, current)
// with the composed pose and the element-wise sum of the uncertainties.
void dropKeyFrame(Map &map, int currentKeyFrameId, int keyFrameId);

} // namespace slam

#endif
