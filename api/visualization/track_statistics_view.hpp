#ifndef VELMORA_API_VISUALIZATION_TRACK_STATISTICS_VIEW_HPP
#define VELMORA_API_VISUALIZATION_TRACK_STATISTICS_VIEW_HPP

// Where feature tracks begin and end, as four stacked grey-level heat maps
// (recent origins, recent losses, all-time origins, all-time losses), each
// normalised to its own maximum, with white separators and labels.

#include "tracker/tracking/track_statistics.hpp"

namespace cv {
class Mat;
}

namespace api_visualization_helpers {

// `target` becomes a one-channel float picture with 0.2 pixels per input
// pixel of a histogram cell; empty histograms give an empty picture.
void drawTrackStatistics(cv::Mat &target, const tracker::TrackStatistics::Histograms &statistics);

} // namespace api_visualization_helpers

#endif
