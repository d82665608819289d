#ifndef VELMORA_TESTS_SLAM_SUPPORT_MAPPER_SCENE_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_MAPPER_SCENE_HPP

// Small fixtures of the mapper tests: a stereo rig whose cameras are turned
// and shifted against the IMU, tracker frame sets of it holding every kind
// of picture a key frame may carry (both grey images, a colour copy, a depth
// map registered to the first camera or seen by a depth camera of its own),
// hand-built SLAM maps, and a sink that records what it is handed.

#include <velmora/mapping.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/se3.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/support/mapping_frames.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/image/depth_frame.hpp"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_test {

// A camera-to-world rotation about an axis and a translation.
inline Eigen::Matrix4d rigidMatrix(const Eigen::Vector3d &axis, double angle, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

inline Eigen::Matrix4d matrixOf(const velmora::Pose &pose) {
    const velmora::Matrix4d rows = pose.asMatrix();
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows[r][c];
    }
    return m;
}

struct MapperRig {
    static constexpr double kDepthScale = 0.001;

    // Pictures of width x height pixels, small by default.
    explicit MapperRig(int width = 32, int height = 24) : width(width), height(height) {
        parameters.tracker.useStereo = true;
        cameras = makePinholeRig(width, height, width, 0.1);
        // Both cameras turned against the IMU and each other, as real rigs
        // are: every product the mapper forms shows in the frame poses.
        cameras[0].imuToCamera = rigidMatrix({0.2, -1.0, 0.3}, 1.3, {0.02, -0.05, 0.01});
        cameras[1].imuToCamera = rigidMatrix({-0.4, 1.0, 0.1}, 1.1, {-0.09, 0.03, 0.04});
        depthCamera = trackerCamera(0, 0.8 * width, 0.8 * width, 0.5 * width, 0.5 * height, width, height);
    }

    // Grey pictures of both cameras (and a colour copy and a depth map)
    // made afresh for each frame set, so that a test can watch them go.
    struct Pictures {
        std::shared_ptr<util::Bitmap> grey0, grey1, colour, depth;
    };

    Pictures pictures(int value) const {
        Pictures p;
        p.grey0 = bitmapOf(cv::Mat(height, width, CV_8UC1, cv::Scalar(value)));
        p.grey1 = bitmapOf(cv::Mat(height, width, CV_8UC1, cv::Scalar(value + 1)));
        p.colour = bitmapOf(cv::Mat(height, width, CV_8UC3, cv::Scalar(value, 2, 3)));
        p.depth = bitmapOf(cv::Mat(height, width, CV_16UC1, cv::Scalar(1500)));
        return p;
    }

    std::shared_ptr<HandMadeImage> image(std::shared_ptr<util::Bitmap> bitmap, int camera) const {
        auto image = std::make_shared<HandMadeImage>();
        image->bitmap = std::move(bitmap);
        image->camera = cameras[static_cast<std::size_t>(camera)].camera;
        image->width = width;
        image->height = height;
        return image;
    }

    // Stereo (or only the first camera), with a colour copy of the first
    // image and a depth map registered to the first camera or seen by the
    // depth camera; `depth` false: no depth map.
    std::shared_ptr<tracker::FrameSet> frameSet(const Pictures &p, bool stereo, bool depth, bool registered) const {
        std::shared_ptr<HandMadeImage> first = image(p.grey0, 0);
        first->setRgbBitmap(p.colour);
        if (depth) {
            first->depth = tracker::DepthFrame::create(parameters);
            const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
            const auto &secondCamera = registered ? cameras[0].camera : depthCamera;
            first->depth->setDepth(width, height, kDepthScale, registered, cameras[0].camera, secondCamera,
                &identity, registered ? nullptr : &identity);
            first->depth->setDepthBitmap(p.depth, nullptr);
        }
        std::vector<std::shared_ptr<tracker::Image>> images = {first};
        if (stereo) images.push_back(image(p.grey1, 1));
        // A configuration per frame set: one configuration serves one
        // number of frames.
        RigFrameSets sets(std::vector<RigCamera>(cameras.begin(), cameras.begin() + (stereo ? 2 : 1)), parameters);
        return sets.makeFromImages(images, 1.0, 1);
    }

    int width;
    int height;
    odometry::Parameters parameters;
    std::vector<RigCamera> cameras;
    std::shared_ptr<const tracker::Camera> depthCamera;
};

// A key frame of a hand-built map at a pose derived from its id.
inline slam::KeyFrame &putKeyFrame(slam::Map &map, int id) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = 10.0 + id;
    keyFrame.pose = util::SE3(Eigen::Vector3d(0.1 * id, -0.2, 0.3 + 0.01 * id),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * id + 0.3, Eigen::Vector3d(0.3, 0.4, -1.0).normalized())));
    return keyFrame;
}

// Records the outputs handed over; completions run at once (as an output
// thread that delivers immediately does) or are kept for the test to run.
class RecordingSink : public slam::MapperOutputSink {
public:
    explicit RecordingSink(bool callback, bool completeAtOnce = true)
        : callback(callback), completeAtOnce(completeAtOnce) {}

    bool hasMapperOutputCallback() const override { return callback; }

    void deliverMapperOutput(
        std::shared_ptr<const velmora::mapping::MapperOutput> output, std::function<void()> onDelivered) override {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(std::move(output));
        if (completeAtOnce) {
            if (onDelivered) onDelivered();
        } else {
            completions.push_back(std::move(onDelivered));
        }
    }

    std::vector<std::shared_ptr<const velmora::mapping::MapperOutput>> outputs;
    std::vector<std::function<void()>> completions;

private:
    const bool callback;
    const bool completeAtOnce;
    std::mutex mutex;
};

} // namespace velmora_test

#endif
