#ifndef VELMORA_API_VISUALIZATION_VISUALIZED_OUTPUT_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZED_OUTPUT_HPP

// What the views draw of an output beyond the public record: the frame
// visualisation of the frame set it was made at and the filter's IMU bias
// means. Only the engine's own outputs (InternalAPI::Output) carry them; the
// views draw outputs of any other origin without these parts.

#include "api/output.hpp"

namespace api {

// Null for outputs that are not the engine's or carry none.
const odometry::FrameVisualization *frameVisualizationOf(const velmora::VioOutput *output);
// The neutral means for outputs that are not the engine's.
ImuBiasMeans biasMeansOf(const velmora::VioOutput &output);

} // namespace api

#endif
