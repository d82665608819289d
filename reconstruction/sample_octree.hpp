#ifndef VELMORA_RECONSTRUCTION_SAMPLE_OCTREE_HPP
#define VELMORA_RECONSTRUCTION_SAMPLE_OCTREE_HPP

// Surface samples of the dense reconstruction and the sparse, balanced octree
// of truncated signed-distance cells built over them.
//
// Cells and lattice corners are addressed on an integer lattice of 2^20 steps
// per axis over the root cube (level 20 is the finest level; a level-L cell
// has edge length size / 2^L and its lower corner on multiples of
// 2^(20 - L)). Corner coordinates reach 2^20 on the far faces, so every
// coordinate has 21 bits, interleaved into a 64-bit Morton key (bit 3j + i is
// bit j of coordinate i, x = 0, y = 1, z = 2; bit 63 is 0).
//
// Signed distances are positive in front of the observed surface (towards
// the cameras) and negative behind it. Sample and cell normals point into the
// surface, away from the cameras.
//
// Invariants after rebuild: every cell's parent is a cell and split; every
// split cell has its eight children; every cell present before the second
// balancing pass has all its same-level neighbours inside the cube; every
// corner of every cell is in the corner map with the deepest level of the
// cells that have it.
//
// Single-threaded: everything runs on the thread that runs the
// reconstruction.

#include "codegen/parameters.hpp"
#include "core/util/morton_code.hpp"
#include "reconstruction/iso_octree.hpp"

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace reconstruction {

// One accepted point of a key frame's point cloud, in world coordinates.
struct Sample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Into the surface (away from the camera); not necessarily unit length.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit vector from the key frame's camera position to `position`.
    Eigen::Vector3f rayDirection = Eigen::Vector3f::Zero();
    // Red, green, blue in [0, 1]; (0, 0, 0) for a point without colour.
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    // The key frame whose colour image sees the point; 0 for none.
    std::int32_t keyFrameId = 0;
    // Metres from the camera position to `position`.
    float distance = 0;
};

// 16-byte aligned storage, for the vector arithmetic on the samples.
using Samples = std::vector<Sample, Eigen::aligned_allocator<Sample>>;

// An axis-aligned cube spanning center - size / 2 to center + size / 2.
struct Cube {
    Eigen::Vector3f center = Eigen::Vector3f::Zero();
    float size = 1.0f;
};

// The finest level of the lattice.
constexpr std::int32_t kFinestLevel = 20;

using LatticePoint = std::array<std::uint32_t, 3>;

using util::spreadBits;

// The inverse of spreadBits.
inline std::uint32_t compactBits(std::uint64_t v) {
    v &= 0x1249249249249249ULL;
    v = (v ^ (v >> 2)) & 0x10c30c30c30c30c3ULL;
    v = (v ^ (v >> 4)) & 0x100f00f00f00f00fULL;
    v = (v ^ (v >> 8)) & 0x1f0000ff0000ffULL;
    v = (v ^ (v >> 16)) & 0x1f00000000ffffULL;
    v = (v ^ (v >> 32)) & 0x1fffffULL;
    return static_cast<std::uint32_t>(v);
}

inline std::uint64_t mortonKey(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return util::mortonCode(x, y, z);
}
inline std::uint64_t mortonKey(const LatticePoint &point) {
    return mortonKey(point[0], point[1], point[2]);
}
inline LatticePoint mortonCoordinates(std::uint64_t key) {
    return {compactBits(key), compactBits(key >> 1), compactBits(key >> 2)};
}

// A cell: the Morton key of its lower lattice corner and its level. The root
// is (0, 0).
struct CellKey {
    std::uint64_t key = 0;
    std::int32_t level = 0;

    bool operator==(const CellKey &other) const { return key == other.key && level == other.level; }
    bool operator!=(const CellKey &other) const { return !(*this == other); }
    // Hashed as one 64-bit value: the key's low bits at a level are zero,
    // which leaves room for the level (keys have 60 bits).
    template <class H>
    friend H AbslHashValue(H hash, const CellKey &cell) {
        return H::combine(std::move(hash), cell.key ^ (static_cast<std::uint64_t>(cell.level) << 59));
    }
};

// One 64-bit code per cell of levels 0 to 20: the key without its zero low
// bits (3 (20 - L) of them at level L), under a marker bit above them.
inline std::uint64_t cellCode(const CellKey &cell) {
    return (cell.key >> (3 * (20 - cell.level))) | (std::uint64_t(1) << (3 * cell.level));
}

// Hash of cells for the octree's tables, which take the bits above the
// lowest 7 as the probe position and the lowest 7 as a tag. Within a block of
// 4 x 4 x 4 cells of one level the position is the cells' Morton order, so
// that cells close in space, which the integration and the balancing visit
// one after another, share cache lines and pages; the blocks themselves are
// scattered over the table (by block and level), as is the tag (by cell).
inline std::size_t cellHash(std::uint64_t index, std::int32_t level) {
    const auto mix = [](std::uint64_t v) {
        v ^= v >> 30;
        v *= 0xbf58476d1ce4e5b9ULL;
        v ^= v >> 27;
        v *= 0x94d049bb133111ebULL;
        return v ^ (v >> 31);
    };
    const std::uint64_t block = mix((index >> 6) ^ (static_cast<std::uint64_t>(level) << 58));
    const std::uint64_t tag = (index * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(level)) >> 57;
    return static_cast<std::size_t>((((block << 6) | (index & 63)) << 7) | tag);
}

struct CellKeyHash {
    std::size_t operator()(const CellKey &cell) const { return cellHash(cell.key >> (3 * (20 - cell.level)), cell.level); }
};

// The same hash for cell codes (cellCode).
struct CellCodeHash {
    std::size_t operator()(std::uint64_t code) const {
        const auto level = static_cast<std::int32_t>((63 - __builtin_clzll(code)) / 3);
        return cellHash(code ^ (std::uint64_t(1) << (3 * level)), level);
    }
};

// The same hash for corner keys: the corners of the cells of one level (and
// the coarser corners among them) as cells of that level, so that nearby
// corners, which the meshing asks for one after another, share cache lines.
// The level is that of the finest cells the tree can have; the hash stays
// valid (only slower) for any level.
struct CornerKeyHash {
    std::int32_t level = kFinestLevel;
    std::size_t operator()(std::uint64_t cornerKey) const { return cellHash(cornerKey >> (3 * (kFinestLevel - level)), level); }
};

// A short list of cell keys in fixed storage (the key helpers below are
// called for every sample and vertex, many times).
template <std::size_t Capacity>
class CellKeyList {
public:
    void push_back(const CellKey &key) { keys[count++] = key; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const CellKey &operator[](std::size_t i) const { return keys[i]; }
    const CellKey *begin() const { return keys.data(); }
    const CellKey *end() const { return keys.data() + count; }

private:
    std::array<CellKey, Capacity> keys;
    std::size_t count = 0;
};

// Lattice coordinates of a position at level L, as multiples of 2^(20 - L).
// Per axis t = (p - (center - size / 2)) / size is clamped to [0, 1] (t = 1
// taken first, so NaN lands at 1); then i = trunc(2^L t + (round ? 0.5 : 0)),
// kept below 2^L without rounding. Positions outside the cube land on its
// boundary cells; with rounding t = 1 gives the far corner 2^L.
// Inline: every observation of the integration quantizes its position.
inline LatticePoint quantize(const Cube &cube, const Eigen::Vector3f &position, std::int32_t level, bool round) {
    LatticePoint point;
    const std::int64_t last = (std::int64_t(1) << level) - 1;
    const auto scale = static_cast<float>(std::uint64_t(1) << level);
    const auto shift = static_cast<std::uint32_t>(kFinestLevel - level);
    const float lowest = cube.size / 2;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        float t = (position[static_cast<int>(axis)] - (cube.center[static_cast<int>(axis)] - lowest)) / cube.size;
        if (!(t < 1.0f)) t = 1.0f;
        if (!(t > 0.0f)) t = 0.0f;
        // Exact: 2^L t is a float, at most 2^L, plus 0.5 in double; without
        // rounding the float truncates to the same integer as its double.
        const float f = scale * t;
        std::int64_t i = 0;
        if (round) {
            i = static_cast<std::int64_t>(static_cast<double>(f) + 0.5);
        } else {
            i = static_cast<std::int64_t>(f);
            if (i > last) i = last;
        }
        point[axis] = static_cast<std::uint32_t>(i << shift);
    }
    return point;
}
// quantize at level 20 without rounding, the three axes at once: the same
// single-precision operations lane by lane.
inline LatticePoint quantizeFinest(const Cube &cube, const Eigen::Vector3f &position) {
#if defined(__SSE2__)
    const __m128 size = _mm_set1_ps(cube.size);
    const __m128 lowest =
        _mm_sub_ps(_mm_setr_ps(cube.center[0], cube.center[1], cube.center[2], 0.0f), _mm_set1_ps(cube.size / 2));
    __m128 t = _mm_div_ps(_mm_sub_ps(_mm_setr_ps(position[0], position[1], position[2], 0.0f), lowest), size);
    // minps and maxps answer their second operand unless the first is below
    // (above) it: NaN becomes 1, as in quantize.
    t = _mm_max_ps(_mm_min_ps(t, _mm_set1_ps(1.0f)), _mm_setzero_ps());
    // Exact: 2^20 t is a float of at most 2^20.
    __m128i i = _mm_cvttps_epi32(_mm_mul_ps(_mm_set1_ps(static_cast<float>(1 << kFinestLevel)), t));
    const __m128i last = _mm_set1_epi32((1 << kFinestLevel) - 1);
    const __m128i above = _mm_cmpgt_epi32(i, last);
    i = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, i));
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), i);
    return {lanes[0], lanes[1], lanes[2]};
#else
    return quantize(cube, position, kFinestLevel, false);
#endif
}
// The level-L cell containing the position.
CellKey cellKeyAt(const Cube &cube, const Eigen::Vector3f &position, std::int32_t level);
// The level-L cell that contains a level-20 cell (given by its key): the
// same cell as cellKeyAt of any position in the level-20 cell.
inline CellKey ancestorAt(std::uint64_t finestKey, std::int32_t level) {
    const int lowBits = 3 * (20 - level);
    return {lowBits >= 64 ? 0 : finestKey & ~((std::uint64_t(1) << lowBits) - 1), level};
}
// The level-L lattice corner nearest to the position (a corner key).
std::uint64_t cornerKeyAt(const Cube &cube, const Eigen::Vector3f &position, std::int32_t level);
// Per axis ((coordinate >> (20 - L)) + offset) / 2^L * size + (center - size / 2).
Eigen::Vector3f latticeToWorld(const Cube &cube, const LatticePoint &point, std::int32_t level, float offset);
// Offset 0.5 gives the cell's centre, 0 its lower corner.
Eigen::Vector3f cellPosition(const Cube &cube, const CellKey &cell, float offset);
Eigen::Vector3f cornerPosition(const Cube &cube, std::uint64_t cornerKey);

// Children 0 to 7 (bit 0 offsets x, bit 1 y, bit 2 z); empty at level 20.
CellKeyList<8> childKeys(const CellKey &cell);
// Corner c at (bit 0, bit 1, bit 2) of c along (x, y, z), c = 0 to 7.
std::array<std::uint64_t, 8> cellCornerKeys(const CellKey &cell);
// Same-level cells offset by (dx, dy, dz), dx outermost, each -1, 0, 1,
// without (0, 0, 0) and without those outside the cube: at most 26.
CellKeyList<26> neighbourKeys(const CellKey &cell);
// The cell one level up that contains the cell; needs a level above 0.
CellKey parentKey(const CellKey &cell);
// The level-L cells that have the corner, j = 0 to 7 with the index l along
// axis k when bit k of j is set and l - 1 otherwise (l the corner's level-L
// coordinate); those that would leave the cube are left out.
CellKeyList<8> cellsAtCorner(std::uint64_t cornerKey, std::int32_t level);

// Each component v as the integer part of 255 v, 255 above 254 and 0 below 1
// (NaN gives 0).
std::array<std::uint8_t, 3> colorToBytes(const Eigen::Vector3f &color);

// The samples in Morton order of their level-20 cells.
class SampleIndex {
public:
    // Empties the index, fits the cube to the samples when `fit` is set, and
    // orders the samples by the key of their level-20 cell on the cube (equal
    // keys by sample index).
    void build(const Samples &samples, bool fit);
    // Without samples the cube stays; otherwise it is centred on the
    // samples' bounding box with edge length the largest extent + 1e-6.
    void fitCube(const Samples &samples);
    // Positions [first, last) of `order` whose keys lie in the cell.
    std::pair<std::size_t, std::size_t> range(const CellKey &cell) const;
    // The same, searched within positions known to hold every key of the
    // cell (those of a cell that contains it, say): the same answer.
    std::pair<std::size_t, std::size_t> range(const CellKey &cell, std::pair<std::size_t, std::size_t> within) const;

    const Cube &cube() const { return bounds; }
    // Sample indices in key order.
    const std::vector<std::uint64_t> &order() const { return sampleOrder; }
    // Ascending level-20 keys, parallel to order().
    const std::vector<std::uint64_t> &keys() const { return sampleKeys; }

private:
    Cube bounds;
    std::vector<std::uint64_t> sampleOrder;
    std::vector<std::uint64_t> sampleKeys;
    std::vector<std::uint64_t> keyScratch;
    std::vector<std::uint64_t> orderScratch;
};

// One cell of the octree. With its key a map entry is 64 bytes: the cell
// lookups of the integration and the meshing are bound by memory.
struct Cell {
    // The cell's samples: positions [first, last) of the index's order
    // (SampleOctree::rebuild takes fewer than 2^32 samples).
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    // The cell has its eight children in the map.
    bool split = false;
    // At most minCellSamples samples: normal and position are not used.
    bool sparse = true;
    // Some sample of the cell has a colour (`color` may still be black):
    // the cells of uncoloured clouds need not be searched for colours.
    bool colored = false;
    // Bit c set: child c (childKeys) is in the map. After rebuild, all
    // eight for a split cell and none for another.
    std::uint8_t children = 0;
    // Truncated signed distance, metres.
    float value = 1.0f;
    // Sum of the integration weights.
    float weight = 1e-6f;
    // Normalised sum of the samples' normals (into the surface); where
    // every sample's normal is its ray (a cloud without normals), the normal
    // of the plane fitted to the samples, on the side of their rays.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Mean position of the samples, or the cell centre.
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Mean colour of the coloured samples.
    std::array<std::uint8_t, 3> color{{0, 0, 0}};

    std::size_t sampleCount() const { return last - first; }
};

// Entries of a hash map looked up lately, by key, in a small direct-mapped
// table: nearby cells ask for the same entries, and the maps' tables are
// much larger than the caches. A remembered entry is valid while the map
// keeps the capacity it had when the entry was taken (the octree's maps are
// never erased from, so their entries move only when the table grows); a
// change of capacity forgets them all. `slot` spreads a key's 64-bit code
// over the 2^Bits slots.
template <class Map, int Bits>
class RecentEntries {
public:
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;

    RecentEntries() : slots(std::size_t(1) << Bits) {}

    // The key's entry when it was remembered since the map last grew.
    Value *recall(const Map &map, const Key &key, std::uint64_t code) {
        if (map.capacity() != capacity) forget(map);
        Slot &slot = slots[slotOf(code)];
        return slot.value && slot.key == key ? slot.value : nullptr;
    }
    // After a lookup or an insertion (which may have grown the map).
    void remember(const Map &map, const Key &key, std::uint64_t code, Value &value) {
        if (map.capacity() != capacity) forget(map);
        slots[slotOf(code)] = {key, &value};
    }
    void forget(const Map &map) {
        std::fill(slots.begin(), slots.end(), Slot{});
        capacity = map.capacity();
    }

private:
    struct Slot {
        Key key{};
        Value *value = nullptr;
    };
    static std::size_t slotOf(std::uint64_t code) {
        return static_cast<std::size_t>((code * 0x9E3779B97F4A7C15ULL) >> (64 - Bits));
    }
    std::vector<Slot> slots;
    std::size_t capacity = 0;
};

class SampleOctree;

// The cells of one level around the lattice corner nearest to a position,
// as the surface queries (SampleOctree::estimateSurface, the vertex
// attributes) walk them from the deepest level up. Each level is looked up
// once per position however many queries ask for it.
class CornerCellQuery {
public:
    // Filled by at() alone (a query is made for every vertex, several
    // times: nothing is initialised that at() does not need).
    struct Level {
        // cornerKeyAt(x, level).
        std::uint64_t corner;
        // The corner is in the corner map with a level of at least this one.
        bool registered;
        // For a registered corner: the keys of cellsAtCorner(corner, level)
        // (at that level), and for each its cell, none where it has none.
        std::size_t count;
        std::array<std::uint64_t, 8> keys;
        std::array<const Cell *, 8> cells;

        CellKey key(std::size_t i, std::int32_t level) const { return {keys[i], level}; }
    };

    CornerCellQuery(const SampleOctree &octree, const Eigen::Vector3f &x);

    const Eigen::Vector3f &position() const { return point; }
    const Level &at(std::int32_t level);
    // SampleOctree::deepestCellLevel of the position, from the same
    // lookups: the cell containing the position has the nearest corner of
    // its level as one of its corners.
    std::int32_t deepestCellLevel();

private:
    const SampleOctree &octree;
    Eigen::Vector3f point;
    // Per axis the position's place on the root cube's edge, as quantize
    // computes it: the same at every level.
    std::array<float, 3> unit{};
    // The levels looked up last; the walks mostly stop at the first or
    // second level they look at. A level that was let go is looked up again.
    static constexpr std::size_t kKept = 4;
    std::array<std::int32_t, kKept> keptLevels{{-1, -1, -1, -1}};
    std::array<Level, kKept> kept;
    std::size_t nextSlot = 0;
};

class SampleOctree {
public:
    using Cells = absl::flat_hash_map<CellKey, Cell, CellKeyHash>;
    // Corner key to the deepest level of the cells that have the corner.
    using CornerLevels = absl::flat_hash_map<std::uint64_t, std::int32_t, CornerKeyHash>;
    using Geometry = isoOctree::Octree<float>::Settings;

    // Reads meshVoxelSize, minCellSamples, splitCellSamples and
    // truncationFactor at each use; keeps the reference.
    explicit SampleOctree(const odometry::SlamParameters &parameters);
    // The leaf table points into the cell map.
    SampleOctree(const SampleOctree &) = delete;
    SampleOctree &operator=(const SampleOctree &) = delete;

    // Indexes the samples (fitting the cube to them), then builds the cells
    // from the root down, the corner map and maxLevel, and balances the
    // tree. Keeps a copy of the samples in the index's order.
    void rebuild(const Samples &samples);

    // The root cube of the last rebuild (centre 0, size 1 before the first).
    const Cube &rootCube() const { return root; }
    // The deepest level of a cell made by the refinement (at least 1).
    std::int32_t maxLevel() const { return deepestLevel; }
    // The root cube and maxLevel as the iso-surface extractor takes them.
    const Geometry &geometry() const { return octreeGeometry; }
    const SampleIndex &index() const { return sampleIndex; }
    const Cells &cells() const { return cellMap; }
    const CornerLevels &cornerLevels() const { return cornerLevelMap; }
    // The sample at a position of the index's order.
    const Sample &orderedSample(std::size_t position) const;
    // All samples of the last rebuild in the index's order: samples close
    // in space lie close in memory.
    const Samples &orderedSampleList() const { return orderedSamples; }
    // Edge length of a cell of the level, in single precision.
    float cellSize(std::int32_t level) const;

    // The cell's record from its samples; registers its eight corners in the
    // corner map. An empty cell starts half its edge length in front of the
    // surface.
    Cell computeCell(const CellKey &cell);
    // Split when the half edge is at least meshVoxelSize, the level below 20
    // and the cell holds more than minCellSamples and at least
    // splitCellSamples samples.
    bool shouldSplit(const CellKey &cell, const Cell &record) const;

    // The deepest level whose cell containing x exists; -1 when none does
    // (only before the first rebuild). Searches the cell levels.
    std::int32_t deepestCellLevel(const Eigen::Vector3f &x) const;
    // The cell that took an earlier observation, where the next one near it
    // is looked for first. Valid until the next rebuild.
    struct IntegrationCursor {
        CellKey key{0, -1};
        Cell *cell = nullptr;
        // The cell's lower lattice corner, and the mask that keeps the bits
        // of a coordinate that the cell's level sets.
        LatticePoint corner{{0, 0, 0}};
        std::uint32_t coordinateMask = 0;
    };
    // Moves the cursor to the deepest cell containing x and returns its
    // level; -1, with the cursor left as it was, when no cell contains x.
    // The cursor's own cell is taken when x lies in it (observations made
    // one after another along neighbouring rays mostly do); otherwise the
    // cell is found in the leaf table.
    std::int32_t locate(const Eigen::Vector3f &x, IntegrationCursor &cursor);
    // Folds the signed distance a with weight b into the cell of the level:
    // the weighted mean of observations clamped to +-(cell edge *
    // truncationFactor).
    void fold(Cell &cell, std::int32_t level, float a, float b);
    // locate, then fold into the cell found. Returns that cell's level (-1
    // when none contains x and the observation is dropped). The cursor
    // changes nothing but where the cell is looked for first; it then holds
    // the cell that took this observation. levelHint, a level that is
    // likely the answer, is accepted for callers that have one: the leaf
    // table needs none.
    std::int32_t integrate(const Eigen::Vector3f &x, float a, float b, IntegrationCursor &cursor);
    std::int32_t integrate(const Eigen::Vector3f &x, float a, float b, std::int32_t levelHint = -1);

    // Value of a corner from the level-L cells around it: the
    // sample-weighted signed distance to the planes of two or more
    // well-sampled cells, else the sum of the cells' values over the sum of
    // their weights, else half the edge of the last cell (0.5 without any).
    float cornerValue(std::uint64_t cornerKey, std::int32_t level) const;

    // The extractor's questions. refineNode answers the cell's split flag
    // (false, with a warning, for a node that is no cell); valueAt the value
    // of the nearest level-20 corner (1.0, with a warning, for a position that
    // is no registered corner).
    bool refineNode(const isoOctree::NodeCoordinates &node) const;
    float valueAt(const std::array<float, 3> &position) const;

    // A local surface estimate near x from the well-sampled cells around
    // the nearest corner of the deepest level that has any within one cell
    // edge: their mean positions and (outward, unit) normals weighted by
    // closeness and sample count. False when no level has such cells; the
    // outputs are then zero.
    bool estimateSurface(const Eigen::Vector3f &x, Eigen::Vector3f &normal, Eigen::Vector3f &position) const;
    // The same for the query's position, sharing its lookups.
    bool estimateSurface(CornerCellQuery &query, Eigen::Vector3f &normal, Eigen::Vector3f &position) const;

private:
    // The unit normal of the least-squares plane through the samples
    // [first, last) of the ordered list (around their mean), turned to the
    // side of their summed normal; that summed normal itself where the
    // samples do not span a plane.
    Eigen::Vector3f fittedPlaneNormal(
        std::uint32_t first, std::uint32_t last, const Eigen::Vector3f &mean, const Eigen::Vector3f &summedNormal) const;
    // computeCell in two: the record from the samples of the range (the
    // cell's own), and the registration of its corners.
    Cell cellStatistics(const CellKey &cell, std::pair<std::size_t, std::size_t> range) const;
    void registerCorners(const CellKey &cell);
    void rebuildCells();
    // Makes the cell, whose samples lie within the given positions of the
    // index, and its subtree as far as shouldSplit splits.
    void makeCell(const CellKey &cell, std::pair<std::size_t, std::size_t> within);
    void balanceCells(std::vector<CellKey> &cellList);
    // Makes the cell, not split, unless it is there; true when it was made.
    // Its samples lie within the given positions of the index.
    bool addCell(const CellKey &cell, std::pair<std::size_t, std::size_t> within);
    // The deepest cell containing the level-20 cell (given by its key);
    // level -1 when none does. Searches the levels of the cell codes.
    CellKey deepestCell(std::uint64_t finestKey) const;
    // Builds the leaf table of the cells just made.
    void buildLeafTable();

    const odometry::SlamParameters &parameters;
    Cube root;
    std::int32_t deepestLevel = 1;
    Geometry octreeGeometry;
    SampleIndex sampleIndex;
    // The samples of the last rebuild in the index's order: every cell's
    // samples lie side by side, and the sums of the cells of every level
    // read them in sequence.
    Samples orderedSamples;
    Cells cellMap;
    // The cells' codes (cellCode) alone: a table an eighth of the cell
    // map's size, for the searches for the deepest cell at a position.
    absl::flat_hash_set<std::uint64_t, CellCodeHash> cellCodes;
    CornerLevels cornerLevelMap;
    // Corners registered lately: a cell shares most corners with the cells
    // made just before it. Emptied with the map.
    RecentEntries<CornerLevels, 12> recentCorners;
    std::vector<CellKey> cellList;
    // The cells the first balancing pass made, which the second visits.
    std::vector<CellKey> madeCells;
    std::vector<CellKey> secondPass;

    // The leaf table: the cells without children in the Morton order of
    // their keys. They partition the cube, so each holds the interval of
    // level-20 keys from its own key up to the next leaf's: the deepest
    // cell containing a position is the last leaf whose key is not above
    // the position's level-20 key. A last entry with key 2^60 and no cell
    // closes the table.
    struct Leaf {
        std::uint64_t key = 0;
        Cell *cell = nullptr;
    };
    std::vector<Leaf> leaves;
    // The leaves with their levels while the table is built.
    struct LeafEntry {
        std::uint64_t key = 0;
        Cell *cell = nullptr;
        std::int32_t level = 0;
    };
    std::vector<LeafEntry> leafEntries;
    std::vector<LeafEntry> leafScratch;
    // For each cell of one level (the buckets) in Morton order, the leaf
    // containing its first level-20 key, and one entry more for the last
    // leaf: the leaf containing a key lies between the entries of the
    // key's bucket and the next.
    std::vector<std::uint32_t> leafBuckets;
    // The bucket of a level-20 key is the key shifted right by this.
    std::uint32_t bucketShift = 60;
    // The children the split cells lack after the balancing's passes.
    std::vector<std::uint8_t> missingChildren;
};

} // namespace reconstruction

#endif
