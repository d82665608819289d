#ifndef VELMORA_SLAM_PIPELINE_ICP_HPP
#define VELMORA_SLAM_PIPELINE_ICP_HPP

// Refines the relative pose of two key frames by aligning their point
// clouds (iterative closest point on the registration module), and accepts
// the refinement only when the aligned clouds overlap enough and the
// estimate is well conditioned.
//
// Key-frame clouds are converted once (normals, octree subsampling) and kept
// in key-frame coordinates in a cache of at most maxKeyFrames entries (the
// smallest id leaves first); a cached cloud never changes, also when the key
// frame's own cloud does. Settings are read from the parameter record at
// each use; the registration modules are built once at construction.
//
// Single-threaded: the cache and the installed error minimiser are
// unsynchronised state, used from the SLAM pipeline's thread only.

#include "slam/map/map_records.hpp"
#include "slam/registration/data_points.hpp"

#include "core/util/se3.hpp"

#include <memory>
#include <string>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapSearch;

class ICP {
public:
    struct Result {
        // The alignment was accepted.
        bool success = false;
        // Key frame B into key frame A after alignment; meaningful only on
        // success.
        util::SE3 relativePose;
        // The link uncertainty the caller supplied, copied through.
        LinkUncertainty uncertainty = {};
        // Key frame B into key frame A from the two map poses before the
        // alignment.
        util::SE3 priorRelativePose;
        // The clouds as aligned, for inspection; no operation of this
        // component fills them.
        std::shared_ptr<const registration::DataPoints> cloudA;
        std::shared_ptr<const registration::DataPoints> cloudB;
    };

    virtual ~ICP();

    // Aligns B's cloud with A's, each placed by its key frame's map pose.
    // Only the ids, map poses and point clouds of the key frames are read.
    // minOverlap: share of the smaller cloud's points that must keep a match
    // after alignment; minEigenRatio: smallest over largest eigenvalue of
    // the translation covariance; fourDof: estimate yaw and translation only
    // (point-to-plane minimisation only).
    virtual Result compute(const KeyFrame &keyFrameA, const KeyFrame &keyFrameB, const LinkUncertainty &uncertainty,
        float minOverlap, float minEigenRatio, bool fourDof) = 0;

    // ---- The SLAM pipeline's refinements. Each returns the pose of B in
    // A's frame (A the earlier or older key frame); the map is only read.

    // The odometry link from A (B's previous key frame) to the new key frame
    // B: B's own cloud against A's trail of icpVioKeyFrames key frames, both
    // placed by their map poses, with icpVioMinOverlap, icpVioMinEigenRatio
    // and icpVioFourDof. Fails without aligning when the map has no link
    // from A to B; the result then carries no uncertainty. On success the
    // uncertainty is that link's.
    virtual Result refineVioTransform(const Map &map, const KeyFrame &keyFrameA, const KeyFrame &keyFrameB) = 0;
    // A visual loop closure: the trail of the current key frame B (placed by
    // the pose the loop closure proposed for it, key frame into map) against
    // the neighbourhood of the recognised key frame A (placed by its map
    // pose), icpLoopClosureKeyFrames each, six degrees of freedom. The
    // uncertainty is left unset.
    virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &keyFrameA, const KeyFrame &keyFrameB,
        const util::SE3 &proposedPoseB) = 0;
    // A loop closure by geometry alone, tried at most once per
    // icpProximityInterval seconds of key-frame time after the last success:
    // the nearest key frame by cloud centroid within icpProximityRadius,
    // among those not within the icpProximityMaxCandidates key frames that
    // precede B along `previous`, is written to `candidate` (null for none)
    // and its neighbourhood aligned with B's trail (icpProximityKeyFrames
    // each). `candidate` is left alone when the interval has not passed. The
    // uncertainty is left unset. Needs the map search.
    virtual Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &keyFrameB) = 0;

    // ---- Cloud assembly and alignment, for the pipeline's refinement
    // operations.

    // The key frame's converted cloud (through the cache) placed by the
    // pose (key frame into the wanted coordinates); empty without a cloud,
    // when the conversion fails or when the pose cannot be applied.
    virtual registration::DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &pose) = 0;
    // The key frame's cloud with those of up to count - 1 key frames before
    // it (along `previous`, while the map links each to its successor),
    // subsampled again, then placed by the pose.
    virtual registration::DataPoints trailCloud(const KeyFrame &keyFrame, const util::SE3 &pose, int count,
        const Map &map) = 0;
    // The key frame's cloud with those of up to ceil(count / 2) key frames
    // before it and as many after it, subsampled again, then placed by the
    // pose.
    virtual registration::DataPoints neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3 &pose,
        const Map &map, int count) = 0;
    // Aligns cloud B with cloud A (both in the same coordinates); on
    // success bToA maps B onto A. operationName names the caller in
    // warnings.
    virtual bool alignAndValidate(const registration::DataPoints &cloudA, const registration::DataPoints &cloudB,
        float minOverlap, float minEigenRatio, bool fourDof, const std::string &operationName, util::SE3 &bToA) = 0;
    // Transforms the cloud in place by the pose; false (cloud unchanged)
    // when the pose is no rigid transform even after projection.
    virtual bool applyTransformation(registration::DataPoints &cloud, const util::SE3 &pose) = 0;

    // The parameter record and the map search must outlive the object.
    static std::unique_ptr<ICP> create(const odometry::Parameters &parameters, MapSearch *mapSearch);
};

} // namespace slam

#endif
