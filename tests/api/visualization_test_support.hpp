#ifndef VELMORA_TESTS_API_VISUALIZATION_TEST_SUPPORT_HPP
#define VELMORA_TESTS_API_VISUALIZATION_TEST_SUPPORT_HPP

// Hand-made inputs for the visualisation tests: outputs at a pose, a
// pixel-exact picture comparison that says where pictures differ, and a way
// to look at a drawn picture.

#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "api/visualization/visualized_output.hpp"
#include "codegen/parameters.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace velmora_test {

// The engine's own output record, which carries the frame visualisation and
// the bias means the views draw.
using TestOutput = api::InternalAPI::Output;

inline std::shared_ptr<TestOutput> outputAt(double time, double x, double y, double z) {
    auto output = std::make_shared<TestOutput>();
    output->pose.time = time;
    output->pose.position = {x, y, z};
    output->pose.orientation = {0, 0, 0, 1};
    return output;
}

inline std::shared_ptr<odometry::FrameVisualization> newFrameVisualization() {
    return std::make_shared<odometry::FrameVisualization>();
}

// Pixel-exact equality, reporting how many pixels differ and the first one.
inline testing::AssertionResult samePicture(const cv::Mat &actual, const cv::Mat &expected) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return testing::AssertionFailure() << "picture " << actual.cols << "x" << actual.rows << " type "
                                           << actual.type() << ", expected " << expected.cols << "x"
                                           << expected.rows << " type " << expected.type();
    }
    cv::Mat difference, perPixel;
    cv::absdiff(actual, expected, difference);
    // Largest channel difference per pixel, one row per pixel.
    cv::reduce(difference.reshape(1, difference.rows * difference.cols), perPixel, 1, cv::REDUCE_MAX);
    perPixel.convertTo(perPixel, CV_64F);
    const int count = cv::countNonZero(perPixel);
    int first = -1;
    for (int i = 0; count > 0 && first < 0; ++i) {
        if (perPixel.at<double>(i) != 0) first = i;
    }
    if (count == 0) return testing::AssertionSuccess();
    std::ostringstream where;
    where << count << " pixels differ; first at (" << first % actual.cols << ", " << first / actual.cols << ")";
    return testing::AssertionFailure() << where.str();
}

// With VELMORA_TEST_PICTURES naming a folder, writes an 8-bit picture of
// three or four channels (the fourth is dropped) there as <name>.ppm, so a
// person can look at what a test drew; otherwise does nothing.
inline void savePictureIfAsked(const std::string &name, const cv::Mat &picture) {
    const char *folder = std::getenv("VELMORA_TEST_PICTURES");
    if (!folder || picture.depth() != CV_8U || picture.channels() < 3) return;
    const std::string path = std::string(folder) + "/" + name + ".ppm";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fprintf(file, "P6\n%d %d\n255\n", picture.cols, picture.rows);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            std::fwrite(picture.ptr<std::uint8_t>(y) + x * picture.channels(), 1, 3, file);
        }
    }
    std::fclose(file);
}

} // namespace velmora_test

#endif
