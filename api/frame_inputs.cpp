// The engine's camera inputs: each one is checked by the frame intake,
// recorded, admitted (stamp gate, auto exposure, which may drop the frame
// until the exposure settled, counting; recording-only engines and the first
// skipFirstFrames - 1 frames stop there), prepared by the intake and handed
// over to the odometry. Nothing the caller owns is kept once an input
// returns: the intake copies the pixels it uses.

#include "api/internal_api_implementation.hpp"

#include "api/auto_exposure.hpp"
#include "api/engine_recorder.hpp"
#include "api/frame_intake.hpp"
#include "core/util/logging.hpp"
#include "odometry/session/control.hpp"
#include "tracker/frame/frame_set.hpp"

namespace api {
namespace {

// Frame rate written with the recorded image streams.
constexpr double kRecordedFrameRate = 30.0;

} // namespace

// ---------------------------------------------------------------------------
// Image inputs.

void InternalAPIImplementation::addMonoFrame(double time, int width, int height, const std::uint8_t *data,
    velmora::ColorFormat colorFormat, int frameNumber) {
    // The default-constructed parameters travel on to the recorder and the intake just as
    // caller-supplied ones would, so both mono entry points share one path.
    addMonoFrameWithCameraParameters(time, util::CameraParameters(), width, height, data, colorFormat, frameNumber);
}

// The order of steps matters: a bad input is refused before it can reach the recording, recording
// precedes admission, and preparation runs only for admitted frames.
void InternalAPIImplementation::addMonoFrameWithCameraParameters(double time,
    const util::CameraParameters &cameraParameters, int width, int height, const std::uint8_t *data,
    velmora::ColorFormat colorFormat, int frameNumber) {
    FrameIntake::MonoImage input;
    input.time = time;
    input.width = width;
    input.height = height;
    input.data = data;
    input.colorFormat = colorFormat;
    input.intrinsics = cameraParameters;
    input.frameNumber = frameNumber;
    // Besides refusing bad input, the check fixes camera 0's size at its first frame, even if that
    // frame is dropped later on. After a first 640 x 480 frame, a 1280 x 720 one throws
    // std::invalid_argument. Recording-only engines skip this size rule.
    frameIntake->check(input);
    // Recording happens before admitFrame, so frames that the exposure wait or the skip count
    // drops are still recorded, and a recording-only engine, which stops in admitFrame, records at
    // all.
    if (recorder && debugParameters.recordInputs) {
        recorder->recordMonoFrame(time, width, height, data, &cameraParameters, colorFormat, kRecordedFrameRate);
    }
    if (!admitFrame(time, data, width, height, colorFormat, frameNumber, true)) return;
    // The intake wraps the caller's pointer without copying and takes its pixel copies inside
    // prepare, so this must finish before the method returns.
    handOver(frameIntake->prepare(input));
}

// Both images share one size and format, and the check needs useStereo to be on. It registers that
// size for cameras 0 and 1 together, after testing both, so a refused pair fixes neither.
void InternalAPIImplementation::addStereoFrames(double time, int width, int height, const std::uint8_t *leftData,
    const std::uint8_t *rightData, velmora::ColorFormat colorFormat, int frameNumber) {
    FrameIntake::StereoImages input;
    input.time = time;
    input.width = width;
    input.height = height;
    input.leftData = leftData;
    input.rightData = rightData;
    input.colorFormat = colorFormat;
    input.frameNumber = frameNumber;
    frameIntake->check(input);
    if (recorder && debugParameters.recordInputs) {
        // This method never assigns the two intrinsics, so the recorder and later prepare see the
        // values StereoImages starts with.
        recorder->recordStereoFrame(time, width, height, leftData, rightData, &input.leftIntrinsics,
            &input.rightIntrinsics, colorFormat, kRecordedFrameRate);
    }
    // Only the left image drives the exposure; the right one is not measured.
    if (!admitFrame(time, leftData, width, height, colorFormat, frameNumber, true)) return;
    handOver(frameIntake->prepare(input));
}

void InternalAPIImplementation::addRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addRgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
        depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addRGBDFrameSameSize(double time, int width, int height,
    const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    // The one size is passed twice, for colour and for depth, and the depth counts as aligned.
    addRgbdFrame(time, width, height, width, height, colorData, depthData, colorFormat, depthFormat, depthScale,
        frameNumber, true);
}

void InternalAPIImplementation::addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addRgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
        depthFormat, depthScale, frameNumber, false);
}

// Common body of the three RGB-D entry points. With useStereo on, `aligned` decides how the depth
// is checked: an aligned map is compared with the first aligned map's size, an unaligned one is
// treated as camera 1 and so needs a second camera in the calibration. With useStereo off, prepare
// ignores the depth, yet its pixels and format are still checked and it is still recorded.
void InternalAPIImplementation::addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned) {
    FrameIntake::RgbdImages input;
    input.time = time;
    input.colorWidth = colorWidth;
    input.colorHeight = colorHeight;
    input.colorData = colorData;
    input.colorFormat = colorFormat;
    input.depth = {depthWidth, depthHeight, depthData, depthFormat, depthScale};
    input.aligned = aligned;
    input.frameNumber = frameNumber;
    frameIntake->check(input);
    if (recorder && debugParameters.recordInputs) {
        recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData,
            colorFormat, depthFormat, depthScale, kRecordedFrameRate, aligned);
    }
    // The exposure follows the colour image, so the colour size and format go here, not those of
    // the depth map.
    if (!admitFrame(time, colorData, colorWidth, colorHeight, colorFormat, frameNumber, true)) return;
    handOver(frameIntake->prepare(input));
}

// ---------------------------------------------------------------------------
// Feature inputs.

void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, int frameNumber) {
    FrameIntake::MonoFeatures input;
    // PLAIN is the one kind that requires useStereo to be off; the two depth kinds do not test the
    // setting.
    input.kind = FrameIntake::MonoFeatureKind::PLAIN;
    input.time = time;
    input.width = width;
    input.height = height;
    input.features = features;
    input.count = count;
    input.frameNumber = frameNumber;
    frameIntake->check(input);
    if (recorder && debugParameters.recordInputs) {
        // Plain features go through the same recorder call as features with aligned depth, with
        // null depth and images, NONE formats and a depth scale of 1.0.
        recorder->recordMonoFeaturesWithDepth(time, width, height, features, count, nullptr,
            velmora::ColorFormat::NONE, nullptr, nullptr, velmora::ColorFormat::NONE, 1.0, kRecordedFrameRate);
    }
    addMonoFeatureFrame(input);
}

void InternalAPIImplementation::addMonoFeaturesWithDepth(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, const std::uint8_t *depthData,
    velmora::ColorFormat depthFormat, const std::uint8_t *imageData, const std::uint8_t *secondImageData,
    velmora::ColorFormat imageFormat, double depthScale, int frameNumber) {
    FrameIntake::MonoFeatures input;
    input.kind = FrameIntake::MonoFeatureKind::ALIGNED_DEPTH;
    input.time = time;
    input.width = width;
    input.height = height;
    input.features = features;
    input.count = count;
    // Aligned depth has no size of its own: it takes the frame's, so a 640 x 480 frame implies a
    // 640 x 480 depth map. The depth pointer may be null, in which case its format is not checked
    // and no depth is prepared.
    input.depth = {width, height, depthData, depthFormat, depthScale};
    input.imageData = imageData;
    input.secondImageData = secondImageData;
    input.imageFormat = imageFormat;
    input.frameNumber = frameNumber;
    frameIntake->check(input);
    if (recorder && debugParameters.recordInputs) {
        recorder->recordMonoFeaturesWithDepth(time, width, height, features, count, depthData, depthFormat,
            imageData, secondImageData, imageFormat, depthScale, kRecordedFrameRate);
    }
    addMonoFeatureFrame(input);
}

void InternalAPIImplementation::addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depthData, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
    velmora::ColorFormat imageFormat, int frameNumber) {
    FrameIntake::MonoFeatures input;
    // This kind makes the depth map a frame of camera 1, with its own size and calibration entry.
    // That size must be positive even when the depth pointer is null.
    input.kind = FrameIntake::MonoFeatureKind::UNALIGNED_DEPTH;
    input.time = time;
    input.width = width;
    input.height = height;
    input.features = features;
    input.count = count;
    input.depth = {depthWidth, depthHeight, depthData, depthFormat, depthScale};
    input.imageData = imageData;
    input.imageFormat = imageFormat;
    input.frameNumber = frameNumber;
    frameIntake->check(input);
    if (recorder && debugParameters.recordInputs) {
        recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight,
            depthData, depthFormat, depthScale, imageData, imageFormat, kRecordedFrameRate);
    }
    addMonoFeatureFrame(input);
}

// Last steps shared by the three monocular feature inputs, which have already checked and recorded
// `input`; calling it without the check would let unchecked sizes and formats reach prepare.
void InternalAPIImplementation::addMonoFeatureFrame(const FrameIntake::MonoFeatures &input) {
    // The images matter only to SLAM, and so does their exposure.
    const std::uint8_t *exposureImage = debugParameters.parameters.slam.useSlam ? input.imageData : nullptr;
    // A null exposure image makes admitFrame skip both the exposure update and the wait for it to
    // settle, so without SLAM, or without an image, the frame is counted straight away.
    if (!admitFrame(input.time, exposureImage, input.width, input.height, input.imageFormat, input.frameNumber,
            true)) {
        return;
    }
    handOver(frameIntake->prepare(input));
}

void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
    const velmora::StereoFeature *features, std::size_t count, int frameNumber) {
    // Null images mean no exposure update and no settle wait, and no colour copies are made in
    // prepare.
    addStereoFeaturesWithImages(time, width, height, features, count, nullptr, nullptr, velmora::ColorFormat::NONE,
        frameNumber);
}

void InternalAPIImplementation::addStereoFeaturesWithImages(double time, int width, int height,
    const velmora::StereoFeature *features, std::size_t count, const std::uint8_t *leftData,
    const std::uint8_t *rightData, velmora::ColorFormat colorFormat, int frameNumber) {
    FrameIntake::StereoFeatures input;
    input.time = time;
    input.width = width;
    input.height = height;
    input.features = features;
    input.count = count;
    input.leftData = leftData;
    input.rightData = rightData;
    input.imageFormat = colorFormat;
    input.frameNumber = frameNumber;
    // The image format is checked if either image is given, and useStereo must be on. Either
    // pointer may be null, but prepare keeps colour copies only when both are present.
    frameIntake->check(input);
    // The images are not part of the recording.
    if (recorder && debugParameters.recordInputs) recorder->recordStereoFeatures(time, width, height, features, count);
    // The left image drives the exposure here whether or not SLAM is used, unlike in
    // addMonoFeatureFrame.
    if (!admitFrame(time, leftData, width, height, colorFormat, frameNumber, true)) return;
    handOver(frameIntake->prepare(input));
}

// ---------------------------------------------------------------------------
// Frame-set inputs.

void InternalAPIImplementation::addFrameSet(const velmora::InputFrameSet *input) {
    // The check takes the pointer itself because it also refuses a null set, an empty one and a
    // missing frame array; the dereferences below rely on that.
    frameIntake->check(input);
    // Depth frames are recorded too. On a recording-only engine such a set stops in admitFrame,
    // before prepare, which refuses any set holding depth.
    if (recorder && debugParameters.recordInputs) recorder->recordFrameSet(*input, kRecordedFrameRate);
    // The exposure follows the first image frame; a set whose first image
    // frame has no pixels leaves it alone.
    if (autoExposure) {
        for (std::size_t i = 0; i < input->count; ++i) {
            const velmora::InputFrame &frame = input->frames[i];
            // Depth frames are passed over without ending the search. For a set of depth, image
            // without pixels, image with pixels, the loop stops at the second frame and the
            // exposure is not updated.
            if (frame.depth) continue;
            if (frame.data) {
                autoExposure->update(input->time, frame.width, frame.height, frame.data, frame.colorFormat,
                    frame.stride, input->number);
            }
            break;
        }
    }
    // The exposure was handled above, so the null image keeps admitFrame from updating it twice. A
    // set is therefore never held back for settling, and it counts as one frame however many
    // images it has.
    if (!admitFrame(input->time, nullptr, 0, 0, velmora::ColorFormat::NONE, input->number, false)) return;
    handOver(frameIntake->prepare(*input));
}

void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &frameSet) {
    // This route calls neither check, the recorder nor admitFrame, so the set is not counted or
    // skipped. prepareTrackerFrameSet does its own size and camera checks.
    handOver(frameIntake->prepareTrackerFrameSet(frameSet));
}

// ---------------------------------------------------------------------------
// Shared steps.

bool InternalAPIImplementation::admitFrame(double time, const std::uint8_t *exposureImage, int width, int height,
    velmora::ColorFormat colorFormat, int frameNumber, bool settleWait) {
    // Comes before any early return, so the gate also learns the times of frames that are dropped
    // below.
    imuStampGate.noteFrame(time);
    if (autoExposure && exposureImage) {
        autoExposure->update(time, width, height, exposureImage, colorFormat, 0, frameNumber);
        // Frames taken before the exposure settled are neither counted nor
        // processed.
        if (settleWait && debugParameters.parameters.odometry.aeWaitForSettle && !autoExposure->hasAdjusted()) {
            // Returning before the count means that the skip count starts only with frames that
            // pass the exposure wait.
            return false;
        }
    }
    // Counted before both tests below, so recording-only engines count as well. With a skip count
    // of 3, frames are dropped while the count is 1 or 2 and pass once it reaches 3; 0 or 1 drops
    // nothing.
    ++frameCount;
    if (debugParameters.recordingOnly) return false;
    // With a skip count of N the first N - 1 frames are dropped.
    if (frameCount < debugParameters.parameters.odometry.skipFirstFrames) return false;
    // The returned control is not needed yet; the call is made here so that it precedes the
    // caller's prepare step. handOver fetches the control again.
    controlForInput();
    return true;
}

void InternalAPIImplementation::handOver(PreparedFrameSet prepared) {
    // The set is null when the intake drops a FREAK frame set without descriptors. The frame-set
    // callback has already run for it by then, but the odometry never sees it.
    if (!prepared.frameSet) return;
    odometry::Control &odometry = controlForInput();
    // The frame set and its picture are moved in together, so `prepared` must not be used after
    // this.
    odometry.addFrameSet(std::move(prepared.frameSet), std::move(prepared.visualization));
    // Polling follows each set handed over; frames dropped earlier do not reach it.
    odometry.pollOutputs();
}

} // namespace api
