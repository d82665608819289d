/*
 * Refills, copies and clears the record of one time instant and hands out its frames by role. The
 * role getters read index lists from the configuration and turn them into plain pointers to frames
 * the set owns, so such a pointer goes stale once its frame is removed by a resize. A set without
 * a configuration gives empty role lists. The depth query builds on the tracking list, and the
 * overlap query takes a list from the caller whose frames must already have their infos attached
 * by a configuration.
 */
#include "tracker/frame/frame_set.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/frame/frame_impl.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"

#include <velmora/input_frame.hpp>

namespace tracker {
namespace {

// A unique_ptr whose deleter is a function pointer has no default deleter, so even an empty one
// has to name a function. It does not run for a null pointer.
void noVisualization(odometry::FrameVisualization *) {}

} // namespace

FrameVisualizationPtr noFrameVisualization() { return FrameVisualizationPtr(nullptr, noVisualization); }

FrameSet::FrameSet() = default;

FrameSet::~FrameSet() = default;

void FrameSet::reset(double newTime, int newIndex, std::shared_ptr<const FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = newTime;
    index = newIndex;
    for (auto &frame : frames) frame->clear();
    images = {};
}

// Shrinks and grows at the back, so the frames that remain keep their index and their contents.
void FrameSet::resizeFrames(std::size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(createFrame());
}

void FrameSet::releaseShared() {
    for (auto &frame : frames) {
        frame->bitmap.reset();
        frame->depthBitmap.reset();
        frame->depthFrame.reset();
        frame->pyramid.reset();
    }
    images = {};
}

void FrameSet::setInputFrames(const velmora::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> newConfig,
    int count) {
    const std::size_t n = count < 0 ? input.count : static_cast<std::size_t>(count);
    // Frames the input does not have, as in copyFrom; checked before anything changes.
    if (n > input.count) util::throwInvalidSubscript();
    // A null pointer is accepted when no frame is wanted, since the loop below then reads nothing.
    if (n > 0 && !input.frames) util::fatal("setInputFrames: the input frame set has no frames pointer");
    config = std::move(newConfig);
    time = input.time;
    index = input.number;
    resizeFrames(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->setInput(input.frames[i]);
    images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> newConfig, int count) {
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    if (n > other.frames.size()) util::throwInvalidSubscript();
    config = std::move(newConfig);
    time = other.time;
    index = other.index;
    // Copying a set onto itself only drops the frames beyond the count;
    // each frame copied onto itself keeps its lists.
    resizeFrames(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
    images = other.images;
}

void FrameSet::appendFrames(const std::vector<std::size_t> &indices, std::vector<Frame *> &out) const {
    // at() throws std::out_of_range when the configuration lists a frame the set lacks, for
    // example index 2 in a set cut down to two frames.
    for (std::size_t i : indices) out.push_back(frames.at(i).get());
}

// Descriptors win over camera frames, and image frames are the last resort. Without a
// configuration both tests fail, and the image getter still empties the output.
void FrameSet::getTrackingFrames(std::vector<Frame *> &out) const {
    if (hasDescriptorKind()) {
        getDescriptorFrames(out);
    } else if (hasCameraFrames()) {
        getCameraFrames(out);
    } else {
        getImageFrames(out);
    }
}

void FrameSet::getDescriptorFrames(std::vector<Frame *> &out) const {
    out.clear();
    if (config) appendFrames(config->getDescriptorFrameIndices(), out);
}

void FrameSet::getImageFrames(std::vector<Frame *> &out) const {
    out.clear();
    if (config) appendFrames(config->getImageFrameIndices(), out);
}

void FrameSet::getCameraFrames(std::vector<Frame *> &out) const {
    out.clear();
    if (config) appendFrames(config->getCameraFrameIndices(), out);
}

void FrameSet::getDerivedFrames(std::vector<Frame *> &out) const {
    out.clear();
    if (config) appendFrames(config->getDerivedFrameIndices(), out);
}

void FrameSet::getDepthSetFrames(std::vector<Frame *> &out) const {
    out.clear();
    if (!config) return;
    for (std::size_t i : config->getDepthSetFrameIndices()) {
        Frame *frame = frames.at(i).get();
        if (!frame->bitmap) break;
        out.push_back(frame);
    }
}

// Pairs have a direction and come from the rectangles of the first frame. For a list holding
// frames 2 and 0, a rectangle of camera 2 towards camera 0 gives a pair with list positions 0 and
// 1, while one towards an unlisted camera 1 gives nothing.
void FrameSet::getOverlappingFramePairs(const std::vector<Frame *> &list, std::vector<FrameOverlap> &out) const {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto &frame = static_cast<const FrameImpl &>(*list[i]);
        VELMORA_ASSERT(frame.info != nullptr);
        for (const OverlapRect &rect : frame.info->overlaps) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (j == i) continue;
                if (static_cast<std::size_t>(list[j]->getIndex()) != rect.otherCamera) continue;
                out.push_back({list[i], list[j], rect.xMin, rect.yMin, rect.xMax, rect.yMax, i, j});
                break;
            }
        }
    }
}

std::shared_ptr<DepthFrame> FrameSet::getDepthFrame(std::vector<Frame *> &scratch) const {
    // Filled before the image is tried, so the caller gets the tracking frames whichever source
    // supplies the depth.
    getTrackingFrames(scratch);
    if (images[0]) {
        std::shared_ptr<DepthFrame> depth = images[0]->getDepthFrame();
        if (depth && depth->hasDepthBitmap()) return depth;
    }
    if (scratch.empty() || !scratch[0]->depthFrame || !scratch[0]->depthFrame->hasDepthBitmap()) return nullptr;
    return scratch[0]->depthFrame;
}

int FrameSet::getDescriptorKind() const {
    // No configuration counts as no descriptors, which lets getTrackingFrames run on a set that
    // was never filled.
    return config ? config->getDescriptorKind() : FRAME_DESCRIPTORS_NONE;
}

bool FrameSet::hasDescriptorKind() const {
    return getDescriptorKind() != FRAME_DESCRIPTORS_NONE;
}

bool FrameSet::hasImageFrames() const {
    return config && config->hasImageFrames();
}

bool FrameSet::hasCameraFrames() const {
    return config && config->hasCameraFrames();
}

bool FrameSet::hasDepthSetFrames() const {
    return config && config->hasDepthSetFrames();
}

bool FrameSet::hasDerivedFrames() const {
    return config && config->hasDerivedFrames();
}

} // namespace tracker
