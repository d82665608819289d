#ifndef VELMORA_SLAM_APRIL_TAG_APRIL_TAG_HPP
#define VELMORA_SLAM_APRIL_TAG_APRIL_TAG_HPP

// AprilTag fiducial markers in the key frames' images. Each key-frame
// candidate's images are searched for tags of one family (the AprilTag
// library's detector: one thread, edge refinement on, at most 2 corrected
// bits); every tag of known world pose gets its pose relative to the camera,
// refined against its four corners and checked by re-projecting them, and,
// with useLandmarks, enters the map as a landmark with one observation per
// key frame that sees it. The map optimiser then uses the observations as
// constraints, and the landmark localiser places the map by them.
//
// Tag frame: x to the right and y down as the tag is printed, z into the
// tag; the side length is that of the square whose corners the detector
// reports.
//
// Where the tags are: a marker file (aprilTagPath, april_tag_file.hpp) gives
// every tag's pose; without one the first tag seen (of id aprilTagId, or any
// id for -1) defines the world at its centre, with world z pointing up the
// tag's face and world y into it, and tags of other ids are ignored.
//
// One thread (the SLAM stage's); the component must not run concurrently
// with other users of the map.

#include "core/util/se3.hpp"
#include "slam/april_tag/april_tag_file.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
struct SlamParameters;
} // namespace odometry

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;
class MapOptimizer;
struct Camera;
struct KeyFrame;

using TagDefinition = AprilTagDefinition;

// One tag seen in one key frame.
struct TagDetection {
    int id = 0;
    // Index of the camera (0 or 1) whose image it was found in.
    int camera = 0;
    // Camera coordinates into tag coordinates.
    util::SE3 pose;
    // Model pixels of that camera (Camera::Model), in tagCorner order.
    std::array<Eigen::Vector2f, 4> corners = {};
    // Metres from the camera centre to each corner; valid only when all four
    // were measured.
    bool depthsValid = false;
    std::array<float, 4> depths = {};
    // The pose re-projects every corner within the tolerance.
    bool accepted = false;
};

// The tag settings of a configuration, read and checked: the marker file's
// definitions (none without a file) and the family the detector looks for
// (the file's, else aprilTagFamily).
struct AprilTagSetup {
    std::string family;
    std::vector<TagDefinition> definitions;
};

// Throws for settings that could never detect anything: the marker file's
// own errors (readAprilTagFile), std::invalid_argument for a file without
// markers ("AprilTag: 0 markers defined in %s!"), markers of different
// families ("All AprilTags must have the same family!"), a family the
// library does not know ("Unrecognized tag family name: %s.") and, without a
// file, an aprilTagSize that is not positive ("Invalid aprilTagSize: %f").
AprilTagSetup readAprilTagSetup(const odometry::SlamParameters &parameters);

// Corner `index` (0 to 3) of a tag of side `size` in tag coordinates:
// (-s/2, s/2, 0), (s/2, s/2, 0), (s/2, -s/2, 0), (-s/2, -s/2, 0), the order
// in which the library reports a detection's corners. Another index is a
// broken invariant (fatal "AprilTag: invalid corner id: %d").
Eigen::Vector3d tagCorner(float size, int index);

// Re-fits the detection's pose to its corners, the tag's corners held where
// the definition puts them, in a single-key-frame problem solved by
// `optimizer` on `scratch` (emptied first): the key frame is seeded where
// the detection places it, `keyFrame`'s odometry pose serves as its own, and
// measured corner depths are used. The cameras are copied from `map` and
// held constant. False, leaving the detection as it was, when the solve
// fails.
bool refineTagPose(MapOptimizer &optimizer, Map &scratch, const Map &map, const KeyFrame &keyFrame,
    const TagDefinition &definition, TagDetection &detection);

// Whether the detection's pose carries every tag corner, in normalised image
// coordinates of the detecting camera's model, to within `tolerance` of the
// detected corner (compared in single precision, as squares). A corner the
// model cannot normalise rejects the detection.
bool tagReprojectionAccepted(const TagDetection &detection, const TagDefinition &definition, const Camera &camera,
    double tolerance);

class AprilTag {
public:
    virtual ~AprilTag();

    // Searches the candidate's images: camera 0's only (mono, or useStereo
    // off), both cameras' when the frame set has two images with pixels (a
    // tag seen by both gets its corner depths by triangulation), or camera
    // 0's with the corner depths read from its depth frame (a depth image as
    // the second image). With useLandmarks, every accepted tag becomes a
    // landmark of the map when it is not one yet (its pose and corners stay
    // as first entered) and gets one observation on the pending key frame,
    // which must exist; nothing else in the map changes. Without
    // useLandmarks the map is not changed.
    virtual void detect(const tracker::FrameSet &frameSet, Map &map) = 0;

    // Without aprilTagEnabled nothing is set up and detect must not be
    // called. Throws what readAprilTagSetup throws, and std::runtime_error
    // when the family's decoder cannot be allocated. The record must outlive
    // the component; the publisher may be null.
    static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
