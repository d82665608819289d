/*
 * Keeps one frame's image, features and raw settings, and answers most queries from a separate
 * FrameInfo record. Filling a frame through setInput(), copyFrom() or clear() drops that record,
 * so it must be configured again before getters such as getWidth() or getImuToCamera() are called.
 * The setters change only the raw values. The image pyramid is built on demand from the bitmap and
 * dropped on each refill.
 */
#include "tracker/frame/frame.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/frame/frame_impl.hpp"

#include <velmora/input_frame.hpp>

#include <cstring>

namespace tracker {

Frame::~Frame() = default;

// Repeated calls cost nothing: an existing pyramid is kept, even if another factory is passed. A
// frame without a bitmap fails the assertion.
void Frame::ensurePyramid(ImagePyramid::Factory &factory) {
    if (pyramid) return;
    VELMORA_ASSERT(bitmap);
    pyramid = factory.createPyramidFromBitmap(*bitmap);
}

FrameImpl::FrameImpl() = default;

// Changes the raw input value only. getWidth() reads the configured info, which this call neither
// updates nor invalidates; the other setters work alike.
void FrameImpl::setWidth(int width) {
    inputWidth = width;
}

void FrameImpl::setHeight(int height) {
    inputHeight = height;
}

void FrameImpl::setImuToCamera(const Eigen::Matrix4d &matrix) {
    imuToCamera = matrix;
}

void FrameImpl::setRollingShutter(const RollingShutter &value) {
    rollingShutter = value;
}

void FrameImpl::setDerived(bool value) {
    derived = value;
}

void FrameImpl::setSourceIndex(int value) {
    sourceIndex = value;
}

void FrameImpl::setRelatedFrames(const std::vector<std::size_t> &value) {
    relatedFrames = value;
}

// Sizes and the source index go to -1 and the matrices to zero, so old values cannot pass for
// settings of the next frame.
void FrameImpl::clear() {
    info = nullptr;
    camera.reset();
    bitmap.reset();
    depthBitmap.reset();
    depthFrame.reset();
    pyramid.reset();
    disparityToDepth.setZero();
    inputFeatures.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    relatedFrames.clear();
    derived = false;
    sourceIndex = -1;
    inputWidth = -1;
    inputHeight = -1;
    imuToCamera.setZero();
    rollingShutter = RollingShutter();
}

// Replaces everything from the previous frame. Since the pose, rolling shutter, source index,
// derived flag and related frames are reset too, their setters have to be called after this. The
// caller's pixel buffer must stay alive while the bitmap is in use.
void FrameImpl::setInput(const velmora::InputFrame &input) {
    info = nullptr;
    camera.reset();
    pyramid.reset();
    if (input.data) {
        // The bitmap only refers to the caller's pixels; it is not written
        // through below the API.
        bitmap = util::Bitmap::createReferenceToFormatData(input.width, input.height, input.colorFormat,
            const_cast<std::uint8_t *>(input.data), input.stride);
    } else {
        // Without pixels the frame still records its size and features, but ensurePyramid() cannot
        // be used on it.
        bitmap.reset();
    }
    inputWidth = input.width;
    inputHeight = input.height;
    depthBitmap.reset();
    depthFrame.reset();
    disparityToDepth.setZero();

    if (input.featureCount > 0 && !input.features) {
        util::fatal("InputFrame has %zu features but no feature pointer", input.featureCount);
    }
    // A null pointer is accepted with a count of zero, which gives an empty range and so an empty
    // list.
    inputFeatures.assign(input.features, input.features + input.featureCount);

    orbFeatures.clear();
    freakFeatures.clear();
    imuToCamera.setZero();
    rollingShutter = RollingShutter();
    derived = false;
    sourceIndex = -1;
    relatedFrames.clear();

    if (input.extraData) {
        // The type tag decides how the untyped pointer is read, so it must match the record behind
        // it.
        if (input.extraDataType == velmora::INPUT_EXTRA_DATA_FREAK) {
            const auto &records = *static_cast<const velmora::InputFreakFeatures *>(input.extraData);
            if (records.count > 0 && !records.features) {
                util::fatal("InputFrame FREAK extra data has %zu records but no record pointer", records.count);
            }
            freakFeatures.resize(records.count);
            for (std::size_t i = 0; i < records.count; ++i) {
                const velmora::InputFreakFeature &in = records.features[i];
                odometry::FreakDescriptorFeature &out = freakFeatures[i];
                // The length is that of the destination, 64 bytes, so the input descriptor must
                // hold at least as many.
                std::memcpy(out.descriptor, in.descriptor, sizeof(out.descriptor));
                out.x = in.x;
                out.y = in.y;
                out.trackId = in.trackId;
                out.size = static_cast<float>(in.size);
                // Input features carry no overlap information; the tracker
                // decides which are active.
                out.active = true;
            }
        } else {
            util::logWarn("inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! Ignoring it",
                input.extraDataType);
        }
    }
}

// The cast is unchecked, so the other frame must be a FrameImpl. Raw settings, features and
// bitmaps carry over, while info, camera, pyramid, depth frame and disparity matrix do not, and
// the copy needs its own configuration.
void FrameImpl::copyFrom(const Frame &otherFrame) {
    const auto &other = static_cast<const FrameImpl &>(otherFrame);
    info = nullptr;
    camera.reset();
    pyramid.reset();
    depthFrame.reset();
    bitmap = other.bitmap;
    depthBitmap = other.depthBitmap;
    disparityToDepth.setZero();
    // On a self-copy the lists are already right, and the call merely drops the state reset above.
    if (&other != this) {
        inputFeatures = other.inputFeatures;
        orbFeatures = other.orbFeatures;
        freakFeatures = other.freakFeatures;
        relatedFrames = other.relatedFrames;
    }
    inputWidth = other.inputWidth;
    inputHeight = other.inputHeight;
    imuToCamera = other.imuToCamera;
    rollingShutter = other.rollingShutter;
    derived = other.derived;
    sourceIndex = other.sourceIndex;
}

const FrameInfo &FrameImpl::configuredInfo() const {
    // Reading the frame info of a frame that was never configured (or was
    // refilled since) is a broken invariant of the caller.
    VELMORA_ASSERT(info != nullptr);
    return *info;
}

int FrameImpl::getIndex() const {
    return static_cast<int>(configuredInfo().index);
}

int FrameImpl::getWidth() const {
    return configuredInfo().width;
}

int FrameImpl::getHeight() const {
    return configuredInfo().height;
}

// Reads the raw value, so it works before configuration. After setWidth(640) with a configured
// width of 320, this gives 640 and getWidth() gives 320.
int FrameImpl::getInputWidth() const {
    return inputWidth;
}

int FrameImpl::getInputHeight() const {
    return inputHeight;
}

Eigen::Matrix4d FrameImpl::getImuToCamera() const {
    return configuredInfo().imuToCamera;
}

RollingShutter FrameImpl::getRollingShutter() const {
    return configuredInfo().rollingShutter;
}

bool FrameImpl::isDerived() const {
    return configuredInfo().derived;
}

int FrameImpl::getSourceIndex() const {
    return configuredInfo().sourceIndex;
}

// Frames made here have the concrete type that the cast in copyFrom() relies on.
std::unique_ptr<Frame> createFrame() {
    return std::make_unique<FrameImpl>();
}

} // namespace tracker
