#ifndef VELMORA_SLAM_LOOP_LOOP_CLOSURE_RANSAC_HPP
#define VELMORA_SLAM_LOOP_LOOP_CLOSURE_RANSAC_HPP

// Geometric verification of re-recognition matches: each match pairs a map
// point of the current key frame with an older map point. The current key
// frame's image of its point (in one camera) and the older point's map
// position make a 2-D/3-D correspondence; a robust pose search finds the
// camera pose that explains most of them, and only the matches it counts as
// inliers survive, made one-to-one.
//
// One thread (the SLAM stage's); scratch storage is reused between calls.

#include "core/util/se3.hpp"
#include "odometry/slam_records.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

class LoopClosureRansac {
public:
    // What one verification found.
    struct Result {
        // Map coordinates into the key frame's coordinates (the inverse of
        // the key-frame pose the verification estimates); the identity unless
        // the verification succeeded.
        util::SE3 pose;
        // The pose search found a pose with at least minLoopClosure-
        // ReprojectionMatches inliers and the matches were narrowed to them.
        bool success = false;
        // Debug output, filled only when a debug publisher is set: the pose
        // search's two stage flags (its candidate and its alignment stage
        // produced the pose), one entry per match in score order, the
        // estimate (map into the camera), and the pose search's camera-to-map
        // poses of its sample-consensus and aligned stages.
        std::array<bool, 2> flags = {false, false};
        std::vector<DebugPublisher::VerificationMatch> debugMatches;
        Eigen::Matrix4f debugTransform = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f debugRansacPose = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f debugAlignedPose = Eigen::Matrix4f::Identity();

        // Back to the state before any verification.
        void reset();
    };

    virtual ~LoopClosureRansac();

    // Verifies the matches (queryIdx a map point of the key frame, trainIdx
    // the older map point, distance the score; imgIdx is not read) with the
    // observations whose first key point lies in `camera`; matches seen
    // first in another camera, or whose pixel the camera refuses, take no
    // part and cannot survive. The matches are sorted by score first (stable).
    // On success the list holds the inliers, one per current and one per
    // older map point (the smaller score wins), and result.pose the
    // estimate; otherwise the list is empty. A matched point of the key frame
    // that it does not observe (or observes without key points) is a broken
    // map and throws std::out_of_range.
    virtual void verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        std::vector<cv::DMatch> &matches, Result &result) = 0;

    // The pose search reads the record's absolute-pose RANSAC settings (with
    // a minimum inlier ratio of 0.01) and minLoopClosureReprojectionMatches;
    // the record must outlive the object. The seed is kept in a generator of
    // its own, from which verification draws nothing. The publisher may be
    // null.
    static std::unique_ptr<LoopClosureRansac> create(
        const odometry::Parameters &parameters, int seed, DebugPublisher *publisher);
};

} // namespace slam

#endif
