#include "tracker/tracking/descriptor_matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

bool inside(const Feature::Point &p, float width, float height) {
    return 0.0f <= p.x && p.x < width && 0.0f <= p.y && p.y < height;
}

// Most of the matching time goes here (hundreds of candidates per feature
// where features crowd), so the processor's bit count is used where it has
// one: the baseline x86-64 build cannot assume it, hence one clone per target,
// chosen at load time. Fixed word counts make the four or eight counts of a
// pair independent of each other instead of one chain.
template <std::size_t Words>
__attribute__((always_inline)) inline void distancesOverWords(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint64_t *indices, std::size_t count, int *bits) {
    std::uint64_t sourceWords[Words];
    std::memcpy(sourceWords, source, Words * 8);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *target = packed + indices[i] * (Words * 8);
        int total = 0;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Words; ++k) {
            std::uint64_t word;
            std::memcpy(&word, target + 8 * k, 8);
            total += __builtin_popcountll(sourceWords[k] ^ word);
        }
        bits[i] = total;
    }
}

__attribute__((target_clones("popcnt", "default"))) void distances256(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint64_t *indices, std::size_t count, int *bits) {
    distancesOverWords<4>(source, packed, indices, count, bits);
}

__attribute__((target_clones("popcnt", "default"))) void distances512(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint64_t *indices, std::size_t count, int *bits) {
    distancesOverWords<8>(source, packed, indices, count, bits);
}

} // namespace

int descriptorDistanceBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
    const std::uint64_t first = 0;
    int bits = 0;
    descriptorDistanceBits(a, b, &first, 1, bytes, &bits);
    return bits;
}

void descriptorDistanceBits(const std::uint8_t *source, const std::uint8_t *packed, const std::uint64_t *indices,
    std::size_t count, std::size_t bytes, int *bits) {
    if (bytes == 32) {
        distances256(source, packed, indices, count, bits);
    } else if (bytes == 64) {
        distances512(source, packed, indices, count, bits);
    } else {
        util::fatal("Descriptors of %zu bytes are not supported.", bytes);
    }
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

    // The targets' descriptors and track flags packed, so that the hundreds
    // of candidates per source are read from dense blocks.
    scratch.targetDescriptors.resize(targetFeatures.size() * descriptorBytes);
    scratch.targetTracked.resize(targetFeatures.size());
    for (std::size_t k = 0; k < targetFeatures.size(); ++k) {
        std::memcpy(
            scratch.targetDescriptors.data() + k * descriptorBytes, targetFeatures[k].descriptor, descriptorBytes);
        scratch.targetTracked[k] = targetFeatures[k].trackId >= 0;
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
        targetGrid.getNearby(predicted.x, predicted.y, scratch.gridHits);
        // Between cameras a feature that belongs to a track is taken.
        if (stereo) {
            scratch.gridHits.erase(std::remove_if(scratch.gridHits.begin(), scratch.gridHits.end(),
                                       [&](std::uint64_t hit) { return scratch.targetTracked[hit] != 0; }),
                scratch.gridHits.end());
        }
        if (scratch.gridHits.empty()) continue;
        scratch.distanceBits.resize(scratch.gridHits.size());
        descriptorDistanceBits(source.descriptor, scratch.targetDescriptors.data(), scratch.gridHits.data(),
            scratch.gridHits.size(), descriptorBytes, scratch.distanceBits.data());
        const Feature::Point sourcePoint{source.x, source.y};
        // The curve is computed for the first candidate that needs it: a
        // source without candidates within the distance limit matches nothing
        // either way, and an empty curve refuses every candidate.
        bool curveReady = false;
        for (std::size_t n = 0; n < scratch.gridHits.size(); ++n) {
            const float distance = static_cast<float>(scratch.distanceBits[n]) / descriptorBits;
            if (distance > kMaxDescriptorDistance) continue;
            const std::uint64_t hit = scratch.gridHits[n];
            const DescriptorFeature &candidate = targetFeatures[static_cast<std::size_t>(hit)];
            const Feature::Point candidatePoint{candidate.x, candidate.y};
            if (epipolar) {
                if (!curveReady) {
                    VELMORA_ASSERT(sourceFrame.camera && targetFrame.camera);
                    computeEpipolarCurve(sourcePoint, *sourceFrame.camera, *targetFrame.camera, sourceToTarget,
                        nearestDepth, scratch.epipolarCurve);
                    curveReady = true;
                }
                if (scratch.epipolarCurve.empty()) break;
                if (!acceptEpipolarCandidate(sourcePoint, candidatePoint, scratch.epipolarCurve, tolerance)) continue;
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
