#ifndef VELMORA_API_VISUALIZATION_POSE_VIEW_HPP
#define VELMORA_API_VISUALIZATION_POSE_VIEW_HPP

// The pose view: every pose source of a pose history seen from above (top
// half, x right and y up), and two windows that follow the current position
// (bottom left x-y, bottom right x-z), with the engine's pose trail, current
// poses, covariance ellipses, the output's point features, a scale bar per
// panel and bars of the IMU bias estimates. Before drawing, the other
// sources are turned about the vertical and shifted onto a reference source
// (the engine's track, or the GNSS track when a GNSS-fused track is shown).
//
// Colours are red-green-blue triples written in the picture's channel
// order; points are rounded to the nearest pixel (ties to even).

#include <velmora/types.hpp>

#include <vector>

namespace cv {
class Mat;
}
namespace velmora {
class VioOutput;
}
namespace api {
class PoseHistoryHandler;
}

namespace api_visualization_helpers {

// Draws nothing before the first output (`latest` null). Writes the styles
// back to the history when a source first had poses or the sources were
// first aligned. `thickLines` makes trails, headings and bars one pixel
// thicker.
void drawPoseView(cv::Mat &target, const velmora::VioOutput *latest, api::PoseHistoryHandler &history, bool thickLines);

// Turns `source` about the vertical and shifts it so that its samples lie on
// `reference`'s samples of the same times: pairs are the reference samples
// strictly inside the common time span with the first source sample not
// earlier; the rotation is the mean horizontal angle between the paired
// positions about their centroids. Without pairs nothing changes; all-zero
// orientations stay all zero.
void alignTrail(std::vector<velmora::Pose> &source, const std::vector<velmora::Pose> &reference);

} // namespace api_visualization_helpers

#endif
