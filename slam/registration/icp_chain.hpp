#ifndef VELMORA_SLAM_REGISTRATION_ICP_CHAIN_HPP
#define VELMORA_SLAM_REGISTRATION_ICP_CHAIN_HPP

// Iterative closest point over prepared clouds: match every reading point
// to its nearest reference point, weigh the matches, let the error
// minimiser take one step, and repeat until a checker ends the iterations.
// The clouds are not filtered here; callers prepare them.

#include "slam/registration/data_points.hpp"
#include "slam/registration/error_minimizers.hpp"
#include "slam/registration/kd_tree_matcher.hpp"
#include "slam/registration/outlier_filters.hpp"
#include "slam/registration/performance_inspector.hpp"
#include "slam/registration/rigid_transformation.hpp"
#include "slam/registration/transformation_checkers.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace slam {
namespace registration {

class IcpChain {
public:
    IcpChain();
    ~IcpChain();

    std::unique_ptr<KDTreeMatcher> matcher;
    std::vector<std::shared_ptr<const OutlierFilter>> outlierFilters;
    std::shared_ptr<ErrorMinimizer> errorMinimizer;
    std::vector<std::unique_ptr<TransformationChecker>> transformationCheckers;
    RigidTransformation transformation;
    // Null unless statistics are wanted.
    std::unique_ptr<PerformanceInspector> inspector;

    // The transform that maps the reading onto the reference, starting from
    // the identity. Throws ConvergenceError when a checker finds the estimate
    // out of bounds or no match survives the outlier filters, and
    // TransformationError when the estimate stops being a rigid transform.
    Eigen::Matrix4f align(const DataPoints &reading, const DataPoints &reference);

    // Iterations of the last align (also when it threw).
    int lastIterationCount() const { return iterations; }

private:
    int iterations = 0;
};

} // namespace registration
} // namespace slam

#endif
