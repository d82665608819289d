#ifndef VELMORA_API_FRAME_INTAKE_HPP
#define VELMORA_API_FRAME_INTAKE_HPP

// Turns one camera input of the engine into a prepared tracker frame set.
//
// Input, per route: the caller's pixels (8-bit GRAY, RGB, RGBA, BGR or BGRA
// images; GRAY or GRAY16 depth maps) or the features the caller tracked, the
// frame's time and number, and for the image routes the caller's intrinsics
// (util::CameraParameters, a negative value meaning "take calibration.json's").
// The pointers of an input are read during the calls only: every pixel the
// result holds is a copy.
//
// Output: a pooled frame set whose images (image and feature routes) or
// frames (frame-set routes) carry their cameras, configured with the shared
// configuration of its layout, with colour copies when images are retained;
// the frame-set callback has seen it. Null when nothing is to be handed
// over. Beside it, when the "VIDEO" view is on, the frame picture: the
// visualisation record that tracking and the session fill.
//
// Each route has two calls, made in this order by the engine: check, before
// anything is recorded (usage errors are fatal, bad sizes and camera indices
// are exceptions: the first frame of each camera fixes its size), then
// prepare, once the engine admitted the frame (stamp gate, auto exposure,
// counting).
//
// The tracker's frame preparation (tracker/frame/frame_preparation.hpp)
// makes what the tracker needs: camera models and public cameras (published
// to the outputs after every change), images, rectification and the shared
// configurations. The intake owns the input side: the checks, the wrapping
// and copying of the caller's pixels and features, the colour and grey copy
// pools, the frame pictures and their visualisation helper, and the
// frame-set callback. Copy pools and the helper are made by the first input
// that needs them and released by release(), with the preparation's
// factories and rectifier; a later input makes new ones.
//
// Threads: the caller's, one call at a time; the camera publisher is called
// on it.

#include <velmora/types.hpp>

#include "api/internal_api.hpp"
#include "tracker/frame/frame_set.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace velmora {
class Frontend;
}

namespace tracker {
class FrameSet;
}

namespace api {

class Calibration;

// What prepare hands over: the frame set and its visualisation record (an
// empty pointer when nothing is visualised).
struct PreparedFrameSet {
    std::shared_ptr<tracker::FrameSet> frameSet;
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
};

class FrameIntake {
public:
    // Receives the camera tables after every change: per camera index the
    // camera model entry, the public camera (only with useRectification) and
    // the camera-to-output transform.
    using CameraPublisher = std::function<void(const std::vector<std::shared_ptr<const velmora::Camera>> &entries,
        const std::vector<std::shared_ptr<const velmora::Camera>> &publicCameras,
        const std::vector<velmora::Matrix4d> &cameraToOutput)>;

    // Everything referred to must outlive the intake. The settings are read
    // at every drawing.
    struct Setup {
        const odometry::Parameters *parameters = nullptr;
        const Calibration *calibration = nullptr;
        const VisualizationSettings *visualizationSettings = nullptr;
        // Recording-only engines process nothing, so no frame size is checked.
        bool recordingOnly = false;
        // The caller's front end, which then makes the images; may be null.
        std::unique_ptr<velmora::Frontend> frontend;
        CameraPublisher publishCameras;
    };

    // addMonoFrame: camera 0 is made anew for every frame, with the frame's
    // intrinsics.
    struct MonoImage {
        double time = 0;
        int width = 0;
        int height = 0;
        const std::uint8_t *data = nullptr;
        velmora::ColorFormat colorFormat = velmora::ColorFormat::GRAY;
        util::CameraParameters intrinsics;
        int frameNumber = 0;
    };

    // addStereoFrames: a pair of one size and format; each camera is made by
    // its first frame.
    struct StereoImages {
        double time = 0;
        int width = 0;
        int height = 0;
        const std::uint8_t *leftData = nullptr;
        const std::uint8_t *rightData = nullptr;
        velmora::ColorFormat colorFormat = velmora::ColorFormat::GRAY;
        util::CameraParameters leftIntrinsics;
        util::CameraParameters rightIntrinsics;
        int frameNumber = 0;
    };

    // A depth map: metres per unit in `scale`.
    struct Depth {
        int width = 0;
        int height = 0;
        const std::uint8_t *data = nullptr;
        velmora::ColorFormat format = velmora::ColorFormat::GRAY16;
        double scale = 1.0;
    };

    // addRGBDFrame and addUnalignedRGBDFrame: an aligned depth map is seen
    // from camera 0, an unaligned one from camera 1. Without useStereo the
    // depth is not used.
    struct RgbdImages {
        double time = 0;
        int colorWidth = 0;
        int colorHeight = 0;
        const std::uint8_t *colorData = nullptr;
        velmora::ColorFormat colorFormat = velmora::ColorFormat::RGB;
        Depth depth;
        bool aligned = true;
        int frameNumber = 0;
    };

    // The three monocular feature inputs; they differ in their checks.
    enum class MonoFeatureKind {
        // addMonoFeatures: features only, mono configuration.
        PLAIN,
        // addMonoFeaturesWithDepth: optional depth at the frame's size, seen
        // from camera 0, and up to two optional images.
        ALIGNED_DEPTH,
        // addMonoFeaturesWithUnalignedDepth: depth of camera 1 at its own
        // size and one optional image.
        UNALIGNED_DEPTH,
    };
    struct MonoFeatures {
        MonoFeatureKind kind = MonoFeatureKind::PLAIN;
        double time = 0;
        int width = 0;
        int height = 0;
        const velmora::MonocularFeature *features = nullptr;
        std::size_t count = 0;
        // Without data: no depth (the size of an unaligned map is checked
        // still). An aligned map has the frame's size, whatever `depth`
        // says.
        Depth depth;
        // The images matter to SLAM only.
        const std::uint8_t *imageData = nullptr;
        const std::uint8_t *secondImageData = nullptr;
        velmora::ColorFormat imageFormat = velmora::ColorFormat::NONE;
        int frameNumber = 0;
    };

    // addStereoFeatures (without images) and addStereoFeaturesWithImages.
    struct StereoFeatures {
        double time = 0;
        int width = 0;
        int height = 0;
        const velmora::StereoFeature *features = nullptr;
        std::size_t count = 0;
        const std::uint8_t *leftData = nullptr;
        const std::uint8_t *rightData = nullptr;
        velmora::ColorFormat imageFormat = velmora::ColorFormat::NONE;
        int frameNumber = 0;
    };

    static std::unique_ptr<FrameIntake> create(Setup setup);
    virtual ~FrameIntake() = default;

    virtual void check(const MonoImage &input) = 0;
    virtual void check(const StereoImages &input) = 0;
    virtual void check(const RgbdImages &input) = 0;
    virtual void check(const MonoFeatures &input) = 0;
    virtual void check(const StereoFeatures &input) = 0;
    // addFrameSet; fatal for a null set.
    virtual void check(const velmora::InputFrameSet *input) = 0;

    virtual PreparedFrameSet prepare(const MonoImage &input) = 0;
    virtual PreparedFrameSet prepare(const StereoImages &input) = 0;
    virtual PreparedFrameSet prepare(const RgbdImages &input) = 0;
    virtual PreparedFrameSet prepare(const MonoFeatures &input) = 0;
    virtual PreparedFrameSet prepare(const StereoFeatures &input) = 0;
    // Fatal for depth frames, which only recording-only engines take.
    virtual PreparedFrameSet prepare(const velmora::InputFrameSet &input) = 0;
    // addTrackerFrameSet: checks and prepares in one (it is not admitted).
    // Null for FREAK sets without descriptors, which have nothing to track.
    virtual PreparedFrameSet prepareTrackerFrameSet(const tracker::FrameSet &input) = 0;

    virtual void setFrameSetCallback(const InternalAPI::FrameSetCallback &callback) = 0;
    // The "VIDEO" view: frame pictures are drawn, and images retained.
    virtual void enableVideoVisualization() = 0;
    // The helper for views, made at their size (320 x 200) when no frame
    // made it first.
    virtual api_visualization_helpers::VisualizationHelper &viewHelper() = 0;
    // Releases the factories, the rectifier, the copy pools and the
    // visualisation helper.
    virtual void release() = 0;
};

} // namespace api

#endif
