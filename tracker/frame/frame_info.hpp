#ifndef VELMORA_TRACKER_FRAME_FRAME_INFO_HPP
#define VELMORA_TRACKER_FRAME_FRAME_INFO_HPP

// Per-frame records of a frame-set configuration: the fixed data of one
// frame index and the rectangles in which two frames see the same scene.

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tracker {

// Descriptor features the trackers work on, if any.
enum FrameDescriptorKind : int {
    FRAME_DESCRIPTORS_NONE = 0,
    FRAME_DESCRIPTORS_ORB = 1,
    FRAME_DESCRIPTORS_FREAK = 2,
};

struct RollingShutter {
    double rollTime = 0; // seconds from the first to the last row (or column)
    bool leftToRight = false;
};

// The part of the other camera's image (in its pixel coordinates) that the
// owning camera also sees.
struct OverlapRect {
    std::size_t camera = 0;      // index of the frame that owns the record
    std::size_t otherCamera = 0;
    float xMin = 0;
    float yMin = 0;
    float xMax = 0;
    float yMax = 0;
};

struct FrameInfo {
    std::size_t index = static_cast<std::size_t>(-1);
    std::int32_t width = -1;
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    std::vector<std::size_t> relatedFrames;
    bool derived = false;
    std::int32_t sourceIndex = -1;
    std::vector<OverlapRect> overlaps;
};

} // namespace tracker

#endif
