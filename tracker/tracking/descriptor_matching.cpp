#include "tracker/tracking/descriptor_matching.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <Eigen/LU>

#include "core/util/bucket_grid.hpp"
#include "core/util/logging.hpp"
#include "core/util/unique_matcher.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace tracker {
namespace {

// The reference image size at which pixel tolerances and weights are given.
constexpr float kReferencePixels = 720.0f;

constexpr std::array<std::uint8_t, 256> makeBitCounts() {
    std::array<std::uint8_t, 256> counts = {};
    for (int i = 0; i < 256; ++i) {
        int bits = 0;
        for (int v = i; v != 0; v >>= 1) bits += v & 1;
        counts[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits);
    }
    return counts;
}

constexpr std::array<std::uint8_t, 256> kBitCounts = makeBitCounts();

bool inside(const Feature::Point &p, float width, float height) {
    return 0.0f <= p.x && p.x < width && 0.0f <= p.y && p.y < height;
}

} // namespace

int descriptorDistanceBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
    int bits = 0;
    for (std::size_t k = 0; k + 8 <= bytes; k += 8) {
        std::uint64_t wordA;
        std::uint64_t wordB;
        std::memcpy(&wordA, a + k, 8);
        std::memcpy(&wordB, b + k, 8);
        std::uint64_t difference = wordA ^ wordB;
        for (int i = 0; i < 8; ++i) {
            bits += kBitCounts[difference & 0xff];
            difference >>= 8;
        }
    }
    return bits;
}

bool acceptEpipolarCandidate(const Feature::Point &source, const Feature::Point &target,
    const std::vector<Feature::Point> &curve, const EpipolarTolerance &tolerance) {
    if (curve.empty()) return false;
    if (isNearPolyline(target, curve, tolerance.tolerance)) return true;
    if (tolerance.visualization && tolerance.parameters.stereoMatchingVisualization == 3) {
        tolerance.visualization->epipolarSources.push_back(source);
        tolerance.visualization->epipolarTargets.push_back(target);
        tolerance.visualization->epipolarCurves.push_back(curve);
    }
    return false;
}

template <class DescriptorFeature>
void DescriptorMatchContext<DescriptorFeature>::matchFeatures(std::vector<DescriptorMatch> &matches) const {
    constexpr std::size_t descriptorBytes = sizeof(DescriptorFeature::descriptor);
    constexpr float descriptorBits = static_cast<float>(descriptorBytes * 8);
    const odometry::TrackerParameters &p = parameters.tracker;

    matcher.clear();
    matches.clear();

    // Bounds, scale and tolerance all follow the source image.
    const auto w = static_cast<float>(sourceFrame.getWidth());
    const auto h = static_cast<float>(sourceFrame.getHeight());
    const float scale = std::min(w, h) / kReferencePixels;
    const EpipolarTolerance tolerance{std::min(w, h) * p.stereoEpipolarMaxDistance / kReferencePixels, p,
        visualization};
    const Eigen::Matrix4d sourceToTarget = targetFrame.getImuToCamera() * sourceFrame.getImuToCamera().inverse();
    const bool stereo = sourceCamera != targetCamera && sourceAge == targetAge;
    const bool epipolar = stereo && p.stereoEpipolarMaxDistance > 0;
    const auto nearestDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);

    scratch.sourcePoints.clear();
    scratch.sourceTrackIds.clear();
    for (const DescriptorFeature &feature : sourceFeatures) {
        scratch.sourcePoints.push_back({feature.x, feature.y});
        scratch.sourceTrackIds.push_back(feature.trackId);
    }
    predictionHook(scratch.sourcePoints, scratch.sourceTrackIds, sourceFrame, targetFrame, sourceAge, targetAge,
        scratch.predictedPoints);
    if (scratch.predictedPoints.size() < sourceFeatures.size()) util::throwInvalidSubscript();

    if (visualization && p.opticalFlowVisualization == mode) {
        const std::size_t camera = mode == TEMPORAL ? sourceCamera : targetCamera;
        auto &predictions = visualization->predictions.at(camera);
        for (std::size_t j = 0; j < sourceFeatures.size(); ++j) {
            predictions[sourceFeatures[j].trackId] = scratch.predictedPoints[j];
        }
    }

    const bool positionTerm = p.descriptorMatchPositionWeight > 0;
    const bool sizeTerm = p.descriptorMatchScaleWeight > 0;
    for (std::size_t j = 0; j < sourceFeatures.size(); ++j) {
        const DescriptorFeature &source = sourceFeatures[j];
        // Over time only active features continue their tracks; between
        // cameras every feature of a track may pass it on.
        if (!stereo && !source.active) continue;
        const Feature *track = tracks.find(source.trackId);
        if (!track) continue;
        // A track keeps the second camera of its first stereo match.
        if (stereo && track->cameraIndex[1] != -1 &&
            track->cameraIndex[1] != static_cast<std::int32_t>(targetCamera)) {
            continue;
        }
        const Feature::Point predicted = scratch.predictedPoints[j];
        if (!inside(predicted, w, h)) continue;
        const Feature::Point sourcePoint{source.x, source.y};
        if (epipolar) {
            VELMORA_ASSERT(sourceFrame.camera && targetFrame.camera);
            computeEpipolarCurve(sourcePoint, *sourceFrame.camera, *targetFrame.camera, sourceToTarget,
                nearestDepth, scratch.epipolarCurve);
            if (scratch.epipolarCurve.empty()) continue;
        }
        targetGrid.getNearby(predicted.x, predicted.y, scratch.gridHits);
        for (const std::uint64_t hit : scratch.gridHits) {
            const DescriptorFeature &candidate = targetFeatures[static_cast<std::size_t>(hit)];
            if (stereo && candidate.trackId >= 0) continue;
            const float distance =
                static_cast<float>(descriptorDistanceBits(source.descriptor, candidate.descriptor, descriptorBytes)) /
                descriptorBits;
            if (distance > kMaxDescriptorDistance) continue;
            const Feature::Point candidatePoint{candidate.x, candidate.y};
            if (epipolar && !acceptEpipolarCandidate(sourcePoint, candidatePoint, scratch.epipolarCurve, tolerance)) {
                continue;
            }
            float cost = distance;
            if (positionTerm) {
                const float dx = (predicted.x - candidate.x) / scale;
                const float dy = (predicted.y - candidate.y) / scale;
                cost += std::sqrt(dx * dx + dy * dy) * p.descriptorMatchPositionWeight;
            }
            if (sizeTerm && source.size > 0 && candidate.size > 0) {
                const float larger = std::max(source.size, candidate.size);
                const float smaller = std::min(source.size, candidate.size);
                cost = static_cast<float>(
                    cost + (larger / smaller - 1.0) * static_cast<double>(p.descriptorMatchScaleWeight));
            }
            matcher.add(cv::DMatch(static_cast<int>(j), static_cast<int>(hit), -1, cost));
        }
    }

    for (const cv::DMatch &m : matcher.getUniqueMatches()) {
        matches.push_back(
            {static_cast<std::size_t>(m.queryIdx), static_cast<std::size_t>(m.trainIdx), m.distance});
    }
}

template struct DescriptorMatchContext<OrbDescriptorFeature>;
template struct DescriptorMatchContext<odometry::FreakDescriptorFeature>;

} // namespace tracker
