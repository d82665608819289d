#ifndef VELMORA_API_VISUALIZATION_POSE_HISTORY_HPP
#define VELMORA_API_VISUALIZATION_POSE_HISTORY_HPP

// The trails a pose view draws side by side: the engine's own output poses
// (source 0), their GNSS-fused east-north-up positions (source 2) and poses
// of other sources (ground truth, external trackers, GNSS receivers, other
// systems' recorded poses), each with a drawing style.
//
// Source ids with a style, as a new handler has them:
//   0 "Our", 1 "Ground truth", 2 "Our ENU", 5 11 12 13 14 18 "External",
//   6 "Our prev", 7 "GPS", 8 "RTK-GPS", 9 "Altitude", 10 "VPS", 15 "Varjo",
//   16 "VIVE tracker", 17 "robot", 19 "Unknown".
//
// Outputs arrive on the thread that delivers them and the drawing reads
// copies on the caller's thread: every operation takes the handler's lock.

#include "odometry/input_record.hpp"

#include <velmora/types.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace util {
class GnssConverter;
}
namespace velmora {
class VioOutput;
}

namespace api {

struct PoseTrailStyle {
    // Red, green, blue, then 0.
    std::array<double, 4> color = {0, 0, 0, 0};
    std::string label;
    bool visible = true;
    // Set by the drawing, on its copy, for sources that have poses.
    bool present = false;
};

struct PoseTrailStyles {
    std::map<int, PoseTrailStyle> bySource;
    // Kept for the pose drawing, which sets the first once it has aligned
    // the sources and skips alignment while the second is set.
    bool realigned = false;
    bool realignmentDisabled = false;
};

// The part of the handler that overlays and replays switch.
class PoseOverlayHandler {
public:
    // Id 11 stands for every external source: it sets 11, 5, 13 and 12. An
    // id without style throws std::out_of_range.
    virtual void setVisible(int id, bool visible) = 0;
    // False for an id without style.
    virtual bool isVisible(int id) const = 0;
    virtual bool isPresent(int id) const = 0;
    virtual void setRealignmentDisabled(bool disabled) = 0;
    virtual ~PoseOverlayHandler();
};

class PoseHistoryHandler : public PoseOverlayHandler {
public:
    // Source 0 holds at most 7500 poses: the 7501st output drops the 200
    // oldest, and the other sources lose what is older than source 0's new
    // oldest pose (a source whose poses are all older keeps them).
    static constexpr std::size_t kMaxOwnPoses = 7500;
    static constexpr std::size_t kTrimmedPoses = 200;

    // Empty trail for source 0, no other trails, the style table above.
    static std::unique_ptr<PoseHistoryHandler> create();

    // Replaces the source's trail.
    virtual void setPoses(int id, const std::vector<velmora::Pose> &poses) = 0;
    // Sources 7 and 8 only (others are ignored): replaces the trail with the
    // fixes as local east-north-up positions, all-zero orientation; each
    // fix's horizontal accuracy is the square root of the Frobenius norm of
    // its covariance's top-left 2 x 2 block.
    virtual void setGnssFixes(int id, const std::vector<odometry::InputGnssSample> &fixes,
        util::GnssConverter &converter) = 0;
    // Empty for a source without trail.
    virtual std::vector<velmora::Pose> getPoses(int id) const = 0;
    // Appends to source 5, 12 or 13; any other id is a fatal usage error.
    virtual void addPose(int id, const velmora::Pose &pose) = 0;
    // Appends the output's pose to source 0 and trims; when the output has a
    // global pose, appends its east-north-up position (all-zero orientation)
    // to source 2.
    virtual void addOutput(const velmora::VioOutput &output, util::GnssConverter &converter) = 0;
    virtual std::map<int, std::vector<velmora::Pose>> getHistories() const = 0;
    virtual PoseTrailStyles getStyles() const = 0;
    virtual void setStyles(const PoseTrailStyles &styles) = 0;
};

} // namespace api

#endif
