/*
 * Turns camera and depth input into a frame visualisation, that is, one picture plus the rectangle
 * of each view inside it, and later copies that picture into the video bitmap for the overlays.
 * The composing methods share the work image renderTarget, and createBitmap takes its shape from
 * there, so a visualize call has to come before createBitmap. RGB-D input is first brought to two
 * panels of equal size and type and then takes the same path as stereo. VisualizationHelperSlot
 * creates the helper at first use and hands out that one until it is released.
 */
#include "api/visualization/visualization_helper.hpp"

#include "api/visualization/pose_view.hpp"
#include "api/visualization/video_drawing.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "core/util/positive_modulo.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace api_visualization_helpers {
namespace {

// Depth in metres times 63.75 in 8 bits: 4 m and beyond are white.
constexpr double kDepthToGrey = 63.75;

// Passed along as the deleter, so the object is destroyed here, where its type is complete; code
// that just holds the pointer does not need the full type.
void deleteVisualization(odometry::FrameVisualization *visualization) {
    delete visualization;
}

tracker::FrameVisualizationPtr newVisualization() {
    return tracker::FrameVisualizationPtr(new odometry::FrameVisualization, deleteVisualization);
}

// Colour with an alpha channel, from grey, three or four channels.
void toFourChannels(const cv::Mat &source, cv::Mat &destination) {
    // The colour channels keep their order, and the added alpha is 255. Any other channel count is
    // copied as it is.
    switch (source.channels()) {
    case 1: cv::cvtColor(source, destination, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(source, destination, cv::COLOR_BGR2BGRA); break;
    default: source.copyTo(destination); break;
    }
}

// Three channels from grey, three or four channels, written into
// `destination` (which may be a part of a larger picture).
void toThreeChannels(const cv::Mat &source, cv::Mat destination) {
    // The destination is a by-value view, so its size must equal the source's and its type must
    // fit the result. OpenCV then writes into the existing pixels; otherwise it would allocate a
    // new buffer for this local view and the larger picture would stay unchanged.
    switch (source.channels()) {
    case 1: cv::cvtColor(source, destination, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(source, destination, cv::COLOR_BGRA2BGR); break;
    default: source.copyTo(destination); break;
    }
}

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height, const odometry::Parameters &parameters,
        const api::VisualizationSettings &settings)
        : parameters(parameters), settings(settings), width(width), height(height) {}

    std::unique_ptr<util::Bitmap> createBitmap() override {
        if (renderTarget.empty()) {
            util::fatal("The VIDEO visualization render target must not be created before first output from VIO API.");
        }
        return util::Bitmap::createLike(renderTarget);
    }

    void draw(const odometry::FrameVisualization &visualization, util::Bitmap &target) override {
        cv::Mat &picture = target.getMat();
        // Drawing happens on a copy, so the visualisation's own picture stays without overlays and
        // can be drawn again with other settings.
        visualization.image.copyTo(picture);
        drawVideoOverlays(picture, visualization, settings, parameters);
    }

    tracker::FrameVisualizationPtr visualizeMonoFrame(const std::shared_ptr<util::Bitmap> &image) override {
        const cv::Mat &pixels = image->getMat();
        // Only sizes the video bitmap; the picture itself is the copy below.
        if (renderTarget.empty()) renderTarget.create(pixels.rows, pixels.cols, CV_8UC4);
        tracker::FrameVisualizationPtr visualization = newVisualization();
        // The region has the configured size, not the size of the image passed in.
        visualization->regions = {cv::Rect(0, 0, width, height)};
        pixels.copyTo(visualization->image);
        return visualization;
    }

    tracker::FrameVisualizationPtr visualizeStereoFrames(
        const std::shared_ptr<util::Bitmap> &first, const std::shared_ptr<util::Bitmap> &second) override {
        return composeStereo(first->getMat(), second->getMat());
    }

    tracker::FrameVisualizationPtr visualizeFrameSet(const tracker::FrameSet &frameSet) override {
        std::vector<tracker::Frame *> frames;
        // Camera frames are preferred; a set without them shows all its frames. The pointers are
        // borrowed from the frame set, which keeps ownership.
        if (frameSet.hasCameraFrames()) {
            frameSet.getCameraFrames(frames);
        } else {
            for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
        }
        // The grid tables below end at nine frames, and zero frames would give an empty picture.
        if (frames.empty() || frames.size() > 9) {
            util::fatal("A frame set of %zu frames cannot be visualized (1 to 9 frames).", frames.size());
        }

        // The cell takes the largest width and the largest height, which may come from different
        // frames: 640x480 and 320x600 give cells of 640x600.
        int cellWidth = 0;
        int cellHeight = 0;
        for (const tracker::Frame *frame : frames) {
            cellWidth = std::max(cellWidth, frame->getWidth());
            cellHeight = std::max(cellHeight, frame->getHeight());
        }
        // Columns x rows of the grid by frame count, and each frame's cell.
        static const int kColumns[10] = {0, 1, 2, 2, 2, 3, 3, 3, 3, 3};
        static const int kRows[10] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 3};
        // The order is chosen so that the first n cells lie inside the grid for n frames; keep the
        // three tables in step. Five frames use a 3x2 grid with the fifth at column 2, row 0, and
        // the cell below it stays black.
        static const cv::Point kCells[9] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};
        const std::size_t count = frames.size();

        tracker::FrameVisualizationPtr visualization = newVisualization();
        visualization->image =
            cv::Mat::zeros(kRows[count] * cellHeight, kColumns[count] * cellWidth, CV_8UC3);
        for (std::size_t i = 0; i < count; ++i) {
            const cv::Rect cell(kCells[i].x * cellWidth, kCells[i].y * cellHeight, cellWidth, cellHeight);
            // Added before the check for a missing bitmap, so that region i belongs to frame i
            // even when its cell stays black.
            visualization->regions.push_back(cell);
            const std::shared_ptr<util::Bitmap> &bitmap = frames[i]->bitmap;
            if (!bitmap || bitmap->isEmpty()) continue;
            const cv::Mat &pixels = bitmap->getMat();
            // A bitmap larger than its frame's size is cut to the cell.
            const cv::Rect part(0, 0, std::min(pixels.cols, cellWidth), std::min(pixels.rows, cellHeight));
            // Both views have the size of part, so the conversion writes straight into the
            // picture. A smaller image sits in the top left corner of its cell.
            toThreeChannels(pixels(part), visualization->image(part + cell.tl()));
        }
        // The render target takes the picture's shape but keeps a buffer of
        // its own: a later stereo or depth composition writes into it and
        // must not write into a picture an output still holds.
        renderTarget.create(visualization->image.size(), visualization->image.type());
        return visualization;
    }

    tracker::FrameVisualizationPtr visualizeRgbdFrame(
        const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) override {
        VELMORA_ASSERT(parameters.tracker.visualizeDepth);
        VELMORA_ASSERT(!color.empty());
        VELMORA_ASSERT(!depth.empty());
        // Combines raw units to metres with metres to grey. For depth in millimetres (scale 0.001)
        // the factor is 0.06375: 1000 becomes 64, and 5000 would be 318.75 but saturates at 255.
        const double factor = depthScale * kDepthToGrey;
        if (aligned && color.size() == depth.size()) {
            depth.convertTo(depth8, CV_8U, factor);
            toFourChannels(color, colorView);
        } else {
            // Concatenation needs panels that match in height or width, so both images are placed
            // in the top left corner of a common size. Colour 640x480 with depth 320x600 gives two
            // panels of 640x600.
            const int rows = std::max(color.rows, depth.rows);
            const int cols = std::max(color.cols, depth.cols);
            depth8.create(rows, cols, CV_8UC1);
            paddedColor.create(rows, cols, CV_8UC3);
            // The work images are reused, so without clearing, pixels of an earlier frame would
            // show in the padding.
            depth8.setTo(cv::Scalar::all(0));
            paddedColor.setTo(cv::Scalar::all(0));
            cv::Mat depthPart = depth8(cv::Rect(0, 0, depth.cols, depth.rows));
            depth.convertTo(depthPart, CV_8U, factor);
            toThreeChannels(color, paddedColor(cv::Rect(0, 0, color.cols, color.rows)));
            toFourChannels(paddedColor, colorView);
        }
        // Concatenation also needs equal types, so the grey depth gets four channels like
        // colorView.
        cv::cvtColor(depth8, depthBgra, cv::COLOR_GRAY2BGRA);
        tracker::FrameVisualizationPtr visualization = composeStereo(colorView, depthBgra);
        // Aligned depth lies on the colour image: no region of its own.
        if (aligned) visualization->regions[1] = cv::Rect(0, 0, 0, 0);
        return visualization;
    }

    tracker::FrameVisualizationPtr visualizeDepthFrame(const cv::Mat &depth, double depthScale, bool sameSize,
        const util::Bitmap *firstImage, const util::Bitmap *secondImage) override {
        if (blankPanel.empty()) blankPanel = cv::Mat::zeros(height, width, CV_8UC3);
        const double factor = depthScale * kDepthToGrey;
        if (!depth.empty()) {
            // The direct conversion needs both the caller's sameSize and matching dimensions;
            // otherwise the depth is cropped or padded to the configured size.
            if (sameSize && depth.cols == width && depth.rows == height) {
                depth.convertTo(depth8, CV_8U, factor);
            } else {
                // With a configured size of 640x480, depth of 800x400 is cut to 640x400 and the
                // lowest 80 rows stay black.
                const cv::Rect crop(0, 0, std::min(depth.cols, width), std::min(depth.rows, height));
                // After the first such frame depth8 has the right shape, so the cropping note is
                // not logged again for each frame.
                if (depth8.rows != height || depth8.cols != width || depth8.type() != CV_8UC1) {
                    depth8.create(height, width, CV_8UC1);
                    if (depth.cols > width || depth.rows > height) {
                        util::logWarn("NOTE: depth image is cropped in visualization");
                    }
                }
                depth8.setTo(cv::Scalar::all(0));
                cv::Mat depthPart = depth8(crop);
                depth(crop).convertTo(depthPart, CV_8U, factor);
            }
        }

        tracker::FrameVisualizationPtr visualization = newVisualization();
        // The larger layout has depth on the left and a blank panel on the right; with SLAM a
        // second row of two image cells is added, giving four regions instead of two.
        if (!depth.empty() && parameters.tracker.visualizeDepth) {
            cv::cvtColor(depth8, colorView, cv::COLOR_GRAY2BGR);
            visualization->regions = {cv::Rect(0, 0, width, height), cv::Rect(width, 0, width, height)};
            if (!parameters.slam.useSlam) {
                cv::hconcat(colorView, blankPanel, renderTarget);
            } else {
                cv::hconcat(colorView, blankPanel, topRow);
                visualization->regions.push_back(cv::Rect(0, height, width, height));
                visualization->regions.push_back(cv::Rect(width, height, width, height));
                if (imagePanel.empty()) imagePanel = cv::Mat::zeros(height, 2 * width, CV_8UC3);
                // Both images are needed to update the row. If one is null, the panel keeps what
                // it held before, which is black until a first pair arrives.
                if (firstImage && secondImage) {
                    placeImage(*firstImage, imagePanel(cv::Rect(0, 0, width, height)));
                    placeImage(*secondImage, imagePanel(cv::Rect(width, 0, width, height)));
                }
                cv::vconcat(topRow, imagePanel, renderTarget);
            }
            // A copy is handed out because the next call writes into renderTarget again.
            renderTarget.copyTo(visualization->image);
        } else {
            if (depth.empty()) {
                // This shares the blank panel's pixels instead of copying them, so the picture
                // must not be drawn into directly; draw works on a copy.
                visualization->image = blankPanel;
            } else {
                cv::cvtColor(depth8, visualization->image, cv::COLOR_GRAY2BGR);
            }
            // Gives the video bitmap the same shape as this branch's picture: one view of the
            // configured size with three channels.
            renderTarget = blankPanel;
            visualization->regions = {cv::Rect(0, 0, width, height)};
        }
        return visualization;
    }

    void drawPoses(cv::Mat &target, const velmora::VioOutput *latest, api::PoseHistoryHandler &history) override {
        drawPoseView(target, latest, history, settings.thickPoseLines);
    }

private:
    // Two camera images in the configured stereo layout, written into the
    // render target's buffer when its shape matches.
    tracker::FrameVisualizationPtr composeStereo(const cv::Mat &first, const cv::Mat &second) {
        tracker::FrameVisualizationPtr visualization = newVisualization();
        // Orientations repeat after four values, so 5 selects layout 1.
        const int layout = util::positiveModulo(parameters.odometry.visualizationOrientation, 4);
        const cv::Rect origin(0, 0, width, height);
        const cv::Rect right(width, 0, width, height);
        const cv::Rect below(0, height, width, height);
        switch (layout) {
        case 0:
            cv::hconcat(first, second, renderTarget);
            visualization->regions = {origin, right};
            break;
        // Regions are listed by camera, not by position: region 0 is the first image's place even
        // where that image lies below or on the right. Swapping the images without their regions
        // would draw overlays on the wrong camera.
        case 1:
            cv::vconcat(second, first, renderTarget);
            visualization->regions = {below, origin};
            break;
        case 2:
            cv::hconcat(second, first, renderTarget);
            visualization->regions = {right, origin};
            break;
        default:
            cv::vconcat(first, second, renderTarget);
            visualization->regions = {origin, below};
            break;
        }
        // renderTarget is overwritten by later compositions, so the visualisation gets pixels of
        // its own.
        renderTarget.copyTo(visualization->image);
        return visualization;
    }

    // An optional image of the depth layout into its panel cell (which it
    // should fill exactly); grey or four-channel images become three-channel
    // and a larger image is cut to the cell.
    static void placeImage(const util::Bitmap &image, cv::Mat cell) {
        const cv::Mat &pixels = image.getMat();
        // An image smaller than the cell covers its top left part and leaves the remaining pixels
        // as they were.
        const cv::Rect part(0, 0, std::min(pixels.cols, cell.cols), std::min(pixels.rows, cell.rows));
        toThreeChannels(pixels(part), cell(part));
    }

    // Held by reference: both objects must outlive the helper, and a changed setting takes effect
    // at the next call.
    const odometry::Parameters &parameters;
    const api::VisualizationSettings &settings;
    const int width;
    const int height;
    // Work images, allocated at first use and reused.
    cv::Mat renderTarget; // shape of the VIDEO bitmap
    cv::Mat depth8;
    cv::Mat colorView;
    cv::Mat paddedColor;
    cv::Mat depthBgra;
    cv::Mat blankPanel;
    cv::Mat imagePanel;
    cv::Mat topRow;
};

} // namespace

FrameVisualizationVisualizer::~FrameVisualizationVisualizer() = default;

std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    int width, int height, const odometry::Parameters &parameters, const api::VisualizationSettings &settings) {
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters, settings);
}

VisualizationHelperSlot::VisualizationHelperSlot(
    const odometry::Parameters &parameters, const api::VisualizationSettings &settings)
    : parameters(parameters), settings(settings) {}

VisualizationHelperSlot::~VisualizationHelperSlot() = default;

// The size counts only when a helper is created. After get(640, 480), a call of get(1280, 720)
// returns the same 640x480 helper until release is called.
VisualizationHelper &VisualizationHelperSlot::get(int width, int height) {
    if (!helper) helper = createVisualizationHelper(width, height, parameters, settings);
    return *helper;
}

// References returned by get become invalid here. The next get starts with empty work images, so
// createBitmap again has to wait for a visualize call.
void VisualizationHelperSlot::release() {
    helper.reset();
}

} // namespace api_visualization_helpers
