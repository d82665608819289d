// GoogleTest entry point of the test programs in the ThreadSanitizer build.
//
// OpenCV runs its parallel loops on TBB, which is not built with
// ThreadSanitizer: the hand-offs between TBB's workers are invisible to it,
// so the parallel bodies of OpenCV calls look like races with one another.
// Switching OpenCV's threading off makes every such loop run on the thread
// that called it. What remains visible is every thread that our code or a
// test starts, so their races are still reported, with nothing suppressed.

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

int main(int argc, char **argv) {
    // Zero, not one: it leaves OpenCV's TBB arena uninitialised as well.
    cv::setNumThreads(0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
