#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_MATCHING_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_MATCHING_HPP

// Predicted descriptor matching of the descriptor tracker: links the features
// of one per-camera list (the source) to those of another (the target), over
// time within one camera or between two overlapping cameras of one frame set.
//
// Each source feature is predicted into the target image by odometry's hook;
// its candidates are the target features in the grid cells around the
// prediction; a candidate costs its normalized Hamming distance plus
// penalties for its distance from the prediction and for a key-point size
// mismatch; between cameras it must also lie near the source's epipolar
// curve. The cheapest one-to-one pairs win.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace util {
class BucketGrid;
class UniqueMatcher;
} // namespace util

namespace tracker {

class DescriptorTrackTable;
class Frame;

// Largest normalized Hamming distance (differing bits / descriptor bits) of a
// match candidate. The map's matching uses the same limit; no configuration
// key sets it.
constexpr float kMaxDescriptorDistance = 0.2f;

// Number of differing bits of two descriptors of `bytes` bytes (32 or 64).
int descriptorDistanceBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t bytes);

// A target descriptor close enough to a source: where its index stands in
// the list of indices searched, and its number of differing bits.
struct CloseDescriptor {
    std::uint32_t position;
    int bits;
};

// One source descriptor against the targets at indices[0 .. count) of a packed
// array (`bytes` per descriptor, 32 or 64): writes to `close`, in the order of
// `indices`, every target that differs in at most maxBits bits and whose
// `excluded` flag is 0; returns how many were written. `close` must have room
// for count entries; count must fit 32 bits.
std::size_t findCloseDescriptors(const std::uint8_t *source, const std::uint8_t *packed,
    const std::uint8_t *excluded, const std::uint64_t *indices, std::size_t count, std::size_t bytes, int maxBits,
    CloseDescriptor *close);

struct DescriptorMatch {
    std::size_t sourceIndex = 0; // position in the source list
    std::size_t targetIndex = 0; // position in the target list
    float cost = 0;
};

// Work lists of the matching, kept by the tracker and reused between calls.
struct DescriptorMatchScratch {
    std::vector<Feature::Point> sourcePoints;
    std::vector<int> sourceTrackIds;
    std::vector<Feature::Point> predictedPoints;
    std::vector<std::uint64_t> gridHits;
    // Per grid hit, its place in the order getNearby would have given.
    std::vector<std::uint64_t> hitOrder;
    std::vector<CloseDescriptor> closeTargets;
    std::vector<std::uint8_t> targetDescriptors;
    std::vector<Feature::Point> targetPoints;
    // Per target: 1 when it may not be a candidate (between cameras, a
    // feature that already belongs to a track).
    std::vector<std::uint8_t> targetExcluded;
    std::vector<Feature::Point> epipolarCurve;
    // The target grid's items sorted by row within each cell (rowStarts per
    // cell, and one past the last), for stereo matching.
    struct RowEntry {
        float y;
        float x;
        std::size_t rank; // position in the cell's own order
        std::uint64_t item;
    };
    std::vector<RowEntry> rows;
    std::vector<std::size_t> rowStarts;
    // The accepted candidates of one source before they go to the matcher.
    struct Candidate {
        std::uint64_t order;
        std::uint64_t target;
        float cost;
    };
    std::vector<Candidate> candidates;
};

struct EpipolarTolerance {
    float tolerance = 0; // pixels
    const odometry::TrackerParameters &parameters;
    odometry::FrameVisualization *visualization = nullptr;
};

// True when the target point lies within the tolerance of the curve (its
// vertices and segments). A refused pair is recorded in the visualization's
// epipolar lists when stereoMatchingVisualization is 3. An empty curve
// refuses.
bool acceptEpipolarCandidate(const Feature::Point &source, const Feature::Point &target,
    const std::vector<Feature::Point> &curve, const EpipolarTolerance &tolerance);

// The argument record of one matching. Cameras are named by their position
// in the frame set's tracking-frame list, the index the track records use.
template <class DescriptorFeature>
struct DescriptorMatchContext {
    enum Mode : int { TEMPORAL = 1, STEREO = 2 };

    const std::vector<DescriptorFeature> &sourceFeatures;
    const std::vector<DescriptorFeature> &targetFeatures;
    // Over targetFeatures, items are positions in it.
    const util::BucketGrid &targetGrid;
    const Frame &sourceFrame;
    const Frame &targetFrame;
    std::size_t sourceCamera;
    std::size_t targetCamera;
    // Frame sets back: 1 and 0 over time, 0 and 0 between cameras.
    int sourceAge;
    int targetAge;
    const DescriptorTrackTable &tracks;
    const FeaturePredictionHook &predictionHook;
    util::UniqueMatcher &matcher;
    const odometry::Parameters &parameters;
    int mode;
    odometry::FrameVisualization *visualization;
    DescriptorMatchScratch &scratch;

    // Empties and fills `matches`, cheapest first. An empty hook throws
    // std::bad_function_call; a hook that returns fewer points than it was
    // given, or a camera beyond the visualization's prediction maps, throws
    // std::out_of_range.
    void matchFeatures(std::vector<DescriptorMatch> &matches) const;
};

} // namespace tracker

#endif
