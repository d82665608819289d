/*
 * Exercises a frame set through its life: filled from a caller's input or from another set,
 * configured, queried for lists of frames, and reset for reuse. The set owns its frames, while a
 * shared configuration holds lists of frame indices that the set turns into frame pointers on
 * request. Most tests therefore give the frames bitmaps or sizes first, then configure, then
 * attach the configuration and query. Others check that refilling leaves no stale state behind,
 * that pixels are shared rather than copied, and that bad counts or indices are refused.
 */
#include "tracker/frame/frame_set.hpp"

#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/depth_frame.hpp"

#include "support/camera_checks.hpp"
#include "support/frame_builders.hpp"
#include "support/plain_tracker_image.hpp"

#include <velmora/input_frame.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace test_frame_set {

using frame_test::grayBitmap;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

namespace {

std::shared_ptr<const tracker::Camera> pinhole() { return camera_test::centredPinhole(500, 640, 480); }

// Checks a frame after a reset. It reads the input size, where -1 means unset, because the plain
// size getters need a configured frame.
void expectCleared(const Frame &frame) {
    EXPECT_FALSE(frame.camera);
    EXPECT_FALSE(frame.bitmap);
    EXPECT_FALSE(frame.depthBitmap);
    EXPECT_FALSE(frame.depthFrame);
    EXPECT_FALSE(frame.pyramid);
    EXPECT_TRUE(frame.disparityToDepth.isZero());
    EXPECT_TRUE(frame.inputFeatures.empty());
    EXPECT_TRUE(frame.orbFeatures.empty());
    EXPECT_TRUE(frame.freakFeatures.empty());
    EXPECT_EQ(frame.getInputWidth(), -1);
    EXPECT_EQ(frame.getInputHeight(), -1);
}

// Fills every frame with a bitmap, configures, and returns the configuration.
std::shared_ptr<FrameSetConfig> configureWithBitmaps(FrameSet &set, std::size_t count) {
    set.resizeFrames(count);
    // Bitmaps come before the configuration step: a frame that has a size but no bitmap doesn't
    // end up among the tracking frames.
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(64, 48);
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
    config->configure(set, std::vector<Eigen::Matrix4d>(count, Eigen::Matrix4d::Identity()), {}, FrameSetConfig::Options());
    // The set and the caller share one object, so a test can change the lists through the returned
    // pointer and the set sees the change at once.
    set.config = config;
    return config;
}

TEST(FrameSet, StartsEmpty) {
    FrameSet set;
    EXPECT_EQ(set.index, -1);
    EXPECT_EQ(set.frameNumber, 0);
    EXPECT_TRUE(set.frames.empty());
    EXPECT_FALSE(set.images[0]);
    // The list starts with a null entry, so an empty result shows that the query clears its
    // output, even for a set without a configuration.
    std::vector<Frame *> frames = {nullptr};
    set.getTrackingFrames(frames);
    EXPECT_TRUE(frames.empty());
}

// Everything that belongs to one input goes, while the frame objects and the frame number remain.
TEST(FrameSet, ResetClearsEveryFrameAndKeepsTheCount) {
    FrameSet set;
    configureWithBitmaps(set, 3);
    set.frameNumber = 12;
    // Gives each frame values that differ from the cleared state, so that a member left out of the
    // reset would be noticed.
    for (auto &frame : set.frames) {
        frame->camera = pinhole();
        frame->setWidth(10);
        frame->setSourceIndex(2);
        frame->inputFeatures.push_back({});
        frame->disparityToDepth(0, 0) = 1;
    }
    set.images[0] = frame_test::someImage();
    set.reset(2.5, 7, nullptr);
    ASSERT_EQ(set.frames.size(), 3u);
    EXPECT_EQ(set.time, 2.5);
    EXPECT_EQ(set.index, 7);
    // The frame number isn't among the arguments of the reset and keeps its 12.
    EXPECT_EQ(set.frameNumber, 12);
    EXPECT_FALSE(set.images[0]);
    for (const auto &frame : set.frames) expectCleared(*frame);
}

TEST(FrameSet, ResizeKeepsSurvivingFrames) {
    FrameSet set;
    set.resizeFrames(2);
    // Raw pointers to frames are compared, since growing or shrinking must keep the surviving
    // objects and not just equal values.
    Frame *first = set.frames[0].get();
    first->setWidth(99);
    set.resizeFrames(4);
    EXPECT_EQ(set.frames[0].get(), first);
    EXPECT_EQ(first->getInputWidth(), 99);
    // Shrinking drops frames from the end, so the first one survives.
    set.resizeFrames(1);
    ASSERT_EQ(set.frames.size(), 1u);
    EXPECT_EQ(set.frames[0].get(), first);
}

// Owns the pixels and frame records that the input set merely points to. It must outlive each use
// of that set, and a copy would still point into the original.
struct CallerFrames {
    // 32 x 24 x 2 = 1536 bytes, which is 24 rows of 64 bytes. All frames show these same pixels.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(32 * 24 * 2, 7);
    std::vector<velmora::InputFrame> frames;
    velmora::InputFrameSet set;

    explicit CallerFrames(int count) {
        frames.resize(count);
        for (auto &frame : frames) {
            frame.data = pixels.data();
            frame.width = 32;
            frame.height = 24;
            frame.stride = 64; // rows padded to twice the width
            frame.colorFormat = velmora::ColorFormat::GRAY;
        }
        // The address is taken after the resize. Resizing the vector again could move the records
        // and leave this pointer dangling.
        set.frames = frames.data();
        set.count = frames.size();
        set.time = 1.25;
        set.number = 42;
    }
};

TEST(FrameSet, SetInputFramesReferencesTheCallersPixels) {
    CallerFrames input(2);
    // The second frame has a size but no pixels. It should get no bitmap and still remember 320 x
    // 200.
    input.frames[1].data = nullptr;
    input.frames[1].width = 320;
    input.frames[1].height = 200;
    FrameSet set;
    // Five frames and an old image are in place beforehand, so the test also shows that surplus
    // frames and stale images are removed.
    set.resizeFrames(5);
    set.images[1] = frame_test::someImage();
    auto config = std::shared_ptr<const FrameSetConfig>(FrameSetConfig::create());
    // A limit of -1 takes every input frame. The index then comes from the input's number, 42.
    set.setInputFrames(input.set, config, -1);
    ASSERT_EQ(set.frames.size(), 2u);
    EXPECT_EQ(set.time, 1.25);
    EXPECT_EQ(set.index, 42);
    EXPECT_EQ(set.config, config);
    EXPECT_FALSE(set.images[1]);

    const Frame &withPixels = *set.frames[0];
    ASSERT_TRUE(withPixels.bitmap);
    EXPECT_EQ(withPixels.bitmap->getDataReadOnly(), input.pixels.data()) << "pixels must not be copied";
    EXPECT_EQ(withPixels.bitmap->getWidth(), 32);
    EXPECT_EQ(withPixels.bitmap->getHeight(), 24);
    EXPECT_EQ(withPixels.getInputWidth(), 32);

    const Frame &withoutPixels = *set.frames[1];
    EXPECT_FALSE(withoutPixels.bitmap);
    EXPECT_EQ(withoutPixels.getInputWidth(), 320);
    EXPECT_EQ(withoutPixels.getInputHeight(), 200);

    // A limit of 1 takes the first frame and drops the other, though the input has two.
    set.setInputFrames(input.set, config, 1);
    EXPECT_EQ(set.frames.size(), 1u);
}

// Fills the same set twice and changes everything in between, to show that a second input replaces
// the state of the first.
TEST(FrameSet, SetInputReplacesFeaturesAndDerivedState) {
    CallerFrames input(1);
    std::vector<velmora::MonocularFeature> features(3);
    for (int i = 0; i < 3; ++i) features[i].id = 10 + i;
    input.frames[0].features = features.data();
    input.frames[0].featureCount = 3;
    FrameSet set;
    set.setInputFrames(input.set, nullptr, -1);
    // The reference stays valid across the second filling because a set of unchanged size reuses
    // its frame objects.
    Frame &frame = *set.frames[0];
    ASSERT_EQ(frame.inputFeatures.size(), 3u);
    frame.camera = pinhole();
    // These setters have no direct check here. Whether their values are gone shows once the set is
    // configured at the end.
    frame.setDerived(true);
    frame.setSourceIndex(4);
    frame.setImuToCamera(Eigen::Matrix4d::Identity());
    frame.depthBitmap = frame_test::depthBitmap(32, 24);
    frame.orbFeatures.resize(4);

    // The second input has ids 77 and 11 instead of 10, 11 and 12. A size of 2 rules out
    // appending, and the 77 rules out keeping the old entries.
    input.frames[0].featureCount = 2;
    features[0].id = 77;
    set.setInputFrames(input.set, nullptr, -1);
    ASSERT_EQ(frame.inputFeatures.size(), 2u);
    EXPECT_EQ(frame.inputFeatures[0].id, 77);
    EXPECT_EQ(frame.inputFeatures[1].id, 11);
    EXPECT_FALSE(frame.camera);
    EXPECT_FALSE(frame.depthBitmap);
    EXPECT_TRUE(frame.orbFeatures.empty());

    // The setters' values were reset too: configuring takes the calibration
    // transform and reports an original frame.
    auto config = FrameSetConfig::create();
    Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
    calibration(0, 3) = 0.5;
    // The calibration has a shift of 0.5, so it can't be confused with the identity that was set
    // by hand earlier.
    config->configure(set, {calibration}, {}, FrameSetConfig::Options());
    EXPECT_FALSE(frame.isDerived());
    EXPECT_EQ(frame.getSourceIndex(), -1);
    EXPECT_EQ(frame.getImuToCamera(), calibration);
}

TEST(FrameSet, FreakExtraDataBecomesDescriptorFeatures) {
    CallerFrames input(1);
    std::vector<velmora::InputFreakFeature> freak(2);
    for (int i = 0; i < 2; ++i) {
        // Every byte of a descriptor gets the same value, 0x10 for the first and 0x11 for the
        // second. Checking bytes 0 and 63 of the second one then covers both ends of the copy.
        std::memset(freak[i].descriptor, 0x10 + i, sizeof(freak[i].descriptor));
        freak[i].x = 1.5f + i;
        freak[i].y = 2.5f;
        freak[i].trackId = 100 + i;
        freak[i].size = 7 + i;
    }
    velmora::InputFreakFeatures extra{freak.data(), freak.size()};
    input.frames[0].extraData = &extra;
    input.frames[0].extraDataType = velmora::INPUT_EXTRA_DATA_FREAK;
    FrameSet set;
    set.setInputFrames(input.set, nullptr, -1);
    const auto &out = set.frames[0]->freakFeatures;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].descriptor[0], 0x11);
    EXPECT_EQ(out[1].descriptor[63], 0x11);
    EXPECT_EQ(out[1].x, 2.5f);
    EXPECT_EQ(out[1].y, 2.5f);
    EXPECT_EQ(out[1].trackId, 101);
    // The size is 7 + 1 = 8 for the second feature and is compared as a float.
    EXPECT_EQ(out[1].size, 8.0f);

    // The data pointer stays set and only the type changes. The data must then be ignored with a
    // warning, and the features from the previous call must not linger.
    input.frames[0].extraDataType = 3;
    // Standard error is captured from here on, so the filling call has to come before the captured
    // text is fetched.
    testing::internal::CaptureStderr();
    set.setInputFrames(input.set, nullptr, -1);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning,
        "Velmora WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (3)! Ignoring it\n");
    EXPECT_TRUE(set.frames[0]->freakFeatures.empty());
}

// Copying shares pictures and duplicates feature lists, but leaves out what has to be worked out
// again for the new set.
TEST(FrameSet, CopyFromSharesBitmapsAndCopiesLists) {
    FrameSet source;
    configureWithBitmaps(source, 2);
    source.time = 3.0;
    source.index = 5;
    Frame &frame = *source.frames[1];
    // The camera and the disparity matrix are set in the source so that their absence from the
    // copy means something.
    frame.camera = pinhole();
    frame.depthBitmap = frame_test::depthBitmap(64, 48);
    frame.inputFeatures.resize(2);
    frame.orbFeatures.resize(3);
    frame.freakFeatures.resize(1);
    frame.disparityToDepth(3, 2) = 1;
    frame.setWidth(64);
    frame.setHeight(48);
    source.images[0] = frame_test::someImage();

    FrameSet copy;
    // A copy leaves the target's own frame number alone, so 9 must survive.
    copy.frameNumber = 9;
    auto config = std::shared_ptr<const FrameSetConfig>(FrameSetConfig::create());
    copy.copyFrom(source, config, -1);
    EXPECT_EQ(copy.config, config);
    EXPECT_EQ(copy.time, 3.0);
    EXPECT_EQ(copy.index, 5);
    EXPECT_EQ(copy.frameNumber, 9);
    EXPECT_EQ(copy.images[0], source.images[0]);
    ASSERT_EQ(copy.frames.size(), 2u);
    const Frame &copied = *copy.frames[1];
    // Equal pointers show that the bitmap is shared, not duplicated.
    EXPECT_EQ(copied.bitmap, frame.bitmap);
    EXPECT_EQ(copied.depthBitmap, frame.depthBitmap);
    EXPECT_FALSE(copied.camera);
    EXPECT_FALSE(copied.pyramid);
    EXPECT_FALSE(copied.depthFrame);
    EXPECT_TRUE(copied.disparityToDepth.isZero());
    EXPECT_EQ(copied.inputFeatures.size(), 2u);
    EXPECT_EQ(copied.orbFeatures.size(), 3u);
    EXPECT_EQ(copied.freakFeatures.size(), 1u);
    EXPECT_EQ(copied.getInputWidth(), 64);

    // A limit of 1 cuts the copy down to one frame, while 3 exceeds the source's two frames and
    // throws.
    copy.copyFrom(source, config, 1);
    EXPECT_EQ(copy.frames.size(), 1u);
    EXPECT_THROW(copy.copyFrom(source, config, 3), std::out_of_range);

    // Onto itself: the lists stay.
    source.frames[1]->copyFrom(*source.frames[1]);
    // Clearing the lists before copying would empty them when source and target are the same
    // frame.
    EXPECT_EQ(source.frames[1]->orbFeatures.size(), 3u);
    source.copyFrom(source, config, -1);
    EXPECT_EQ(source.frames[1]->inputFeatures.size(), 2u);
}

// The tracking list is chosen by precedence: descriptor frames if there are any, otherwise the
// camera frames.
TEST(FrameSet, TrackingFramesFollowDescriptorsThenCamerasThenImages) {
    FrameSet set;
    auto config = configureWithBitmaps(set, 3);
    std::vector<Frame *> frames;
    set.getTrackingFrames(frames);
    EXPECT_EQ(frames.size(), 3u) << "the camera list";

    // The result must follow the order of the given list, so frame 2 comes before frame 0.
    config->setDescriptorFrames({2, 0}, tracker::FRAME_DESCRIPTORS_FREAK);
    EXPECT_EQ(set.getDescriptorKind(), 2);
    set.getTrackingFrames(frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], set.frames[2].get());
    EXPECT_EQ(frames[1], set.frames[0].get());

    // Neither descriptors, nor cameras, nor images: nothing to track.
    FrameSet bare;
    bare.resizeFrames(1);
    // A size without a bitmap is enough to configure the frame but not to track it.
    bare.frames[0]->setWidth(10);
    bare.frames[0]->setHeight(10);
    auto bareConfig = std::shared_ptr<FrameSetConfig>(FrameSetConfig::create());
    bareConfig->configure(bare, {Eigen::Matrix4d::Identity()}, {}, FrameSetConfig::Options());
    bare.config = bareConfig;
    // The list still holds two pointers from the query above, so an empty result also proves that
    // it was cleared.
    bare.getTrackingFrames(frames);
    EXPECT_TRUE(frames.empty());
}

TEST(FrameSet, DepthSetFramesStopAtTheFirstFrameWithoutBitmap) {
    FrameSet set;
    auto config = configureWithBitmaps(set, 3);
    config->setDepthSetFrames({0, 1, 2});
    // Frame 2 still has its bitmap. A result of frame 0 alone shows that the walk ends at the gap
    // instead of skipping it.
    set.frames[1]->bitmap.reset();
    std::vector<Frame *> frames;
    set.getDepthSetFrames(frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], set.frames[0].get());
}

// A tracker image that answers with a given depth frame.
class ImageWithDepth : public velmora_test::PlainTrackerImage {
public:
    // Inside the initializer the name in the parentheses is the parameter, so the move takes from
    // the argument and not from the member itself.
    explicit ImageWithDepth(std::shared_ptr<tracker::DepthFrame> depth) : depth(std::move(depth)) {}
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    std::shared_ptr<tracker::DepthFrame> depth;
};

// A depth frame counts only if it has a depth picture, so an image whose depth frame lacks one is
// passed over in favour of the tracking frame's.
TEST(FrameSet, DepthFrameIsTheFirstImagesElseTheFirstTrackingFrames) {
    const odometry::Parameters parameters;
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // A depth frame, with or without a depth picture.
    const auto depthFrame = [&](bool withBitmap) {
        std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
        // This sets up the depth frame without a picture. The picture is attached in a separate
        // step, which makes the incomplete state possible.
        depth->setDepth(64, 48, 0.001, true, pinhole(), pinhole(), &identity, nullptr);
        if (withBitmap) depth->setDepthBitmap(util::Bitmap::create(64, 48, 1, util::DataType::UINT16), nullptr);
        return depth;
    };
    enum Source { NONE, IMAGE, FRAME };
    struct Case {
        const char *name;
        int image;  // -1: no image; 0: image without depth picture; 1: with one
        int frame;  // the same for tracking frame 0's depth frame
        Source expected;
    };
    // The first row has depth in both places and so fixes the precedence. The last two rows show
    // that a depth frame without a picture yields nothing, whichever side it is on.
    const Case cases[] = {
        {"image depth first", 1, 1, IMAGE},
        {"image without a depth picture", 0, 1, FRAME},
        {"no image", -1, 1, FRAME},
        {"frame depth without a picture", -1, 0, NONE},
        {"neither", 0, -1, NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        configureWithBitmaps(set, 2);
        const std::shared_ptr<tracker::DepthFrame> imageDepth = c.image >= 0 ? depthFrame(c.image == 1) : nullptr;
        if (c.image >= 0) set.images[0] = std::make_shared<ImageWithDepth>(imageDepth);
        if (c.frame >= 0) set.frames[0]->depthFrame = depthFrame(c.frame == 1);
        std::vector<Frame *> scratch;
        // The scratch list is an output too: it receives the two tracking frames. The depth query
        // below reads it, so this call has to come first.
        const std::shared_ptr<tracker::DepthFrame> found = set.getDepthFrame(scratch);
        EXPECT_EQ(scratch.size(), 2u) << "the tracking frames";
        EXPECT_EQ(set.hasDepth(scratch), c.expected != NONE);
        switch (c.expected) {
        case NONE: EXPECT_FALSE(found); break;
        // Compared by pointer, so the result must be the very object the image handed out.
        case IMAGE: EXPECT_EQ(found, imageDepth); break;
        case FRAME: EXPECT_EQ(found, set.frames[0]->depthFrame); break;
        }
    }
}

TEST(FrameSet, ListIndexBeyondTheFramesThrows) {
    FrameSet set;
    auto config = configureWithBitmaps(set, 2);
    // Index 5 is accepted when the list is stored, although the set has two frames. The error
    // arises when the list is turned into frame pointers.
    config->setDerivedFrames({0, 5});
    std::vector<Frame *> frames;
    EXPECT_THROW(set.getDerivedFrames(frames), std::out_of_range);
}

TEST(FrameSet, OverlappingPairsFollowTheListOrder) {
    FrameSet set;
    set.resizeFrames(3);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(640, 480);
    auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::create());
    tracker::FrameSetConfig::Options options;
    // With this mode the test can supply the rectangles by hand below.
    options.overlapMode = tracker::OVERLAP_NONE;
    config->configure(set, std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()), {}, options);
    set.config = config;
    // Frame 2 has rectangles towards cameras 0 and 1; frame 0 has none.
    auto &infoOfFrame2 = const_cast<tracker::FrameInfo &>(config->getFrameInfo(2));
    // The first two numbers are the frame and the camera it overlaps with, and the other four
    // describe the rectangle, from xMin = 1 to yMax = 4.
    infoOfFrame2.overlaps.push_back({2, 0, 1, 2, 3, 4});
    infoOfFrame2.overlaps.push_back({2, 1, 5, 6, 7, 8});

    std::vector<tracker::FrameOverlap> overlaps;
    // The list names frames 2 and 0 but not frame 1, so the rectangle towards camera 1 has no
    // partner and one pair remains.
    set.getOverlappingFramePairs({set.frames[2].get(), set.frames[0].get()}, overlaps);
    ASSERT_EQ(overlaps.size(), 1u);
    EXPECT_EQ(overlaps[0].frame, set.frames[2].get());
    EXPECT_EQ(overlaps[0].otherFrame, set.frames[0].get());
    EXPECT_EQ(overlaps[0].xMin, 1);
    EXPECT_EQ(overlaps[0].yMax, 4);
    // These are positions in the list passed in, not camera indices: frame 2 is at 0 and frame 0
    // at 1.
    EXPECT_EQ(overlaps[0].frameListIndex, 0u);
    EXPECT_EQ(overlaps[0].otherListIndex, 1u);
}

TEST(FrameSet, MoreFramesThanTheSourceHasThrowAndChangeNothing) {
    // The same mistake in both filling operations gets the same treatment.
    CallerFrames input(2);
    input.set.time = 4.5;
    FrameSet set;
    set.reset(1.5, 7, nullptr);
    set.resizeFrames(1);
    // The limit of 3 exceeds the two input frames. The check must come before anything is written,
    // or the time would already be 4.5.
    EXPECT_THROW(set.setInputFrames(input.set, nullptr, 3), std::out_of_range);
    FrameSet other;
    other.resizeFrames(2);
    other.reset(2.5, 8, nullptr);
    EXPECT_THROW(set.copyFrom(other, nullptr, 3), std::out_of_range);
    // Time, index and frame count are still those from before both failed calls, not the 4.5 of
    // the input or the 2.5 and 8 of the other set.
    EXPECT_EQ(set.time, 1.5);
    EXPECT_EQ(set.index, 7);
    EXPECT_EQ(set.frames.size(), 1u);
    // Exactly as many frames as there are is fine.
    set.setInputFrames(input.set, nullptr, 2);
    EXPECT_EQ(set.frames.size(), 2u);
    EXPECT_EQ(set.time, 4.5);
}

using FrameSetDeathTest = testing::Test;


TEST_F(FrameSetDeathTest, RefusesFeatureCountsWithoutFeatures) {
    CallerFrames input(1);
    // The feature pointer stays null while the count says 4, which ends the process rather than
    // throwing. GoogleTest runs the statement in a child process, so the test itself goes on.
    input.frames[0].featureCount = 4;
    FrameSet set;
    EXPECT_DEATH(set.setInputFrames(input.set, nullptr, -1), "Velmora ERROR: InputFrame has 4 features but no feature pointer");
}

TEST_F(FrameSetDeathTest, FrameInfoGettersNeedAConfiguredFrame) {
    FrameSet set;
    set.resizeFrames(1);
    // The frame exists but was never configured, so asking for its width is fatal. The pattern
    // accepts any digits after the colon.
    EXPECT_DEATH(set.frames[0]->getWidth(), "Velmora ERROR: x:[0-9]+");
}

} // namespace

namespace {

// The pyramid is made on demand from the frame's bitmap and then kept with the frame.
TEST(FrameSet, EnsurePyramidBuildsOncePerFrame) {
    FrameSet set;
    configureWithBitmaps(set, 1);
    odometry::TrackerParameters parameters;
    auto factory = tracker::ImagePyramid::Factory::create(parameters);
    Frame &frame = *set.frames[0];
    ASSERT_FALSE(frame.pyramid);
    frame.ensurePyramid(*factory);
    ASSERT_TRUE(frame.pyramid);
    // Level 0 has the full size of the bitmap, 64 x 48.
    EXPECT_EQ(frame.pyramid->getLevels()[0].cols, 64);
    EXPECT_EQ(frame.pyramid->getLevels()[0].rows, 48);
    // A second call keeps the existing pyramid rather than rebuilding it.
    const tracker::ImagePyramid *first = frame.pyramid.get();
    frame.ensurePyramid(*factory);
    EXPECT_EQ(frame.pyramid.get(), first);
}

} // namespace

} // namespace test_frame_set
