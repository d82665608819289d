#include "support/orb_features.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame.hpp"

namespace velmora_test {

std::size_t attachOrbFeatures(cv::ORB &orb, const cv::Mat &image, tracker::Frame &frame) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    orb.detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        tracker::OrbDescriptorFeature feature;
        std::copy_n(descriptors.ptr<std::uint8_t>(static_cast<int>(i)), sizeof(feature.descriptor),
            feature.descriptor);
        feature.x = keyPoints[i].pt.x;
        feature.y = keyPoints[i].pt.y;
        frame.orbFeatures.push_back(feature);
    }
    return keyPoints.size();
}

} // namespace velmora_test
