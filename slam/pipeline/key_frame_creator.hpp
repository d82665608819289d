#ifndef VELMORA_SLAM_PIPELINE_KEY_FRAME_CREATOR_HPP
#define VELMORA_SLAM_PIPELINE_KEY_FRAME_CREATOR_HPP

// Turns one key-frame candidate from odometry into the map's pending key
// frame: odometry and map poses, cameras, the absolute-pose prior, the
// odometry link to the previous key frame with the motion uncertainty summed
// from the pose trail, observations of the odometry feature tracks with map
// points from their measured distances and the tracker's descriptors, and
// then the ORB and triangulated map points of the map-point creator.
//
// Across key frames it keeps the association between odometry tracks and map
// points, and `correction`, which carries odometry-frame poses into the map
// frame and differs from the identity only by a turn about the vertical z
// axis and a translation.
//
// Used on the SLAM thread only; nothing is locked.

#include "core/util/se3.hpp"
#include "odometry/slam_records.hpp"

#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class KeyFrameCreator {
public:
    // The counter is the pipeline's next-map-point id, shared with the
    // map-point creator (made here with the same four arguments). The first
    // frame set sizes the ORB detector. The counter, the parameters and the
    // publisher (may be null) must outlive the creator.
    static std::unique_ptr<KeyFrameCreator> create(unsigned int *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);

    virtual ~KeyFrameCreator();

    // Begins the map's pending key frame from the input. `lost`: the pipeline
    // has no valid tracking against the map; the key frame then gets no
    // previous key frame and no link, and single-view map points are not
    // re-associated. An input without trail poses throws std::out_of_range.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool lost) = 0;
    // Forgets the link of the last input (identity pose, zero uncertainty).
    virtual void finishKeyFrame() = 0;
    // The id of the next key frame; a non-positive id or one below the
    // current next id is a broken invariant (fatal).
    virtual void setNextKeyFrameId(int id) = 0;
    // Refreshes the correction from the committed map pose of the newest key
    // frame (key frame into map): the yaw and the position that carry the
    // newest odometry camera pose onto it, taken whole when keyFrameChanged
    // and otherwise blended in by slamCorrectionBlend.
    virtual void updateCorrection(const util::SE3 &committedPose, bool keyFrameChanged) = 0;
    // Forwards to the map-point creator's check, which never applies.
    virtual bool reservedCheck(const Map &map, const KeyFrame &keyFrame, const Camera &camera) = 0;
    // The odometry track of a map point, -1 when it has none.
    virtual int getTrackOfMapPoint(int mapPointId) const = 0;
    // The odometry restarted (its back end was reset): its track ids start
    // over, so no track of the old odometry stands for a map point any more.
    virtual void forgetTracks() = 0;
};

} // namespace slam

#endif
