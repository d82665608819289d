#ifndef VELMORA_ODOMETRY_SLAM_FACTORY_HPP
#define VELMORA_ODOMETRY_SLAM_FACTORY_HPP

// How the back end obtains its SLAM stage. The stage's interface
// (slam::Slam) is part of the odometry-to-SLAM contract below the SLAM layer,
// but its implementation and the mapping-output sink it feeds live above
// odometry: the engine hands a factory down to the back end, which asks it
// for a stage when SLAM is on.

#include "odometry/slam_records.hpp"

#include <memory>

namespace odometry {

struct Parameters;

class SlamFactory {
public:
    virtual ~SlamFactory() = default;
    // The parameters are referenced by the stage and must outlive it. May
    // throw what building the stage throws (an invalid cpuAffinity list).
    virtual std::unique_ptr<slam::Slam> create(const Parameters &parameters) = 0;
};

} // namespace odometry

#endif
