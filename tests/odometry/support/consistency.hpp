#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_CONSISTENCY_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_CONSISTENCY_HPP

// Consistency of the odometry filter on synthetic clips: the normalized
// estimation error squared (NEES) of the IMU pose and velocity against the
// ground truth and the filter's own covariance, per frame and averaged over
// runs that differ only in their sensor noise.
//
// For a consistent filter the errors are zero-mean with the covariance the
// filter reports, so a d-dimensional NEES is chi-square distributed with d
// degrees of freedom: its mean is d, and the mean over N independent runs
// lies inside [chi2(0.025, dN) / N, chi2(0.975, dN) / N] with 95 %
// probability. An over-confident filter shows averages far above that band.
//
// Errors are taken in a world aligned with the filter's where the filter
// starts (yaw and position: the directions no measurement fixes, which the
// filter's first pose defines with no uncertainty), so drift in those
// directions is compared with the covariance the filter grew for it. The
// orientation error is the rotation vector of
// R_true R_estimate^T (world frame); the filter's 4 x 4 quaternion
// covariance is carried onto it by the derivative of that map.

#include "codegen/parameters.hpp"
#include "projected_tracks.hpp"
#include "synthetic_control_run.hpp"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora_test {

// One frame output of one run.
struct FrameConsistency {
    int frame = 0;
    double time = 0;
    bool tracking = false;
    // The picture showed no motion (the still-view test of tracker control).
    bool stillView = false;
    // NEES of the 6-dof pose (orientation, position), of the orientation and
    // position alone, and of the velocity. Not a number before the alignment
    // or when the output is not TRACKING.
    double poseNees = 0;
    double orientationNees = 0;
    double positionNees = 0;
    double velocityNees = 0;
    // The orientation NEES split into heading (about the vertical, 1 dof)
    // and tilt (2 dof), the position NEES into horizontal (2) and vertical (1).
    double yawNees = 0;
    double tiltNees = 0;
    double horizontalNees = 0;
    double verticalNees = 0;
    // Errors in the aligned world: metres, degrees, metres per second.
    double positionError = 0;
    double orientationError = 0;
    double velocityError = 0;
    // The heading (rotation about the vertical) error alone, degrees.
    double yawError = 0;
    // The filter's standard deviations: position (m, x y z) and heading (deg).
    Eigen::Vector3d positionStd = Eigen::Vector3d::Zero();
    double yawStd = 0;
    // The errors as vectors (truth minus estimate, aligned world: metres,
    // radians as the rotation vector of R_true R_estimate^T, metres per
    // second) and the filter's standard deviations of each axis, with those
    // of the biases (IMU frame). Unlike the NEES, these are kept for outputs
    // that are not TRACKING too, once the truth is aligned: a stretch the
    // filter coasts through on the IMU alone shows how its error grows.
    bool hasErrors = false;
    // The output's own estimate in the filter's world (orientation
    // world-to-IMU, w first), and the alignment that put the truth there:
    // truth in the filter's world = alignRotation * truth + alignTranslation.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Matrix3d alignRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d alignTranslation = Eigen::Vector3d::Zero();
    Eigen::Vector3d positionErrorVector = Eigen::Vector3d::Zero();
    Eigen::Vector3d orientationErrorVector = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocityErrorVector = Eigen::Vector3d::Zero();
    Eigen::Vector3d orientationStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocityStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasStd = Eigen::Vector3d::Zero();
    // Bias estimates and truth at this frame (IMU frame).
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d trueGyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d trueAccelerometerBias = Eigen::Vector3d::Zero();
};

// The normalized innovation squared of one accepted visual track.
struct TrackInnovation {
    double time = 0;
    double statistic = 0;
    int degrees = 0;
    // The frames whose observations of the track the update used (its
    // primary camera), and the time from the oldest of them to the newest;
    // -1 when the output's trail does not reach the oldest.
    int frames = 0;
    double span = -1;
};

// The tracker's pixel errors along the tracks the visual update used, per
// camera and image axis: each track's older observations against the true
// projection of the surface point its newest observation shows (in the
// window's densely kept part, frames one apart). Differences to the newest
// observation see no error the whole track shares, only what changes along
// it: white errors give a correlation of 0.5 between two observations of a
// track, errors that drift as a random walk more (about 0.69 over 16
// frames), with a variance that grows with the time between them. Errors
// two tracks share in one frame (same camera, axis and window entry) show in
// the cross-track correlation: 0 when each track errs on its own, 1 when all
// err alike, so that more tracks add no information about them. The flow
// scale is the least-squares factor of the errors on the true image motion
// from the newest observation: 0 for a tracker without a systematic
// under- or over-estimate of the motion.
struct TrackErrorMoments {
    // Sums over coordinates: error squared, products of two errors of one
    // track (same camera and axis), and the time to the newest observation.
    double squares = 0;
    long squareCount = 0;
    double products = 0;
    long productCount = 0;
    double lagSeconds = 0;
    // Products of two tracks' errors at the same camera, axis and entry.
    double crossProducts = 0;
    long crossCount = 0;
    // Sums of error x true motion and true motion squared.
    double errorTimesMotion = 0;
    double motionSquares = 0;
    void add(const TrackErrorMoments &other) {
        crossProducts += other.crossProducts;
        crossCount += other.crossCount;
        errorTimesMotion += other.errorTimesMotion;
        motionSquares += other.motionSquares;
        squares += other.squares;
        squareCount += other.squareCount;
        products += other.products;
        productCount += other.productCount;
        lagSeconds += other.lagSeconds;
    }
    double rms() const { return squareCount > 0 ? std::sqrt(squares / double(squareCount)) : 0.0; }
    double correlation() const {
        return productCount > 0 && squares > 0 ? (products / double(productCount)) / (squares / double(squareCount))
                                                : 0.0;
    }
    double crossCorrelation() const {
        return crossCount > 0 && squares > 0 ? (crossProducts / double(crossCount)) / (squares / double(squareCount))
                                              : 0.0;
    }
    double flowScale() const { return motionSquares > 0 ? errorTimesMotion / motionSquares : 0.0; }
    // The random walk's deviation after one second (pixels), were the
    // errors one.
    double drift() const { return lagSeconds > 0 ? std::sqrt(squares / lagSeconds) : 0.0; }
};

struct ConsistencyRun {
    std::vector<FrameConsistency> frames; // one per frame output, in order
    std::vector<TrackInnovation> innovations;
    TrackErrorMoments trackErrors;
    Accuracy accuracy;                    // position-and-yaw aligned ATE of the run
    double seSe3Ate = 0;                  // ATE after full rotation and translation alignment
    double orientationRms = 0;            // degrees, over the tracking outputs
    int trackingOutputs = 0;
    int outputs = 0;
};

// Runs the clip through odometry control without the "vio" thread and
// measures each frame output. The frames are the rendered pictures
// (renderAll), or, with `tracks`, tracks of the scene's points with white
// pixel noise (no rendering needed).
ConsistencyRun measureConsistency(const SyntheticClip &clip, const odometry::Parameters &parameters,
    const ProjectedTrackOptions *tracks = nullptr);

// The per-frame averages over runs: frames that were TRACKING in every run.
struct AverageConsistency {
    std::vector<double> time;
    std::vector<double> poseNees;
    std::vector<double> orientationNees;
    std::vector<double> positionNees;
    std::vector<double> velocityNees;
    int runs = 0;
    // 95 % band of the N-run average of a chi-square variable with 6 and 3
    // degrees of freedom.
    double poseLower = 0, poseUpper = 0;
    double threeLower = 0, threeUpper = 0;
};
AverageConsistency averageConsistency(const std::vector<ConsistencyRun> &runs);

// The accepted tracks' innovations of all runs: the mean of statistic /
// degrees (1 for a consistent filter), and the share of tracks whose
// statistic exceeds the 95 % quantile of its degrees of freedom (5 % for a
// consistent filter; the gate removes some of the tail).
struct InnovationSummary {
    int tracks = 0;
    double meanNormalized = 0;
    double shareAbove95 = 0;
};
InnovationSummary summarizeInnovations(const std::vector<ConsistencyRun> &runs);

// Quantile p of the chi-square distribution with k degrees of freedom
// (Wilson-Hilferty; within 1 % for k >= 3 in the tails used here).
double chiSquareQuantile(double p, double k);

} // namespace velmora_test

#endif
