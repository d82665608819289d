#ifndef VELMORA_TESTS_REPLAY_VIDEO_PICTURES_HPP
#define VELMORA_TESTS_REPLAY_VIDEO_PICTURES_HPP

// The pictures and streams of the video round-trip tests, shared with the
// program that reads the same streams through OpenCV's video reader.

#include "recorder/video_recorder.hpp"
#include "support/image_synthetic.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>

namespace velmora_test {

// Picture i of a stream in the given layout: a texture that moves between
// frames, spread over the whole 16-bit range for 16-bit pictures, and with
// three different channels for colour.
inline cv::Mat videoRoundTripPicture(int i, int type, int width, int height) {
    const cv::Mat grey = makeTexturedImage(width, height, 7, 2.5 * i, -1.5 * i);
    cv::Mat out;
    if (type == CV_8UC1) {
        out = grey;
    } else if (type == CV_16UC1) {
        grey.convertTo(out, CV_16UC1, 257.0, i);
    } else {
        cv::Mat channels[3] = {grey, 255 - grey, (grey / 3 + 40 * i)};
        cv::merge(channels, 3, out);
    }
    return out;
}

inline bool identicalPictures(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// Records `frames` round-trip pictures of the given layout losslessly (FFV1
// in Matroska) as folder/data.mkv.
inline void recordLosslessStream(
    const std::string &folder, velmora::ColorFormat format, bool depth, int type, int width, int height, int frames) {
    auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
    for (int i = 0; i < frames; ++i) {
        const cv::Mat p = videoRoundTripPicture(i, type, width, height);
        ASSERT_TRUE(recorder->writeFrame(width, height, p.data, format, depth, 30.0, 0, 0));
    }
}

} // namespace velmora_test

#endif
