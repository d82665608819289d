#ifndef VELMORA_TESTS_SLAM_SUPPORT_MAPPING_FRAMES_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_MAPPING_FRAMES_HPP

// Small fixtures of the mapping-output tests: tracker images whose parts a
// test sets by hand, cameras of the tracker's models behind the public
// interface, mapping frames, and frame-set wrappers with fresh caches.

#include <velmora/mapping.hpp>

#include "core/util/bitmap.hpp"
#include "slam/mapping/frame_set_wrapper.hpp"
#include "support/plain_tracker_image.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace velmora_test {

// A tracker image that answers with what the test gave it.
class HandMadeImage : public PlainTrackerImage {
public:
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return bitmap; }
    std::shared_ptr<const tracker::Camera> getFrameCamera() const override { return camera; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }

    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<tracker::DepthFrame> depth;
};

// A tracker camera: pinhole (model 0), Kannala-Brandt (1) or Brown-Conrady
// (2) with the given coefficients.
inline std::shared_ptr<const tracker::Camera> trackerCamera(int model, double fx, double fy, double cx, double cy,
    int width, int height, std::vector<double> coefficients = {}) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = fx;
    parameters.focalLengthY = fy;
    parameters.principalPointX = cx;
    parameters.principalPointY = cy;
    parameters.model = model;
    parameters.distortionCoefficients = std::move(coefficients);
    return tracker::Camera::create(parameters, width, height);
}

inline std::shared_ptr<const velmora::Camera> publicCamera(std::shared_ptr<const tracker::Camera> camera) {
    return std::make_shared<tracker::CameraImpl>(std::move(camera));
}

// The tracker model behind a public camera made by the library.
inline const tracker::Camera *modelOf(const std::shared_ptr<const velmora::Camera> &camera) {
    const auto *impl = dynamic_cast<const tracker::CameraImpl *>(camera.get());
    return impl ? impl->camera.get() : nullptr;
}

// An engine bitmap sharing the matrix's pixels.
inline std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &pixels) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());
    return bitmap;
}

// A camera-to-world pose.
inline velmora::Pose poseOf(const Eigen::Matrix4d &cameraToWorld, double time = 0) {
    velmora::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] = cameraToWorld(r, c);
    }
    return velmora::Pose::fromMatrix(time, m);
}

inline std::shared_ptr<velmora::mapping::Frame> mappingFrame(std::shared_ptr<const velmora::Camera> camera,
    const cv::Mat &pixels, const Eigen::Matrix4d &cameraToWorld = Eigen::Matrix4d::Identity(),
    double depthScale = -1.0) {
    auto frame = std::make_shared<velmora::mapping::Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->cameraPose.pose = poseOf(cameraToWorld, 2.5);
    frame->image = bitmapOf(pixels);
    frame->depthScale = depthScale;
    return frame;
}

// A wrapper over an image-less tracker frame set, with fresh caches: the
// frame-set operations work on whatever frames the test hands them (and on
// the wrapper's depth frame, which the test sets).
inline std::shared_ptr<slam::FrameSetWrapper> emptyWrapper() {
    tracker::FrameSet frameSet;
    slam::MappingCameras cameras;
    return slam::FrameSetWrapper::create(frameSet, cameras, std::make_shared<slam::AlignerCache>(),
        std::make_shared<slam::UndistorterCache>());
}

} // namespace velmora_test

#endif
