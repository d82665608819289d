/*
 * Builds and keeps the layout of a frame set: an info for each frame, the rectangles in which
 * frames overlap, and the index lists that say which frames play which role. The main path is
 * configure(), which refuses bad input, appends infos for new frames, refreshes sizes, adds
 * overlaps, derives roles and then checks them. Roles already set are left alone, except the
 * depth-set and image lists, which may be replaced. Frames hold plain pointers into the infos, so
 * a configuration has to outlive its use by the frames attached to it.
 */
#include "tracker/frame/frame_set_config.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_impl.hpp"
#include "tracker/frame/frame_set.hpp"

#include <deque>

namespace tracker {
namespace {

const std::vector<std::size_t> kNoFrames;

// Keeps a role that was never assigned apart from one assigned an empty list. The two compare
// unequal, although get() returns an empty list for both.
struct IndexList {
    bool set = false;
    std::vector<std::size_t> indices;

    void assign(const std::vector<std::size_t> &list) {
        set = true;
        indices = list;
    }
    const std::vector<std::size_t> &get() const {
        return set ? indices : kNoFrames;
    }
    bool operator==(const IndexList &other) const {
        return set == other.set && indices == other.indices;
    }
};

bool sameOverlap(const OverlapRect &a, const OverlapRect &b) {
    return a.camera == b.camera && a.otherCamera == b.otherCamera && a.xMin == b.xMin && a.yMin == b.yMin
        && a.xMax == b.xMax && a.yMax == b.yMax;
}

// Floats and doubles compare with ==, so a NaN never equals anything.
bool sameFrameInfo(const FrameInfo &a, const FrameInfo &b) {
    if (a.index != b.index || a.relatedFrames != b.relatedFrames || a.derived != b.derived
        || a.sourceIndex != b.sourceIndex || a.width != b.width || a.height != b.height) {
        return false;
    }
    // Walks the 4x4 matrix row by row: i = 6 is row 1, column 2.
    for (int i = 0; i < 16; ++i) {
        if (!(a.imuToCamera(i / 4, i % 4) == b.imuToCamera(i / 4, i % 4))) return false;
    }
    if (!(a.rollingShutter.rollTime == b.rollingShutter.rollTime)
        || a.rollingShutter.leftToRight != b.rollingShutter.leftToRight) {
        return false;
    }
    if (a.overlaps.size() != b.overlaps.size()) return false;
    for (std::size_t i = 0; i < a.overlaps.size(); ++i) {
        if (!sameOverlap(a.overlaps[i], b.overlaps[i])) return false;
    }
    return true;
}

FrameImpl &impl(Frame &frame) {
    return static_cast<FrameImpl &>(frame);
}

// Any non-zero element (NaN included) means the frame brings its own
// transform.
bool hasOwnTransform(const FrameImpl &frame) {
    return (frame.imuToCamera.array() != 0.0).any();
}

// Whether configure() places fixed stereo pairs (0, 1), (2, 3), ... among the
// new frames. The order of the tests is that of addOverlaps: switched off
// first, then full overlap, which both win over the mode.
bool placesStereoPairs(const FrameSetConfig::Options &options) {
    if (options.overlapMode == OVERLAP_NONE || options.overlapRatio == 0) return false;
    if (options.overlapMode == OVERLAP_FULL || options.overlapRatio == 1.0f) return false;
    return options.overlapMode == OVERLAP_STEREO_PAIRS;
}

// The class behind the objects that create() and clone() return. Infos are only ever appended, so
// a frame's index is also its position here. Setters called before configure() fix a role in
// advance, because collectRoles() tests the flags before it fills most roles itself.
class FrameSetConfigImpl : public FrameSetConfig {
public:
    void setDerivedFrames(const std::vector<std::size_t> &indices) override {
        derivedFrames.assign(indices);
    }
    void setOriginalFrames(const std::vector<std::size_t> &indices) override {
        originalFrames.assign(indices);
    }
    void setDepthSetFrames(const std::vector<std::size_t> &indices) override {
        depthSetFrames.assign(indices);
    }
    void setColorDepthPair(int colorIndex, int depthIndex) override {
        colorDepthPairSet = true;
        colorFrameIndex = colorIndex;
        depthFrameIndex = depthIndex;
    }
    void setRgbdFrameIndex(std::size_t index) override {
        rgbdSet = true;
        rgbdFrameIndex = index;
    }
    void setFeatureDepthFrame(std::size_t index) override {
        featureDepthSet = true;
        featureDepthFrameIndex = index;
    }
    void setDescriptorFrames(const std::vector<std::size_t> &indices, int kind) override {
        descriptorFrames = indices;
        descriptorKind = kind;
    }

    void configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters, const Options &options) override;

    bool equals(const FrameSetConfig &otherConfig) const override {
        // The cast is unchecked, so the other object must be of this class too, as those from
        // create() and clone() are.
        const auto &other = static_cast<const FrameSetConfigImpl &>(otherConfig);
        if (frameInfos.size() != other.frameInfos.size()) return false;
        for (std::size_t i = 0; i < frameInfos.size(); ++i) {
            if (!sameFrameInfo(frameInfos[i], other.frameInfos[i])) return false;
        }
        return cameraFrames == other.cameraFrames && derivedFrames == other.derivedFrames
            && originalFrames == other.originalFrames && depthSetFrames == other.depthSetFrames
            && colorDepthPairSet == other.colorDepthPairSet && colorFrameIndex == other.colorFrameIndex
            && depthFrameIndex == other.depthFrameIndex && rgbdSet == other.rgbdSet
            && rgbdFrameIndex == other.rgbdFrameIndex && featureDepthSet == other.featureDepthSet
            && featureDepthFrameIndex == other.featureDepthFrameIndex && imageFrames == other.imageFrames
            && descriptorKind == other.descriptorKind && descriptorFrames == other.descriptorFrames;
    }

    // Points the frames of a set with the same layout at the infos stored here, without deriving
    // anything again. The frame counts must match, and this object must stay alive while the
    // frames use the pointers.
    void attachFrames(FrameSet &frameSet) const override {
        VELMORA_ASSERT(frameSet.frames.size() == frameInfos.size());
        for (std::size_t i = 0; i < frameInfos.size(); ++i) impl(*frameSet.frames[i]).info = &frameInfos[i];
    }

    void onConfigChanged(const FrameSetConfig &) override {}

    std::size_t getFrameInfoCount() const override {
        return frameInfos.size();
    }
    const FrameInfo &getFrameInfo(std::size_t index) const override {
        return frameInfos.at(index);
    }
    bool hasCameraFrames() const override {
        return cameraFrames.set;
    }
    bool hasDerivedFrames() const override {
        return derivedFrames.set;
    }
    bool hasOriginalFrames() const override {
        return originalFrames.set;
    }
    bool hasDepthSetFrames() const override {
        return depthSetFrames.set;
    }
    bool hasImageFrames() const override {
        return imageFrames.set;
    }
    const std::vector<std::size_t> &getCameraFrameIndices() const override {
        // A role that is not set gives the shared empty list, so callers may loop over the result
        // without asking hasCameraFrames() first. The other list getters work the same way.
        return cameraFrames.get();
    }
    const std::vector<std::size_t> &getDerivedFrameIndices() const override {
        return derivedFrames.get();
    }
    const std::vector<std::size_t> &getOriginalFrameIndices() const override {
        return originalFrames.get();
    }
    const std::vector<std::size_t> &getDepthSetFrameIndices() const override {
        return depthSetFrames.get();
    }
    const std::vector<std::size_t> &getImageFrameIndices() const override {
        return imageFrames.get();
    }
    const std::vector<std::size_t> &getDescriptorFrameIndices() const override {
        return descriptorKind != FRAME_DESCRIPTORS_NONE ? descriptorFrames : kNoFrames;
    }
    int getDescriptorKind() const override {
        return descriptorKind;
    }
    bool hasColorDepthPair() const override {
        return colorDepthPairSet;
    }
    int getColorFrameIndex() const override {
        // May name a frame although no pair is set: with a bitmap in frame 0 and no depth map
        // anywhere, this is 0 while the depth index stays -1. Only hasColorDepthPair() tells
        // whether the two belong together.
        return colorFrameIndex;
    }
    int getDepthFrameIndex() const override {
        return depthFrameIndex;
    }
    bool hasRgbdFrame() const override {
        return rgbdSet;
    }
    std::size_t getRgbdFrameIndex() const override {
        // The default 0 is also a valid frame index, so hasRgbdFrame() has to be asked first. The
        // same holds for the feature depth frame.
        return rgbdFrameIndex;
    }
    bool hasFeatureDepthFrame() const override {
        return featureDepthSet;
    }
    std::size_t getFeatureDepthFrameIndex() const override {
        return featureDepthFrameIndex;
    }

private:
    void addOverlaps(FrameSet &frameSet, std::size_t firstNew, const Options &options);
    void collectRoles(FrameSet &frameSet, std::size_t firstNew, const Options &options);
    void check(const FrameSet &frameSet) const;

    // A deque keeps element addresses stable when frames are appended, so
    // frames may point into it.
    std::deque<FrameInfo> frameInfos;
    IndexList cameraFrames;
    IndexList derivedFrames;
    IndexList originalFrames;
    IndexList depthSetFrames;
    bool colorDepthPairSet = false;
    int colorFrameIndex = -1;
    int depthFrameIndex = -1;
    bool rgbdSet = false;
    std::size_t rgbdFrameIndex = 0;
    bool featureDepthSet = false;
    std::size_t featureDepthFrameIndex = 0;
    IndexList imageFrames;
    int descriptorKind = FRAME_DESCRIPTORS_NONE;
    std::vector<std::size_t> descriptorFrames;
};

// Frames beyond the infos already stored are the new ones. With 2 stored infos and a set of 4
// frames, infos 2 and 3 are added, while sizes are refreshed for all 4. A set with fewer frames
// than stored infos breaks the assertion on the count below.
void FrameSetConfigImpl::configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
    const std::vector<RollingShutter> &rollingShutters, const Options &options) {
    const std::size_t n = frameSet.frames.size();
    const std::size_t firstNew = frameInfos.size();

    // The refusals of a frame set are checked before anything is written: a
    // caller that catches the error and tries again meets the same refusal
    // instead of frame infos that were kept without their overlaps.
    for (std::size_t i = firstNew; i < n; ++i) {
        // A new frame needs an entry in imuToCameras only if it brings no transform: with three
        // new frames and two entries, frame 2 must have its own.
        if (!hasOwnTransform(impl(*frameSet.frames[i])) && i >= imuToCameras.size()) util::throwInvalidSubscript();
    }
    // Only new frames are paired, so their number must be even: growing from 2 to 5 frames leaves
    // 3 new ones and is refused.
    if (n > firstNew && placesStereoPairs(options) && (n - firstNew) % 2 != 0) util::throwInvalidSubscript();

    // Frame infos of new frames take the frame's own values once.
    for (std::size_t i = firstNew; i < n; ++i) {
        const FrameImpl &frame = impl(*frameSet.frames[i]);
        FrameInfo info;
        info.index = i;
        info.derived = frame.derived;
        info.sourceIndex = frame.sourceIndex;
        info.relatedFrames = frame.relatedFrames;
        info.imuToCamera = hasOwnTransform(frame) ? frame.imuToCamera : imuToCameras[i];
        if (i < rollingShutters.size()) info.rollingShutter = rollingShutters[i];
        frameInfos.push_back(std::move(info));
    }
    VELMORA_ASSERT(frameInfos.size() == n);

    // Covers old frames too, as their sizes may have changed. A 640x480 bitmap with a 320x240
    // depth map gives 320x240, unless the caller's width and height are both positive. A frame
    // with none of the three sources keeps the size its info already holds.
    for (std::size_t i = 0; i < n; ++i) {
        FrameImpl &frame = impl(*frameSet.frames[i]);
        FrameInfo &info = frameInfos[i];
        // Later sources win: bitmap, then depth map, then the caller's size.
        int width = info.width;
        int height = info.height;
        if (frame.bitmap) {
            width = frame.bitmap->getWidth();
            height = frame.bitmap->getHeight();
        }
        if (frame.depthBitmap) {
            width = frame.depthBitmap->getWidth();
            height = frame.depthBitmap->getHeight();
        }
        if (frame.inputWidth > 0 && frame.inputHeight > 0) {
            width = frame.inputWidth;
            height = frame.inputHeight;
        }
        if (width < 0 || height < 0) util::fatal("Missing bitmaps and frame dimensions in Frame.");
        // Frame sets configured earlier share these infos and may be read on
        // the processing thread right now: an unchanged size is not written.
        if (info.width != width) info.width = width;
        if (info.height != height) info.height = height;
        frame.info = &info;
    }

    // The order matters: overlaps are computed from the sizes written above, and check() tests the
    // lists that collectRoles() builds.
    addOverlaps(frameSet, firstNew, options);
    collectRoles(frameSet, firstNew, options);
    check(frameSet);
}

// Stores each rectangle in the info of the frame that does the seeing, where
// FrameSet::getOverlappingFramePairs looks for it. A pair is added only if at least one of its
// frames is new, so growing a set does not repeat the rectangles between old frames.
void FrameSetConfigImpl::addOverlaps(FrameSet &frameSet, std::size_t firstNew, const Options &options) {
    const std::size_t n = frameSet.frames.size();
    auto width = [&](std::size_t j) { return static_cast<float>(frameInfos[j].width); };
    auto height = [&](std::size_t j) { return static_cast<float>(frameInfos[j].height); };
    auto addPair = [&](std::size_t j, float ratio) {
        // j sees the left `ratio` of j+1's image, j+1 the right part of j's.
        const float w = width(j), h = height(j);
        // For two frames 640 pixels wide and a ratio of 0.75, frame j gets x from 0 to 480 and
        // frame j + 1 gets x from 160 to 640. Both rectangles span the full height.
        frameInfos[j].overlaps.push_back({j, j + 1, 0, 0, ratio * w, h});
        frameInfos[j + 1].overlaps.push_back({j + 1, j, (1 - ratio) * w, 0, w, h});
    };

    const float ratio = options.overlapRatio;
    if (options.overlapMode == OVERLAP_NONE || ratio == 0) return;

    // A ratio of exactly 1 leads here in every mode but OVERLAP_NONE. Each new frame is linked
    // with all other frames, old ones included, in both directions.
    if (options.overlapMode == OVERLAP_FULL || ratio == 1.0f) {
        for (std::size_t j = firstNew; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                if (k == j) continue;
                frameInfos[j].overlaps.push_back({j, k, 0, 0, width(j), height(j)});
                frameInfos[k].overlaps.push_back({k, j, 0, 0, width(j), height(j)});
            }
        }
    } else if (options.overlapMode == OVERLAP_STEREO_PAIRS) {
        // Ratios of 0 and 1 were handled above, so the fallback catches negative ratios and those
        // above 1. The pair then covers whole images.
        const float r = ratio > 0 && ratio < 1 ? ratio : 1.0f;
        for (std::size_t j = firstNew; j < n; j += 2) {
            // An odd count was refused before any frame info was written.
            VELMORA_ASSERT(j + 1 < n);
            addPair(j, r);
        }
    } else if (ratio > 0) {
        for (std::size_t i = firstNew; i + 1 < n; ++i) {
            // Pairs frame 0, and copies made from frame 0, with the frame that follows. With
            // originals 0 and 1 and their copies 2 and 3 all new, this gives (0, 1) and (2, 3).
            if (frameInfos[i].index == 0 || frameInfos[i].sourceIndex == 0) addPair(i, ratio);
        }
    } else {
        // A negative ratio asks for estimates from the camera models. Since k stays below j, each
        // pair is visited once, and new frames are also paired with old ones.
        for (std::size_t j = firstNew; j < n; ++j) {
            for (std::size_t k = 0; k < j; ++k) {
                const Frame &a = *frameSet.frames[j];
                const Frame &b = *frameSet.frames[k];
                // Without camera models there is nothing to estimate from.
                if (!a.camera || !b.camera) continue;
                OverlapRect rect;
                if (estimateFrameOverlap(*a.camera, frameInfos[j].width, frameInfos[j].height, frameInfos[j].imuToCamera,
                        *b.camera, frameInfos[k].width, frameInfos[k].height, frameInfos[k].imuToCamera,
                        options.overlapDistance, rect.xMin, rect.yMin, rect.xMax, rect.yMax)) {
                    rect.camera = j;
                    rect.otherCamera = k;
                    frameInfos[j].overlaps.push_back(rect);
                }
                // The reverse direction has its own rectangle and may succeed or fail alone. The
                // local rectangle is reused, so both camera fields are set again before it is
                // stored.
                if (estimateFrameOverlap(*b.camera, frameInfos[k].width, frameInfos[k].height, frameInfos[k].imuToCamera,
                        *a.camera, frameInfos[j].width, frameInfos[j].height, frameInfos[j].imuToCamera,
                        options.overlapDistance, rect.xMin, rect.yMin, rect.xMax, rect.yMax)) {
                    rect.camera = k;
                    rect.otherCamera = j;
                    frameInfos[k].overlaps.push_back(rect);
                }
            }
        }
    }
}

// Sorts the new frames into candidate lists and hands these to the roles. The colour, depth and
// descriptor roles are searched over all frames instead, so a role left open by an earlier call
// can still be filled by a later one.
void FrameSetConfigImpl::collectRoles(FrameSet &frameSet, std::size_t firstNew, const Options &options) {
    const std::size_t n = frameSet.frames.size();
    std::vector<std::size_t> cameraList, derivedList, originalList, imageList;
    for (std::size_t j = firstNew; j < n; ++j) {
        const FrameImpl &frame = impl(*frameSet.frames[j]);
        if (frame.bitmap) {
            if (frame.derived) {
                derivedList.push_back(j);
                cameraList.push_back(j);
            } else {
                originalList.push_back(j);
            }
        }
        // There are only two image slots, so a frame with index 2 or above does not enter this
        // list.
        if (j < frameSet.images.size() && frameSet.images[j]) imageList.push_back(j);
    }
    // Originals that have a derived copy are tracked through the copy.
    for (std::size_t j = firstNew; j < n; ++j) {
        const FrameImpl &frame = impl(*frameSet.frames[j]);
        if (frame.derived || !frame.bitmap) continue;
        bool hasCopy = false;
        for (std::size_t c : cameraList) {
            // Only copies with a bitmap are in the list, so a derived frame without one does not
            // replace its original. With originals 0 and 1 and frame 2 derived from 0, the list
            // ends as 2, 1: the copy first, then the original that has none.
            if (impl(*frameSet.frames[c]).sourceIndex == static_cast<int>(j)) hasCopy = true;
        }
        if (!hasCopy) cameraList.push_back(j);
    }
    if (!imageList.empty()) imageFrames.assign(imageList);

    bool setHasDepth = false;
    // One depth map anywhere, in an old frame or a new one, sends all three lists below to the
    // depth set.
    for (const auto &frame : frameSet.frames) setHasDepth = setHasDepth || frame->depthBitmap;

    for (std::size_t j = 0; j < n; ++j) {
        const Frame &frame = *frameSet.frames[j];
        if (!featureDepthSet && frame.depthBitmap && !frame.inputFeatures.empty()) setFeatureDepthFrame(j);

        // With depth the three lists all feed the depth-set list, each call
        // replacing it: it ends as the originals, else the derived frames.
        if (!cameraFrames.set && !cameraList.empty()) {
            // With depth the camera role stays unset here, so FrameSet::getTrackingFrames falls
            // back to the image frames unless descriptors are in use.
            if (setHasDepth) {
                setDepthSetFrames(cameraList);
            } else {
                cameraFrames.assign(cameraList);
            }
        }
        if (!derivedFrames.set && !derivedList.empty()) {
            if (setHasDepth) {
                setDepthSetFrames(derivedList);
            } else {
                setDerivedFrames(derivedList);
            }
        }
        if (!originalFrames.set && !originalList.empty()) {
            if (setHasDepth) {
                // With a camera list of 2, 1, a derived list of 2 and an original list of 0, 1,
                // the depth set ends as 0, 1, because this call comes last.
                setDepthSetFrames(originalList);
            } else {
                setOriginalFrames(originalList);
            }
        }

        // Takes the first bitmap and the first depth map in frame order. A bitmap in frame 0 and a
        // depth map in frame 1 make the pair 0, 1, even if frame 1 has a bitmap as well. If frame
        // 0 has both, it becomes the RGBD frame and no pair is set.
        if (!colorDepthPairSet && !rgbdSet) {
            if (colorFrameIndex < 0 && frame.bitmap) colorFrameIndex = static_cast<int>(j);
            if (depthFrameIndex < 0 && frame.depthBitmap) depthFrameIndex = static_cast<int>(j);
            if (colorFrameIndex >= 0 && depthFrameIndex >= 0) {
                if (colorFrameIndex == depthFrameIndex) {
                    const std::size_t rgbd = static_cast<std::size_t>(colorFrameIndex);
                    colorFrameIndex = -1;
                    depthFrameIndex = -1;
                    setRgbdFrameIndex(rgbd);
                } else {
                    colorDepthPairSet = true;
                }
            }
        }

        // ORB wins when both kinds are asked for, and the list names every frame of the set. With
        // no option on, the kind stays none and the getter returns an empty list.
        if (descriptorKind == FRAME_DESCRIPTORS_NONE) {
            std::vector<std::size_t> all(n);
            for (std::size_t i = 0; i < n; ++i) all[i] = i;
            if (options.useOrbDescriptors) {
                setDescriptorFrames(all, FRAME_DESCRIPTORS_ORB);
            } else if (options.detectFreakFeatures || options.useRecordedFreakFeatures) {
                setDescriptorFrames(all, FRAME_DESCRIPTORS_FREAK);
            }
        }
    }
}

// Asserts that each role points at frames holding the data the role needs. The depth-set list is
// not tested, since FrameSet::getDepthSetFrames ends its list at the first frame without a bitmap.
void FrameSetConfigImpl::check(const FrameSet &frameSet) const {
    const auto &frames = frameSet.frames;
    for (const IndexList *list : {&cameraFrames, &derivedFrames, &originalFrames}) {
        for (std::size_t i : list->get()) VELMORA_ASSERT(frames.at(i)->bitmap);
    }
    if (colorDepthPairSet) {
        VELMORA_ASSERT(colorFrameIndex >= 0 && depthFrameIndex >= 0);
        VELMORA_ASSERT(frames.at(colorFrameIndex)->bitmap);
        VELMORA_ASSERT(frames.at(depthFrameIndex)->depthBitmap);
    }
    if (rgbdSet) {
        const Frame &frame = *frames.at(rgbdFrameIndex);
        VELMORA_ASSERT(frame.bitmap && frame.depthBitmap);
    }
    for (std::size_t i : imageFrames.get()) VELMORA_ASSERT(frameSet.images.at(i));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameImpl &frame = impl(*frames[i]);
        const FrameInfo &info = frameInfos[i];
        // The info took these values when the frame was new, so a set configured again must bring
        // frames of the same origin in the same places.
        VELMORA_ASSERT(frame.derived == info.derived);
        VELMORA_ASSERT(frame.sourceIndex == info.sourceIndex);
        VELMORA_ASSERT(frame.relatedFrames == info.relatedFrames);
    }
}

} // namespace

FrameSetConfig::~FrameSetConfig() = default;

FrameSetConfig::Options FrameSetConfig::Options::fromParameters(const odometry::TrackerParameters &tracker) {
    Options options;
    options.overlapDistance = tracker.cameraOverlapDistance;
    options.overlapMode = tracker.cameraOverlapMode;
    options.overlapRatio = tracker.cameraOverlapRatio;
    options.useOrbDescriptors = tracker.useOrbDescriptors;
    // Either FREAK flag leads to the same descriptor kind in collectRoles().
    options.detectFreakFeatures = tracker.useFreakDescriptors;
    options.useRecordedFreakFeatures = tracker.useRecordedFreakFeatures;
    return options;
}

void FrameSetConfig::configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
    const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters) {
    configure(frameSet, imuToCameras, rollingShutters, Options::fromParameters(parameters.tracker));
}

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
    return std::make_unique<FrameSetConfigImpl>();
}

// Copies infos and roles into a separate object, so configuring the copy does not touch sets that
// use the original. Frames attached to the original keep pointing at its infos until configure()
// or attachFrames() of the copy is run on them.
std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &other) {
    return std::make_unique<FrameSetConfigImpl>(static_cast<const FrameSetConfigImpl &>(other));
}

} // namespace tracker
