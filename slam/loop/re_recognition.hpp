#ifndef VELMORA_SLAM_LOOP_RE_RECOGNITION_HPP
#define VELMORA_SLAM_LOOP_RE_RECOGNITION_HPP

// Finds the current key frame in parts of the map that its local map does
// not cover: old map points that the key frame should see are matched to
// the key frame's own map points (by descriptor, or by reprojection with a
// given pose), the matches are verified geometrically twice, and the old key
// frame that shares the most verified matches is named together with a
// refined pose of the current key frame. Relocalisation, loop-closure search
// and the single-shot localizer use it.
//
// One thread (the SLAM stage's). Working storage is reused between calls,
// and one piece of state carries over on purpose: the map points that the
// previous call's key frame saw in its search camera are not candidates of
// the next call.

#include "core/util/se3.hpp"
#include "odometry/slam_records.hpp"
#include "slam/loop/loop_closure_ransac.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

class ReRecognition {
public:
    // Filled by both match operations; the caller owns and keeps it.
    struct Result {
        // The recognised key frame, or null.
        const KeyFrame *keyFrame = nullptr;
        // Verified matches: queryIdx a map point of the current key frame,
        // trainIdx the matched old map point, distance the descriptor score.
        std::vector<cv::DMatch> matches;
        // The verification the final matches passed.
        LoopClosureRansac::Result firstVerification;
        // Working record of the second verification.
        LoopClosureRansac::Result secondVerification;
        // The match started from the key frame's own pose.
        bool usedKeyFramePose = false;
        // Estimated pose of the current key frame (key frame into map); the
        // key frame's own pose until a recognition succeeds.
        util::SE3 pose;
        // Counts of this attempt, continued by the loop-closure optimizer;
        // the candidate, key-frame point, vote and distance counts are
        // written only with a debug publisher.
        DebugPublisher::CurrentLoopClosureStats stats;
    };

    virtual ~ReRecognition();

    // Candidates are the map points, with descriptors, of the stored key
    // frames at least minLoopClosureKeyFrameGap seconds older than the key
    // frame, outside its local map (the key frames sharing 50 map points or
    // more with it), that it does not observe, that project into `camera`
    // at the key frame's pose and that were described from within 60 degrees
    // of the camera's current view of them. With tryKeyFramePose the
    // key frame's own pose is tried first; with tryDescriptors the key
    // frame's map points are matched to the candidates by descriptor and
    // verified, and the verified pose is tried. The key frame may be the
    // map's pending one.
    virtual void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        bool tryKeyFramePose, bool tryDescriptors, Result &result) = 0;
    // The same over every stored map point with descriptors, by descriptor;
    // every key frame but this one votes, whatever its age (the map may come
    // from another session, with a clock of its own).
    virtual void matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) = 0;
    // A per-map-point check kept for callers that forward to it; it never
    // applies here and always answers false.
    virtual bool reservedCheck(int mapPointId) const = 0;
    // The debug view of the latest attempt; nothing is drawn: the image comes
    // back (a header sharing the pixels).
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;

    // Reads randomSeed for the verification's generator. The record must
    // outlive the object; the publisher may be null.
    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
