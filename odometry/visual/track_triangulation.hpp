#ifndef VELMORA_ODOMETRY_VISUAL_TRACK_TRIANGULATION_HPP
#define VELMORA_ODOMETRY_VISUAL_TRACK_TRIANGULATION_HPP

// Triangulation of one feature track over the camera poses of the filter's
// trail, with the derivatives of the world point that the visual Jacobian
// chains into the measurement Jacobian.
//
// Three methods share one input and one result record:
//  - stereo-point fusion, for tracks whose observations carry stereo points
//    (information-weighted mean of the per-frame stereo points, moved into a
//    reference camera in inverse-depth form);
//  - anchored inverse-depth Gauss-Newton, the default for the others, which
//    carries the derivatives through its initial guess and every iteration;
//  - linear least squares over the viewing rays, selected by configuration.
//
// Derivative parameters: per observation i, the trail position (3) and the
// trail orientation quaternion (4, w x y z) of observation i's window entry,
// and the camera-IMU time shift, which moves every observation's normalized
// coordinates by (shift) x (its normalized velocity). Observations of one
// entry in two cameras each carry their own entry; the visual Jacobian adds
// them into that entry's columns.
//
// The three methods differ in how a camera centre c = p - M^T t follows an
// orientation change. Gauss-Newton moves it inside its iterations but keeps
// it fixed in the two-view initial guess and the final anchor-to-world step;
// the stereo and linear methods keep it fixed throughout. With a zero
// IMU-to-camera translation all of them give the exact derivative of the
// returned point.
//
// A track needs at least two observations and parallel lists of one length
// (isTriangulableTrack); otherwise every method returns NO_INFORMATION. No method returns success
// with a point or derivative that is not finite.

#include "odometry/visual/camera_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <utility>
#include <vector>

namespace odometry {

class DebugObserver;
struct Parameters;

enum TriangulationStatus : int {
    TRIANGULATION_SUCCESS = 0,
    // Set by the visual update for a point taken from stored state.
    TRIANGULATION_STORED_POINT = 1,
    TRIANGULATION_BEHIND_CAMERA = 2,
    // No usable information: a (numerically) singular system, an
    // ill-conditioned Gauss-Newton normal matrix, a non-finite result, or a
    // track too short to triangulate.
    TRIANGULATION_NO_INFORMATION = 3,
    TRIANGULATION_NOT_CONVERGED = 4,
    // Set by the visual update for a point outside its distance limits.
    TRIANGULATION_DISTANCE_LIMIT = 5,
    TRIANGULATION_AT_ANCHOR = 6,
};

struct TriangulationInput {
    std::vector<ObservationPair> observations;
    // Parallel to observations; the caller's buffers, not owned.
    const std::vector<Eigen::Vector2d> &normalizedCoordinates;
    // Per second of time shift.
    const std::vector<Eigen::Vector2d> &normalizedVelocities;
    const std::vector<CameraPoseRecord> &cameraPoses;
    // TrackStore::selectTrackFrames' result; 1: every selected entry's
    // first-camera observation, then all second-camera ones.
    int selectionResult = 2;
    // The stereo-fusion method may be used.
    bool stereo = false;
    bool computeDerivatives = false;
    bool computeTimeShiftDerivative = false;
};

struct TriangulationResult {
    // World frame.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Entry i: dX / d(trail position of observation i's entry).
    std::vector<Eigen::Matrix3d> positionDerivatives;
    // Entry i: dX / d(trail orientation w, x, y, z of observation i's entry).
    std::vector<Eigen::Matrix<double, 3, 4>> orientationDerivatives;
    // dX / d(time shift).
    Eigen::Vector3d timeShiftDerivative = Eigen::Vector3d::Zero();
};

// Work storage of the methods, owned by the visual update and passed to every
// call; nothing in it carries meaning from one call to the next. The
// Gauss-Newton matrices are sized once for the longest possible track (two
// observations in each of the trail length + 1 window entries), so a call
// allocates nothing.
class TriangulationWorkspace {
public:
    explicit TriangulationWorkspace(const Parameters &parameters);

    const Parameters *parameters;
    // Gauss-Newton, K = 7 (observations) + 1 columns: the derivative of the
    // estimate, and per iteration the derivative of the step's right-hand
    // side through the parameters directly (the gradient's derivative minus
    // the normal matrix's derivative times the step).
    Eigen::MatrixXd estimateDerivative;
    Eigen::MatrixXd gradientDerivative;
    // Gauss-Newton, per observation: its rotation and offset relative to the
    // anchor and their derivatives by its own and the anchor's orientation
    // (nine of each per observation), fixed while the track iterates.
    std::vector<Eigen::Matrix3d> viewRotations;
    std::vector<Eigen::Vector3d> viewOffsets;
    // Stereo fusion: derivative of the information vector (3 x K) and
    // matrix (3 x 3K), K = 7 (stereo pairs) + 1.
    Eigen::MatrixXd informationVectorDerivative;
    Eigen::MatrixXd informationMatrixDerivative;
    // Stereo fusion: observation index pairs of one window entry, and the
    // entries already paired.
    std::vector<std::pair<int, int>> stereoPairs;
    std::vector<std::int64_t> pairedFrames;
};

// Triangulates one track: stereo fusion when the input's stereo flag and
// useStereoTriangulation are set; otherwise Gauss-Newton, or the linear
// method when useLinearTriangulation is set. debug may be null.
TriangulationStatus triangulateTrack(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug);

TriangulationStatus triangulateTrackStereo(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug);

TriangulationStatus triangulateTrackGaussNewton(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug);

TriangulationStatus triangulateTrackLinear(const TriangulationInput &input, TriangulationResult &result);

// At least two observations, and the four lists of the input of one length.
bool isTriangulableTrack(const TriangulationInput &input);

// Cheirality: true when the point has a negative depth in any of the
// cameras. A depth of exactly zero counts as in front.
bool isBehindAnyCamera(const Eigen::Vector3d &point, const std::vector<CameraPoseRecord> &records);

// The world point of inverse-depth parameters (alpha, beta, rho) in the
// anchor camera: c + M^T (alpha, beta, 1) / rho.
Eigen::Vector3d inverseDepthToWorld(const Eigen::Vector3d &parameters, const CameraPoseRecord &anchor);

} // namespace odometry

#endif
