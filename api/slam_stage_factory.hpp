#ifndef VELMORA_API_SLAM_STAGE_FACTORY_HPP
#define VELMORA_API_SLAM_STAGE_FACTORY_HPP

// The engine's SLAM factory: the odometry back end asks it for its SLAM stage
// (the worker over the SLAM pipeline), whose mapping output goes to the
// engine's output delivery and whose account of its work goes to the
// engine's SLAM report.

#include "odometry/slam_factory.hpp"

#include <memory>

namespace slam {
class MapperOutputSink;
class SlamReport;
} // namespace slam

namespace api {

// The sink (may be null) is not owned and must outlive every stage made; the
// report (may be null) is shared.
std::unique_ptr<odometry::SlamFactory> createSlamStageFactory(
    slam::MapperOutputSink *outputSink, std::shared_ptr<slam::SlamReport> report);

} // namespace api

#endif
