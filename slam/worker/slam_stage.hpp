#ifndef VELMORA_SLAM_WORKER_SLAM_STAGE_HPP
#define VELMORA_SLAM_WORKER_SLAM_STAGE_HPP

// The SLAM stage of a session with SLAM on: the worker of async_slam.hpp
// driving the synchronous pipeline. The stage's interface sits below the SLAM
// layer (odometry hands candidates over), so its factory lives here, where
// the mapping-output sink is known.

#include "odometry/slam_records.hpp"

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class MapperOutputSink;

// The parameters are referenced and must outlive the stage; the sink may be
// null. With `slamThread` the worker thread starts at once (an invalid
// `cpuAffinity` list is thrown from here).
std::unique_ptr<Slam> createSlamStage(const odometry::Parameters &parameters, MapperOutputSink *outputSink);

} // namespace slam

#endif
