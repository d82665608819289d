#ifndef VELMORA_TRACKER_FRAME_FRAME_PREPARATION_HPP
#define VELMORA_TRACKER_FRAME_FRAME_PREPARATION_HPP

// Makes frame sets ready for tracking from pixels and features the engine's
// input handling has checked and wrapped: the camera models of the frames,
// the tracker images (grey, undistorted or rectified, with their pyramids,
// through the image factories or the caller's front end), the rectification
// of frame-set inputs and the configuration shared by the frame sets of one
// layout.
//
// A route calls, in this order: the cameras it needs, a pooled frame set,
// the make* step of its kind of input (or prepareFrames for frame sets whose
// frames carry grey bitmaps), and finish. Between these the caller may read
// the images made (to copy or draw them); it owns the frame set's hand-over.
//
// It owns the camera models and the public cameras over them (published
// after every change), the image factories, the frame rectifier, the
// history of frame-set configurations and the frame-set pool. The history
// only grows: each layout gets one shared configuration, which no later
// input changes (a private working configuration is configured and compared
// instead). The base image factory is made at construction; the other
// factories and the rectifier by the first input that needs them. release()
// drops them all.
//
// Threads: one caller at a time; the camera publisher is called on it.

#include <velmora/frontend.hpp>

#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_info.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
struct CameraParameters;
} // namespace util

namespace velmora {
struct InputFrameSet;
}

namespace tracker {

class CameraImpl;
class FrameSet;

class FramePreparation {
public:
    using CameraPtr = std::shared_ptr<const Camera>;
    using FrameSetPtr = std::shared_ptr<FrameSet>;
    // Receives the camera tables after every change: per camera index the
    // public camera over its model (empty until made), the public camera
    // over the rectified model (only with useRectification) and the
    // camera-to-output transform.
    using CameraPublisher = std::function<void(const std::vector<std::shared_ptr<const CameraImpl>> &entries,
        const std::vector<std::shared_ptr<const CameraImpl>> &publicCameras,
        const std::vector<Eigen::Matrix4d> &cameraToOutput)>;

    struct Setup {
        // Must outlive the preparation.
        const odometry::Parameters *parameters = nullptr;
        // The calibrated model of a camera index (calibration.json's);
        // called whenever a camera is resolved or made.
        std::function<CameraModelParameters(int cameraIndex)> calibratedModel;
        std::vector<Eigen::Matrix4d> imuToCameras;
        std::vector<RollingShutter> rollingShutters;
        // The caller's front end, which then makes the monocular and stereo
        // images; may be null.
        std::unique_ptr<velmora::Frontend> frontend;
        CameraPublisher publishCameras;
    };

    // The images of a feature input: the features in `features`, optional
    // depth (16-bit; metres per unit in depthScale; registered to the first
    // camera when depthAligned, else seen by the second) and up to two
    // optional pictures of the frame's size.
    struct FeatureInput {
        int width = 0;
        int height = 0;
        const std::vector<Feature> *features = nullptr;
        CameraPtr camera;
        CameraPtr secondCamera;
        const util::Bitmap *depth = nullptr;
        double depthScale = 1.0;
        bool depthAligned = true;
        const util::Bitmap *image = nullptr;
        const util::Bitmap *secondImage = nullptr;
    };

    static std::unique_ptr<FramePreparation> create(Setup setup);
    virtual ~FramePreparation() = default;

    // One per camera index of the calibration.
    virtual const std::vector<Eigen::Matrix4d> &imuToCameras() const = 0;

    // The model parameters of a camera: the given intrinsics where not
    // negative, else calibration.json's; a principal point still missing is
    // the image centre. Fatal without focal lengths.
    virtual CameraModelParameters resolveCameraParameters(
        const util::CameraParameters &given, int width, int height, int cameraIndex) const = 0;
    // The camera of an index, made (and published) when it has none or
    // `recreate` is set.
    virtual CameraPtr camera(
        int cameraIndex, CameraModelParameters modelParameters, int width, int height, bool recreate) = 0;
    // camera() from calibration.json's intrinsics, without recreation.
    virtual CameraPtr calibratedCamera(int cameraIndex, int width, int height) = 0;

    // A pooled frame set reset for a new input of the image and feature
    // routes.
    virtual FrameSetPtr nextFrameSet(double time, int frameNumber) = 0;
    // A pooled frame set refilled from the caller's frame set (pixels
    // referenced, not copied), or from a tracker frame set (bitmaps shared),
    // with their first `count` frames.
    virtual FrameSetPtr nextFrameSet(const velmora::InputFrameSet &input, int count) = 0;
    virtual FrameSetPtr nextFrameSet(const FrameSet &input, int count) = 0;

    // The first image of one camera, through the caller's front end when
    // there is one (which takes single-channel images only).
    virtual void makeMonoImage(FrameSet &frameSet, const util::Bitmap &image, CameraPtr camera) = 0;
    // Both images of a stereo pair of one size, through the caller's front
    // end when there is one.
    virtual void makeStereoImages(FrameSet &frameSet, const util::Bitmap &left, const util::Bitmap &right,
        CameraPtr leftCamera, CameraPtr rightCamera) = 0;
    // A colour image with its depth map (16-bit, metres per unit in
    // depthScale): registered to the colour camera when depthCamera is
    // empty, else seen from that camera. Without a depth map, the colour
    // image alone.
    virtual void makeRgbdImages(FrameSet &frameSet, CameraPtr colorCamera, const util::Bitmap &color,
        CameraPtr depthCamera, const util::Bitmap *depth, double depthScale) = 0;
    // The images of monocular features. True when the images keep the
    // pictures for mapping (depth used, SLAM on and a first picture given).
    virtual bool makeMonoFeatureImages(FrameSet &frameSet, const FeatureInput &input) = 0;
    // The images of stereo features, with the optional pictures.
    virtual void makeStereoFeatureImages(FrameSet &frameSet, const FeatureInput &input) = 0;
    // The cameras of a frame-set input's frames (their bitmaps grey) and,
    // with useRectification or inputsRectified, their rectification.
    virtual void prepareFrames(FrameSet &frameSet) = 0;

    // The frames of the images, the layout's shared configuration and the
    // public cameras.
    virtual void finish(FrameSet &frameSet) = 0;

    // Drops the factories and the rectifier.
    virtual void release() = 0;
};

} // namespace tracker

#endif
