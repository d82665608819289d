#ifndef VELMORA_ODOMETRY_VISUAL_SLAM_FEEDBACK_MODE_HPP
#define VELMORA_ODOMETRY_VISUAL_SLAM_FEEDBACK_MODE_HPP

// How a SLAM result corrects the odometry filter: the slamFeedbackMode
// parameter as a type. The configuration reader takes the names; code that
// fills the parameter record may write any integer, so the visual update
// converts it once, when it is created, and refuses one that names no mode.

namespace odometry {

// The parameter's positions (static_asserts in the source tie them to the
// generated names).
enum class FeedbackMode : int {
    // Nothing is fed back.
    NONE = 0,
    // Map points measured where SLAM's key-frame poses put them, in every
    // matched key frame.
    POINTS = 1,
    // Map points without an odometry track measured at the key points that
    // observed them.
    POINTS_STACKED = 2,
    // With fixedMap, the map points of odometry tracks are known points of
    // the track update; nothing is fed back apart from that.
    KNOWN_POINTS = 3,
    // Map points of odometry tracks become state tracks.
    STATE_TRACKS = 4,
    // SLAM's key-frame poses become trail-pose measurements.
    POSES = 5,
    // The same for the two newest key frames of an ICP-corrected result.
    ICP_POSES = 6,
};

// Throws std::invalid_argument naming the parameter and the value when
// `value` is no position of the enumeration.
FeedbackMode feedbackModeFromParameter(int value);

} // namespace odometry

#endif
