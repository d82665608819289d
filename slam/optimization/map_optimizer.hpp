#ifndef VELMORA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP
#define VELMORA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP

// The one entry point through which SLAM solves least-squares problems over
// its map: builds the problem of a map slice (slice_problem.hpp), solves it
// in place on a ProblemAdapter, and afterwards lets the caller walk the
// residuals it added, each judged against a threshold, to drop outlier
// observations or reject a link. It also exports the problem's Jacobian and
// information.
//
// Results of optimize: SOLVE_DECREASED the solve decreased the cost,
// SOLVE_NOT_DECREASED it ran without decreasing it, SOLVE_FAILED it failed
// (a degenerate orientation, an unusable termination or an excessive final
// cost). After the first two the map's key-frame poses, map points and
// variable camera quantities hold the solution; after a failure they hold
// whatever the solver left.
//
// The optimizer keeps the last problem until the next optimize or
// computeInformation: the visit operations report on it, evaluated at the
// current values of its blocks. The map, its camera models and the records'
// addresses must stay as they are in between (removing observations is
// fine: the visits skip records whose observation is gone). One thread.

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/solve_status.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer {
public:
    // Solver back ends; Ceres is the only one built.
    static constexpr std::int32_t PARAMETER_BACKEND = 0;
    static constexpr std::int32_t CERES_BACKEND = 1;

    using ReprojectionVisitor = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using PoseGraphVisitor = std::function<void(int fromKeyFrameId, int toKeyFrameId, bool consistent)>;
    using LandmarkVisitor = std::function<void(int keyFrameId, int landmarkId, bool outlier)>;

    // A null slice or one without entries means the whole map.
    virtual SolveStatus optimize(Map &map, const MapSlice *slice) = 0;
    // Each key-point residual of a map-point observation that still exists,
    // in the order added. With t = reprojectionOutlierThreshold, an outlier
    // has 2c / d > t² for its cost c (½|r|², no robust loss) and d = 3 with
    // depth, 2 without. The visitor must not be empty.
    virtual void visitReprojectionResiduals(const Map &map, const ReprojectionVisitor &visitor) = 0;
    // Each odometry-link residual (loop-closure links are not listed):
    // consistent when 2c ≤ poseGraphOutlierThreshold. The map is not read.
    virtual void visitPoseGraphResiduals(const Map &map, const PoseGraphVisitor &visitor) = 0;
    // Each landmark observation that still exists: an outlier as soon as one
    // of its corner residuals has c > t²; one without residuals is none.
    virtual void visitLandmarkResiduals(const Map &map, const LandmarkVisitor &visitor) = 0;
    // Reserved; no effect.
    virtual void reservedHook() = 0;
    // Forwards the three values to the adapter's hook of the same name.
    virtual void auxiliaryHook(void *first, void *second, void *third) = 0;
    // Builds the problem of the slice and linearises it at the current
    // values (the outputs of ProblemAdapter::computeInformation, each may be
    // null); returns the total cost, losses applied.
    virtual double computeInformation(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
        Eigen::VectorXd *residuals, Eigen::MatrixXd *information, Eigen::VectorXd *informationVector) = 0;
    virtual std::int32_t getBackend() const = 0;
    virtual ~MapOptimizer();

    // Backend PARAMETER_BACKEND lets the record decide (the alternative
    // back end with useAlternativeOptimizer, else Ceres). A back end that is
    // not built is fatal ("built without support %d"): the configuration
    // check refuses the setting before anything runs. The record must
    // outlive the optimizer. Writes a warning when useVioAbsolutePrior is
    // set together with useAbsolutePosePrior or useLandmarks, which leave
    // the odometry absolute prior out.
    static std::unique_ptr<MapOptimizer> create(const odometry::Parameters &parameters, std::int32_t backend);
};

} // namespace slam

#endif
