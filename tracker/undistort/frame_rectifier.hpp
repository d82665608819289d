#ifndef VELMORA_TRACKER_UNDISTORT_FRAME_RECTIFIER_HPP
#define VELMORA_TRACKER_UNDISTORT_FRAME_RECTIFIER_HPP

// Undistorts or stereo-rectifies the camera images of frame sets.
//
// The layout is fixed by the first frame set: the first frame with an image
// alone (undistorted), or the first two frames with images as a stereo pair
// (rectified). Every frame set then gets one derived frame per undistorted
// image, appended after the input frames, holding the resampled image and the
// target camera. The pair's disparity-to-depth matrix goes to the derived
// frame of the pair's first camera, or, when the input is already rectified
// (no derived frames), to the first input frame itself.

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

class FrameRectifier {
public:
    virtual ~FrameRectifier() = default;

    // `imuToCameras` is indexed by frame index; a processed frame beyond it
    // throws std::out_of_range.
    virtual void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;

    // `parameters` must outlive the rectifier.
    static std::unique_ptr<FrameRectifier> create(const FrameSet &firstFrameSet,
        const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
