#include "odometry/ekf_inertial.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"

namespace odometry {

std::unique_ptr<EKFInertial> createEKFInertial(
    const Parameters &parameters, const Eigen::MatrixXd &covariance, const EkfStateLayout &layout) {
    (void)covariance;
    if (parameters.odometry.useUnscentedPropagation) {
        // The unscented strategy is created here.
        return nullptr;
    }
    const int inertialSize = layout.index(EkfVariable::CAM);
    switch (inertialSize) {
    case 16:
    case 17:
    case 19:
    case 20:
        // The linearised strategy for this inertial size is created here.
        return nullptr;
    default:
        util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
    }
}

} // namespace odometry
