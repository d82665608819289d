#include "api/visualization/visualized_output.hpp"

namespace api {

const odometry::FrameVisualization *frameVisualizationOf(const velmora::VioOutput *output) {
    const auto *visualized = dynamic_cast<const VisualizedOutput *>(output);
    return visualized ? visualized->getFrameVisualization() : nullptr;
}

ImuBiasMeans biasMeansOf(const velmora::VioOutput &output) {
    const auto *visualized = dynamic_cast<const VisualizedOutput *>(&output);
    return visualized ? visualized->getBiasMeans() : ImuBiasMeans();
}

} // namespace api
