#ifndef VELMORA_API_VISUALIZATION_VISUALIZATION_HELPER_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZATION_HELPER_HPP

// Turns the images that enter the engine into frame visualisations (the
// composed picture of a frame set's cameras with one region per camera slot)
// and draws the pictures of the video and pose views.
//
// One helper per engine, made for one camera size (width x height): every
// region it lays out has that size. Work images are allocated at first use
// and reused, so the camera images must keep that size (depth is cropped).
// The helper takes no lock: the visualize operations run on the engine's
// input thread, createBitmap, draw and drawPoses on the views' caller's
// thread, and callers keep the two from overlapping.

#include "tracker/frame/frame_set.hpp"

#include <memory>

namespace cv {
class Mat;
}
namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry
namespace util {
class Bitmap;
}
namespace velmora {
class VioOutput;
}
namespace api {
class PoseHistoryHandler;
struct VisualizationSettings;
} // namespace api

namespace api_visualization_helpers {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer();
    // A bitmap shaped like the latest composition (uninitialised pixels).
    // Fatal before the first frame was visualised.
    virtual std::unique_ptr<util::Bitmap> createBitmap() = 0;
    // Copies the frame visualisation's picture into the bitmap (which takes
    // its size and type) and draws the overlays the settings select.
    virtual void draw(const odometry::FrameVisualization &visualization, util::Bitmap &target) = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    // One camera image, copied as it is.
    virtual tracker::FrameVisualizationPtr visualizeMonoFrame(const std::shared_ptr<util::Bitmap> &image) = 0;
    // Two camera images side by side or stacked, by the VIO parameter
    // visualizationOrientation (taken modulo 4): 0 first left of second,
    // 1 second above first, 2 second left of first, 3 first above second.
    virtual tracker::FrameVisualizationPtr visualizeStereoFrames(
        const std::shared_ptr<util::Bitmap> &first, const std::shared_ptr<util::Bitmap> &second) = 0;
    // The camera frames (or, without a camera-frame list, all frames) of a
    // configured frame set on a grid: 1, 2 x 1, 2 x 2 (3 or 4 frames),
    // 3 x 2 (5 or 6), 3 x 3 (7 to 9), with cells of the largest frame size;
    // frames fill the left 2 x 2 block row by row, then the third column,
    // then the third row. 0 or more than 9 frames are fatal.
    virtual tracker::FrameVisualizationPtr visualizeFrameSet(const tracker::FrameSet &frameSet) = 0;
    // A colour image beside its depth map (grey, 4 scaled depth units
    // white). Requires the tracker parameter visualizeDepth and both images.
    // Aligned depth has no region of its own: region 1 is empty.
    virtual tracker::FrameVisualizationPtr visualizeRgbdFrame(
        const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) = 0;
    // A depth map beside a blank panel, with SLAM above the two optional
    // images (given together or not at all); without visualizeDepth, the
    // depth alone. Depth larger than the helper is cropped.
    virtual tracker::FrameVisualizationPtr visualizeDepthFrame(const cv::Mat &depth, double depthScale,
        bool sameSize, const util::Bitmap *firstImage, const util::Bitmap *secondImage) = 0;
    // The pose view; draws nothing before the first output (null).
    virtual void drawPoses(cv::Mat &target, const velmora::VioOutput *latest, api::PoseHistoryHandler &history) = 0;
};

// The parameters and settings are the engine's and must outlive the helper;
// the settings are read at every drawing.
std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    int width, int height, const odometry::Parameters &parameters, const api::VisualizationSettings &settings);

// The engine's one helper, made on first need and kept until released (at
// the engine's GL cleanup). A later need never replaces it, so the first
// need decides the size: the views ask for kViewWidth x kViewHeight, a
// frame input for its image size, a frame-set input for 0 x 0.
class VisualizationHelperSlot {
public:
    static constexpr int kViewWidth = 320;
    static constexpr int kViewHeight = 200;

    // The parameters and settings must outlive the slot.
    VisualizationHelperSlot(const odometry::Parameters &parameters, const api::VisualizationSettings &settings);
    ~VisualizationHelperSlot();

    VisualizationHelper &get(int width, int height);
    // Null while none has been made.
    VisualizationHelper *existing() const { return helper.get(); }
    void release();

private:
    const odometry::Parameters &parameters;
    const api::VisualizationSettings &settings;
    std::unique_ptr<VisualizationHelper> helper;
};

} // namespace api_visualization_helpers

#endif
