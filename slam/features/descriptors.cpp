#include "slam/features/descriptors.hpp"

#include "codegen/parameters.hpp"
#include "slam/features/orb_detector.hpp"
#include "slam/map/map.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace slam {

Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

namespace {

constexpr std::size_t ORB_WORDS = 4;
// Degrees.
constexpr float MAX_VIEW_ANGLE = 60.0f;

constexpr std::array<std::uint8_t, 256> makePopcountTable() {
    std::array<std::uint8_t, 256> table = {};
    for (int i = 0; i < 256; ++i) {
        int bits = 0;
        for (int v = i; v; v >>= 1) bits += v & 1;
        table[i] = static_cast<std::uint8_t>(bits);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> POPCOUNT = makePopcountTable();

// Set bits of a word by parallel sums (no table, no instruction the target
// may lack).
inline unsigned popcount(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Scans `count` descriptors of `words` 64-bit words each, in order, for
// ones with strictly fewer differing bits from the query than `best`: each
// such one becomes the new best, so the first of the nearest wins.
using NearestScan = void (*)(const std::uint64_t *query, const std::uint64_t *descriptors, std::size_t count,
    std::size_t words, unsigned &best, std::size_t &bestIndex);

void scanNearestPortable(const std::uint64_t *query, const std::uint64_t *descriptors, std::size_t count,
    std::size_t words, unsigned &best, std::size_t &bestIndex) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t *descriptor = descriptors + i * words;
        unsigned bits = 0;
        for (std::size_t w = 0; w < words; ++w) bits += popcount(query[w] ^ descriptor[w]);
        if (bits < best) {
            best = bits;
            bestIndex = i;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same scan with the processor's population count, chosen at run time
// where the processor has one; 32-byte descriptors (ORB) fully unrolled.
__attribute__((target("popcnt"))) void scanNearestPopcnt(const std::uint64_t *query,
    const std::uint64_t *descriptors, std::size_t count, std::size_t words, unsigned &best, std::size_t &bestIndex) {
    if (words == ORB_WORDS) {
        const std::uint64_t q0 = query[0], q1 = query[1], q2 = query[2], q3 = query[3];
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t *descriptor = descriptors + i * ORB_WORDS;
            const unsigned bits = static_cast<unsigned>(__builtin_popcountll(q0 ^ descriptor[0])
                + __builtin_popcountll(q1 ^ descriptor[1]) + __builtin_popcountll(q2 ^ descriptor[2])
                + __builtin_popcountll(q3 ^ descriptor[3]));
            if (bits < best) {
                best = bits;
                bestIndex = i;
            }
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t *descriptor = descriptors + i * words;
        unsigned bits = 0;
        for (std::size_t w = 0; w < words; ++w) bits += static_cast<unsigned>(__builtin_popcountll(query[w] ^ descriptor[w]));
        if (bits < best) {
            best = bits;
            bestIndex = i;
        }
    }
}

NearestScan chooseNearestScan() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") ? scanNearestPopcnt : scanNearestPortable;
}

// 32-byte descriptors eight at a time, from blocks of eight descriptors
// stored word-major (word w of descriptor 8 b + j at blocks[32 b + 8 w + j]).
// A block with a lane closer than `best` is walked lane by lane, so the
// first of the nearest still wins.
__attribute__((target("avx512f,avx512vpopcntdq"))) void scanNearestBlocksAvx512(const std::uint64_t *query,
    const std::uint64_t *blocks, std::size_t count, unsigned &best, std::size_t &bestIndex) {
    const __m512i q0 = _mm512_set1_epi64(static_cast<long long>(query[0]));
    const __m512i q1 = _mm512_set1_epi64(static_cast<long long>(query[1]));
    const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(query[2]));
    const __m512i q3 = _mm512_set1_epi64(static_cast<long long>(query[3]));
    alignas(64) std::uint64_t lanes[8];
    for (std::size_t first = 0; first < count; first += 8) {
        const std::uint64_t *block = blocks + first * ORB_WORDS;
        __m512i bits = _mm512_popcnt_epi64(_mm512_xor_si512(q0, _mm512_loadu_si512(block)));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q1, _mm512_loadu_si512(block + 8))));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q2, _mm512_loadu_si512(block + 16))));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q3, _mm512_loadu_si512(block + 24))));
        const std::size_t used = std::min<std::size_t>(8, count - first);
        const __mmask8 valid = static_cast<__mmask8>((1u << used) - 1u);
        const __mmask8 closer = _mm512_mask_cmplt_epu64_mask(valid, bits, _mm512_set1_epi64(static_cast<long long>(best)));
        if (!closer) continue;
        _mm512_store_si512(lanes, bits);
        for (std::size_t j = 0; j < used; ++j) {
            if (lanes[j] < best) {
                best = static_cast<unsigned>(lanes[j]);
                bestIndex = first + j;
            }
        }
    }
}

bool hasAvx512PopCount() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}
#else
NearestScan chooseNearestScan() { return scanNearestPortable; }
bool hasAvx512PopCount() { return false; }
#endif

class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::SlamParameters &parameters) : parameters(&parameters) {}

    std::unique_ptr<Detector> createDetector(int width, int height, const odometry::TrackerParameters &tracker) final {
        return createOrbDetector(width, height, tracker, *parameters);
    }

    void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &train, const std::vector<MultiLevelKeyPoint> &query,
        std::vector<cv::DMatch> &matches) final {
        matches.clear();
        flatten(train, trainDescriptors, trainOwners);
        flatten(query, queryDescriptors, queryOwners);
        if (trainDescriptors.empty() || queryDescriptors.empty()) return;
        for (std::size_t q = 0; q < queryDescriptors.size(); ++q) {
            float best = std::numeric_limits<float>::infinity();
            std::size_t bestTrain = 0;
            for (std::size_t t = 0; t < trainDescriptors.size(); ++t) {
                const float distance = hammingDistance(queryDescriptors[q], trainDescriptors[t], ORB_WORDS);
                if (distance < best) {
                    best = distance;
                    bestTrain = t;
                }
            }
            matches.emplace_back(static_cast<int>(q), static_cast<int>(bestTrain), -1, best);
        }
        for (cv::DMatch &match : matches) {
            match.queryIdx = queryOwners[static_cast<std::size_t>(match.queryIdx)];
            match.trainIdx = trainOwners[static_cast<std::size_t>(match.trainIdx)];
        }
    }

    void matchMapPoints(const Map &map, const KeyFrame &keyFrame, const std::vector<int> &candidateIds,
        std::vector<cv::DMatch> &matches, float maxDistanceRatio) final {
        matches.clear();
        if (candidateIds.empty()) return;
        const std::size_t bytes = map.getDescriptorSize();
        const std::size_t words = bytes / 8;
        const float limit = maxDistanceRatio * 8.0f * static_cast<float>(bytes);

        // Every candidate descriptor copied once into whole words (the map's
        // bytes need not be aligned for them), with the candidate it belongs
        // to; the copies are compared with every descriptor of the key frame
        // in candidate order, so the first nearest candidate wins.
        const bool inBlocks = useBlocks && words == ORB_WORDS;
        candidateWords.clear();
        candidateBlocks.clear();
        candidateOwners.clear();
        for (std::size_t c = 0; c < candidateIds.size(); ++c) {
            for (const DescriptorObservation &observation : map.getDescriptors(candidateIds[c])) {
                if (inBlocks) appendToBlocks(observation.data(), candidateOwners.size());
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
            std::size_t bestIndex = candidateCount;
            for (const DescriptorObservation &observation : pointDescriptors) {
                std::memcpy(queryWords.data(), observation.data(), bytes);
#if defined(__x86_64__) || defined(__i386__)
                if (inBlocks) {
                    scanNearestBlocksAvx512(queryWords.data(), candidateBlocks.data(), candidateCount, best, bestIndex);
                    continue;
                }
#endif
                scanNearest(queryWords.data(), candidateWords.data(), candidateCount, words, best, bestIndex);
            }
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
        unsigned bits = 0;
        for (std::size_t i = 0; i < wordCount * 8; ++i) bits += POPCOUNT[a[i] ^ b[i]];
        return static_cast<float>(bits);
    }

    float getMaxViewAngle() const final { return MAX_VIEW_ANGLE; }
    float getMaxScaleRatio() const final { return 2.0f * parameters->orbScaleFactor; }

private:
    void appendWords(const std::uint8_t *bytes, std::size_t words) {
        const std::size_t at = candidateWords.size();
        candidateWords.resize(at + words);
        std::memcpy(candidateWords.data() + at, bytes, words * 8);
    }

    // Descriptor i (32 bytes) into its block of eight, word-major.
    void appendToBlocks(const std::uint8_t *bytes, std::size_t i) {
        if (i % 8 == 0) candidateBlocks.resize(candidateBlocks.size() + 8 * ORB_WORDS, 0);
        std::uint64_t *block = candidateBlocks.data() + (i / 8) * 8 * ORB_WORDS;
        for (std::size_t w = 0; w < ORB_WORDS; ++w) std::memcpy(block + w * 8 + i % 8, bytes + w * 8, 8);
    }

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

    const odometry::SlamParameters *parameters;
    std::vector<const std::uint8_t *> trainDescriptors;
    std::vector<int> trainOwners;
    std::vector<const std::uint8_t *> queryDescriptors;
    std::vector<int> queryOwners;
    // All descriptors of the candidates as words, candidate after
    // candidate.
    std::vector<std::uint64_t> candidateWords;
    std::vector<std::uint64_t> queryWords;
    // The candidate (its index in the list) of each copied descriptor.
    std::vector<std::size_t> candidateOwners;
    const NearestScan scanNearest = chooseNearestScan();
    // 32-byte candidates are also copied into blocks of eight, word-major,
    // for the processor's 512-bit population count where it has one.
    const bool useBlocks = hasAvx512PopCount();
    std::vector<std::uint64_t> candidateBlocks;
};

} // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<DescriptorsImpl>(parameters);
}

} // namespace slam
