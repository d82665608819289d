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
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// The feature colour by the drawing rules: magenta on both cameras, green on
// one, faded in from mid grey over the first ten frames.
inline cv::Scalar featureColor(const tracker::Feature &feature) {
    const bool both = tracker::isValidTrackStatus(feature.status[0]) && tracker::isValidTrackStatus(feature.status[1]);
    const cv::Scalar base = both ? cv::Scalar(255, 0, 255) : cv::Scalar(0, 255, 0);
    if (feature.age == 0) return base;
    const double f = std::min(1.0, (static_cast<double>(feature.age) - 1) / 10.0);
    return base * f + cv::Scalar(153, 153, 153) * (1 - f);
}

struct FeatureCircles {
    std::size_t expected = 0; // one per camera that sees a feature
    std::size_t found = 0;    // drawn exactly as the rules say
};

// Looks for each feature's circles (radius `radius`, thickness 1, in its
// colour) in a picture of camera regions `regionWidth` wide side by side:
// a circle is found when drawing it again changes no pixel around it.
inline FeatureCircles findFeatureCircles(
    const cv::Mat &picture, const std::vector<tracker::Feature> &features, int regionWidth, int radius) {
    FeatureCircles result;
    for (const tracker::Feature &feature : features) {
        for (int j = 0; j < 2; ++j) {
            if (!tracker::isValidTrackStatus(feature.status[j])) continue;
            ++result.expected;
            const cv::Point centre(cvRound(feature.point[j].x) + regionWidth * feature.cameraIndex[j],
                cvRound(feature.point[j].y));
            const cv::Point corner(radius + 1, radius + 1);
            const cv::Rect around = cv::Rect(centre - corner, centre + corner + cv::Point(1, 1)) &
                                    cv::Rect(0, 0, picture.cols, picture.rows);
            cv::Mat redrawn = picture(around).clone();
            cv::circle(redrawn, centre - around.tl(), radius, featureColor(feature), 1, cv::LINE_8);
            if (samePicture(redrawn, picture(around))) ++result.found;
        }
    }
    return result;
}

} // namespace velmora_test

#endif
