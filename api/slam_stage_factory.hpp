#ifndef VELMORA_API_SLAM_STAGE_FACTORY_HPP
#define VELMORA_API_SLAM_STAGE_FACTORY_HPP

// The engine's SLAM factory: the odometry back end asks it for its SLAM stage
// (the worker over the SLAM pipeline), whose mapping output goes to the
// engine's output delivery.

#include "odometry/slam_factory.hpp"

#include <memory>

namespace slam {
class MapperOutputSink;
}

namespace api {

// The sink (may be null) is not owned and must outlive every stage made.
std::unique_ptr<odometry::SlamFactory> createSlamStageFactory(slam::MapperOutputSink *outputSink);

} // namespace api

#endif
