// The two frame-set operations as callers meet them: many threads at once
// over the caches of one mapper, and input the operations refuse.
#include "slam/mapping/frame_set_wrapper.hpp"

#include "slam/support/mapping_frames.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_mapping_frame_operations {

namespace {

using velmora::mapping::Frame;
using velmora_test::mappingFrame;
using velmora_test::publicCamera;
using velmora_test::trackerCamera;

// Runs undistortion and depth alignment on a synthetic key frame, first from eight threads at once
// and then with broken input. KeyFrame builds the frames and a wrapper with new caches, and runAll
// makes the five valid calls in a fixed order so that two sets of results can be compared field by
// field. The caches are the shared state: copies of a wrapper use the same ones, so their sizes
// after the calls tell how many undistorters and aligners were kept. The refusal table gives each
// case its own KeyFrame, because the operations alter it.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A key frame of a rig: a fisheye primary camera with a colour copy, a
// Brown-Conrady secondary camera 8 cm to its right, and a depth camera of
// its own between them.
struct KeyFrame {
    KeyFrame() {
        wrapper = velmora_test::emptyWrapper();
        const auto primary = publicCamera(
            trackerCamera(1, 50, 49, 31.2, 24.9, kWidth, kHeight, {-0.01, 0.04, -0.03, 0.006}));
        const auto secondary = publicCamera(
            trackerCamera(2, 55, 56, 33, 22, kWidth, kHeight, {-0.2, 0.05, 0.001, 0.0, 0.0, 0, 0, 0}));
        // Three different camera objects, two of them used as targets: the depth camera is only a
        // source for alignment, so it adds no entry of its own to either cache.
        const auto depthCamera = publicCamera(trackerCamera(0, 45, 45, 32, 24, kWidth, kHeight));
        Eigen::Matrix4d right = Eigen::Matrix4d::Identity(), between = Eigen::Matrix4d::Identity();
        right(0, 3) = 0.08;
        between(0, 3) = 0.04;
        cv::Mat grey(kHeight, kWidth, CV_8UC1), colour(kHeight, kWidth, CV_8UC3);
        cv::randu(grey, 0, 256);
        cv::randu(colour, cv::Scalar::all(0), cv::Scalar::all(256));
        wrapper->primaryFrame = mappingFrame(primary, grey);
        wrapper->rgbFrame = mappingFrame(primary, colour);
        wrapper->secondaryFrame = mappingFrame(secondary, grey, right);
        // Every sample is 1500 units of 0.001 m, a flat wall 1.5 m away. With no empty samples in
        // the source, zeros in an aligned map come from the projection and not from the input.
        wrapper->depthFrame =
            mappingFrame(depthCamera, cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1500)), between, 0.001);
    }

    std::shared_ptr<slam::FrameSetWrapper> wrapper;
};

// The cv::Mat built on the frame's memory does not own it, and clone() makes the copy that may
// outlive the frame. The const_cast only satisfies the constructor, as nothing is written. `type`
// must match the real pixel format and rows must be tightly packed, because no row step is passed.
cv::Mat pixelsOf(const Frame &frame, int type) {
    return cv::Mat(frame.image->getHeight(), frame.image->getWidth(), type,
        const_cast<std::uint8_t *>(frame.image->getDataReadOnly())).clone();
}

// One pass of every operation a mapper callback might run.
struct Results {
    std::shared_ptr<Frame> primary, rgb, secondary, depthForRgb, depthForSecondary;
};

// The colour frame shares the primary's camera, so five calls need just two undistorters and two
// aligners. The alignment targets are the original, still distorted frames, not the undistorted
// results from the lines above.
Results runAll(const slam::FrameSetWrapper &frameSet) {
    Results r;
    r.primary = frameSet.getUndistortedFrame(frameSet.primaryFrame);
    r.rgb = frameSet.getUndistortedFrame(frameSet.rgbFrame);
    r.secondary = frameSet.getUndistortedFrame(frameSet.secondaryFrame);
    r.depthForRgb = frameSet.getAlignedDepthFrame(frameSet.rgbFrame);
    r.depthForSecondary = frameSet.getAlignedDepthFrame(frameSet.secondaryFrame);
    return r;
}

TEST(MappingFrameOperations, EightThreadsShareOneObjectPerCamera) {
    const KeyFrame keyFrame;
    // Every thread works on a copy of its own, as outputs hand them out.
    constexpr int kThreads = 8;
    // Sized before any thread starts, so the vector never reallocates and each thread writes only
    // to its own slot. That makes a lock needless; reading is fine after the joins.
    std::vector<Results> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const slam::FrameSetWrapper copy(*keyFrame.wrapper);
            // Threads may meet in the first pass while the caches are still empty, and later
            // passes find the entries in place. Each pass overwrites the last, so the comparison
            // below sees the third.
            for (int pass = 0; pass < 3; ++pass) results[t] = runAll(copy);
        });
    }
    for (std::thread &thread : threads) thread.join();

    // One undistorter per source camera (primary and secondary) and one
    // aligner per target camera (the same two).
    EXPECT_EQ(keyFrame.wrapper->undistorterCache->size(), 2u);
    EXPECT_EQ(keyFrame.wrapper->alignerCache->size(), 2u);
    // Computed after the joins on the original wrapper, whose caches the threads' copies share.
    // With caches of its own the camera pointers could not be expected to match.
    const Results reference = runAll(*keyFrame.wrapper);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const Results &r = results[t];
        // The same pinhole camera object for every frame of one source.
        EXPECT_EQ(r.primary->cameraPose.camera, reference.primary->cameraPose.camera);
        // Compared with the reference of the primary frame, not of the colour frame: both come
        // from one source camera and must end up on one pinhole camera object.
        EXPECT_EQ(r.rgb->cameraPose.camera, reference.primary->cameraPose.camera);
        EXPECT_EQ(r.secondary->cameraPose.camera, reference.secondary->cameraPose.camera);
        EXPECT_EQ(cv::norm(pixelsOf(*r.primary, CV_8UC1), pixelsOf(*reference.primary, CV_8UC1), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(pixelsOf(*r.rgb, CV_8UC3), pixelsOf(*reference.rgb, CV_8UC3), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(pixelsOf(*r.depthForRgb, CV_16UC1), pixelsOf(*reference.depthForRgb, CV_16UC1),
                      cv::NORM_INF),
            0);
        EXPECT_EQ(cv::norm(pixelsOf(*r.depthForSecondary, CV_16UC1),
                      pixelsOf(*reference.depthForSecondary, CV_16UC1), cv::NORM_INF),
            0);
    }
    // The depth lands in both targets.
    EXPECT_GT(cv::countNonZero(pixelsOf(*reference.depthForRgb, CV_16UC1)), kWidth * kHeight / 2);
    // Two empty maps would also pass the equality checks above. Here more than 64 * 48 / 2 = 1536
    // pixels must hold a depth.
    EXPECT_GT(cv::countNonZero(pixelsOf(*reference.depthForSecondary, CV_16UC1)), kWidth * kHeight / 2);
}

TEST(MappingFrameOperations, CallerInputIsRefusedWithoutHarm) {
    struct Case {
        const char *name;
        // Breaks the key frame and makes the call that is refused.
        std::function<void(KeyFrame &)> operation;
    };
    const auto undistort = [](KeyFrame &k, std::shared_ptr<Frame> frame) { k.wrapper->getUndistortedFrame(frame); };
    const auto align = [](KeyFrame &k, std::shared_ptr<Frame> target) { k.wrapper->getAlignedDepthFrame(target); };
    // Copies the Frame record but shares its image and camera, so resetting a pointer in the copy
    // leaves the key frame's own frame intact.
    const auto copyOf = [](const std::shared_ptr<Frame> &frame) { return std::make_shared<Frame>(*frame); };
    // Keeps the camera and swaps in a 32 x 24 image, so the call reaches the object already cached
    // for that camera with a size it was not made for.
    const auto resized = [](const std::shared_ptr<Frame> &frame, int type) {
        auto other = std::make_shared<Frame>(*frame);
        other->image = velmora_test::bitmapOf(cv::Mat(kHeight / 2, kWidth / 2, type, cv::Scalar::all(1)));
        return other;
    };
    const Case cases[] = {
        {"undistort: null frame", [&](KeyFrame &k) { undistort(k, nullptr); }},
        {"undistort: no image",
            [&](KeyFrame &k) {
                auto frame = copyOf(k.wrapper->primaryFrame);
                frame->image.reset();
                undistort(k, frame);
            }},
        {"undistort: empty image",
            [&](KeyFrame &k) {
                auto frame = copyOf(k.wrapper->primaryFrame);
                frame->image = util::Bitmap::createEmpty();
                undistort(k, frame);
            }},
        {"undistort: no camera",
            [&](KeyFrame &k) {
                auto frame = copyOf(k.wrapper->primaryFrame);
                frame->cameraPose.camera.reset();
                undistort(k, frame);
            }},
        {"undistort: a pixel type without colour format",
            [&](KeyFrame &k) {
                auto frame = copyOf(k.wrapper->primaryFrame);
                // Two channels of eight bits match none of the grey, colour or depth layouts used
                // here. The pixels stay unset because the type alone decides.
                frame->image = velmora_test::bitmapOf(cv::Mat(kHeight, kWidth, CV_8UC2));
                undistort(k, frame);
            }},
        {"undistort: another size than the camera's first frame",
            [&](KeyFrame &k) {
                // This valid call fixes 64 x 48 as the size for the camera, and the next one
                // arrives with 32 x 24. It also leaves the single cache entry that the size check
                // after the throw allows for.
                undistort(k, k.wrapper->primaryFrame);
                undistort(k, resized(k.wrapper->primaryFrame, CV_8UC1));
            }},
        {"align: null target", [&](KeyFrame &k) { align(k, nullptr); }},
        {"align: target without image",
            [&](KeyFrame &k) {
                auto target = copyOf(k.wrapper->rgbFrame);
                target->image.reset();
                align(k, target);
            }},
        {"align: target without camera",
            [&](KeyFrame &k) {
                auto target = copyOf(k.wrapper->rgbFrame);
                target->cameraPose.camera.reset();
                align(k, target);
            }},
        {"align: no depth frame",
            [&](KeyFrame &k) {
                k.wrapper->depthFrame.reset();
                align(k, k.wrapper->rgbFrame);
            }},
        {"align: depth frame without image",
            [&](KeyFrame &k) {
                k.wrapper->depthFrame = copyOf(k.wrapper->depthFrame);
                k.wrapper->depthFrame->image.reset();
                align(k, k.wrapper->rgbFrame);
            }},
        {"align: depth that is not 16-bit",
            [&](KeyFrame &k) {
                // The grey primary frame stands in as depth: it has a camera and an image of the
                // right size, so only its 8-bit pixels are at fault.
                k.wrapper->depthFrame = copyOf(k.wrapper->primaryFrame);
                align(k, k.wrapper->rgbFrame);
            }},
        {"align: another target size than the camera's first target",
            [&](KeyFrame &k) {
                align(k, k.wrapper->rgbFrame);
                align(k, resized(k.wrapper->rgbFrame, CV_8UC3));
            }},
        {"align: another depth size than the first",
            [&](KeyFrame &k) {
                align(k, k.wrapper->rgbFrame);
                // The target stays the same while the depth shrinks to 32 x 24, so the aligner
                // cached by the line above is met again with a different source size.
                k.wrapper->depthFrame = resized(k.wrapper->depthFrame, CV_16UC1);
                align(k, k.wrapper->rgbFrame);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyFrame keyFrame;
        EXPECT_THROW(c.operation(keyFrame), std::invalid_argument);
        // Nothing was stored for the refused call: at most the one object a
        // valid first call made.
        EXPECT_LE(keyFrame.wrapper->undistorterCache->size() + keyFrame.wrapper->alignerCache->size(), 1u);
        // The key frame still serves valid calls.
        KeyFrame fresh;
        // Puts back the frames an operation may have replaced, but keeps the wrapper and its
        // caches, since those are what must have survived the refusal.
        keyFrame.wrapper->depthFrame = fresh.wrapper->depthFrame;
        keyFrame.wrapper->primaryFrame = fresh.wrapper->primaryFrame;
        // None of the cases uses the secondary camera, so these two calls have to create new cache
        // entries after the refusal instead of finding old ones.
        EXPECT_NO_THROW(keyFrame.wrapper->getUndistortedFrame(keyFrame.wrapper->secondaryFrame));
        EXPECT_NO_THROW(keyFrame.wrapper->getAlignedDepthFrame(keyFrame.wrapper->secondaryFrame));
    }
}

} // namespace

} // namespace test_mapping_frame_operations
