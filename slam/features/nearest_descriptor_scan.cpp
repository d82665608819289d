/*
 * Finds the candidate with the fewest bits differing from a query by XORing 64-bit words and
 * counting set bits. A caller picks a word scan at run time with available or fastestWordScan and
 * hands it to scanWords or distance. The second route is a different memory layout: appendToBlocks
 * fills it and scanBlocks reads it, once blocksAvailable has said yes. The scans keep no state of
 * their own; best and bestIndex belong to the caller and must be set before the first call. The
 * index counts from the start of the array given to that call.
 */
#include "slam/features/nearest_descriptor_scan.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace slam::descriptor_scan {

namespace {

// Set bits of a word by parallel sums (no table, no instruction the target
// may lack).
inline unsigned popcount(std::uint64_t x) {
    // Each two-bit field becomes its own bit count by subtracting its high bit: 11 gives 3 - 1 =
    // 2, 10 gives 2 - 1 = 1.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    // Two four-bit counts add up to at most 8, which cannot carry into the next field, so one mask
    // after the addition is enough.
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    // The multiplication sums all eight byte counts into the top byte; the largest total, 64, fits
    // there.
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Word w of two descriptors held as bytes at any alignment, XORed.
inline std::uint64_t differingBits(const std::uint8_t *a, const std::uint8_t *b, std::size_t w) {
    std::uint64_t x, y;
    // Copying avoids a misaligned read. Both words load in the same byte order, so the number of
    // differing bits does not depend on it.
    std::memcpy(&x, a + 8 * w, 8);
    std::memcpy(&y, b + 8 * w, 8);
    return x ^ y;
}

void scanPortable(const std::uint64_t *query, const std::uint64_t *descriptors, std::size_t count,
    std::size_t words, unsigned &best, std::size_t &bestIndex) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t *descriptor = descriptors + i * words;
        unsigned bits = 0;
        for (std::size_t w = 0; w < words; ++w) bits += popcount(query[w] ^ descriptor[w]);
        // When no candidate is closer, or count is 0, both outputs keep the values they came in
        // with.
        if (bits < best) {
            best = bits;
            bestIndex = i;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same scan with the processor's population count, chosen at run time
// where the processor has one; 32-byte descriptors (ORB) fully unrolled.
__attribute__((target("popcnt"))) void scanPopCount(const std::uint64_t *query,
    const std::uint64_t *descriptors, std::size_t count, std::size_t words, unsigned &best, std::size_t &bestIndex) {
    if (words == BLOCK_WORDS) {
        const std::uint64_t q0 = query[0], q1 = query[1], q2 = query[2], q3 = query[3];
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t *descriptor = descriptors + i * BLOCK_WORDS;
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

// Must run only where hasPopCount() holds, because the target attribute lets the compiler emit the
// instruction without a check.
__attribute__((target("popcnt"))) unsigned distancePopCount(
    const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    unsigned bits = 0;
    for (std::size_t w = 0; w < words; ++w) bits += static_cast<unsigned>(__builtin_popcountll(differingBits(a, b, w)));
    return bits;
}

bool hasPopCount() {
    // Fills the feature data read by the next call, which matters if this runs during static
    // initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}

// 32-byte descriptors eight at a time, from blocks of eight descriptors
// stored word-major (word w of descriptor 8 b + j at blocks[32 b + 8 w + j]).
// A block with a lane closer than `best` is walked lane by lane, so the
// first of the nearest still wins.
__attribute__((target("avx512f,avx512vpopcntdq"))) void scanBlocks512(const std::uint64_t *query,
    const std::uint64_t *blocks, std::size_t count, unsigned &best, std::size_t &bestIndex) {
    // Each query word is repeated in all eight lanes, so one XOR compares it with the same word of
    // eight candidates.
    const __m512i q0 = _mm512_set1_epi64(static_cast<long long>(query[0]));
    const __m512i q1 = _mm512_set1_epi64(static_cast<long long>(query[1]));
    const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(query[2]));
    const __m512i q3 = _mm512_set1_epi64(static_cast<long long>(query[3]));
    alignas(64) std::uint64_t lanes[8];
    for (std::size_t first = 0; first < count; first += 8) {
        const std::uint64_t *block = blocks + first * BLOCK_WORDS;
        __m512i bits = _mm512_popcnt_epi64(_mm512_xor_si512(q0, _mm512_loadu_si512(block)));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q1, _mm512_loadu_si512(block + 8))));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q2, _mm512_loadu_si512(block + 16))));
        bits = _mm512_add_epi64(bits, _mm512_popcnt_epi64(_mm512_xor_si512(q3, _mm512_loadu_si512(block + 24))));
        const std::size_t used = std::min<std::size_t>(8, count - first);
        // Keeps the unused lanes of the last block out: 3 candidates left give binary 111, a full
        // block gives 255. Without the mask a zeroed lane could win with an index past count.
        const __mmask8 valid = static_cast<__mmask8>((1u << used) - 1u);
        const __mmask8 closer = _mm512_mask_cmplt_epu64_mask(valid, bits, _mm512_set1_epi64(static_cast<long long>(best)));
        if (!closer) continue;
        _mm512_store_si512(lanes, bits);
        for (std::size_t j = 0; j < used; ++j) {
            // Tested again because best drops during the walk: from 50, lanes 60, 40, 45, 40 leave
            // best at 40 with the index of the second lane.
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
#endif

} // namespace

bool available(WordScan scan) {
    switch (scan) {
    case WordScan::PORTABLE: return true;
    case WordScan::POP_COUNT:
#if defined(__x86_64__) || defined(__i386__)
        return hasPopCount();
#else
        return false;
#endif
    }
    // Reached only by a value outside the enumerators, which counts as unavailable.
    return false;
}

WordScan fastestWordScan() { return available(WordScan::POP_COUNT) ? WordScan::POP_COUNT : WordScan::PORTABLE; }

void scanWords(WordScan scan, const std::uint64_t *query, const std::uint64_t *descriptors, std::size_t count,
    std::size_t words, unsigned &best, std::size_t &bestIndex) {
#if defined(__x86_64__) || defined(__i386__)
    // The processor is not checked here, so the caller must pass a scan that available() accepts.
    if (scan == WordScan::POP_COUNT) {
        scanPopCount(query, descriptors, count, words, best, bestIndex);
        return;
    }
#endif
    (void)scan;
    scanPortable(query, descriptors, count, words, best, bestIndex);
}

unsigned distance(WordScan scan, const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
#if defined(__x86_64__) || defined(__i386__)
    if (scan == WordScan::POP_COUNT) return distancePopCount(a, b, words);
#endif
    (void)scan;
    unsigned bits = 0;
    for (std::size_t w = 0; w < words; ++w) bits += popcount(differingBits(a, b, w));
    return bits;
}

bool blocksAvailable() {
#if defined(__x86_64__) || defined(__i386__)
    return hasAvx512PopCount();
#else
    return false;
#endif
}

void appendToBlocks(std::vector<std::uint64_t> &blocks, const std::uint8_t *bytes, std::size_t i) {
    // Growth happens only when i is a multiple of 8, so i must equal the number already appended;
    // skipping such an index would write past the end. Resizing may also move the storage, hence
    // the pointer is taken afterwards.
    if (i % 8 == 0) blocks.resize(blocks.size() + 8 * BLOCK_WORDS, 0);
    std::uint64_t *block = blocks.data() + (i / 8) * 8 * BLOCK_WORDS;
    // Candidate 9 goes to block 1, lane 1: its four words land at 33, 41, 49 and 57.
    for (std::size_t w = 0; w < BLOCK_WORDS; ++w) std::memcpy(block + w * 8 + i % 8, bytes + w * 8, 8);
}

void scanBlocks(const std::uint64_t *query, const std::uint64_t *blocks, std::size_t count, unsigned &best,
    std::size_t &bestIndex) {
#if defined(__x86_64__) || defined(__i386__)
    // Whole blocks are loaded even when count is not a multiple of 8, so the storage must be
    // padded to full blocks, as appendToBlocks leaves it.
    scanBlocks512(query, blocks, count, best, bestIndex);
#else
    (void)query;
    (void)blocks;
    (void)count;
    (void)best;
    (void)bestIndex;
    VELMORA_ASSERT(false);
#endif
}

} // namespace slam::descriptor_scan
