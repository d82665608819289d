#ifndef VELMORA_SLAM_MAP_MAP_RECORDS_HPP
#define VELMORA_SLAM_MAP_MAP_RECORDS_HPP

// The value records of the SLAM map. The map owns every record it stores;
// callers keep references or ids. Map files write and read these fields, so
// the field lists are exact.
//
// Poses are util::SE3: a pose "maps A into B" when applied to a point of A
// (rotate, then translate) it gives B coordinates. Key-frame coordinates are
// those of the key frame's first camera; Camera::keyFrameToCamera carries
// them into each camera. Ids are int32, one space per table (key frames, map
// points, cameras, landmarks); records refer to each other by id, except
// KeyFrame::previous.
//
// The records validate nothing: ids that name nothing, a `previous` from
// another map or a quaternion of the wrong length are caught by the map's
// consistency check and NaN check.

#include "core/util/point_cloud.hpp"
#include "core/util/se3.hpp"
#include "odometry/external_pose_constraint.hpp"
#include "tracker/tracking/descriptor_observation.hpp"

#include <Eigen/Core>
#include <absl/container/inlined_vector.h>

#include <array>
#include <memory>
#include <vector>

namespace slam {

class Map;

struct KeyFrame {
    int id = 0;
    // The odometry frame the key frame was made from.
    int frameNumber = 0;
    // Seconds.
    double time = 0.0;
    // The odometry pose at creation, carried into map coordinates by the
    // key-frame creator; key frame into map. Optimisation never changes it.
    util::SE3 vioPose;
    // Key frame into map: the pose optimisation changes and every search,
    // check and export reads.
    util::SE3 pose;
    // Problem construction anchors `pose` to `vioPose` when set.
    bool hasVioPrior = false;
    // The key frame that was newest when this one was made, in the same map;
    // null for the first of a chain. Copies keep the pointer, so a key frame
    // copied into another map must be re-linked there.
    const KeyFrame *previous = nullptr;
    // Key-frame coordinates; shared between copies, may be null.
    std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
    int id = 0;
    // Map coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// One map point seen in one key frame.
struct KeyFrameObservation {
    struct KeyPoint {
        int cameraId = 0;
        // Model pixel of that camera (see Camera::Model).
        float x = 0.0f;
        float y = 0.0f;
    };

    int mapPointId = 0;
    // Metres along the first key point's ray in its camera; negative: none.
    float depth = -1.0f;
    // The depth is a stereo measurement the optimiser uses as a constraint.
    bool useDepth = false;
    // One entry per camera that sees the point, the first camera first.
    // Inline for one or two cameras (mono and stereo), so that the map's
    // hundreds of observations per key frame do not each allocate.
    absl::InlinedVector<KeyPoint, 2> keyPoints;

    // The point in map coordinates from its depth along the first key
    // point's ray: the camera comes from `map`, the key frame is placed by
    // keyFramePose. False (out untouched) for a negative depth or a pixel the
    // camera model refuses; a depth of 0 gives the camera centre. An
    // observation without key points is a broken invariant (fatal "x:17");
    // a camera the map does not hold throws std::out_of_range.
    bool unprojectWithDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const;
};

// The uncertainty of a relative pose: a 3x6 float matrix stored column by
// column; the first nine floats are the orientation uncertainty, the last
// nine the position covariance, both symmetric 3x3 blocks.
using LinkUncertainty = std::array<float, 18>;

// Relative-pose constraint between an ordered pair (a, b) of key frames, in
// practice a key frame's `previous` and the key frame. Links chain: (a, c)
// replacing (a, b) and (b, c) has pose(b, c) * pose(a, b) and the sum of the
// two uncertainties.
// KeyFrameLink::type of a relative-pose link, the only type the optimiser
// accepts.
constexpr int RELATIVE_POSE_LINK = 1;

struct KeyFrameLink {
    // 0 as created; RELATIVE_POSE_LINK once the creator filled the other
    // fields.
    int type = 0;
    // Key frame a into key frame b: inverse(Pb) * Pa for key-frame poses.
    util::SE3 pose;
    LinkUncertainty uncertainty = {};

    const util::SE3 &getPose() const { return pose; }
    const LinkUncertainty &getCovariance() const { return uncertainty; }
};

// A loop-closure constraint, stored under its first key frame. New links
// are all zero (the quaternion too) except the weight; the creator fills
// the pose and uncertainty.
struct LoopClosureLink {
    int keyFrameId = 0;
    int otherKeyFrameId = 0;
    // Same convention as KeyFrameLink::pose.
    util::SE3 pose = util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0));
    LinkUncertainty uncertainty = {};
    // Confidence in [0, 1].
    double weight = 1.0;
};

// A fiducial tag fixed in the map.
struct Landmark {
    // The tag id.
    int id = 0;
    // Tag into map.
    util::SE3 pose;
    // Corner positions in map coordinates, in the detector's corner order.
    std::vector<Eigen::Vector3d> points;
};

// One landmark seen by one camera of a key frame.
struct LandmarkObservation {
    int landmarkId = -1;
    int cameraId = 0;
    // The tag's pose relative to the observing camera, as detected.
    util::SE3 pose;
    // Corner pixels, in Landmark::points order.
    std::vector<Eigen::Vector2f> corners;
    // Every corner has a positive depth from the depth image.
    bool hasDepths = false;
    // One per corner when hasDepths, else empty.
    std::vector<float> depths;
};

// KeyFramePrior::type of an external pose constraint.
constexpr int EXTERNAL_POSE_PRIOR = 1;

// A typed prior of a key frame. Type EXTERNAL_POSE_PRIOR is an external pose
// constraint; type 2 is reserved: stored and copied, ignored by problem
// construction.
struct KeyFramePrior {
    int type = 0;
    odometry::ExternalPoseConstraint payload;

    int getType() const { return type; }
    odometry::ExternalPoseConstraint *data() { return &payload; }
    const odometry::ExternalPoseConstraint *data() const { return &payload; }
};

} // namespace slam

#endif
