#ifndef VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP
#define VELMORA_TRACKER_TRACKING_FRAME_VISUALIZATION_HPP

// What the trackers and the odometry record about one frame set for the
// visualisations. The frame set owns the record; it is filled only when
// present.

#include <array>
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

// How the visual update treated one track of the frame (odometry's
// VisualUpdate::TrackDiagnostics).
struct VisualTrackDiagnostics {
    // The visual Jacobian's status (0 success, 1 zero depth, 2 negative
    // depth) and the triangulation's (0 success, 1 a known point, 2 to 6
    // failures).
    int jacobianStatus = 0;
    int triangulationStatus = 0;
    // The track store's frame-selection result.
    int selection = 0;
    bool accepted = false;
    bool dropped = false;
    // The tracker feature's two camera indices.
    std::array<int, 2> cameraIndex = {-1, -1};
    // Pixel (x, y) per window entry, entry e at [2e, 2e + 1], zero where the
    // track has no observation: observed and predicted in the feature's
    // primary camera and in the other camera.
    std::vector<float> observedPrimary;
    std::vector<float> predictedPrimary;
    std::vector<float> observedSecondary;
    std::vector<float> predictedSecondary;
};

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
    // Set by tracker control: the camera-overlap rectangles of the rig, by
    // tracking-frame position, shared and never changed once built.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    // Appended by tracker control: the tracks the tracker reported.
    std::vector<tracker::Feature> features;
    // Appended by the visual update: one record per track it processed.
    std::vector<VisualTrackDiagnostics> trackDiagnostics;
    // Set by odometry control: the frame set's two whole-set images, kept
    // alive for drawing after the frame set is reused.
    std::array<std::shared_ptr<tracker::Image>, 2> images;
    // Set by the back end: SLAM map points projected into each tracking
    // frame (by position), (-1, -1) where a camera cannot see the point; and
    // per tracked feature (in the tracker's order) the id of its map point,
    // -1 for none.
    std::vector<std::vector<tracker::Feature::Point>> slamMapPointPixels;
    std::vector<int> slamMapPointIds;
};

} // namespace odometry

#endif
