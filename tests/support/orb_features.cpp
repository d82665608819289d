/*
 * Turns the key points that OpenCV's ORB finds into the tracker's feature records. Both functions
 * begin with detectAndCompute, whose descriptor row i belongs to key point i. One appends to a
 * frame the caller owns; the other builds 64-byte descriptors from two passes of the same
 * detector, and joins the second pass to the first by key point index because that pass may
 * reorder or drop points.
 */
#include "support/orb_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame.hpp"

namespace velmora_test {

std::size_t attachOrbFeatures(cv::ORB &orb, const cv::Mat &image, tracker::Frame &frame) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    orb.detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        tracker::OrbDescriptorFeature feature;
        // The byte count comes from the destination, so the record's array must be no longer than
        // ORB's 32-byte row.
        std::copy_n(descriptors.ptr<std::uint8_t>(static_cast<int>(i)), sizeof(feature.descriptor),
            feature.descriptor);
        feature.x = keyPoints[i].pt.x;
        feature.y = keyPoints[i].pt.y;
        frame.orbFeatures.push_back(feature);
    }
    return keyPoints.size();
}

std::vector<velmora::InputFreakFeature> orbPairFeatures(cv::ORB &orb, const cv::Mat &image) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat full;
    orb.detectAndCompute(image, cv::noArray(), keyPoints, full);

    // ORB refuses to describe points within its edge threshold of the
    // border; a mirrored margin keeps every key point describable at half
    // resolution.
    cv::Mat half;
    cv::resize(image, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const int margin = orb.getEdgeThreshold() + 1;
    cv::copyMakeBorder(half, half, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
    std::vector<cv::KeyPoint> halfPoints = keyPoints;
    for (std::size_t i = 0; i < halfPoints.size(); ++i) {
        cv::KeyPoint &point = halfPoints[i];
        // The margin shifts the origin of the half-size picture, so it is added after halving:
        // with a margin of 32, (100, 60) becomes (82, 62).
        point.pt = point.pt * 0.5f + cv::Point2f(static_cast<float>(margin), static_cast<float>(margin));
        point.size *= 0.5f;
        // ORB regroups given key points by level: the id finds them again.
        point.class_id = static_cast<int>(i);
    }
    cv::Mat halfDescriptors;
    orb.compute(half, halfPoints, halfDescriptors);

    // Indexed by the original key point; null marks one that compute() did not return, which is
    // left out below. The pointers refer to halfDescriptors, which must stay unchanged until the
    // copies are made.
    std::vector<const std::uint8_t *> halfRows(keyPoints.size(), nullptr);
    for (std::size_t j = 0; j < halfPoints.size(); ++j) {
        // If key point 7 comes back in row 2, halfRows[7] points to row 2.
        const auto index = static_cast<std::size_t>(halfPoints[j].class_id);
        halfRows[index] = halfDescriptors.ptr<std::uint8_t>(static_cast<int>(j));
    }
    std::vector<velmora::InputFreakFeature> features;
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        if (!halfRows[i]) continue;
        velmora::InputFreakFeature feature;
        std::memcpy(feature.descriptor, full.ptr<std::uint8_t>(static_cast<int>(i)), 32);
        std::memcpy(feature.descriptor + 32, halfRows[i], 32);
        feature.x = keyPoints[i].pt.x;
        feature.y = keyPoints[i].pt.y;
        feature.size = static_cast<std::int32_t>(std::lround(keyPoints[i].size));
        features.push_back(feature);
    }
    return features;
}

} // namespace velmora_test
