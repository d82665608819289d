#include "tracker/track/fast_corners.hpp"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tracker {
namespace {

// The circle, in order around it: (column, row) offsets from the centre.
constexpr int RING[16][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 0}, {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3},
    {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
constexpr int ARC = 9;
constexpr int MARGIN = 3;

// Scores are computed from the clipped differences dark_k = max(v - x_k, 0)
// and bright_k = max(x_k - v, 0). The best arc minimum over both is above t
// exactly for corners (t >= 0), and for a corner it equals the unclipped
// best arc minimum of its kind: a circle of 16 cannot hold a dark and a
// bright arc of 9 at once, so the other kind stays at or below t. The stored
// value is that minimum less one for corners, 0 otherwise.

// One pixel, plainly; for the columns a vector block does not cover.
std::uint8_t scorePixel(const std::uint8_t *center, const std::ptrdiff_t *offsets, int threshold) {
    const int v = center[0];
    int dark[16], bright[16];
    for (int k = 0; k < 16; ++k) {
        const int x = center[offsets[k]];
        dark[k] = std::max(v - x, 0);
        bright[k] = std::max(x - v, 0);
    }
    int best = 0;
    for (int k = 0; k < 16; ++k) {
        int darkMin = dark[k], brightMin = bright[k];
        for (int m = 1; m < ARC; ++m) {
            darkMin = std::min(darkMin, dark[(k + m) & 15]);
            brightMin = std::min(brightMin, bright[(k + m) & 15]);
        }
        best = std::max(best, std::max(darkMin, brightMin));
    }
    return static_cast<std::uint8_t>(best > threshold ? best - 1 : 0);
}

#if defined(__GNUC__)
#define VELMORA_FAST_VECTORS 1
// The vector helpers are always inlined, so no vector ever crosses a call
// and the note on passing wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define VELMORA_ALWAYS_INLINE inline __attribute__((always_inline))

template <int Width>
struct Lanes {
    typedef std::uint8_t Type __attribute__((vector_size(Width)));
};

template <class V>
VELMORA_ALWAYS_INLINE V loadLanes(const std::uint8_t *p) {
    V value;
    std::memcpy(&value, p, sizeof(V));
    return value;
}

template <class V>
VELMORA_ALWAYS_INLINE V minLanes(V a, V b) {
    return a < b ? a : b;
}

template <class V>
VELMORA_ALWAYS_INLINE V maxLanes(V a, V b) {
    return a > b ? a : b;
}

// Largest minimum over the 16 arcs of 9, built from pairs, fours and eights.
template <class V>
VELMORA_ALWAYS_INLINE V bestArc(const V (&d)[16]) {
    V pairs[16], fours[16];
    for (int k = 0; k < 16; ++k) pairs[k] = minLanes(d[k], d[(k + 1) & 15]);
    for (int k = 0; k < 16; ++k) fours[k] = minLanes(pairs[k], pairs[(k + 2) & 15]);
    V best = minLanes(minLanes(fours[0], fours[4]), d[8]);
    for (int k = 1; k < 16; ++k) best = maxLanes(best, minLanes(minLanes(fours[k], fours[(k + 4) & 15]), d[(k + 8) & 15]));
    return best;
}

template <class V>
VELMORA_ALWAYS_INLINE void scoreBlock(const std::uint8_t *center, const std::ptrdiff_t *offsets, V threshold,
    std::uint8_t *out) {
    const V v = loadLanes<V>(center);
    V dark[16], bright[16];
    for (int k = 0; k < 16; ++k) {
        const V x = loadLanes<V>(center + offsets[k]);
        const V high = maxLanes(v, x);
        dark[k] = high - x;
        bright[k] = high - v;
    }
    const V best = maxLanes(bestArc(dark), bestArc(bright));
    const V zero = {};
    const V scored = best > threshold ? best - 1 : zero;
    std::memcpy(out, &scored, sizeof(V));
}

// Scores `count` pixels from `center` on; false when the row is narrower
// than one block. The last block overlaps the one before instead of leaving
// a remainder.
template <class V>
VELMORA_ALWAYS_INLINE bool scoreRowBlocks(
    const std::uint8_t *center, const std::ptrdiff_t *offsets, int count, int threshold, std::uint8_t *out) {
    constexpr int width = static_cast<int>(sizeof(V));
    if (count < width) return false;
    const V limit = V{} + static_cast<std::uint8_t>(threshold);
    int j = 0;
    for (; j + width <= count; j += width) scoreBlock<V>(center + j, offsets, limit, out + j);
    if (j < count) scoreBlock<V>(center + count - width, offsets, limit, out + count - width);
    return true;
}

// Flags the pixels whose score is above all 8 neighbours (so above 0 too).
template <class V>
VELMORA_ALWAYS_INLINE void maximaBlock(
    const std::uint8_t *above, const std::uint8_t *row, const std::uint8_t *below, std::uint8_t *flags) {
    const V s = loadLanes<V>(row);
    const V beaten = (s > loadLanes<V>(row - 1)) & (s > loadLanes<V>(row + 1)) & (s > loadLanes<V>(above - 1)) &
                     (s > loadLanes<V>(above)) & (s > loadLanes<V>(above + 1)) & (s > loadLanes<V>(below - 1)) &
                     (s > loadLanes<V>(below)) & (s > loadLanes<V>(below + 1));
    std::memcpy(flags, &beaten, sizeof(V));
}

template <class V>
VELMORA_ALWAYS_INLINE bool maximaRowBlocks(const std::uint8_t *above, const std::uint8_t *row,
    const std::uint8_t *below, int count, std::uint8_t *flags) {
    constexpr int width = static_cast<int>(sizeof(V));
    if (count < width) return false;
    int j = 0;
    for (; j + width <= count; j += width) maximaBlock<V>(above + j, row + j, below + j, flags + j);
    if (j < count) {
        const int last = count - width;
        maximaBlock<V>(above + last, row + last, below + last, flags + last);
    }
    return true;
}

bool scoreRowPortable(
    const std::uint8_t *center, const std::ptrdiff_t *offsets, int count, int threshold, std::uint8_t *out) {
    return scoreRowBlocks<Lanes<16>::Type>(center, offsets, count, threshold, out);
}

bool maximaRowPortable(const std::uint8_t *above, const std::uint8_t *row, const std::uint8_t *below, int count,
    std::uint8_t *flags) {
    return maximaRowBlocks<Lanes<16>::Type>(above, row, below, count, flags);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool scoreRowAvx2(
    const std::uint8_t *center, const std::ptrdiff_t *offsets, int count, int threshold, std::uint8_t *out) {
    return scoreRowBlocks<Lanes<32>::Type>(center, offsets, count, threshold, out) ||
           scoreRowBlocks<Lanes<16>::Type>(center, offsets, count, threshold, out);
}

__attribute__((target("avx2"))) bool maximaRowAvx2(const std::uint8_t *above, const std::uint8_t *row,
    const std::uint8_t *below, int count, std::uint8_t *flags) {
    return maximaRowBlocks<Lanes<32>::Type>(above, row, below, count, flags) ||
           maximaRowBlocks<Lanes<16>::Type>(above, row, below, count, flags);
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif
#endif

// Scores of the pixels [MARGIN, cols - MARGIN) of one row; the others stay 0.
void scoreRow(const std::uint8_t *rowStart, const std::ptrdiff_t *offsets, int cols, int threshold, std::uint8_t *out) {
    const std::uint8_t *center = rowStart + MARGIN;
    const int count = cols - 2 * MARGIN;
    std::uint8_t *scores = out + MARGIN;
#if defined(VELMORA_FAST_VECTORS)
#if defined(__x86_64__) || defined(__i386__)
    if (hasAvx2()) {
        if (scoreRowAvx2(center, offsets, count, threshold, scores)) return;
    } else if (scoreRowPortable(center, offsets, count, threshold, scores)) {
        return;
    }
#else
    if (scoreRowPortable(center, offsets, count, threshold, scores)) return;
#endif
#endif
    for (int j = 0; j < count; ++j) scores[j] = scorePixel(center + j, offsets, threshold);
}

// Flags (non-zero) the pixels [MARGIN, cols - MARGIN) of a scored row that
// beat all 8 neighbours.
void flagMaxima(const std::uint8_t *above, const std::uint8_t *row, const std::uint8_t *below, int cols,
    std::uint8_t *flags) {
    const int count = cols - 2 * MARGIN;
#if defined(VELMORA_FAST_VECTORS)
#if defined(__x86_64__) || defined(__i386__)
    if (hasAvx2()) {
        if (maximaRowAvx2(above + MARGIN, row + MARGIN, below + MARGIN, count, flags + MARGIN)) return;
    } else if (maximaRowPortable(above + MARGIN, row + MARGIN, below + MARGIN, count, flags + MARGIN)) {
        return;
    }
#else
    if (maximaRowPortable(above + MARGIN, row + MARGIN, below + MARGIN, count, flags + MARGIN)) return;
#endif
#endif
    for (int j = MARGIN; j < cols - MARGIN; ++j) {
        const int score = row[j];
        flags[j] = score > row[j - 1] && score > row[j + 1] && score > above[j - 1] && score > above[j] &&
                   score > above[j + 1] && score > below[j - 1] && score > below[j] && score > below[j + 1];
    }
}

// Appends the flagged corners of one row, left to right.
void appendFlagged(const std::uint8_t *flags, const std::uint8_t *row, int cols, int y,
    std::vector<cv::KeyPoint> &keyPoints) {
    const int end = cols - MARGIN;
    for (int j = MARGIN; j < end; ++j) {
        // Few pixels are kept: skip the rest eight at a time.
        if (j + 8 <= end) {
            std::uint64_t word;
            std::memcpy(&word, flags + j, sizeof(word));
            if (word == 0) {
                j += 7;
                continue;
            }
        }
        if (flags[j] == 0) continue;
        keyPoints.emplace_back(static_cast<float>(j), static_cast<float>(y), 7.f, -1.f, static_cast<float>(row[j]));
    }
}

} // namespace

void detectFastCorners(const cv::Mat &image, int threshold, std::vector<cv::KeyPoint> &keyPoints) {
    CV_Assert(image.type() == CV_8UC1);
    keyPoints.clear();
    if (threshold < 0 || threshold > 255) {
        // OpenCV's results for these mix a clamped and a wrapped threshold;
        // they are left to it.
        cv::FAST(image, keyPoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        return;
    }
    const int rows = image.rows;
    const int cols = image.cols;
    if (rows < 2 * MARGIN + 1 || cols < 2 * MARGIN + 1) return;

    std::ptrdiff_t offsets[16];
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step);
    for (int k = 0; k < 16; ++k) offsets[k] = RING[k][0] + RING[k][1] * step;

    // Four rows of scores: three in turn for rows MARGIN ... rows - MARGIN - 1,
    // and one that stays 0 for the rows outside; then the row of flags.
    std::vector<std::uint8_t> buffer(5 * static_cast<std::size_t>(cols), 0);
    std::uint8_t *const zero = buffer.data() + 3 * static_cast<std::size_t>(cols);
    std::uint8_t *const flags = zero + cols;
    const auto slot = [&](int y) { return buffer.data() + static_cast<std::size_t>(y % 3) * cols; };

    const int firstRow = MARGIN;
    const int lastRow = rows - MARGIN - 1;
    for (int y = firstRow; y <= lastRow + 1; ++y) {
        if (y <= lastRow) scoreRow(image.ptr<std::uint8_t>(y), offsets, cols, threshold, slot(y));
        const int emitted = y - 1;
        if (emitted < firstRow) continue;
        const std::uint8_t *above = emitted - 1 >= firstRow ? slot(emitted - 1) : zero;
        const std::uint8_t *below = emitted + 1 <= lastRow ? slot(emitted + 1) : zero;
        flagMaxima(above, slot(emitted), below, cols, flags);
        appendFlagged(flags, slot(emitted), cols, emitted, keyPoints);
    }
}

} // namespace tracker
