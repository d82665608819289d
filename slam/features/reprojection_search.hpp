#ifndef VELMORA_SLAM_FEATURES_REPROJECTION_SEARCH_HPP
#define VELMORA_SLAM_FEATURES_REPROJECTION_SEARCH_HPP

// Finds, for features seen by one camera of one key frame, the existing map
// points they are images of. Candidate map points and features are compared
// as unit viewing rays in the camera: only pairs within
// `reprojectionSearchAngle` of each other are compared by descriptor, and a
// pair of descriptors only when their scales (logDistance) and viewing
// directions are compatible. A bucket grid over the sphere-to-square mapping
// of the rays keeps the comparisons local.

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class DescriptorObservation;
class Map;
struct Camera;
struct KeyFrame;
struct MapPoint;

// One descriptor of a feature to be matched. A feature with several
// descriptors (pyramid levels, or a map point's descriptor observations) is
// a run of consecutive entries with the same groupId; the run's first entry
// gives the pixel and must have an observation for the run to be searched.
struct KeyPointWithDescriptorObservation {
    // Image pixel of the camera (not a model pixel).
    Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
    int groupId = 0;
    // The descriptor with its viewDirection and logDistance; null: none.
    const DescriptorObservation *observation = nullptr;
};

// Maps a ray (x, y, z) to the unit square: u = (x / (1 + z) + 1) / 2, v the
// same with y. False when 1 + z < 1e-6 (the ray points backwards) or the
// result leaves [0, 1) in either coordinate.
bool sphereToSquare(const Eigen::Vector3d &ray, Eigen::Vector2d &uv);

class ReprojectionSearch {
public:
    // Reads reprojectionSearchAngle (degrees), reprojectionSearchRatio and
    // orbScaleFactor; keeps a reference to the parameters, which must outlive
    // the search.
    static std::unique_ptr<ReprojectionSearch> create(const odometry::SlamParameters &parameters);

    virtual ~ReprojectionSearch();

    // Matches the key points against the map points named by mapPointIds
    // (pending ones included) that have descriptors and pass the filter,
    // seen by the camera of the key frame (keyFrame.pose, the camera's
    // keyFrameToCamera). Each feature run yields at most one match per
    // nearby map point: queryIdx = index of the run's first entry, trainIdx
    // = map-point id, distance = the smallest Hamming distance over the
    // compatible descriptor pairs, at most reprojectionSearchRatio x the
    // descriptor's bits. The result is sorted by distance (stable); with
    // `unique` it is reduced greedily to one match per feature and per map
    // point. It is good until the next search. An empty filter throws
    // std::bad_function_call; the camera must have a model.
    virtual const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
        const Camera &camera, const std::vector<int> &mapPointIds,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        const std::function<bool(const MapPoint &)> &filter, bool unique) = 0;

    // A check kept for callers that forward to it; it never applies here and
    // always answers false.
    virtual bool reservedCheck(const Map &map, const KeyFrame &keyFrame, const Camera &camera) = 0;

    // Debug drawing hook; this system draws nothing and returns a copy.
    virtual cv::Mat renderReprojection(const cv::Mat &image) = 0;
};

} // namespace slam

#endif
