#ifndef VELMORA_API_VISUALIZATION_VISUALIZED_OUTPUT_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZED_OUTPUT_HPP

// What the views draw of an engine output beyond the public record: the
// frame visualisation of the frame set it was made at and the filter's IMU
// bias means. The engine's output record derives from this class; the views
// find it with dynamic_cast and draw outputs of any other origin without
// these parts.

#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

namespace odometry {
struct FrameVisualization;
}

namespace api {

struct ImuBiasMeans {
    velmora::Vector3d gyroscopeAdditive;     // rad/s
    velmora::Vector3d accelerometerAdditive; // m/s^2
    // Per-axis scale; (1, 1, 1) is the neutral transform.
    velmora::Vector3d accelerometerTransform{1, 1, 1};
};

class VisualizedOutput : public velmora::VioOutput {
public:
    // Null when the frame set carried none. Lives as long as the output.
    virtual const odometry::FrameVisualization *getFrameVisualization() const = 0;
    virtual ImuBiasMeans getBiasMeans() const = 0;
};

// Null for outputs that are not VisualizedOutputs or carry none.
const odometry::FrameVisualization *frameVisualizationOf(const velmora::VioOutput *output);
// The neutral means for outputs that are not VisualizedOutputs.
ImuBiasMeans biasMeansOf(const velmora::VioOutput &output);

} // namespace api

#endif
