// The replay's output handler: outputs paired with the frame sets that made
// them, the frames of stereo, mono and RGB-D inputs, latency samples, and
// frames the caller keeps.

#include "replay/replay_output_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/timing_stats.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"

#include "support/plain_tracker_image.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <stdexcept>
#include <vector>

namespace test_replay_output_handler {

namespace {

using Frames = std::vector<std::shared_ptr<const velmora::Frame>>;

// Camera k's pose is at x = k.
class TestOutput : public velmora::VioOutput {
public:
    // Only cameras 0 and 1 exist. A handler that asks for the pose of another one gets an
    // exception, so a wrong index cannot pass unnoticed as a default pose.
    velmora::CameraPose getCameraPose(int cameraIndex) const override {
        if (cameraIndex < 0 || cameraIndex > 1) throw std::out_of_range("invalid vector subscript");
        velmora::CameraPose pose;
        pose.pose.position.x = cameraIndex;
        return pose;
    }
};

// The tag is what the handler compares with a frame set's index, so output(3) belongs to
// frameSet(3, ...).
std::shared_ptr<const velmora::VioOutput> output(int tag) {
    auto out = std::make_shared<TestOutput>();
    out->tag = tag;
    return out;
}

// An image whose picture and depth are set directly by the test. Both start as null, and
// hasBitmap() follows the picture pointer, so the two can't disagree.
class PictureImage : public velmora_test::PlainTrackerImage {
public:
    std::shared_ptr<util::Bitmap> picture;
    std::shared_ptr<tracker::DepthFrame> depth;
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return picture; }
    bool hasBitmap() const override { return picture != nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
};

// An 8 by 6 picture with the same value in every pixel and channel, so reading one pixel is enough
// to recognise it.
std::shared_ptr<util::Bitmap> picture(int value, velmora::ColorFormat format = velmora::ColorFormat::GRAY) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroedFromFormat(8, 6, format);
    bitmap->getMat().setTo(cv::Scalar::all(value));
    return bitmap;
}

// With emptyDepthFrames every image carries a depth frame without a depth
// picture, as the engine's camera images do.
std::shared_ptr<tracker::FrameSet> frameSet(int index, int images, bool withDepth = false,
    bool emptyDepthFrames = false) {
    // Built on the first call and kept until the program ends, so it outlives the frame sets made
    // from it.
    static const odometry::Parameters parameters;
    auto set = std::make_shared<tracker::FrameSet>();
    set->index = index;
    for (int k = 0; k < images; ++k) {
        auto image = std::make_shared<PictureImage>();
        // The grey value encodes where the picture came from: set 3, camera 1 gives 31. In 8 bits
        // this holds up to index 25; larger sets saturate at 255, so tests with higher indices
        // check frame counts, not pixels.
        image->picture = picture(10 * index + k);
        // withDepth gives a depth frame with a picture to image 0 alone, while emptyDepthFrames
        // gives each image a depth frame and leaves its picture unset.
        if ((withDepth && k == 0) || emptyDepthFrames) image->depth = tracker::DepthFrame::create(parameters);
        if (withDepth && k == 0) {
            image->depth->setDepthBitmap(picture(200, velmora::ColorFormat::GRAY16), nullptr);
        }
        set->images[static_cast<std::size_t>(k)] = image;
    }
    return set;
}

// The handler under test with everything it works on. Members are built in declaration order, so
// parameters, flags, latency and stats must stay above handler, whose constructor receives them.
// The lambdas hold this, so a Handler must stay where it was built.
struct Handler {
    explicit Handler(std::size_t queuedOutputs = 0)
        : handler(flags, &latency, &stats, [this] { return wallTime; }, parameters.tracker, nullptr, queuedOutputs) {
        // Set in the constructor body because outputs and delivered are declared after handler and
        // exist only by now. Entry i of both vectors comes from the same delivery.
        handler.setExtendedOutputCallback([this](std::shared_ptr<const velmora::VioOutput> out, const Frames &frames) {
            outputs.push_back(out);
            delivered.push_back(frames);
        });
    }
    odometry::Parameters parameters;
    FeedFlags flags;
    LatencyQueue latency;
    util::TimingStats stats{"Latency", false};
    // The clock the handler reads, in seconds. It stands still unless a test changes it, which
    // makes the latencies exact.
    double wallTime = 50.0;
    ReplayOutputHandler handler;
    std::vector<std::shared_ptr<const velmora::VioOutput>> outputs;
    std::vector<Frames> delivered;
};

// Reads a single byte, so it is meant for the 8-bit grey pictures.
int firstPixel(const velmora::Frame &frame) {
    return frame.image->getDataReadOnly()[0];
}

// An empty depth frame must not add a frame to the list: two cameras still give two frames, and
// one camera gives one. For set 3 the pixels are 30 and 31, and the poses lie at x = 0 and 1.
TEST(ReplayOutputHandler, StereoGivesTwoFramesMonoOne) {
    for (const auto &[cameras, emptyDepthFrames] : {std::pair{2, false}, {1, false}, {2, true}, {1, true}}) {
        SCOPED_TRACE(emptyDepthFrames ? "with empty depth frames" : "without depth frames");
        Handler h;
        h.handler.onFrameSet(frameSet(3, cameras, false, emptyDepthFrames));
        h.handler.onOutput(output(3));
        ASSERT_EQ(h.delivered.size(), 1u);
        ASSERT_EQ(h.delivered[0].size(), static_cast<std::size_t>(cameras));
        for (int k = 0; k < cameras; ++k) {
            const velmora::Frame &frame = *h.delivered[0][static_cast<std::size_t>(k)];
            EXPECT_EQ(frame.index, k);
            EXPECT_EQ(frame.cameraPose.pose.position.x, k);
            EXPECT_EQ(firstPixel(frame), 30 + k);
        }
    }
}

TEST(ReplayOutputHandler, RgbdFramesTakeTheCameraPoseOfTheirDepth) {
    struct Case {
        bool depthFeatures, aligned;
        std::vector<int> indices;
        std::vector<double> posesX;
    };
    // With one camera image and its depth, the depth picture is frame 1. When aligned it takes
    // camera 0's pose, so the poses are {0, 0}; otherwise it takes camera 1's, giving {0, 1}. With
    // depth features fed, the grey frame is left out and only frame 1 remains, here at camera 0's
    // pose.
    for (const Case &c : {Case{false, true, {0, 1}, {0, 0}}, Case{false, false, {0, 1}, {0, 1}},
             Case{true, true, {1}, {0}}}) {
        Handler h;
        // The flags change after the handler was built, so the test also relies on the handler
        // seeing the current values rather than those at construction.
        h.flags.depthFeaturesFed = c.depthFeatures;
        h.flags.alignedDepthFed = c.aligned;
        h.handler.onFrameSet(frameSet(1, 1, true));
        h.handler.onOutput(output(1));
        ASSERT_EQ(h.delivered.size(), 1u);
        std::vector<int> indices;
        std::vector<double> posesX;
        for (const auto &frame : h.delivered[0]) {
            indices.push_back(frame->index);
            posesX.push_back(frame->cameraPose.pose.position.x);
        }
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(posesX, c.posesX);
        // The depth picture is the depth frame's, copied.
        EXPECT_EQ(h.delivered[0].back()->image->getColorFormat(), velmora::ColorFormat::GRAY16);
    }
}

TEST(ReplayOutputHandler, OlderFrameSetsAreDroppedAndUntaggedOutputsGetNoFrames) {
    Handler h;
    for (int index = 1; index <= 4; ++index) h.handler.onFrameSet(frameSet(index, 2));
    // Tag 0 matches no set and must not use any up: the output with tag 3 that follows still finds
    // its two frames.
    h.handler.onOutput(output(0));
    h.handler.onOutput(output(3));
    // Frame sets 1 and 2 were passed over; 3 was taken.
    h.handler.onOutput(output(2));
    // A set is handed out once. The second output with tag 3 is still delivered, but with an empty
    // list, and set 4 stays available for the next output.
    h.handler.onOutput(output(3));
    h.handler.onOutput(output(4));
    ASSERT_EQ(h.delivered.size(), 5u);
    EXPECT_TRUE(h.delivered[0].empty());
    EXPECT_EQ(h.delivered[1].size(), 2u);
    EXPECT_TRUE(h.delivered[2].empty());
    EXPECT_TRUE(h.delivered[3].empty());
    EXPECT_EQ(h.delivered[4].size(), 2u);
    // A frame set without images or camera frames gives an empty list.
    auto empty = std::make_shared<tracker::FrameSet>();
    empty->index = 9;
    h.handler.onFrameSet(empty);
    h.handler.onOutput(output(9));
    EXPECT_TRUE(h.delivered.back().empty());
}

TEST(ReplayOutputHandler, KeepsFiveFrameSetsBeyondTheOutputQueue) {
    // With delivery lagging by a full output queue, the oldest queued output
    // still finds its frame set; one more and it is gone.
    for (const int queued : {0, 30}) {
        SCOPED_TRACE(queued);
        Handler h(static_cast<std::size_t>(queued));
        // With 30 queued, newest is 37 and 35 sets are kept, 3 to 37; with none queued, newest is
        // 7 and 3 to 7 are kept. Either way the outputs below have tags 2 and 3, the newest set
        // already dropped and the oldest one still held.
        const int newest = queued + 7;
        for (int index = 1; index <= newest; ++index) h.handler.onFrameSet(frameSet(index, 1));
        // The missing tag goes first, because taking set 3 would itself discard older sets and
        // hide whether the limit had done so.
        h.handler.onOutput(output(newest - queued - 5));
        h.handler.onOutput(output(newest - queued - 4));
        EXPECT_TRUE(h.delivered[0].empty());
        EXPECT_EQ(h.delivered[1].size(), 1u);
    }
}

TEST(ReplayOutputHandler, LatencyPairsTheTriggerWithItsOutput) {
    Handler h;
    h.latency.push(2, 49.990);
    h.latency.push(3, 49.995);
    h.latency.push(5, 49.999);
    h.handler.onOutput(output(0)); // no trigger: no sample
    h.handler.onOutput(output(3)); // pair 2 discarded, pair 3 measured
    h.handler.onOutput(output(4)); // no pair with tag 4: none, pair 5 kept
    h.handler.onOutput(output(5));
    // 5 ms and 1 ms.
    const std::pair<double, double> total = h.stats.total("totalLatency");
    // The clock stands at 50.0, so tag 3 gives 50.0 - 49.995 = 5 ms and tag 5 gives 1 ms. Had the
    // discarded pair 2 been measured as well, its 10 ms would make the total 16 over 3 samples.
    EXPECT_NEAR(total.first, 6.0, 1e-9);
    EXPECT_EQ(total.second, 2);
    EXPECT_NEAR(h.stats.latest("totalLatency"), 1.0, 1e-9);
}

TEST(ReplayOutputHandler, TheCallerMayKeepAnyNumberOfFrames) {
    Handler h;
    std::shared_ptr<tracker::FrameSet> set = frameSet(1, 2);
    for (int i = 1; i <= 1000; ++i) {
        // One set object serves all the rounds under a new index. Each output takes it before the
        // index changes again, so the handler never has to tell two entries of the same object
        // apart.
        set->index = i;
        h.handler.onFrameSet(set);
        h.handler.onOutput(output(i));
    }
    // The fixture holds on to every delivered list, so 2000 frames are alive here at once, and
    // none may have been withheld for lack of room.
    ASSERT_EQ(h.delivered.size(), 1000u);
    for (const Frames &frames : h.delivered) ASSERT_EQ(frames.size(), 2u);
    // Copies: changing the engine's picture leaves what was handed out.
    set->images[0]->getSharedBitmap()->getMat().setTo(cv::Scalar::all(99));
    // The picture was made for set 1, camera 0, so its value is 10; a frame sharing the engine's
    // memory would now read 99.
    EXPECT_EQ(firstPixel(*h.delivered[0][0]), 10);
    // Both deliveries came from the same source picture, yet each must own a separate image.
    EXPECT_NE(h.delivered[0][0]->image.get(), h.delivered[1][0]->image.get());
}

} // namespace

} // namespace test_replay_output_handler
