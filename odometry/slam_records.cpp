/*
 * A factory for builds without SLAM: null when useSlam is off, otherwise fatal.
 */
#include "odometry/slam_records.hpp"

#include "core/util/logging.hpp"

namespace slam {

std::unique_ptr<Slam> Slam::createUnsupported(const odometry::Parameters &parameters) {
    if (parameters.slam.useSlam) util::fatal("Not built with support");
    return nullptr;
}

} // namespace slam
