#ifndef VELMORA_SLAM_REGISTRATION_ERROR_MINIMIZERS_HPP
#define VELMORA_SLAM_REGISTRATION_ERROR_MINIMIZERS_HPP

// One step of an alignment: the rigid transform that best moves the matched
// reading points onto their reference partners, with the covariance of that
// estimate.
//
// The covariance is sigma^2 (J^T J)^-1 evaluated at the new estimate, where
// J holds the derivatives of the weighted residuals with respect to a small
// rotation (rotation vector, radians) about the centroid of the matched
// points and a translation (metres), parameters ordered rotation then
// translation. Rotating about the centroid rather than the coordinates'
// origin keeps the translation block independent of where the clouds lie in
// the map: about a far origin, every rotation uncertainty would turn into
// translation uncertainty along its lever arm. sigma^2 is the
// residuals' mean square over the degrees of freedom left. Directions the
// matches do not constrain get the variance of the weakest constrained
// direction divided by 1e-12, so ratios of eigenvalues stay finite and
// near 0 for a degenerate scene. A 4-DoF step leaves the roll and pitch
// rows and columns zero.

#include "slam/registration/data_points.hpp"
#include "slam/registration/kd_tree_matcher.hpp"
#include "slam/registration/outlier_filters.hpp"

#include <Eigen/Core>

#include <memory>

namespace slam {
namespace registration {

using Covariance6d = Eigen::Matrix<double, 6, 6>;

class ErrorMinimizer {
public:
    virtual ~ErrorMinimizer();

    // The transform (reading into reference coordinates) that minimises the
    // error over the points of non-zero weight. The caller guarantees at
    // least one such point.
    virtual Eigen::Matrix4d compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Weights &weights) = 0;

    // Of the last compute; zero before the first.
    const Covariance6d &getCovariance() const { return covariance; }

protected:
    Covariance6d covariance = Covariance6d::Zero();
};

// Sum of squared distances along the reference normals. With force4Dof only
// the rotation about the z axis (the map's vertical) and the translation
// are estimated. The reference needs normals (a broken invariant otherwise).
std::unique_ptr<ErrorMinimizer> createPointToPlaneWithCovErrorMinimizer(bool force4Dof);

// Sum of squared point distances, solved in closed form (SVD of the
// cross-covariance of the centred points).
std::unique_ptr<ErrorMinimizer> createPointToPointWithCovErrorMinimizer();

} // namespace registration
} // namespace slam

#endif
