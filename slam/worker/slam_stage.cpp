/*
 * Binds the stage wrapper, threaded or inline, to the synchronous pipeline and its output sink,
 * behind the plain Slam interface.
 */
#include "slam/worker/slam_stage.hpp"

#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/worker/async_slam.hpp"

namespace slam {

std::unique_ptr<Slam> createSlamStage(const odometry::Parameters &parameters, MapperOutputSink *outputSink) {
    return std::make_unique<AsyncSlam<SyncSlam, MapperOutputSink>>(parameters, outputSink);
}

} // namespace slam
