#ifndef VELMORA_SLAM_FEATURES_TRIANGULATOR_HPP
#define VELMORA_SLAM_FEATURES_TRIANGULATOR_HPP

// New map points from the ORB key points of a key frame: across two key
// frames of one camera (two viewing rays and the key frames' relative pose),
// or within one frame set (a depth image, or optical flow into the second
// camera and the rig's fixed extrinsics).
//
// Every accepted key point becomes a map point with the next id of the
// shared counter, one descriptor observation per pyramid level of the key
// point and one observation by the key frame (the pending key frame's map
// points are added as pending map points). Failures of single key points
// (conversions, triangulation, error tests) drop the key point silently.

#include "core/util/se3.hpp"
#include "slam/features/descriptors.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

// The point seen along ray f1 of camera B and ray f0 of camera A, where
// T = [R | t] maps camera-A coordinates into camera-B coordinates, by the
// inverse-depth-weighted midpoint of the two rays (Lee and Civera). `out` is
// in camera-B coordinates and written only on success. The rays need not be
// unit vectors. False when the point is behind either camera (cheirality),
// when |X| <= minDistance or |X| > maxDistance, and when the geometry is
// degenerate (parallel rays, no baseline), which shows as a coefficient or
// point that is not finite.
bool triangulateTwoRays(const Eigen::Vector3d &f1, const Eigen::Vector3d &f0, const Eigen::Matrix4d &T,
    Eigen::Vector3d &out, double minDistance, double maxDistance);

class Triangulator {
public:
    // The frame set is the first one of the session: it gives the stereo
    // overlap rectangle of the first camera's image (from the overlap of
    // frame 1 with frame 0 of its camera frames, else its image frames).
    // The counter and the parameters must outlive the triangulator.
    static std::unique_ptr<Triangulator> create(
        const tracker::FrameSet &frameSet, unsigned int *nextMapPointId, const odometry::Parameters &parameters);

    virtual ~Triangulator();

    // Two views of one camera. `matches` index `previous` by trainIdx and
    // `current` by queryIdx (Descriptors::matchKeyPoints with previous as
    // train); relativePose maps the previous key frame's coordinates into
    // the new key frame's. A match is accepted when the two rays meet in
    // front of both cameras, the point projects in both and its larger
    // normalized-image error is at most triangulationMaxError, and the views
    // measure its depth: the point at infinity along the current ray must
    // miss the previous ray by more than that error (else the rays are too
    // nearly parallel to place the point along them); each accepted
    // match makes a map point for `current`'s key point, observed by keyFrame
    // without depth constraint. On return `matches` holds the accepted
    // matches with their squared error as distance, sorted by it and reduced
    // to one per queryIdx and per trainIdx. Returns the number accepted
    // (before the reduction). An index past either list throws
    // std::out_of_range before anything is created.
    virtual std::size_t triangulateMatches(Map &map, const Camera &camera, float focalLength,
        std::vector<cv::DMatch> &matches, const std::vector<MultiLevelKeyPoint> &previous,
        const std::vector<MultiLevelKeyPoint> &current, const util::SE3 &relativePose, const KeyFrame &keyFrame) = 0;

    // One frame set. With a depth image on the first frame (and
    // useSecondCamera off) a key point takes the depth at its pixel, within
    // (minTriangulationDistance, maxTriangulationDistance]. Otherwise it is
    // tracked into the second camera's image by optical flow (from its pixel
    // at predictionDepth when stereoFlowPrediction is set) and triangulated
    // with the rig's extrinsics; with matchNonStereoKeyPoints a key point
    // outside the stereo overlap goes to nonStereo instead. On return
    // keyPoints holds the key points that became map points, in input order,
    // and mapPointIds their new ids. Returns their number. Stereo tracking of
    // a frame set with fewer than two frames throws std::out_of_range.
    virtual std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &first,
        const Camera &second, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
        std::vector<MultiLevelKeyPoint> &nonStereo, std::vector<int> &mapPointIds, const KeyFrame &keyFrame) = 0;

    // Debug drawing hook; this system draws nothing and returns a copy of
    // the first image.
    virtual cv::Mat renderTriangulation(const cv::Mat &first, const cv::Mat &second) = 0;
};

} // namespace slam

#endif
