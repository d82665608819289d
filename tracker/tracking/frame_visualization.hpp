#ifndef VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP
#define VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP

// What the trackers record about one frame set for the visualisations. The
// frame set owns the record; the trackers fill it only when it is present.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/feature.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace odometry {

struct FrameVisualization {
    // Per tracking frame, by its position in the frame set's tracking-frame
    // list (not its frame index): track id -> the position the motion
    // prediction gave before optical flow.
    std::vector<std::map<std::int32_t, tracker::Feature::Point>> predictions;
    // The tracker's lists before and after propagation.
    std::vector<tracker::Feature> previousTracks;
    std::vector<tracker::Feature> currentTracks;
    // Parallel lists: a stereo pair's source and target pixels and the
    // epipolar curve of the source pixel in the target camera.
    std::vector<tracker::Feature::Point> epipolarSources;
    std::vector<tracker::Feature::Point> epipolarTargets;
    std::vector<std::vector<tracker::Feature::Point>> epipolarCurves;
    // Per tracking frame, by position: the mask of that camera's detector in
    // its last call, exclusion squares included, when the tracker parameter
    // visualizeDetectionMask is set (empty matrices otherwise).
    std::vector<cv::Mat> detectionMasks;
    std::unique_ptr<tracker::TrackStatistics::Histograms> trackStatistics;
    // Filled by odometry's observation intake: every track of the newest
    // frame with its first-camera pixels over the odometry's frame window,
    // newest first.
    std::map<std::int32_t, std::vector<tracker::Feature::Point>> trackHistories;
};

} // namespace odometry

#endif
