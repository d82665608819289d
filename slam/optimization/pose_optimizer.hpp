#ifndef VELMORA_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP
#define VELMORA_SLAM_OPTIMIZATION_POSE_OPTIMIZER_HPP

// Refines the pose of one key frame (normally the pending one) against the
// map before it is committed: the key frame alone is variable, its previous
// key frame and the map points it observes are constants, so the solve
// moves nothing but this pose. Reprojection outliers found on the way are
// taken out of the live map and remembered until the next refinement.
//
// A key frame that carries an external pose constraint (a key-frame prior of
// type 1) is instead solved together with every key frame of the map, the
// cameras constant and no map point in the problem, and the whole result is
// written back.
//
// The live map is never solved in place: the slice is copied into a scratch
// map owned by the optimizer and the result copied back. One thread (the
// SLAM stage's).

#include <opencv2/core/mat.hpp>

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct KeyFrame;

class PoseOptimizer {
public:
    virtual ~PoseOptimizer();

    // True when the refinement succeeded; the key frame's `pose` is then the
    // optimised one (with an external pose constraint every key frame of the
    // map may have moved). False, with the key frame's pose unchanged, when
    // the solve failed, or (unless poseOnly, and only with
    // visualKeyFrameStage) when fewer than minMapPoints usable map points
    // (observed by two key frames or more, with descriptors) or fewer than
    // minPoseInliers reprojection inliers were found; outlier observations
    // removed before that stay removed. With poseOnly no map point enters the
    // problem: the key frame is held only by the link to its constant
    // predecessor and its gravity prior (its odometry prior is dropped), and
    // the outlier set keeps its content.
    virtual bool optimize(Map &map, KeyFrame &keyFrame, bool poseOnly) = 0;
    // The debug view of the latest refinement; nothing is drawn, the image
    // comes back as a copy.
    virtual cv::Mat debugImage(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;
    // A per-map-point check kept for callers that forward to it; it never
    // applies here and always answers false.
    virtual bool reservedCheck(int mapPointId) const = 0;
    // The map point lost an observation as a reprojection outlier in the
    // latest refinement that used map points.
    virtual bool isOutlier(int mapPointId) const = 0;

    // The record must outlive the optimizer.
    static std::unique_ptr<PoseOptimizer> create(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
