#ifndef VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP
#define VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP

// What the trackers record about one frame set for the visualisations. The
// frame set owns the record; the trackers fill it only when it is present.
// The API's visualisation helper creates it with the composed camera picture,
// and outputs made from the frame set share it; drawing only reads it.
//
// Region indices address `regions` (one camera slot each); points drawn in
// a region are in that camera's pixel coordinates, relative to the region's
// top-left corner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/feature.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace tracker {
class Image;
}

namespace odometry {

// What the visual update reports about one track it processed.
struct VisualUpdateTrack {
    // Result of building the measurement: 0 built, anything else failed.
    int result = 0;
    // Triangulation stage the track reached.
    std::uint8_t stage = 0;
    // Result of the track's frame selection.
    int selection = 0;
    // The gate accepted the track (its gate result was 0).
    bool accepted = false;
    // The track was dropped from the update.
    bool dropped = false;
    // Per camera slot, interleaved x, y pixels per window entry: the
    // observed and the predicted positions; (0, 0) marks an entry
    // without observation. Both histories have the same length.
    std::array<std::vector<double>, 2> history;
    std::array<std::vector<double>, 2> estimate;
    // Region of each slot; -1 for a track without second camera.
    std::array<int, 2> region = {0, -1};
    // Normalized innovation squared of an accepted track against the filter
    // before its update, with the noise the update used, and its degrees of
    // freedom (0: not computed).
    double innovationStatistic = 0;
    int innovationDegrees = 0;
};

// A line found in one camera's image, in that camera's pixels.
struct VisualizationSegment {
    int camera = 0;
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
};

struct FrameVisualization {
    // The composed picture of every camera of the frame set (8-bit, 3 or 4
    // channels, in the input's channel order) and where each camera slot
    // lies in it.
    cv::Mat image;
    std::vector<cv::Rect> regions;
    // The frame set's primary tracker image, for its debug views.
    std::shared_ptr<tracker::Image> trackerImage;
    // The rig's overlap rectangles, shared with tracker control: `camera`
    // picks the highlight channel, the rectangle lies in region
    // `otherCamera`.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlapAreas;
    std::vector<VisualUpdateTrack> visualUpdateTracks;
    // The tracked features handed to odometry.
    std::vector<tracker::Feature> features;
    // Per region: projected SLAM map points; and per entry of `features`
    // the index of its map point in its region's list, -1 for none.
    std::vector<std::vector<tracker::Feature::Point>> corners;
    std::vector<int> featureCorner;
    std::vector<VisualizationSegment> segments;
    // VPS fusion, parallel lists with one entry per match: the pixel of the
    // match's ray (vpsProjected), the pixel of its world point as the
    // estimate placed it before (vpsFirst) and after (vpsSecond) the
    // update, (-1, -1) where the camera cannot map one, and a status (0
    // applied, otherwise not); and the region of the VPS camera.
    std::vector<tracker::Feature::Point> vpsProjected;
    std::vector<tracker::Feature::Point> vpsFirst;
    std::vector<tracker::Feature::Point> vpsSecond;
    std::vector<int> vpsFlags;
    std::size_t vpsCamera = 0;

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
