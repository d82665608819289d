/*
 * Finds nearest neighbours among binary descriptors by exhaustive Hamming comparison, either
 * between two sets of key points or from a key frame's map points to a list of candidate map
 * points. Both paths first lay the descriptors out in flat arrays, with a parallel owner array
 * that leads from a descriptor's position back to the point it came from. These arrays are
 * members, refilled by each call to keep their capacity, so one object must not run two matching
 * calls at once.
 */
#include "slam/features/descriptors.hpp"

#include "codegen/parameters.hpp"
#include "slam/features/nearest_descriptor_scan.hpp"
#include "slam/features/orb_detector.hpp"
#include "slam/map/map.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace slam {

Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

namespace {

// Four 64-bit words are 32 bytes, so distances between key-point descriptors run from 0 to 256
// bits.
constexpr std::size_t ORB_WORDS = 4;
// Degrees.
constexpr float MAX_VIEW_ANGLE = 60.0f;

class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::SlamParameters &parameters) : parameters(&parameters) {}

    std::unique_ptr<Detector> createDetector(int width, int height, const odometry::TrackerParameters &tracker) final {
        return createOrbDetector(width, height, tracker, *parameters);
    }

    // Yields one match per query descriptor, not per key point: a query key point with three
    // levels gives three matches with the same queryIdx. No distance limit is applied, so even a
    // poor nearest neighbour is reported.
    void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &train, const std::vector<MultiLevelKeyPoint> &query,
        std::vector<cv::DMatch> &matches) final {
        matches.clear();
        flatten(train, trainDescriptors, trainOwners);
        flatten(query, queryDescriptors, queryOwners);
        // With no train descriptors, bestTrain would stay 0 and the owner lookup below would read
        // an empty array.
        if (trainDescriptors.empty() || queryDescriptors.empty()) return;
        for (std::size_t q = 0; q < queryDescriptors.size(); ++q) {
            float best = std::numeric_limits<float>::infinity();
            std::size_t bestTrain = 0;
            for (std::size_t t = 0; t < trainDescriptors.size(); ++t) {
                const float distance = hammingDistance(queryDescriptors[q], trainDescriptors[t], ORB_WORDS);
                // Strictly less, so among equally near train descriptors the first one wins.
                if (distance < best) {
                    best = distance;
                    bestTrain = t;
                }
            }
            matches.emplace_back(static_cast<int>(q), static_cast<int>(bestTrain), -1, best);
        }
        // Until here the indices are positions in the flattened arrays. If key point 0 has two
        // levels and key point 1 has one, the owners are {0, 0, 1}, and position 2 becomes key
        // point 1.
        for (cv::DMatch &match : matches) {
            match.queryIdx = queryOwners[static_cast<std::size_t>(match.queryIdx)];
            match.trainIdx = trainOwners[static_cast<std::size_t>(match.trainIdx)];
        }
    }

    // Gives each map point of the key frame at most one match, the nearest pair between any of its
    // descriptors and any candidate's. Here queryIdx and trainIdx hold map point ids, not
    // positions in a list. Nothing makes matches one-to-one: several map points may share a
    // candidate.
    void matchMapPoints(const Map &map, const KeyFrame &keyFrame, const std::vector<int> &candidateIds,
        std::vector<cv::DMatch> &matches, float maxDistanceRatio) final {
        matches.clear();
        if (candidateIds.empty()) return;
        const std::size_t bytes = map.getDescriptorSize();
        const std::size_t words = bytes / 8;
        // The ratio is a fraction of the descriptor's bits: 0.25 with 32 bytes gives 0.25 * 8 * 32
        // = 64, and a distance of exactly 64 still passes.
        const float limit = maxDistanceRatio * 8.0f * static_cast<float>(bytes);

        // Every candidate descriptor copied once into whole words (the map's
        // bytes need not be aligned for them), with the candidate it belongs
        // to; the copies are compared with every descriptor of the key frame
        // in candidate order, so the first nearest candidate wins.
        const bool inBlocks = useBlocks && words == descriptor_scan::BLOCK_WORDS;
        candidateWords.clear();
        candidateBlocks.clear();
        candidateOwners.clear();
        for (std::size_t c = 0; c < candidateIds.size(); ++c) {
            for (const DescriptorObservation &observation : map.getDescriptors(candidateIds[c])) {
                // The owner count before the push below is the position this descriptor takes, so
                // the append must come first.
                if (inBlocks) descriptor_scan::appendToBlocks(candidateBlocks, observation.data(), candidateOwners.size());
                else appendWords(observation.data(), words);
                candidateOwners.push_back(c);
            }
        }
        const std::size_t candidateCount = candidateOwners.size();

        queryWords.resize(words);
        for (int mapPointId : map.getMapPointIdsOfKeyFrame(keyFrame.id)) {
            const auto pointDescriptors = map.getDescriptors(mapPointId);
            if (pointDescriptors.empty()) continue;
            unsigned best = std::numeric_limits<unsigned>::max();
            // One past the last position marks "nothing found". Both variables are handed on from
            // one descriptor of the point to the next, so the search covers all of them.
            std::size_t bestIndex = candidateCount;
            for (const DescriptorObservation &observation : pointDescriptors) {
                std::memcpy(queryWords.data(), observation.data(), bytes);
                if (inBlocks) {
                    descriptor_scan::scanBlocks(queryWords.data(), candidateBlocks.data(), candidateCount, best, bestIndex);
                } else {
                    descriptor_scan::scanWords(wordScan, queryWords.data(), candidateWords.data(), candidateCount, words,
                        best, bestIndex);
                }
            }
            // Reached when the candidates have no descriptors, for example; the marker would index
            // past the end of candidateOwners.
            if (bestIndex == candidateCount) continue;
            const float distance = static_cast<float>(best);
            if (distance <= limit) {
                matches.emplace_back(mapPointId, candidateIds[candidateOwners[bestIndex]], -1, distance);
            }
        }
    }

    cv::Mat renderKeyPoints(cv::Mat image, const std::vector<MultiLevelKeyPoint> &) final { return image; }
    cv::Mat renderImage(cv::Mat image) final { return image; }

    float hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t wordCount) const final {
        return static_cast<float>(descriptor_scan::distance(wordScan, a, b, wordCount));
    }

    float getMaxViewAngle() const final { return MAX_VIEW_ANGLE; }
    // Read from the parameters at each call; an orbScaleFactor of 1.2 gives 2.4.
    float getMaxScaleRatio() const final { return 2.0f * parameters->orbScaleFactor; }

private:
    // Keeps descriptor i at word i * words, in step with candidateOwners. `bytes` must hold words
    // * 8 readable bytes.
    void appendWords(const std::uint8_t *bytes, std::size_t words) {
        const std::size_t at = candidateWords.size();
        candidateWords.resize(at + words);
        std::memcpy(candidateWords.data() + at, bytes, words * 8);
    }

    // Stores pointers into `keyPoints` rather than copies, so they hold only while the key points
    // stay unchanged. Key points without levels add no entries.
    static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints, std::vector<const std::uint8_t *> &descriptors,
        std::vector<int> &owners) {
        descriptors.clear();
        owners.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            for (const MultiLevelKeyPoint::Level &level : keyPoints[i].levels) {
                descriptors.push_back(level.descriptor.data());
                owners.push_back(static_cast<int>(i));
            }
        }
    }

    // Not owned: the object passed to create must outlive this one.
    const odometry::SlamParameters *parameters;
    std::vector<const std::uint8_t *> trainDescriptors;
    std::vector<int> trainOwners;
    std::vector<const std::uint8_t *> queryDescriptors;
    std::vector<int> queryOwners;
    // All descriptors of the candidates as words, candidate after
    // candidate.
    std::vector<std::uint64_t> candidateWords;
    // One descriptor of the key frame's point at a time, copied so that the scans read aligned
    // words.
    std::vector<std::uint64_t> queryWords;
    // The candidate (its index in the list) of each copied descriptor.
    std::vector<std::size_t> candidateOwners;
    const descriptor_scan::WordScan wordScan = descriptor_scan::fastestWordScan();
    // 32-byte candidates are also copied into blocks of eight, word-major,
    // for the processor's 512-bit population count where it has one.
    const bool useBlocks = descriptor_scan::blocksAvailable();
    // Filled instead of candidateWords, never alongside it, when matchMapPoints scans in blocks.
    std::vector<std::uint64_t> candidateBlocks;
};

} // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<DescriptorsImpl>(parameters);
}

} // namespace slam
