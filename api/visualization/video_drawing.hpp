#ifndef VELMORA_API_VISUALIZATION_VIDEO_DRAWING_HPP
#define VELMORA_API_VISUALIZATION_VIDEO_DRAWING_HPP

// The video view's drawing on a copy of a frame visualisation's picture: the
// tracker image's debug views, or the overlays of the trackers, the visual
// update and the VPS fusion.
//
// Colours are red-green-blue triples written in the picture's channel
// order, which is the input's. Points are rounded to the nearest pixel
// (ties to even) and drawn with 8-connected lines. A region, corner or
// feature index outside its list is a fatal error: those indices come from
// the engine's own producers.

namespace cv {
class Mat;
}
namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry
namespace api {
struct VisualizationSettings;
}

namespace api_visualization_helpers {

// `target` holds the visualisation's picture; draws what the settings'
// video mode selects. Reads the tracker parameters visualizeDepth (tracks
// and debug views within region 0) and opticalFlowVisualization (whose
// flow predictions to show: 1 camera slot 0, 2 camera slot 1).
void drawVideoOverlays(cv::Mat &target, const odometry::FrameVisualization &visualization,
    const api::VisualizationSettings &settings, const odometry::Parameters &parameters);

} // namespace api_visualization_helpers

#endif
