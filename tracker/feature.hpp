#ifndef VELMORA_TRACKER_FEATURE_HPP
#define VELMORA_TRACKER_FEATURE_HPP

// The record in which every tracker reports one feature track, the status
// codes shared by the trackers, the RANSAC pipeline and odometry, and the
// argument record of the optical-flow tracker.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Frame;
class FrameSet;
struct OverlapRect;

// Status of one observation of a track. The numbers are part of the contract
// with odometry and the visualisations, so they never change.
enum TrackStatus : std::uint32_t {
    TRACK_NO_OBSERVATION = 0,
    TRACK_VALID = 1,
    // A second-camera observation gained by a track that had only one in the
    // previous frame set.
    TRACK_VALID_LATE_STEREO = 2,
    TRACK_LOST = 3,
    TRACK_RANSAC_OUTLIER = 4,
    TRACK_OUT_OF_IMAGE = 5,
    // Outside the usable image area, refused by the camera model, or outside
    // the camera-overlap region.
    TRACK_OUTSIDE_AREA = 6,
    TRACK_EPIPOLAR_FAILED = 7,
    TRACK_CULLED = 8,
    TRACK_MASKED = 9,
};

inline bool isValidTrackStatus(std::uint32_t status) {
    return status == TRACK_VALID || status == TRACK_VALID_LATE_STEREO;
}

struct Feature {
    // Pixel position, centre of the top-left pixel at (0, 0).
    struct Point {
        float x = 0;
        float y = 0;
    };

    // Unique for the life of the tracker; -1 until the track is admitted.
    std::int32_t id = -1;
    // Per observation: index into the frame set's tracking-frame list; -1 = none.
    std::array<std::int32_t, 2> cameraIndex = {-1, -1};
    std::array<std::uint32_t, 2> status = {TRACK_NO_OBSERVATION, TRACK_NO_OBSERVATION};
    std::array<Point, 2> point = {{{-1.0f, -1.0f}, {-1.0f, -1.0f}}};
    // Metres along the ray of observation 0; -1 = no depth.
    float depth = -1.0f;
    // Frame sets in which the track has been reported (capped by the tracker).
    std::uint64_t age = 0;
    // Frame number of the frame set in which the record was last updated.
    std::int32_t frameNumber = -1;
    // Owned by the descriptor tracker; -1 in optical-flow records.
    std::array<std::int32_t, 2> keypointIndex = {-1, -1};

    // Alive while the first observation is valid.
    bool isAlive() const { return isValidTrackStatus(status[0]); }
    bool isStereo() const { return isValidTrackStatus(status[0]) && isValidTrackStatus(status[1]); }
    bool isMono() const { return isValidTrackStatus(status[0]) && !isValidTrackStatus(status[1]); }
};

// Predicts where each source point, seen in `sourceFrame` `sourceAge` frame
// sets back, lies in `targetFrame` `targetAge` frame sets back. Writes exactly
// one point per source point, in order; unpredicted points are copied as is.
using FeaturePredictionHook = std::function<void(
    const std::vector<Feature::Point> &sourcePoints,
    const std::vector<int> &trackIds,
    const Frame &sourceFrame,
    const Frame &targetFrame,
    int sourceAge,
    int targetAge,
    std::vector<Feature::Point> &predictedPoints)>;

// Argument of the optical-flow tracker's track call, filled by odometry's
// tracker control.
struct TrackerInput {
    std::shared_ptr<FrameSet> frameSet;
    const std::vector<OverlapRect> *overlaps = nullptr;
    // Null, or a hook holding no function: no prediction, the flow starts
    // from the source positions.
    const FeaturePredictionHook *predictionHook = nullptr;
    // Two predicted 4x4 camera-to-world poses, or null.
    const Eigen::Matrix4d *predictedPoses = nullptr;
    // The frame set's visualisation record the tracker appends to, or null.
    odometry::FrameVisualization *visualization = nullptr;
};

} // namespace tracker

#endif
