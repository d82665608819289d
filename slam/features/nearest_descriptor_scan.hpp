#ifndef VELMORA_SLAM_FEATURES_NEAREST_DESCRIPTOR_SCAN_HPP
#define VELMORA_SLAM_FEATURES_NEAREST_DESCRIPTOR_SCAN_HPP

// The inner loop of matching binary descriptors: the first of the nearest
// candidates to a query by Hamming distance. Several forms of one scan, for
// what the processor offers; all give the same answer. Descriptors are held
// as 64-bit words. Every scan looks for candidates with strictly fewer
// differing bits than `best` and makes each one found the new best, so that
// among equally near candidates the first wins, also across several calls
// that carry `best` and `bestIndex` along.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam::descriptor_scan {

enum class WordScan {
    PORTABLE,  // parallel bit sums, any processor
    POP_COUNT, // the processor's population-count instruction
};

bool available(WordScan scan);
// The fastest word scan this processor runs.
WordScan fastestWordScan();

// `count` candidates of `words` words each, one after another.
void scanWords(WordScan scan, const std::uint64_t *query, const std::uint64_t *descriptors, std::size_t count,
    std::size_t words, unsigned &best, std::size_t &bestIndex);

// Differing bits of two descriptors of `words` 64-bit words, read from bytes
// of any alignment, with the given scan's population count.
unsigned distance(WordScan scan, const std::uint8_t *a, const std::uint8_t *b, std::size_t words);

// 32-byte descriptors compared eight at a time with 512-bit population
// counts, where the processor has them.
constexpr std::size_t BLOCK_WORDS = 4;
bool blocksAvailable();
// Stores candidate i (BLOCK_WORDS words) into its block of eight, word-major
// (word w of candidate 8 b + j at blocks[32 b + 8 w + j]); candidates are
// appended in order from 0, and a new block starts zeroed.
void appendToBlocks(std::vector<std::uint64_t> &blocks, const std::uint8_t *bytes, std::size_t i);
// Only where blocksAvailable().
void scanBlocks(const std::uint64_t *query, const std::uint64_t *blocks, std::size_t count, unsigned &best,
    std::size_t &bestIndex);

} // namespace slam::descriptor_scan

#endif
