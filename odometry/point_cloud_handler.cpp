/*
 * Derives depths and 3D points from a frame set. Stereo depth comes from the set's own images when
 * the first two exist, otherwise from the tracking frames through a depth factory, and is then
 * sampled at the live features. Point features are built separately, from the track store's frame
 * 0 and a callback that supplies each track's world position; with a debug observer set, they are
 * also published as a coloured cloud. The handler reuses its cloud and frame buffers between calls
 * without a lock, so calls on one handler must not overlap. A free function projects map points
 * into each tracking frame.
 */
#include "odometry/point_cloud_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/track_store.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace odometry {
namespace {

using Color = std::array<std::uint8_t, 4>;

// The colour of an 8-bit image (1, 3 or 4 channels) at an integer pixel:
// returns the number of bytes written (the channel count, the grey value
// three times for one channel), or 0 outside the image. `swap` exchanges the
// first and third bytes (blue-green-red to red-green-blue).
int sampleColor(const cv::Mat &image, int x, int y, bool swap, Color &color) {
    const int channels = image.channels();
    // The format checks come before the bounds check, so an unsupported image is fatal even for a
    // pixel outside it.
    if (channels != 1 && channels != 3 && channels != 4) util::fatal("invalid number of channels");
    if (image.depth() != CV_8U) util::fatal("Point colours need an 8-bit image");
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
    // The row start comes from OpenCV because rows may be padded; only the offset within the row
    // is computed, so x = 10 with 3 channels is byte 30.
    const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
        color = {pixel[0], pixel[0], pixel[0], 0};
    } else {
        for (int c = 0; c < channels; ++c) color[c] = pixel[c];
    }
    // Has no effect on grey, whose first three bytes are equal, and leaves a fourth channel in
    // place.
    if (swap) std::swap(color[0], color[2]);
    return channels;
}

// An image's colour picture: its colour frame when it keeps one, otherwise
// the grey image it tracks on.
const util::Bitmap *colorImageOf(tracker::Image &image) {
    // The result is a plain pointer and this shared pointer ends on return, so the image must keep
    // its own reference while the caller uses the bitmap.
    const std::shared_ptr<util::Bitmap> rgb = image.getSharedRgbBitmap();
    if (rgb && !rgb->isEmpty()) return rgb.get();
    return image.getBitmap();
}

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    // Returns nothing: the depth is left with the images or frames, where computeFeatureDepths
    // looks for it.
    void computeStereoDepth(tracker::FrameSet &frameSet) override {
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        frameSet.getTrackingFrames(frames);
        // Made on the first call that needs it and then kept; frame sets with both images never
        // get here.
        if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::create(parameters);
        depthFrameFactory->computeStereoDepth(frames);
    }

    void computeFeatureDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames,
        std::vector<tracker::Feature> &features) override {
        const TrackerParameters &tracker = parameters.tracker;
        if (!tracker.stereoDepthForTracks || trackingFrames.size() < 2) return;
        // Goes on only with rectified pictures, whether the tracker rectifies them or they arrive
        // so; otherwise the features keep the depth they had.
        if (!tracker.useRectification && !tracker.inputsRectified) return;
        computeStereoDepth(frameSet);
        const std::shared_ptr<tracker::DepthFrame> depth =
            frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : trackingFrames.at(0)->depthFrame;
        // A pair the depth factory could not serve (no disparity-to-depth
        // matrix, no bitmap) has no depth frame: depths stay as they are.
        if (!depth) return;
        for (tracker::Feature &feature : features) {
            // Only this frame set's observations are at the map's pixels.
            if (!feature.isAlive()) continue;
            // point[0] is the first camera's pixel, which matches a depth map taken from the first
            // image or frame. The value read replaces the old depth, whatever it is.
            feature.depth = depth->getDistanceAt(Eigen::Vector2f(feature.point[0].x, feature.point[0].y));
        }
    }

    // A track must pass four tests to be listed: its first observation is from camera 0, its pixel
    // has a ray, the callback yields a point, and that point is not at the camera centre. The
    // matrix serves only the last test and the debug cloud; the positions put out stay in the
    // world frame.
    void computePointFeatures(const Eigen::Matrix4d &worldToCamera, FeaturePoint featurePoint,
        const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Frame *> &trackingFrames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &out) override {
        out.clear();
        if (!trackStore.empty()) {
            for (const auto &[trackId, observation] : trackStore.frame(0).observations) {
                if (observation.cameraIndex[0] != 0) continue;
                const Eigen::Vector2d &pixel = observation.camera[0].pixel;
                Eigen::Vector3d ray;
                // The ray is not used afterwards; the call only weeds out pixels the camera model
                // cannot unproject.
                if (!camera.pixelToRay(pixel, ray)) continue;
                Eigen::Vector3d X;
                if (!featurePoint(trackId, X)) continue;
                const Eigen::Vector3d inCamera = (worldToCamera * X.homogeneous()).head<3>();
                // The negated form also drops a NaN distance, which a test for norm() <= 0 would
                // let through.
                if (!(inCamera.norm() > 0)) continue;
                PointFeature feature;
                feature.id = trackId;
                feature.status = 1;
                feature.u = static_cast<float>(pixel.x());
                feature.v = static_cast<float>(pixel.y());
                feature.position = X;
                out.push_back(feature);
            }
        }
        // The hash map's order changes from process to process; outputs
        // should not.
        std::sort(out.begin(), out.end(), [](const PointFeature &a, const PointFeature &b) { return a.id < b.id; });
        // Runs after the sort, so the published points have the same order as the output.
        if (debug) publishPointFeatures(worldToCamera, trackingFrames, frameSet, out);
    }

    // The observer is not owned and must stay valid while set; null turns publishing off.
    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

private:
    // Rebuilds the reused cloud in camera coordinates, with the picture and camera taken from the
    // same source so that projected pixels fit the image. Needs a non-null debug observer, which
    // the caller checks, and at least one tracking frame when the set has no first image.
    void publishPointFeatures(const Eigen::Matrix4d &worldToCamera, const std::vector<tracker::Frame *> &trackingFrames,
        const tracker::FrameSet &frameSet, const std::vector<PointFeature> &features) {
        cloud.positions.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        std::shared_ptr<const tracker::Camera> camera;
        const util::Bitmap *colorImage = nullptr;
        if (frameSet.images[0]) {
            camera = frameSet.images[0]->getFrameCamera();
            colorImage = colorImageOf(*frameSet.images[0]);
        } else {
            const tracker::Frame &frame = *trackingFrames.at(0);
            camera = frame.camera;
            colorImage = frame.bitmap.get();
        }
        Eigen::Vector3f sum = Eigen::Vector3f::Zero();
        for (const PointFeature &feature : features) {
            const Eigen::Vector3f p = (worldToCamera * feature.position.homogeneous()).head<3>().cast<float>();
            cloud.positions.push_back(p);
            sum += p;
        }
        // The empty case avoids dividing zero by zero. Points at depths 1 and 3 give a centroid
        // depth of 2.
        cloud.centroid = cloud.positions.empty() ? Eigen::Vector3f::Zero()
                                                 : Eigen::Vector3f(sum / static_cast<float>(cloud.positions.size()));
        // Without a picture or a camera the colour list stays empty; otherwise it gets exactly one
        // entry per position, in the same order.
        if (colorImage && !colorImage->isEmpty() && camera) {
            const cv::Mat &image = colorImage->getMat();
            for (const Eigen::Vector3f &p : cloud.positions) {
                Color color = {0, 0, 0, 0};
                Eigen::Vector2d pixel;
                // The pixel is read only after a successful projection. The cast truncates, so x =
                // 10.9 samples column 10. A failure gives black rather than no entry, which would
                // shift the later colours onto the wrong points.
                if (!camera->rayToPixel(p.cast<double>(), pixel) ||
                    sampleColor(image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), true, color) == 0) {
                    color = {0, 0, 0, 0};
                }
                if (image.channels() > 1) {
                    cloud.colors.pushRgb(color[0], color[1], color[2]);
                } else {
                    cloud.colors.pushGray(color[0]);
                }
            }
        }
        debug->publishPointCloud(frameSet.frameNumber, cloud, &cloud.colors, 0);
    }

    // Held by reference, so the parameters must outlive the handler.
    const Parameters &parameters;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    DebugObserver *debug = nullptr;
    util::PointCloud cloud;
    std::vector<tracker::Frame *> frames;
};

} // namespace

PointCloudHandler::~PointCloudHandler() = default;

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

// Entry k of a frame's list belongs to map point k. A point that does not project therefore gets
// (-1, -1) instead of being left out: 2 frames and 50 points always give 2 lists of 50.
void projectMapPoints(PointCloudHandler::WorldToCamera worldToCamera,
    const std::vector<tracker::Frame *> &trackingFrames, const std::vector<Eigen::Vector3d> &mapPoints,
    std::vector<std::vector<tracker::Feature::Point>> &perFrame) {
    perFrame.resize(trackingFrames.size());
    for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
        const tracker::Frame &frame = *trackingFrames[i];
        std::vector<tracker::Feature::Point> &pixels = perFrame[i];
        pixels.clear();
        // Computed once per frame, since each camera has its own IMU-to-camera transform.
        const Eigen::Matrix4d W = worldToCamera(frame.getImuToCamera());
        for (const Eigen::Vector3d &X : mapPoints) {
            const Eigen::Vector3d inCamera = (W * X.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            if (frame.camera->rayToPixel(inCamera, pixel)) {
                pixels.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            } else {
                pixels.push_back({-1.0f, -1.0f});
            }
        }
    }
}

} // namespace odometry
