#include "tracker/tracking/descriptor_matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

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

// Most of the matching time goes here: where features crowd, a source has
// hundreds of candidates in its four cells and only a few of them are close.
// So the distance, the limit and the exclusion are one pass that writes the
// survivors without a branch, and the processor's bit count is used where it
// has one (the baseline x86-64 build cannot assume it, hence one clone per
// target, chosen at load time). Fixed word counts make the four or eight
// counts of a pair independent of each other instead of one chain.
template <std::size_t Words>
__attribute__((always_inline)) inline std::size_t closeOverWords(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint8_t *excluded, const std::uint64_t *indices, std::size_t count,
    int maxBits, CloseDescriptor *close) {
    std::uint64_t sourceWords[Words];
    std::memcpy(sourceWords, source, Words * 8);
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t index = indices[i];
        const std::uint8_t *target = packed + index * (Words * 8);
        int bits = 0;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Words; ++k) {
            std::uint64_t word;
            std::memcpy(&word, target + 8 * k, 8);
            bits += __builtin_popcountll(sourceWords[k] ^ word);
        }
        // Always written; kept by advancing past it.
        close[written] = {static_cast<std::uint32_t>(i), bits};
        written += static_cast<std::size_t>((bits <= maxBits) & (excluded[index] == 0));
    }
    return written;
}

// A popcnt clone where the CPU has the instruction. Sanitizer builds go
// without: the clone's resolver runs while the program is being loaded,
// before the sanitizer runtime is set up, and crashes in its instrumentation.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VELMORA_POPCOUNT_CLONES
#else
#define VELMORA_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif

VELMORA_POPCOUNT_CLONES std::size_t close256(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint8_t *excluded, const std::uint64_t *indices, std::size_t count,
    int maxBits, CloseDescriptor *close) {
    return closeOverWords<4>(source, packed, excluded, indices, count, maxBits, close);
}

VELMORA_POPCOUNT_CLONES std::size_t close512(const std::uint8_t *source,
    const std::uint8_t *packed, const std::uint8_t *excluded, const std::uint64_t *indices, std::size_t count,
    int maxBits, CloseDescriptor *close) {
    return closeOverWords<8>(source, packed, excluded, indices, count, maxBits, close);
}

// The curve's bounding box grown by the tolerance: only points inside can be
// near the curve. It is grown by one pixel more so that rounding in the exact
// test never matters.
struct CurveBox {
    float minX, minY, maxX, maxY;
    bool contains(const Feature::Point &q) const { return q.x >= minX && q.x <= maxX && q.y >= minY && q.y <= maxY; }
};

CurveBox curveBox(const std::vector<Feature::Point> &curve, float tolerance) {
    CurveBox box{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    // Written so that a NaN vertex, which the exact test never accepts a
    // point near, leaves the box as it is.
    for (const Feature::Point &v : curve) {
        if (v.x < box.minX) box.minX = v.x;
        if (v.x > box.maxX) box.maxX = v.x;
        if (v.y < box.minY) box.minY = v.y;
        if (v.y > box.maxY) box.maxY = v.y;
    }
    const float reach = tolerance + 1.0f;
    return {box.minX - reach, box.minY - reach, box.maxX + reach, box.maxY + reach};
}

// The target grid's cells with their items sorted by row, so that the items
// of a cell near a stereo curve are found by two binary searches instead of
// a pass over the whole cell. Points that are not numbers are left out: they
// are never near a curve.
void indexRows(const util::BucketGrid &grid, const std::vector<Feature::Point> &points,
    std::vector<DescriptorMatchScratch::RowEntry> &rows, std::vector<std::size_t> &rowStarts) {
    rows.clear();
    rowStarts.assign(grid.cellCount() + 1, 0);
    for (std::size_t cell = 0; cell < grid.cellCount(); ++cell) {
        rowStarts[cell] = rows.size();
        const auto [begin, end] = grid.getCellItems(cell);
        for (const std::uint64_t *item = begin; item != end; ++item) {
            const Feature::Point &q = points[static_cast<std::size_t>(*item)];
            if (std::isnan(q.x) || std::isnan(q.y)) continue;
            rows.push_back({q.y, q.x, static_cast<std::size_t>(item - begin), *item});
        }
        std::sort(rows.begin() + static_cast<std::ptrdiff_t>(rowStarts[cell]), rows.end(),
            [](const DescriptorMatchScratch::RowEntry &a, const DescriptorMatchScratch::RowEntry &b) {
                return a.y < b.y || (a.y == b.y && a.rank < b.rank);
            });
    }
    rowStarts[grid.cellCount()] = rows.size();
}

// What getNearby returns for (x, y), less the items outside the box, with
// each item's place in getNearby's order (cell, then position in the cell)
// in `order`. The items come by row; the few that become candidates are put
// back in that order.
void nearbyInBox(const util::BucketGrid &grid, float x, float y, const CurveBox &box,
    const std::vector<DescriptorMatchScratch::RowEntry> &rows, const std::vector<std::size_t> &rowStarts,
    std::vector<std::uint64_t> &hits, std::vector<std::uint64_t> &order) {
    hits.clear();
    order.clear();
    std::uint64_t slot = 0;
    for (const std::int32_t cell : grid.getNearbyCells(x, y)) {
        ++slot;
        if (cell < 0) continue;
        const auto first = rows.begin() + static_cast<std::ptrdiff_t>(rowStarts[static_cast<std::size_t>(cell)]);
        const auto last = rows.begin() + static_cast<std::ptrdiff_t>(rowStarts[static_cast<std::size_t>(cell) + 1]);
        for (auto row = std::lower_bound(first, last, box.minY,
                 [](const DescriptorMatchScratch::RowEntry &e, float value) { return e.y < value; });
             row != last && row->y <= box.maxY; ++row) {
            if (row->x < box.minX || row->x > box.maxX) continue;
            hits.push_back(row->item);
            order.push_back(slot << 32 | row->rank);
        }
    }
}

// The largest number of differing bits whose normalized distance, computed
// as the candidate test computes it (in float), is within the limit.
int maxBitsWithin(float limit, std::size_t bytes) {
    const auto bits = static_cast<int>(bytes * 8);
    int most = -1;
    for (int b = 0; b <= bits; ++b) {
        if (static_cast<float>(b) / static_cast<float>(bits) <= limit) most = b;
    }
    return most;
}

} // namespace

int descriptorDistanceBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes) {
    const std::uint64_t first = 0;
    const std::uint8_t included = 0;
    CloseDescriptor close{};
    findCloseDescriptors(a, b, &included, &first, 1, bytes, static_cast<int>(bytes * 8), &close);
    return close.bits;
}

std::size_t findCloseDescriptors(const std::uint8_t *source, const std::uint8_t *packed,
    const std::uint8_t *excluded, const std::uint64_t *indices, std::size_t count, std::size_t bytes, int maxBits,
    CloseDescriptor *close) {
    // Positions are written as 32-bit numbers.
    VELMORA_ASSERT(count <= std::numeric_limits<std::uint32_t>::max());
    if (bytes == 32) return close256(source, packed, excluded, indices, count, maxBits, close);
    if (bytes == 64) return close512(source, packed, excluded, indices, count, maxBits, close);
    util::fatal("Descriptors of %zu bytes are not supported.", bytes);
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

namespace {

// One matching, step by step: the settings that follow from the frames, the
// predicted source points, the packed targets, then per source its scored
// candidates for the unique matcher.
template <class DescriptorFeature>
class MatchRun {
public:
    using Context = DescriptorMatchContext<DescriptorFeature>;
    static constexpr std::size_t kDescriptorBytes = sizeof(DescriptorFeature::descriptor);
    static constexpr float kDescriptorBits = static_cast<float>(kDescriptorBytes * 8);

    explicit MatchRun(const Context &context);
    void predictSourcePoints() const;
    void packTargets() const;
    // Adds the candidates of source j to the matcher.
    void addCandidates(std::size_t j) const;

private:
    // Whether source j may be matched at all, and with its epipolar curve
    // (between cameras) in the scratch.
    bool sourceUsable(std::size_t j) const;
    // The candidates of one source, in the grid's order.
    void scoreCandidates(std::size_t j, std::size_t closeCount) const;
    float cost(const DescriptorFeature &source, const DescriptorFeature &candidate, const Feature::Point &predicted,
        float distance) const;

    const Context &c;
    const odometry::TrackerParameters &p;
    // Bounds, scale and tolerance all follow the source image.
    float w;
    float h;
    float scale;
    EpipolarTolerance tolerance;
    Eigen::Matrix4d sourceToTarget;
    bool stereo;
    bool epipolar;
    float nearestDepth;
    int maxBits;
    // Between cameras most candidates lie far from the source's curve: they
    // are left out before the descriptor comparison, which changes no match.
    // Only when refused candidates are recorded must every one be seen.
    bool indexed;
    bool positionTerm;
    bool sizeTerm;
};

template <class DescriptorFeature>
MatchRun<DescriptorFeature>::MatchRun(const Context &context)
    : c(context),
      p(context.parameters.tracker),
      w(static_cast<float>(context.sourceFrame.getWidth())),
      h(static_cast<float>(context.sourceFrame.getHeight())),
      scale(std::min(w, h) / kReferencePixels),
      tolerance{std::min(w, h) * p.stereoEpipolarMaxDistance / kReferencePixels, p, context.visualization},
      sourceToTarget(context.targetFrame.getImuToCamera() * context.sourceFrame.getImuToCamera().inverse()),
      stereo(context.sourceCamera != context.targetCamera && context.sourceAge == context.targetAge),
      epipolar(stereo && p.stereoEpipolarMaxDistance > 0),
      nearestDepth(static_cast<float>(context.parameters.odometry.minTriangulationDistance)),
      maxBits(maxBitsWithin(kMaxDescriptorDistance, kDescriptorBytes)),
      indexed(epipolar && !(context.visualization && p.stereoMatchingVisualization == 3)),
      positionTerm(p.descriptorMatchPositionWeight > 0),
      sizeTerm(p.descriptorMatchScaleWeight > 0) {}

template <class DescriptorFeature>
void MatchRun<DescriptorFeature>::predictSourcePoints() const {
    DescriptorMatchScratch &scratch = c.scratch;
    scratch.sourcePoints.clear();
    scratch.sourceTrackIds.clear();
    for (const DescriptorFeature &feature : c.sourceFeatures) {
        scratch.sourcePoints.push_back({feature.x, feature.y});
        scratch.sourceTrackIds.push_back(feature.trackId);
    }
    c.predictionHook(scratch.sourcePoints, scratch.sourceTrackIds, c.sourceFrame, c.targetFrame, c.sourceAge,
        c.targetAge, scratch.predictedPoints);
    if (scratch.predictedPoints.size() < c.sourceFeatures.size()) util::throwInvalidSubscript();

    if (c.visualization && p.opticalFlowVisualization == c.mode) {
        const std::size_t camera = c.mode == Context::TEMPORAL ? c.sourceCamera : c.targetCamera;
        auto &predictions = c.visualization->predictions.at(camera);
        for (std::size_t j = 0; j < c.sourceFeatures.size(); ++j) {
            predictions[c.sourceFeatures[j].trackId] = scratch.predictedPoints[j];
        }
    }
}

// The targets' descriptors and exclusion flags packed, so that the hundreds
// of candidates per source are read from dense blocks.
template <class DescriptorFeature>
void MatchRun<DescriptorFeature>::packTargets() const {
    DescriptorMatchScratch &scratch = c.scratch;
    const std::vector<DescriptorFeature> &targets = c.targetFeatures;
    scratch.targetDescriptors.resize(targets.size() * kDescriptorBytes);
    scratch.targetExcluded.resize(targets.size());
    scratch.targetPoints.resize(targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        scratch.targetPoints[k] = {targets[k].x, targets[k].y};
        std::memcpy(scratch.targetDescriptors.data() + k * kDescriptorBytes, targets[k].descriptor, kDescriptorBytes);
        // Between cameras a feature that belongs to a track is taken.
        scratch.targetExcluded[k] = stereo && targets[k].trackId >= 0;
    }
    if (indexed) indexRows(c.targetGrid, scratch.targetPoints, scratch.rows, scratch.rowStarts);
}

template <class DescriptorFeature>
bool MatchRun<DescriptorFeature>::sourceUsable(std::size_t j) const {
    DescriptorMatchScratch &scratch = c.scratch;
    const DescriptorFeature &source = c.sourceFeatures[j];
    // Over time only active features continue their tracks; between cameras
    // every feature of a track may pass it on.
    if (!stereo && !source.active) return false;
    const Feature *track = c.tracks.find(source.trackId);
    if (!track) return false;
    // A track keeps the second camera of its first stereo match.
    if (stereo && track->cameraIndex[1] != -1 && track->cameraIndex[1] != static_cast<std::int32_t>(c.targetCamera)) {
        return false;
    }
    if (!inside(scratch.predictedPoints[j], w, h)) return false;
    if (epipolar) {
        VELMORA_ASSERT(c.sourceFrame.camera && c.targetFrame.camera);
        computeEpipolarCurve({source.x, source.y}, *c.sourceFrame.camera, *c.targetFrame.camera, sourceToTarget,
            nearestDepth, scratch.epipolarCurve);
        if (scratch.epipolarCurve.empty()) return false;
    }
    return true;
}

template <class DescriptorFeature>
void MatchRun<DescriptorFeature>::addCandidates(std::size_t j) const {
    DescriptorMatchScratch &scratch = c.scratch;
    if (!sourceUsable(j)) return;
    const Feature::Point predicted = scratch.predictedPoints[j];
    if (indexed) {
        nearbyInBox(c.targetGrid, predicted.x, predicted.y, curveBox(scratch.epipolarCurve, tolerance.tolerance),
            scratch.rows, scratch.rowStarts, scratch.gridHits, scratch.hitOrder);
    } else {
        c.targetGrid.getNearby(predicted.x, predicted.y, scratch.gridHits);
    }
    if (scratch.gridHits.empty()) return;
    scratch.closeTargets.resize(std::max(scratch.closeTargets.size(), scratch.gridHits.size()));
    const std::size_t closeCount = findCloseDescriptors(c.sourceFeatures[j].descriptor,
        scratch.targetDescriptors.data(), scratch.targetExcluded.data(), scratch.gridHits.data(),
        scratch.gridHits.size(), kDescriptorBytes, maxBits, scratch.closeTargets.data());
    scoreCandidates(j, closeCount);
    for (const DescriptorMatchScratch::Candidate &candidate : scratch.candidates) {
        c.matcher.add(cv::DMatch(static_cast<int>(j), static_cast<int>(candidate.target), -1, candidate.cost));
    }
}

template <class DescriptorFeature>
void MatchRun<DescriptorFeature>::scoreCandidates(std::size_t j, std::size_t closeCount) const {
    DescriptorMatchScratch &scratch = c.scratch;
    const DescriptorFeature &source = c.sourceFeatures[j];
    const Feature::Point sourcePoint{source.x, source.y};
    const Feature::Point predicted = scratch.predictedPoints[j];
    scratch.candidates.clear();
    for (std::size_t n = 0; n < closeCount; ++n) {
        const CloseDescriptor &close = scratch.closeTargets[n];
        const std::uint64_t target = scratch.gridHits[close.position];
        const float distance = static_cast<float>(close.bits) / kDescriptorBits;
        const DescriptorFeature &candidate = c.targetFeatures[static_cast<std::size_t>(target)];
        const Feature::Point candidatePoint{candidate.x, candidate.y};
        if (epipolar && !acceptEpipolarCandidate(sourcePoint, candidatePoint, scratch.epipolarCurve, tolerance)) {
            continue;
        }
        scratch.candidates.push_back({indexed ? scratch.hitOrder[close.position] : close.position, target,
            cost(source, candidate, predicted, distance)});
    }
    // Equal costs go by the order of addition: the grid's order.
    if (indexed) {
        std::sort(scratch.candidates.begin(), scratch.candidates.end(),
            [](const DescriptorMatchScratch::Candidate &a, const DescriptorMatchScratch::Candidate &b) {
                return a.order < b.order;
            });
    }
}

template <class DescriptorFeature>
float MatchRun<DescriptorFeature>::cost(const DescriptorFeature &source, const DescriptorFeature &candidate,
    const Feature::Point &predicted, float distance) const {
    float total = distance;
    if (positionTerm) {
        const float dx = (predicted.x - candidate.x) / scale;
        const float dy = (predicted.y - candidate.y) / scale;
        total += std::sqrt(dx * dx + dy * dy) * p.descriptorMatchPositionWeight;
    }
    if (sizeTerm && source.size > 0 && candidate.size > 0) {
        const float larger = std::max(source.size, candidate.size);
        const float smaller = std::min(source.size, candidate.size);
        total = static_cast<float>(total + (larger / smaller - 1.0) * static_cast<double>(p.descriptorMatchScaleWeight));
    }
    return total;
}

} // namespace

template <class DescriptorFeature>
void DescriptorMatchContext<DescriptorFeature>::matchFeatures(std::vector<DescriptorMatch> &matches) const {
    matcher.clear();
    matches.clear();
    const MatchRun<DescriptorFeature> run(*this);
    run.predictSourcePoints();
    run.packTargets();
    for (std::size_t j = 0; j < sourceFeatures.size(); ++j) run.addCandidates(j);
    for (const cv::DMatch &m : matcher.getUniqueMatches()) {
        matches.push_back(
            {static_cast<std::size_t>(m.queryIdx), static_cast<std::size_t>(m.trainIdx), m.distance});
    }
}

template struct DescriptorMatchContext<OrbDescriptorFeature>;
template struct DescriptorMatchContext<odometry::FreakDescriptorFeature>;

} // namespace tracker
