// The rendered loop circuit that the SLAM loop tests share reaches them
// through the build tree's render cache: its frames must be the renderer's
// very bytes at the frames' poses, whichever process drew them.

#include "slam/support/loop_circuit.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace test_synthetic_loop_frames {

namespace {

TEST(SyntheticLoopFrames, AreWhatTheRendererDrawsAtTheirPoses) {
    const std::vector<velmora_test::CircuitFrame> &frames = velmora_test::renderedCircuit();
    const std::vector<velmora_test::RigCamera> &rig = velmora_test::circuitRig();
    ASSERT_GT(frames.size(), 100u);
    // Every seventh frame: the still start, the whole lap, and frames the
    // cache's own check on read does not draw.
    for (std::size_t k = 0; k < frames.size(); k += 7) {
        ASSERT_EQ(frames[k].images.size(), rig.size()) << "frame " << k;
        for (std::size_t c = 0; c < rig.size(); ++c) {
            const cv::Mat fresh = velmora_test::circuitRenderer().render(rig[c], frames[k].imuToRoom);
            ASSERT_EQ(fresh.size(), frames[k].images[c].size()) << "frame " << k << ", camera " << c;
            ASSERT_EQ(fresh.type(), frames[k].images[c].type()) << "frame " << k << ", camera " << c;
            ASSERT_EQ(cv::norm(fresh, frames[k].images[c], cv::NORM_INF), 0.0) << "frame " << k << ", camera " << c;
        }
    }
}

} // namespace

} // namespace test_synthetic_loop_frames
