/*
 * Reaches the engine-only parts of an output through a checked downcast; the visualisation pointer
 * is borrowed, so callers must keep the output alive.
 */
#include "api/visualization/visualized_output.hpp"

namespace api {

const odometry::FrameVisualization *frameVisualizationOf(const velmora::VioOutput *output) {
    // Casting a null pointer gives null, so views may ask before their first output.
    const auto *own = dynamic_cast<const InternalAPI::Output *>(output);
    return own ? own->frameVisualization.get() : nullptr;
}

ImuBiasMeans biasMeansOf(const velmora::VioOutput &output) {
    const auto *own = dynamic_cast<const InternalAPI::Output *>(&output);
    return own ? own->biasMeans : ImuBiasMeans();
}

} // namespace api
