#ifndef VELMORA_SLAM_PIPELINE_MAP_CALIBRATION_CHECK_HPP
#define VELMORA_SLAM_PIPELINE_MAP_CALIBRATION_CHECK_HPP

// A loaded map is only of use with the rig it was made with: its map points
// and key-frame poses were measured through that rig's cameras. Tracking
// against a map of another rig runs without complaint and places the device
// wrongly, so a map whose cameras do not match the running calibration is
// refused when it is loaded.

#include <string>
#include <vector>

namespace tracker {
class Frame;
}

namespace slam {

class Map;

// Relative difference (of the stereo baseline, of a focal length) and
// principal-point shift (as a share of the focal length) beyond which a map
// is taken to be of another rig: a recalibration of the same rig stays well
// inside it, a different lens or mount does not.
constexpr double kMapCalibrationTolerance = 0.02;

// Compares the cameras of a map just loaded from `path` (ids of 1000000 and
// above, in ascending order: the saving rig's cameras 0, 1, ...) with the
// running rig's tracking frames (camera 0, 1, ...): the distance between the
// first two cameras (the stereo baseline) and, for cameras whose map entry
// carries the calibration it was made with, the focal lengths and principal
// point. Cameras that only one side has are not compared. Throws
// std::invalid_argument naming the map file, the quantity and both values.
void checkLoadedMapCalibration(
    const Map &map, const std::vector<tracker::Frame *> &trackingFrames, const std::string &path);

} // namespace slam

#endif
