#ifndef VELMORA_SLAM_OPTIMIZATION_SLICE_PROBLEM_HPP
#define VELMORA_SLAM_OPTIMIZATION_SLICE_PROBLEM_HPP

// Turns a slice of a SLAM map into a least-squares problem on a
// ProblemAdapter, and keeps the lists of the residuals it added so that the
// map optimizer can judge observations and links after the solve.
//
// The parameter blocks are the map's own storage: key-frame `pose`
// (translation, then the quaternion's x, y, z, w), map-point `position`,
// each camera's `keyFrameToCamera` and its model's intrinsics. Solving the
// problem therefore changes the map in place, and nothing else may change
// the map, its camera models or the records' addresses while a problem
// exists over them. A camera with variable intrinsics projects through a
// function that lends the candidate intrinsics to the model for one call and
// restores the model's own afterwards, so the models must not be used by
// another thread during a solve either.
//
// Weights, in the order the residuals are added for each key frame:
//  - reprojection without depth: the model's focal-length scale over
//    slamVisualNoise (noise units per normalized unit);
//  - reprojection with depth: diag(1, 1, b / stereoBaselineScale) /
//    slamVisualNoise with b the distance between the map's first two cameras
//    (zero with fewer than two cameras, so depth terms then weigh nothing);
//  - odometry and loop-closure links: the upper Cholesky factor of the
//    inverse of the link's uncertainty, scaled as squareRootInformation-
//    FromUncertainty describes;
//  - priors: from their covariances or the configured standard deviations.
// An uncertainty that gives no usable weight (a singular covariance, an
// inverse that is not positive definite, a non-finite entry) leaves its term
// out, with one warning per SliceProblem: links and priors come from trails
// and map files, where zero blocks occur, and a non-finite weight must never
// reach the solver.

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/reprojection_residuals.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <vector>

namespace odometry {
struct SlamParameters;
}

namespace slam {
namespace optimization {

// One key point of a map-point observation that produced a residual.
struct ReprojectionResidualRecord {
    int keyFrameId = 0;
    int mapPointId = 0;
    int cameraId = 0;
    // Copied from the observation: the residual has the third (depth) row.
    bool useDepth = false;
    ProblemAdapter::ResidualBlockId residual = nullptr;
};

// One landmark observation; one residual per landmark corner that produced
// one.
struct LandmarkResidualRecord {
    int keyFrameId = 0;
    int landmarkId = 0;
    int cameraId = 0;
    std::vector<ProblemAdapter::ResidualBlockId> residuals;
};

// The link from a key frame's previous key frame to it. Loop-closure links
// get no record.
struct PoseGraphResidualRecord {
    int fromKeyFrameId = 0;
    int toKeyFrameId = 0;
    ProblemAdapter::ResidualBlockId residual = nullptr;
};

class SliceProblem {
public:
    // Both must outlive this object.
    SliceProblem(const odometry::SlamParameters &parameters, ProblemAdapter &adapter);
    SliceProblem(const SliceProblem &) = delete;
    SliceProblem &operator=(const SliceProblem &) = delete;

    // Resets the adapter and builds the problem of the slice (null or
    // without entries: the whole map) from scratch, then calls the adapter's
    // onProblemBuilt. Key frames and map points are looked up with the
    // pending ones included. Ids the map does not hold fail inside the map;
    // a key-frame prior of a type other than 1 or 2 is fatal ("unsupported
    // %d"), an odometry link of a type other than 1 is fatal ("x:355"), and a
    // depth observation on a camera whose intrinsics are variable blocks is
    // fatal ("x:110": there is no such residual; the configuration check
    // refuses the settings that lead there).
    void setProblem(Map &map, const MapSlice *slice);

    // The state of the last setProblem; residual handles are good until the
    // next one.
    const MapSlice &slice() const { return problemSlice; }
    const std::vector<ReprojectionResidualRecord> &reprojectionResiduals() const { return reprojectionRecords; }
    const std::vector<LandmarkResidualRecord> &landmarkResiduals() const { return landmarkRecords; }
    const std::vector<PoseGraphResidualRecord> &poseGraphResiduals() const { return poseGraphRecords; }

private:
    using ResidualBlockId = ProblemAdapter::ResidualBlockId;

    void addEntryBlocks(Map &map);
    void addKeyFrameTerms(Map &map, KeyFrame &keyFrame);
    void addMapPointTerms(Map &map, MapPoint &mapPoint);
    void addCameraBlocks(Camera &camera, bool constant);
    // The camera's intrinsics take part as variables in this problem's
    // observation passes; projection is its function or null.
    bool variableCamera(int cameraId, const ProjectionFunction *&projection) const;
    ResidualBlockId addReprojectionResidual(Map &map, KeyFrame &keyFrame, double *point, int cameraId,
        const Eigen::Vector2f &pixel, bool useDepth, float depth, bool variable, const ProjectionFunction *projection);
    void addOdometryLinkResidual(Map &map, KeyFrame &keyFrame, const KeyFrameLink &link);
    ResidualBlockId addPoseGraphResidual(KeyFrame &a, KeyFrame &b, const util::SE3 &relativePose,
        const LinkUncertainty &uncertainty, float uncertaintyScale, double *weight);
    void addPriors(Map &map, KeyFrame &keyFrame);
    // A camera a residual refers to must be registered, or the solver would
    // take its placement as a free block; cameras outside the slice enter as
    // constants.
    void requireCameraBlocks(Map &map, int cameraId);
    // Passes `usable` through; the first false writes the one warning.
    bool usableWeight(bool usable);

    const odometry::SlamParameters &parameters;
    ProblemAdapter &adapter;

    MapSlice problemSlice;
    absl::flat_hash_set<MapSlice::Entry> problemEntries;
    std::vector<ReprojectionResidualRecord> reprojectionRecords;
    std::vector<LandmarkResidualRecord> landmarkRecords;
    std::vector<PoseGraphResidualRecord> poseGraphRecords;
    // Node-based: residuals keep pointers to the functions.
    absl::node_hash_map<int, ProjectionFunction> cameraProjections;
    // Where a projection function keeps the model's own intrinsics while it
    // lends the candidate ones to the model.
    std::vector<double> intrinsicsScratch;
    // Cameras registered as blocks in this problem.
    absl::flat_hash_set<int> registeredCameras;
    std::vector<int> observingKeyFrames;

    Eigen::Matrix3f stereoWeight = Eigen::Matrix3f::Zero();
    int firstCameraId = -1;
    bool warnedUnusableWeight = false;
};

// The square-root information U (upper triangular, UᵀU = C⁻¹) of the 6x6
// covariance C = diag(B / a², (‖A‖_F / b²) I): rows 0-2 position, 3-5
// orientation; A is an orientation uncertainty (only its Frobenius norm is
// used), B a position covariance. False, with `out` unspecified, when C is
// singular, its inverse is not positive definite or an entry is not finite.
bool squareRootInformationFromUncertainty(const Eigen::Matrix3f &orientationCovariance,
    const Eigen::Matrix3f &positionCovariance, float positionScale, float orientationScale,
    Eigen::Matrix<float, 6, 6> &out);

// The rotation that turns the viewing ray through the normalized point onto
// the optical axis (0, 0, 1), and 1 / max(depth, minimumDepth).
void rayRotationAndInverseDepth(const Eigen::Vector2f &normalizedPoint, float depth, float minimumDepth,
    Eigen::Matrix3f &rayRotation, float &inverseDepth);

// Two vectors that with the unit direction u form an orthonormal basis
// (u × e, normalised, with e the coordinate axis of u's smallest component,
// then u × that).
void makeTangentBasis(const Eigen::Vector3f &direction, Eigen::Vector3f &first, Eigen::Vector3f &second);

} // namespace optimization
} // namespace slam

#endif
