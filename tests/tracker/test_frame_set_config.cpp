/*
 * Fills FrameSet objects by hand, runs FrameSetConfig::configure on them and checks what it
 * derives: role lists, sizes, transforms, rolling shutters, overlap rectangles and the descriptor
 * kind. configure writes to both sides, frame infos and lists into the configuration, and index,
 * size, transform and shutter into the frames, so the tests read both after the call. A table of
 * input layouts feeds the parameterised tests, while the remaining tests build their own sets,
 * many through configuredStereo, and compare rectangles with expectRect. The later tests cover
 * sets that configure refuses with std::out_of_range or by ending the process, and the path from
 * odometry::Parameters to options.
 */
#include "tracker/frame/frame_set_config.hpp"

#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"

#include "support/camera_checks.hpp"
#include "support/frame_builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using frame_test::depthBitmap;
using frame_test::grayBitmap;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;
using Indices = std::vector<std::size_t>;

namespace {

// One matrix per frame is the least configure accepts: a frame index past the end of the
// calibration list makes it throw std::out_of_range. Use a list at least as long as set.frames.
std::vector<Eigen::Matrix4d> identities(std::size_t n) {
    return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
}

// With OVERLAP_NONE configure places no rectangles and takes odd frame counts too, so tests built
// on these options depend on roles and descriptors alone.
FrameSetConfig::Options noOverlaps() {
    FrameSetConfig::Options options;
    options.overlapMode = tracker::OVERLAP_NONE;
    return options;
}

// One input layout of the table below: how to fill the frame set.
struct Layout {
    // Also becomes the suffix of the generated test name, so it has to be unique in the table and
    // made of letters, digits or underscores.
    std::string name;
    std::function<void(FrameSet &)> fill;
    // Expected lists; std::nullopt-like "not set" is an empty optional.
    bool camera;
    // The flag before each list is compared with a has...() getter and the list with the matching
    // index getter. In the rows below a false flag goes with an empty list, so a role that isn't
    // set must still answer with an empty list.
    Indices cameraFrames;
    bool derived;
    Indices derivedFrames;
    bool original;
    Indices originalFrames;
    bool depthSet;
    Indices depthSetFrames;
    bool image;
    Indices imageFrames;
    bool pair;
    // Minus one means no such frame. The index can be 0 without a pair: the mono row expects
    // colour 0, depth -1 and pair false, because a pair needs both.
    int colorIndex;
    int depthIndex;
    bool rgbd;
    // Unsigned, so it has no value for "none": it is 0 for the RGB-D row and also for rows without
    // such a frame. The flag above tells the two apart.
    std::size_t rgbdIndex;
    // Positions in set.frames of what getTrackingFrames must return, in order. The two depth
    // layouts expect none, and where derived frames exist they take the place of their originals.
    Indices trackingFrames;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Layout &layout, std::ostream *os) {
    *os << layout.name;
}

// Rows are filled by position, so a field added to Layout has to be added at the same place in
// each row. Neighbouring flags and integers convert silently into each other, and a shifted row
// may still compile.
std::vector<Layout> layouts() {
    return {
        {"mono",
            [](FrameSet &set) {
                // Frames have to exist before they are reached through the pointers in set.frames,
                // so the resize comes first here and in the other rows.
                set.resizeFrames(1);
                set.frames[0]->bitmap = grayBitmap(640, 480);
            },
            true, {0}, false, {}, true, {0}, false, {}, false, {}, false, 0, -1, false, 0, {0}},
        {"stereo",
            [](FrameSet &set) {
                set.resizeFrames(2);
                for (auto &frame : set.frames) frame->bitmap = grayBitmap(640, 480);
            },
            true, {0, 1}, false, {}, true, {0, 1}, false, {}, false, {}, false, 0, -1, false, 0, {0, 1}},
        {"derivedMono",
            [](FrameSet &set) {
                set.resizeFrames(2);
                set.frames[0]->bitmap = grayBitmap(640, 480);
                set.frames[1]->bitmap = grayBitmap(640, 480);
                // Marking frame 1 as derived from 0 moves the camera role: the camera and tracking
                // lists become {1}, and 0 stays as an original only.
                set.frames[1]->setDerived(true);
                set.frames[1]->setSourceIndex(0);
            },
            true, {1}, true, {1}, true, {0}, false, {}, false, {}, false, 0, -1, false, 0, {1}},
        {"derivedStereo",
            // Rectified copies of a stereo pair appended after the originals.
            [](FrameSet &set) {
                set.resizeFrames(4);
                for (auto &frame : set.frames) frame->bitmap = grayBitmap(640, 480);
                for (int i : {2, 3}) {
                    set.frames[i]->setDerived(true);
                    // Sources are 2 - 2 = 0 and 3 - 2 = 1, so the copies keep the order of the
                    // pair they come from. The camera list is then {2, 3} and the original list
                    // {0, 1}.
                    set.frames[i]->setSourceIndex(i - 2);
                    set.frames[i]->setRelatedFrames({static_cast<std::size_t>(i - 2)});
                }
            },
            true, {2, 3}, true, {2, 3}, true, {0, 1}, false, {}, false, {}, false, 0, -1, false, 0, {2, 3}},
        {"imageStereo",
            // Image input: the frames carry only sizes, the images the pixels.
            [](FrameSet &set) {
                set.resizeFrames(2);
                for (auto &frame : set.frames) {
                    // There is no bitmap to read a size from, so both sides have to be set here. A
                    // new frame with neither ends the process, as the death test further down
                    // shows.
                    frame->setWidth(752);
                    frame->setHeight(480);
                }
                set.images[0] = frame_test::someImage();
                set.images[1] = frame_test::someImage();
            },
            false, {}, false, {}, false, {}, false, {}, true, {0, 1}, false, -1, -1, false, 0, {0, 1}},
        {"rgbd",
            [](FrameSet &set) {
                set.resizeFrames(1);
                set.frames[0]->bitmap = grayBitmap(640, 480);
                // Colour and depth in the same frame make an RGB-D frame. It is listed in the
                // depth set but not among the camera frames, and the separate colour and depth
                // indices stay at -1.
                set.frames[0]->depthBitmap = depthBitmap(640, 480);
            },
            false, {}, false, {}, false, {}, true, {0}, false, {}, false, -1, -1, true, 0, {}},
        {"colorWithDepth",
            [](FrameSet &set) {
                set.resizeFrames(2);
                set.frames[0]->bitmap = grayBitmap(640, 480);
                // Depth in a frame of its own makes a colour and depth pair, even though 320x240
                // differs from the 640x480 of the colour frame. The depth set list names the
                // colour frame 0, not the depth frame.
                set.frames[1]->depthBitmap = depthBitmap(320, 240);
            },
            false, {}, false, {}, false, {}, true, {0}, false, {}, true, 0, 1, false, 0, {}},
    };
}

class FrameSetLayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(FrameSetLayoutTest, CollectsRoleLists) {
    const Layout &layout = GetParam();
    FrameSet set;
    layout.fill(set);
    // Turned into a shared pointer because the frame set and the test both hold the configuration
    // from here on.
    auto config = std::shared_ptr<FrameSetConfig>(FrameSetConfig::create());
    config->configure(set, identities(set.frames.size()), {}, noOverlaps());
    set.config = config;

    EXPECT_EQ(config->getFrameInfoCount(), set.frames.size());
    EXPECT_EQ(config->hasCameraFrames(), layout.camera);
    EXPECT_EQ(config->getCameraFrameIndices(), layout.cameraFrames);
    EXPECT_EQ(config->hasDerivedFrames(), layout.derived);
    EXPECT_EQ(config->getDerivedFrameIndices(), layout.derivedFrames);
    EXPECT_EQ(config->hasOriginalFrames(), layout.original);
    EXPECT_EQ(config->getOriginalFrameIndices(), layout.originalFrames);
    EXPECT_EQ(config->hasDepthSetFrames(), layout.depthSet);
    EXPECT_EQ(config->getDepthSetFrameIndices(), layout.depthSetFrames);
    EXPECT_EQ(config->hasImageFrames(), layout.image);
    EXPECT_EQ(config->getImageFrameIndices(), layout.imageFrames);
    EXPECT_EQ(config->hasColorDepthPair(), layout.pair);
    EXPECT_EQ(config->getColorFrameIndex(), layout.colorIndex);
    EXPECT_EQ(config->getDepthFrameIndex(), layout.depthIndex);
    EXPECT_EQ(config->hasRgbdFrame(), layout.rgbd);
    EXPECT_EQ(config->getRgbdFrameIndex(), layout.rgbdIndex);
    EXPECT_EQ(config->getDescriptorKind(), 0);

    std::vector<Frame *> tracking;
    set.getTrackingFrames(tracking);
    // Has to be an ASSERT: the loop below indexes the expected list by the length of the returned
    // one. The loop compares addresses, so the frames must be those of the set and not copies.
    ASSERT_EQ(tracking.size(), layout.trackingFrames.size());
    for (std::size_t i = 0; i < tracking.size(); ++i) EXPECT_EQ(tracking[i], set.frames[layout.trackingFrames[i]].get());

    // Every frame points at its own frame info.
    for (std::size_t i = 0; i < set.frames.size(); ++i) {
        // After configure a frame's index is its position in set.frames, which is also the index
        // of its frame info.
        EXPECT_EQ(set.frames[i]->getIndex(), static_cast<int>(i));
        EXPECT_EQ(&config->getFrameInfo(i), &config->getFrameInfo(set.frames[i]->getIndex()));
    }
}

TEST_P(FrameSetLayoutTest, SameLayoutGivesEqualConfigurationsAndStableAnswers) {
    const Layout &layout = GetParam();
    FrameSet first, second;
    layout.fill(first);
    layout.fill(second);
    auto a = FrameSetConfig::create();
    auto b = FrameSetConfig::create();
    a->configure(first, identities(first.frames.size()), {}, FrameSetConfig::Options());
    b->configure(second, identities(second.frames.size()), {}, FrameSetConfig::Options());
    // The two sets hold separate frames and bitmaps made by the same row, so equality has to rest
    // on values and not on object identity.
    EXPECT_TRUE(a->equals(*b));
    // Configuring the next frame set of the same layout changes nothing.
    auto before = FrameSetConfig::clone(*a);
    // This changes the configuration in place, so the copy it is compared with has to be taken
    // before. Comparing in both directions afterwards also catches an equals that looks at the
    // entries of one side only.
    a->configure(second, identities(second.frames.size()), {}, FrameSetConfig::Options());
    EXPECT_TRUE(a->equals(*before));
    EXPECT_TRUE(before->equals(*a));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameSetLayoutTest, testing::ValuesIn(layouts()),
    [](const testing::TestParamInfo<Layout> &info) { return info.param.name; });

// The colour and depth indices start at -1, but the RGB-D and feature depth indices are unsigned
// and start at 0. That 0 doesn't mean frame 0 has the role, and asking for its frame info still
// throws.
TEST(FrameSetConfig, StartsEmpty) {
    auto config = FrameSetConfig::create();
    EXPECT_EQ(config->getFrameInfoCount(), 0u);
    EXPECT_FALSE(config->hasCameraFrames());
    EXPECT_FALSE(config->hasDepthSetFrames());
    EXPECT_EQ(config->getColorFrameIndex(), -1);
    EXPECT_EQ(config->getDepthFrameIndex(), -1);
    EXPECT_EQ(config->getRgbdFrameIndex(), 0u);
    EXPECT_EQ(config->getFeatureDepthFrameIndex(), 0u);
    EXPECT_EQ(config->getDescriptorKind(), 0);
    EXPECT_THROW(config->getFrameInfo(0), std::out_of_range);
}

TEST(FrameSetConfig, CallerSizeWinsOverBitmapsWhenComplete) {
    struct Case {
        int inputWidth, inputHeight;
        int expectedWidth, expectedHeight;
    };
    // A caller's size counts only as a whole. With {0, 240} the 240 is dropped too and the frame
    // becomes 640x480, not 640x240, and negative sides are treated the same way.
    for (const Case &c : {Case{320, 240, 320, 240}, Case{0, 240, 640, 480}, Case{-1, -1, 640, 480}}) {
        FrameSet set;
        set.resizeFrames(1);
        set.frames[0]->bitmap = grayBitmap(640, 480);
        set.frames[0]->setWidth(c.inputWidth);
        set.frames[0]->setHeight(c.inputHeight);
        auto config = FrameSetConfig::create();
        config->configure(set, identities(1), {}, FrameSetConfig::Options());
        EXPECT_EQ(set.frames[0]->getWidth(), c.expectedWidth);
        EXPECT_EQ(set.frames[0]->getHeight(), c.expectedHeight);
    }
    // The depth map wins over the colour image.
    FrameSet set;
    set.resizeFrames(1);
    set.frames[0]->bitmap = grayBitmap(640, 480);
    // No size is set on this frame, so the bitmaps decide. They differ in both sides, 640x480
    // against 320x200, which shows that width and height come from the same bitmap.
    set.frames[0]->depthBitmap = depthBitmap(320, 200);
    auto config = FrameSetConfig::create();
    config->configure(set, identities(1), {}, FrameSetConfig::Options());
    EXPECT_EQ(set.frames[0]->getWidth(), 320);
    EXPECT_EQ(set.frames[0]->getHeight(), 200);

    // A frame that later brings no size keeps the known one.
    FrameSet imageInput;
    imageInput.resizeFrames(1);
    imageInput.frames[0]->setWidth(300);
    imageInput.frames[0]->setHeight(200);
    imageInput.images[0] = frame_test::someImage();
    auto imageConfig = FrameSetConfig::create();
    imageConfig->configure(imageInput, identities(1), {}, FrameSetConfig::Options());
    // The second configure gets no size from this frame and must write back the 300x200 that its
    // frame info recorded the first time. A frame without a known size would be fatal instead.
    imageInput.frames[0]->clear();
    imageConfig->configure(imageInput, identities(1), {}, FrameSetConfig::Options());
    EXPECT_EQ(imageInput.frames[0]->getWidth(), 300);
    EXPECT_EQ(imageInput.frames[0]->getHeight(), 200);
}

TEST(FrameSetConfig, TransformsAndRollingShuttersComeFromFrameOrCalibration) {
    FrameSet set;
    set.resizeFrames(3);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(64, 48);
    Eigen::Matrix4d own = Eigen::Matrix4d::Zero();
    // NaN compares unequal to zero, so this one element is enough to make the matrix count as set
    // and to keep the calibration entry from replacing it.
    own(2, 1) = std::numeric_limits<double>::quiet_NaN(); // any non-zero element counts
    set.frames[1]->setImuToCamera(own);
    std::vector<Eigen::Matrix4d> calibration = identities(3);
    // Makes the entry differ from the identity, so a frame that merely got an identity matrix
    // would fail the comparison below.
    calibration[0](0, 3) = 0.1;
    // One shutter for three frames. Frame 0 takes it, and frame 2 lies past the end of the list
    // and gets a roll time of 0. Shutters may run short in this way, unlike the matrices, where a
    // short list throws.
    const std::vector<tracker::RollingShutter> shutters = {{0.02, true}};
    auto config = FrameSetConfig::create();
    config->configure(set, calibration, shutters, FrameSetConfig::Options());
    EXPECT_EQ(set.frames[0]->getImuToCamera(), calibration[0]);
    // Only the one element is checked, because a comparison of whole matrices containing NaN would
    // come out false.
    EXPECT_TRUE(std::isnan(set.frames[1]->getImuToCamera()(2, 1)));
    EXPECT_EQ(set.frames[0]->getRollingShutter().rollTime, 0.02);
    EXPECT_TRUE(set.frames[0]->getRollingShutter().leftToRight);
    EXPECT_EQ(set.frames[2]->getRollingShutter().rollTime, 0.0);

    // A frame index beyond the calibration.
    FrameSet more;
    more.resizeFrames(4);
    for (auto &frame : more.frames) frame->bitmap = grayBitmap(64, 48);
    auto other = FrameSetConfig::create();
    // Four frames meet three matrices: index 3 has no entry, and configure throws where it could
    // have assumed an identity.
    EXPECT_THROW(other->configure(more, calibration, {}, FrameSetConfig::Options()), std::out_of_range);
}

// Returns a copy. An element may be passed on within the same expression, as the calls to
// expectRect do, but a reference to it must not be kept beyond that.
std::vector<OverlapRect> overlapsOf(const FrameSetConfig &config, std::size_t index) {
    return config.getFrameInfo(index).overlaps;
}

// The borders are compared with GoogleTest's float tolerance, since they may come from a share
// multiplied by a width, such as 0.6f times 100.
void expectRect(const OverlapRect &r, std::size_t camera, std::size_t other, float xMin, float yMin, float xMax, float yMax) {
    EXPECT_EQ(r.camera, camera);
    EXPECT_EQ(r.otherCamera, other);
    EXPECT_FLOAT_EQ(r.xMin, xMin);
    EXPECT_FLOAT_EQ(r.yMin, yMin);
    EXPECT_FLOAT_EQ(r.xMax, xMax);
    EXPECT_FLOAT_EQ(r.yMax, yMax);
}

// Gives the frames of the set 640x360 bitmaps and configures them with identity transforms and no
// rolling shutters. The caller keeps the set, and the result isn't stored in set.config.
std::unique_ptr<FrameSetConfig> configuredStereo(FrameSet &set, const FrameSetConfig::Options &options, std::size_t frames = 2) {
    set.resizeFrames(frames);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(640, 360);
    auto config = FrameSetConfig::create();
    config->configure(set, identities(frames), {}, options);
    return config;
}

TEST(FrameSetConfigOverlaps, FixedStereoPairsUseTheRatio) {
    FrameSetConfig::Options options;
    options.overlapMode = tracker::OVERLAP_STEREO_PAIRS;
    options.overlapRatio = 0.75f;
    FrameSet set;
    auto config = configuredStereo(set, options);
    ASSERT_EQ(overlapsOf(*config, 0).size(), 1u);
    ASSERT_EQ(overlapsOf(*config, 1).size(), 1u);
    // The share is taken from the width alone: 640 * 0.75 = 480. The first camera's rectangle runs
    // from 0 to 480 and the second's from 640 - 480 = 160 to 640, both over the full height.
    expectRect(overlapsOf(*config, 0)[0], 0, 1, 0, 0, 480, 360);
    expectRect(overlapsOf(*config, 1)[0], 1, 0, 160, 0, 640, 360);

    options.overlapRatio = 1.5f; // not a share: full width
    FrameSet wide;
    auto full = configuredStereo(wide, options);
    expectRect(overlapsOf(*full, 0)[0], 0, 1, 0, 0, 640, 360);
    expectRect(overlapsOf(*full, 1)[0], 1, 0, 0, 0, 640, 360);

    FrameSet odd;
    odd.resizeFrames(3);
    for (auto &frame : odd.frames) frame->bitmap = grayBitmap(640, 360);
    auto oddConfig = FrameSetConfig::create();
    // Frames are paired as (0, 1), (2, 3) and so on, so with three frames the last one has no
    // partner and configure throws.
    EXPECT_THROW(oddConfig->configure(odd, identities(3), {}, options), std::out_of_range);
}

// A refused frame set leaves the configuration as it was, so a caller that
// catches the error and tries again meets the same refusal, and a corrected
// set then gets its overlaps.
TEST(FrameSetConfigOverlaps, RefusedFrameSetsChangeNothing) {
    FrameSetConfig::Options options;
    options.overlapMode = tracker::OVERLAP_STEREO_PAIRS;
    FrameSet odd;
    odd.resizeFrames(3);
    for (auto &frame : odd.frames) frame->bitmap = grayBitmap(640, 360);
    auto config = FrameSetConfig::create();
    // Rectangles are added for new frames only. Had the first attempt left frame infos behind, the
    // second would find nothing new to pair and pass, so the same configuration is used for both.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(config->configure(odd, identities(3), {}, options), std::out_of_range) << attempt;
        EXPECT_EQ(config->getFrameInfoCount(), 0u);
        EXPECT_FALSE(config->hasCameraFrames());
    }
    // Too short a calibration list for the last frame: nothing written either.
    FrameSet pair;
    pair.resizeFrames(2);
    for (auto &frame : pair.frames) frame->bitmap = grayBitmap(640, 360);
    // Frame 0 has a matrix and frame 1 has none. The count must still be 0 afterwards, so not even
    // the info of frame 0 may remain.
    EXPECT_THROW(config->configure(pair, identities(1), {}, options), std::out_of_range);
    EXPECT_EQ(config->getFrameInfoCount(), 0u);

    // The same configuration, after three refusals, now takes a proper pair. The default ratio is
    // no share of the width here, so both rectangles span 0 to 640.
    config->configure(pair, identities(2), {}, options);
    ASSERT_EQ(config->getFrameInfoCount(), 2u);
    expectRect(overlapsOf(*config, 0).at(0), 0, 1, 0, 0, 640, 360);
    expectRect(overlapsOf(*config, 1).at(0), 1, 0, 0, 0, 640, 360);

    // Modes that place no stereo pairs take any count.
    for (const auto &[mode, ratio] : std::vector<std::pair<int, float>>{
             {tracker::OVERLAP_NONE, -1.0f}, {tracker::OVERLAP_STEREO_PAIRS, 0.0f}, {tracker::OVERLAP_STEREO_PAIRS, 1.0f}}) {
        FrameSetConfig::Options other;
        other.overlapMode = mode;
        other.overlapRatio = ratio;
        auto fresh = FrameSetConfig::create();
        // OVERLAP_STEREO_PAIRS refused these three frames above with the default ratio but takes
        // them at 0 and at 1. Whether an even count is needed depends on the ratio as well as on
        // the mode.
        EXPECT_NO_THROW(fresh->configure(odd, identities(3), {}, other)) << mode << " " << ratio;
        EXPECT_EQ(fresh->getFrameInfoCount(), 3u);
    }
}

TEST(FrameSetConfigOverlaps, FullOverlapVisitsNewPairsFromBothEnds) {
    FrameSetConfig::Options options;
    options.overlapMode = tracker::OVERLAP_FULL;
    FrameSet set;
    auto config = configuredStereo(set, options);
    for (std::size_t i : {0u, 1u}) {
        const auto rects = overlapsOf(*config, i);
        // Each frame visits the other, and each visit adds one rectangle to both ends. Two frames
        // make two visits, so each ends up with two identical rectangles; merging them would break
        // this count.
        ASSERT_EQ(rects.size(), 2u);
        expectRect(rects[0], i, 1 - i, 0, 0, 640, 360);
        expectRect(rects[1], i, 1 - i, 0, 0, 640, 360);
    }
    // A ratio of exactly 1 means the same in the default mode.
    FrameSetConfig::Options byRatio;
    byRatio.overlapRatio = 1.0f;
    FrameSet other;
    EXPECT_TRUE(configuredStereo(other, byRatio)->equals(*config));
}

TEST(FrameSetConfigOverlaps, NoRectanglesWhenSwitchedOff) {
    // OVERLAP_NONE wins over a usable ratio of 0.5, and a ratio of 0 switches the rectangles off
    // even under OVERLAP_FULL.
    for (const auto &[mode, ratio] : std::vector<std::pair<int, float>>{{tracker::OVERLAP_NONE, 0.5f}, {tracker::OVERLAP_FROM_RATIO, 0.0f}, {tracker::OVERLAP_FULL, 0.0f}}) {
        FrameSetConfig::Options options;
        options.overlapMode = mode;
        options.overlapRatio = ratio;
        FrameSet set;
        auto config = configuredStereo(set, options);
        EXPECT_TRUE(overlapsOf(*config, 0).empty());
        EXPECT_TRUE(overlapsOf(*config, 1).empty());
    }
}

TEST(FrameSetConfigOverlaps, PositiveRatioPairsFramesAfterTheFirstCamera) {
    FrameSetConfig::Options options;
    options.overlapRatio = 0.6f;
    // Frames 0 and 1 form a pair; frame 2 is derived from 1 (source index 1),
    // so (1, 2) is no pair; frame 3 is derived from 0, so (3, 4) is.
    FrameSet set;
    set.resizeFrames(5);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(100, 50);
    set.frames[2]->setDerived(true);
    set.frames[2]->setSourceIndex(1);
    set.frames[3]->setDerived(true);
    // Source index 0 makes frame 3 count as a first camera again, so the next frame becomes its
    // partner although frame 4 isn't marked as derived itself.
    set.frames[3]->setSourceIndex(0);
    auto config = FrameSetConfig::create();
    config->configure(set, identities(5), {}, options);
    ASSERT_EQ(overlapsOf(*config, 0).size(), 1u);
    // A share of 0.6 of 100 pixels is 60, so the first of a pair covers 0 to 60 and the second 40
    // to 100.
    expectRect(overlapsOf(*config, 0)[0], 0, 1, 0, 0, 60, 50);
    expectRect(overlapsOf(*config, 1)[0], 1, 0, 40, 0, 100, 50);
    // One rectangle, not two: here a pair is visited once, from its first camera, unlike in the
    // full overlap mode.
    EXPECT_EQ(overlapsOf(*config, 1).size(), 1u);
    EXPECT_TRUE(overlapsOf(*config, 2).empty());
    ASSERT_EQ(overlapsOf(*config, 3).size(), 1u);
    expectRect(overlapsOf(*config, 3)[0], 3, 4, 0, 0, 60, 50);
    expectRect(overlapsOf(*config, 4)[0], 4, 3, 40, 0, 100, 50);
}

TEST(FrameSetConfigOverlaps, NegativeRatioEstimatesFromTheCameras) {
    std::shared_ptr<const tracker::Camera> camera = camera_test::centredPinhole(500, 640, 480);
    FrameSet set;
    set.resizeFrames(2);
    for (auto &frame : set.frames) {
        frame->bitmap = grayBitmap(640, 480);
        frame->camera = camera;
    }
    std::vector<Eigen::Matrix4d> imuToCameras = identities(2);
    // With an identity rotation the camera centre is minus the translation, so -0.1 puts this
    // camera at x = +0.1.
    imuToCameras[1](0, 3) = -0.1; // right camera 10 cm to the right
    FrameSetConfig::Options options;
    options.overlapDistance = 20;
    auto config = FrameSetConfig::create();
    config->configure(set, imuToCameras, {}, options);

    // The expected values come from estimateFrameOverlap itself, called for frame j towards frame
    // k. The check is therefore that configure hands over the right camera, size, matrix and
    // distance for each direction.
    for (const auto &[j, k] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {0, 1}}) {
        float xMin, yMin, xMax, yMax;
        // The four floats are uninitialised until the estimate succeeds, so a false result has to
        // stop the test before they are compared.
        ASSERT_TRUE(tracker::estimateFrameOverlap(*camera, 640, 480, imuToCameras[j], *camera, 640, 480, imuToCameras[k], 20,
            xMin, yMin, xMax, yMax));
        const auto rects = overlapsOf(*config, j);
        ASSERT_EQ(rects.size(), 1u);
        expectRect(rects[0], j, k, xMin, yMin, xMax, yMax);
    }
    // The left camera misses a strip at the right image's left border.
    EXPECT_GT(overlapsOf(*config, 1)[0].xMin, 0);
    EXPECT_LT(overlapsOf(*config, 0)[0].xMax, 640);
}

TEST(FrameSetConfig, GrowsWithNewFramesOnly) {
    FrameSetConfig::Options options;
    options.overlapMode = tracker::OVERLAP_FULL;
    FrameSet set;
    set.resizeFrames(1);
    set.frames[0]->bitmap = grayBitmap(64, 48);
    auto config = FrameSetConfig::create();
    // Three matrices for a single frame: a list longer than the set is fine, and the same one
    // serves the larger set below.
    config->configure(set, identities(3), {}, options);
    // The address is kept to show that adding frame infos doesn't move existing ones. A container
    // that relocates its elements as it grows would break this.
    const tracker::FrameInfo *first = &config->getFrameInfo(0);
    EXPECT_EQ(config->getCameraFrameIndices(), Indices{0});

    set.resizeFrames(3);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(64, 48);
    config->configure(set, identities(3), {}, options);
    EXPECT_EQ(config->getFrameInfoCount(), 3u);
    EXPECT_EQ(&config->getFrameInfo(0), first) << "frame infos must not move";
    EXPECT_EQ(set.frames[0]->getIndex(), 0);
    // Lists once set stay; the new frames' rectangles were added.
    EXPECT_EQ(config->getCameraFrameIndices(), Indices{0});
    // Only the new frames 1 and 2 make visits: 1 to 0, 1 to 2, 2 to 0 and 2 to 1. Each adds a
    // rectangle at both ends, so frame 0 gets two and frame 1 gets three.
    EXPECT_EQ(overlapsOf(*config, 0).size(), 2u); // towards 1 and 2
    EXPECT_EQ(overlapsOf(*config, 1).size(), 3u); // towards 0, and twice towards 2
}

TEST(FrameSetConfig, DescriptorKindFromTheParameters) {
    struct Case {
        bool orb, detectFreak, recordedFreak;
        int kind;
    };
    // ORB takes precedence when both kinds are asked for, giving 1. Either FREAK flag alone gives
    // 2, and with neither the kind is 0 and the descriptor list below stays empty.
    for (const Case &c : {Case{true, false, true, 1}, Case{false, true, false, 2}, Case{false, false, true, 2}, Case{false, false, false, 0}}) {
        FrameSetConfig::Options options = noOverlaps();
        options.useOrbDescriptors = c.orb;
        options.detectFreakFeatures = c.detectFreak;
        options.useRecordedFreakFeatures = c.recordedFreak;
        FrameSet set;
        auto config = configuredStereo(set, options, 3);
        EXPECT_EQ(config->getDescriptorKind(), c.kind);
        EXPECT_EQ(config->getDescriptorFrameIndices(), c.kind ? Indices({0, 1, 2}) : Indices());
    }
}

TEST(FrameSetConfig, FeatureDepthFrameNeedsFeaturesAndDepth) {
    FrameSet set;
    set.resizeFrames(2);
    set.frames[0]->bitmap = grayBitmap(64, 48);
    set.frames[1]->bitmap = grayBitmap(64, 48);
    set.frames[1]->depthBitmap = depthBitmap(64, 48);
    // A single default feature is enough for the frame to count as having features. Frame 0 has
    // neither features nor depth, so the feature depth index must be 1.
    set.frames[1]->inputFeatures.resize(1);
    auto config = FrameSetConfig::create();
    config->configure(set, identities(2), {}, FrameSetConfig::Options());
    EXPECT_TRUE(config->hasFeatureDepthFrame());
    EXPECT_EQ(config->getFeatureDepthFrameIndex(), 1u);
    // Colour in frame 0, depth in frame 1: a pair, not an RGB-D frame.
    EXPECT_TRUE(config->hasColorDepthPair());
    EXPECT_EQ(config->getColorFrameIndex(), 0);
    EXPECT_EQ(config->getDepthFrameIndex(), 1);
}

TEST(FrameSetConfig, EqualityNoticesEveryFrameValue) {
    // The frame set dies when the lambda returns while the configuration lives on, so the
    // comparisons below can rest only on what configure copied into it.
    auto build = [](double rollTime) {
        FrameSet set;
        set.resizeFrames(2);
        for (auto &frame : set.frames) frame->bitmap = grayBitmap(64, 48);
        auto config = FrameSetConfig::create();
        FrameSetConfig::Options options;
        options.overlapMode = tracker::OVERLAP_STEREO_PAIRS;
        config->configure(set, identities(2), {{rollTime, false}, {rollTime, false}}, options);
        return config;
    };
    // The configurations a and c differ in nothing but the roll time, 0.01 against 0.02, and that
    // must be enough to make them unequal.
    auto a = build(0.01), b = build(0.01), c = build(0.02);
    EXPECT_TRUE(a->equals(*b));
    EXPECT_FALSE(a->equals(*c));
    auto nan = build(std::numeric_limits<double>::quiet_NaN());
    // Comparing an object with itself has to go through the values; a shortcut on equal addresses
    // would return true here.
    EXPECT_FALSE(nan->equals(*nan)) << "NaN never compares equal";
    auto clone = FrameSetConfig::clone(*a);
    EXPECT_TRUE(clone->equals(*a));
    // Two plain frames have colour index 0 and depth index -1, so this gives the clone a depth
    // index and a pair that the original lacks.
    clone->setColorDepthPair(0, 1);
    EXPECT_FALSE(clone->equals(*a));
    a->onConfigChanged(*b);
    EXPECT_TRUE(a->equals(*b));
}

using FrameSetConfigDeathTest = testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these tests
// have a suite of their own.
TEST_F(FrameSetConfigDeathTest, FrameWithoutAnySizeIsFatal) {
    FrameSet set;
    set.resizeFrames(1);
    auto config = FrameSetConfig::create();
    EXPECT_DEATH(config->configure(set, identities(1), {}, FrameSetConfig::Options()), "Velmora ERROR: Missing bitmaps and frame dimensions in Frame.");
}

TEST_F(FrameSetConfigDeathTest, FrameSetMustMatchTheConfiguration) {
    FrameSet set;
    auto config = configuredStereo(set, noOverlaps());
    // Fewer frames than frame infos.
    set.resizeFrames(1);
    // The statement runs in a child process, so neither the set nor the configuration changes in
    // this one. The cases below can therefore reuse the same two-frame configuration.
    EXPECT_DEATH(config->configure(set, identities(2), {}, FrameSetConfig::Options()), "Velmora ERROR: x:[0-9]+");
    // A frame whose derivation disagrees with its frame info.
    set.resizeFrames(2);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(640, 360);
    set.frames[1]->setDerived(true);
    EXPECT_DEATH(config->configure(set, identities(2), {}, FrameSetConfig::Options()), "Velmora ERROR: x:[0-9]+");
    // A camera-list frame that lost its bitmap.
    set.frames[1]->setDerived(false);
    set.frames[1]->bitmap.reset();
    set.frames[1]->setWidth(640);
    set.frames[1]->setHeight(360);
    EXPECT_DEATH(config->configure(set, identities(2), {}, FrameSetConfig::Options()), "Velmora ERROR: x:[0-9]+");
}

} // namespace

#include "codegen/parameters.hpp"

namespace test_frame_set_config {

namespace {

// The defaults exist twice, in Options and in the parameters, and this keeps them equal: changing
// one means changing the other.
TEST(FrameSetConfigParameters, DefaultsMatchTheOptionsAndAreRead) {
    const odometry::Parameters defaults;
    const auto fromDefaults = FrameSetConfig::Options::fromParameters(defaults.tracker);
    const FrameSetConfig::Options plain;
    EXPECT_EQ(fromDefaults.overlapDistance, plain.overlapDistance);
    EXPECT_EQ(fromDefaults.overlapMode, plain.overlapMode);
    EXPECT_EQ(fromDefaults.overlapRatio, plain.overlapRatio);
    EXPECT_EQ(fromDefaults.useOrbDescriptors, plain.useOrbDescriptors);
    EXPECT_EQ(fromDefaults.detectFreakFeatures, plain.detectFreakFeatures);
    EXPECT_EQ(fromDefaults.useRecordedFreakFeatures, plain.useRecordedFreakFeatures);

    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = tracker::OVERLAP_STEREO_PAIRS;
    parameters.tracker.cameraOverlapRatio = 0.5f;
    parameters.tracker.useFreakDescriptors = true;
    FrameSet set;
    set.resizeFrames(2);
    for (auto &frame : set.frames) frame->bitmap = grayBitmap(100, 50);
    auto config = FrameSetConfig::create();
    // This overload takes the parameters directly. Half of 100 pixels gives the 50 expected below,
    // and useFreakDescriptors on its own leads to descriptor kind 2.
    config->configure(set, identities(2), {}, parameters);
    EXPECT_EQ(config->getDescriptorKind(), 2);
    ASSERT_EQ(overlapsOf(*config, 0).size(), 1u);
    expectRect(overlapsOf(*config, 0)[0], 0, 1, 0, 0, 50, 50);
}

} // namespace

} // namespace test_frame_set_config
