/*
 * Gives tests a concrete tracker image whose detection, optical flow and drawing do nothing and
 * whose queries give fixed answers, so that a test overrides just the calls it examines.
 */
#ifndef VELMORA_TESTS_SUPPORT_PLAIN_TRACKER_IMAGE_HPP
#define VELMORA_TESTS_SUPPORT_PLAIN_TRACKER_IMAGE_HPP

// An image kind without depth: only the interface defaults, for tests that
// need a tracker image and override what they look at.

#include "tracker/image/image.hpp"

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

namespace velmora_test {

class PlainTrackerImage : public tracker::CpuImage {
public:
    // The output vector is neither filled nor cleared, so whatever the caller passed in stays
    // there.
    void detectFeatures(const std::vector<tracker::Feature::Point> &, int, std::vector<tracker::Feature::Point> &,
        odometry::FrameVisualization *) override {}
    void computeOpticalFlow(Image &, const std::vector<tracker::Feature::Point> &,
        std::vector<tracker::Feature::Point> &, std::vector<int> &, bool, int) override {}
    float getDistanceAt(const Eigen::Vector2f &) const override { return -1; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck(float) const override { return false; }
    // True even when an image is compared with itself.
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmap() override { return nullptr; }
    std::shared_ptr<const tracker::Camera> getFrameCamera() const override { return {}; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return {}; }
    void renderVisualization(cv::Mat &, int) override {}
    // Refers to the public member below, which is empty until a test assigns it; the reference
    // lasts as long as this object.
    const cv::Mat &getImageMatrix() const override { return matrix; }
    cv::Mat matrix;
};

} // namespace velmora_test

#endif
