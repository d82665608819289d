// Lattice keys of the sample octree against brute-force references: bit by
// bit interleaving, integer lattice arithmetic and linear scans.

#include "reconstruction/sample_octree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace test_sample_octree_keys {

namespace {

using reconstruction::CellKey;
using reconstruction::Cube;
using reconstruction::LatticePoint;

// Bit j of x, y and z goes to bits 3j, 3j + 1 and 3j + 2: (1, 0, 1) gives 5 and (2, 0, 0) gives 8.
// The loop covers 21 bits because a corner coordinate may equal 2^20, one more bit than a cell's
// lower corner needs. Slow on purpose: the reference must not share shortcuts with mortonKey.
std::uint64_t interleaveBitByBit(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint64_t key = 0;
    const std::uint32_t coordinates[3] = {x, y, z};
    for (int j = 0; j <= 20; ++j) {
        // Widened to 64 bits before the shift, which reaches 3 * 20 + 2 = 62.
        for (int i = 0; i < 3; ++i) key |= static_cast<std::uint64_t>((coordinates[i] >> j) & 1u) << (3 * j + i);
    }
    return key;
}

// Takes a cell's index on its own level, 0 to 2^level - 1 per axis, and keys the cell by its lower
// corner on the 2^20 lattice: index 2 at level 2 becomes 2 << 18. The level must not exceed 20, or
// the shift turns negative.
CellKey cellFromIndex(std::int64_t x, std::int64_t y, std::int64_t z, int level) {
    const int shift = 20 - level;
    return {reconstruction::mortonKey(static_cast<std::uint32_t>(x << shift), static_cast<std::uint32_t>(y << shift),
                static_cast<std::uint32_t>(z << shift)),
        level};
}

// Makes cell lists comparable regardless of order. Duplicates collapse here, so a caller that
// cares about them has to compare sizes as well.
template <class List>
std::set<std::pair<std::uint64_t, int>> asSet(const List &cells) {
    std::set<std::pair<std::uint64_t, int>> set;
    for (const CellKey &c : cells) set.insert({c.key, c.level});
    return set;
}

TEST(SampleOctreeKeys, MortonKeysInterleaveAndRoundTrip) {
    std::mt19937 random(5);
    // The extremes first: 2^20 has bit 20 alone, and 2^20 - 1 has all the bits below it.
    std::vector<LatticePoint> points = {{0, 0, 0}, {1u << 20, 1u << 20, 1u << 20}, {1u << 20, 0, 7}, {(1u << 20) - 1, 3, 1u << 19}};
    for (int k = 0; k < 500; ++k) {
        LatticePoint p;
        // The modulus is 2^20 + 1 so that the far face itself, coordinate 2^20, can be drawn.
        for (std::uint32_t &c : p) c = static_cast<std::uint32_t>(random() % ((1u << 20) + 1));
        points.push_back(p);
    }
    for (const LatticePoint &p : points) {
        const std::uint64_t key = reconstruction::mortonKey(p);
        EXPECT_EQ(key, interleaveBitByBit(p[0], p[1], p[2]));
        EXPECT_EQ(reconstruction::mortonCoordinates(key), p);
        // Three coordinates of 21 bits fill bits 0 to 62, so the top bit must stay clear.
        EXPECT_EQ(key >> 63, 0u);
    }
    // The far corner sets the bits above bit 59.
    EXPECT_EQ(reconstruction::mortonKey(1u << 20, 1u << 20, 1u << 20), std::uint64_t(7) << 60);
}

TEST(SampleOctreeKeys, QuantizeClampsToTheCubeAndRoundsCorners) {
    // Spans -1 to 3, -4 to 0 and -1.5 to 2.5. At level 2 a cell has edge 1, which keeps the
    // expected indices below easy to work out.
    const Cube cube{Eigen::Vector3f(1, -2, 0.5f), 4};
    // The far faces: the last cell without rounding, the far corner with it.
    const Eigen::Vector3f far(3, 0, 2.5f);
    for (int level : {1, 3, 20}) {
        // Lower corner of the level's last cell: 7 << 17 at level 3, and 2^20 - 1 at level 20.
        const std::uint32_t last = ((1u << level) - 1) << (20 - level);
        EXPECT_EQ(reconstruction::quantize(cube, far, level, false), (LatticePoint{last, last, last}));
        EXPECT_EQ(reconstruction::quantize(cube, far, level, true), (LatticePoint{1u << 20, 1u << 20, 1u << 20}));
    }
    // Outside the cube: clamped onto the boundary cells.
    EXPECT_EQ(reconstruction::quantize(cube, Eigen::Vector3f(-10, 10, 0.6f), 2, false),
        (LatticePoint{0, 3u << 18, 2u << 18}));
    // Rounding may reach plane 4 of 4, so y becomes 2^20 where the cell form stops at index 3. For
    // z, (0.6 + 1.5) / 4 is 0.525, or 2.1 cells, which gives 2 both ways.
    EXPECT_EQ(reconstruction::quantize(cube, Eigen::Vector3f(-10, 10, 0.6f), 2, true), (LatticePoint{0, 1u << 20, 2u << 18}));
    // A point a third of the way: truncated into cell 1 of 4, rounded to corner 1.
    const Eigen::Vector3f third(-1 + 4.0f / 3, -4 + 4.0f / 3, -1.5f + 4.0f / 3);
    EXPECT_EQ(reconstruction::quantize(cube, third, 2, false), (LatticePoint{1u << 18, 1u << 18, 1u << 18}));
    EXPECT_EQ(reconstruction::quantize(cube, third, 2, true), (LatticePoint{1u << 18, 1u << 18, 1u << 18}));
    // At 0.4 of the edge the point lies 1.6 cells in, so the two modes part: truncation gives cell
    // 1, rounding gives corner 2.
    const Eigen::Vector3f nearTwo(-1 + 4 * 0.4f, -4 + 4 * 0.4f, -1.5f + 4 * 0.4f);
    EXPECT_EQ(reconstruction::quantize(cube, nearTwo, 2, false), (LatticePoint{1u << 18, 1u << 18, 1u << 18}));
    EXPECT_EQ(reconstruction::quantize(cube, nearTwo, 2, true), (LatticePoint{2u << 18, 2u << 18, 2u << 18}));
    // The cell of any level is the level-20 cell's ancestor.
    std::mt19937 random(3);
    for (int k = 0; k < 200; ++k) {
        Eigen::Vector3f p;
        // Coordinates run from -2 to just below 4, past the cube on each axis, so the ancestor
        // relation is also checked for clamped points.
        for (int axis = 0; axis < 3; ++axis) p[axis] = -2 + 6 * static_cast<float>(random() % 100000) / 100000;
        const std::uint64_t finest = reconstruction::cellKeyAt(cube, p, 20).key;
        for (int level = 0; level <= 20; ++level) EXPECT_EQ(reconstruction::ancestorAt(finest, level), reconstruction::cellKeyAt(cube, p, level));
    }
    // Positions of cells and corners come back where they were made.
    const CellKey cell = cellFromIndex(2, 0, 3, 2);
    // The fraction 0.5 asks for the middle: indices (2, 0, 3) with edge 1 put the centre 2.5, 0.5
    // and 3.5 from the cube's lower corner.
    const Eigen::Vector3f centre = reconstruction::cellPosition(cube, cell, 0.5f);
    EXPECT_TRUE(centre.isApprox(Eigen::Vector3f(-1 + 2.5f, -4 + 0.5f, -1.5f + 3.5f)));
    EXPECT_EQ(reconstruction::cellKeyAt(cube, centre, 2), cell);
    // Entry 7 is the corner on the upper side of all three axes, here lattice planes (3, 1, 4) of
    // level 2.
    const std::uint64_t corner = reconstruction::cellCornerKeys(cell)[7];
    EXPECT_TRUE(reconstruction::cornerPosition(cube, corner).isApprox(Eigen::Vector3f(2, -3, 2.5f)));
    // The point is off by 0.1 per axis: 3.1, 0.9 and 3.9 cells round back to planes 3, 1 and 4.
    EXPECT_EQ(reconstruction::cornerKeyAt(cube, Eigen::Vector3f(2.1f, -3.1f, 2.4f), 2), corner);
}

// quantize per axis in double as written out: the float 2^L t widened,
// 0.5 added when rounding, truncated, kept below 2^L without rounding.
LatticePoint quantizeInDouble(const Cube &cube, const Eigen::Vector3f &position, int level, bool round) {
    LatticePoint point;
    for (int axis = 0; axis < 3; ++axis) {
        float t = (position[axis] - (cube.center[axis] - cube.size / 2)) / cube.size;
        // The negated comparisons decide where NaN goes: it fails t < 1, becomes 1 and then passes
        // the second test, ending on the far face. Swapping the two lines would send it to 0.
        if (!(t < 1.0f)) t = 1.0f;
        if (!(t > 0.0f)) t = 0.0f;
        // Scaling by a power of two is exact in float, so the only later rounding risk is adding
        // 0.5. In float, the value just below 0.5 plus 0.5 would round up to 1; in double it stays
        // below 1 and truncates to 0.
        const float scaled = static_cast<float>(std::uint64_t(1) << level) * t;
        std::int64_t i = static_cast<std::int64_t>(static_cast<double>(scaled) + (round ? 0.5 : 0.0));
        // t = 1 yields 2^level, a valid corner plane but one past the last cell: at level 2, 4
        // becomes 3.
        if (!round) i = std::min(i, (std::int64_t(1) << level) - 1);
        point[static_cast<std::size_t>(axis)] = static_cast<std::uint32_t>(i << (20 - level));
    }
    return point;
}

TEST(SampleOctreeKeys, QuantizeAndItsFinestFormMatchTheDoubleArithmetic) {
    const Cube cube{Eigen::Vector3f(1, -2, 0.5f), 4};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float lower = -1; // cube.center.x() - size / 2; the same offsets on every axis
    // Edge of a level-20 cell, 2^-18. As a power of two it makes the plane multiples below exact
    // floats.
    const float step = 4.0f / (1 << 20);
    // Offsets from the cube's lower corner, picked where implementations tend to differ: both
    // faces, signed zero, NaN and infinities, tiny values, and floats right beside a lattice
    // plane.
    std::vector<Eigen::Vector3f> offsets = {
        {0, 0, 0}, {4, 4, 4}, {-0.0f, 2, 3.999999f}, {-10, 10, 0.6f}, {nan, 1, 2}, {1, nan, nan}, {inf, -inf, 2},
        {step, 3 * step, 1000 * step}, {std::nextafter(step, 0.0f), std::nextafter(2 * step, 4.0f), 4 - step},
        {std::nextafter(4.0f, 0.0f), std::nextafter(4 - step, 4.0f), std::nextafter(4 - step, 0.0f)},
        {4.0f / 3, 1.6f, 0.4f * 4}, {std::nextafter(0.0f, -1.0f), 1e-30f, -1e-30f}};
    std::mt19937 random(5);
    for (int k = 0; k < 2000; ++k) {
        Eigen::Vector3f p;
        // Runs from -0.5 to 4.5, half a unit beyond both faces of the cube of edge 4.
        for (int axis = 0; axis < 3; ++axis) p[axis] = -0.5f + 5 * static_cast<float>(random() % 1000003) / 1000003;
        offsets.push_back(p);
        // Lattice planes of the finest level and their float neighbours.
        const Eigen::Vector3f plane = step * Eigen::Vector3f(float(random() % (1 << 20)), float(random() % (1 << 20)),
                                                 float(random() % (1 << 20)));
        offsets.push_back(plane);
        offsets.push_back(plane.unaryExpr([](float v) { return std::nextafter(v, -1.0f); }));
    }
    for (const Eigen::Vector3f &offset : offsets) {
        // Moves the offset to the cube's lower corner (-1, -4, -1.5). The sum rounds to float, so
        // a neighbour of a plane may land back on it; both sides receive the same p, so the
        // comparison still holds.
        const Eigen::Vector3f p = offset + Eigen::Vector3f(lower, lower - 3, lower - 0.5f);
        // Level 0 has a single cell, so without rounding the result is the origin whatever the
        // position; 19 and 20 leave the least room for rounding errors.
        for (const int level : {0, 1, 7, 19, 20}) {
            for (const bool round : {false, true}) {
                EXPECT_EQ(reconstruction::quantize(cube, p, level, round), quantizeInDouble(cube, p, level, round))
                    << p.transpose() << " level " << level << " round " << round;
            }
        }
        EXPECT_EQ(reconstruction::quantizeFinest(cube, p), quantizeInDouble(cube, p, 20, false)) << p.transpose();
    }
}

TEST(SampleOctreeKeys, ChildParentNeighbourAndCornerCellsMatchIntegerLattice) {
    for (int level = 0; level <= 3; ++level) {
        const std::int64_t n = std::int64_t(1) << level;
        for (std::int64_t x = 0; x < n; ++x) {
            for (std::int64_t y = 0; y < n; ++y) {
                for (std::int64_t z = 0; z < n; ++z) {
                    const CellKey cell = cellFromIndex(x, y, z, level);
                    // Children: indices 2x + bit 0, 2y + bit 1, 2z + bit 2, in order.
                    const auto children = reconstruction::childKeys(cell);
                    // The loop indexes eight entries, so a shorter list has to end the test here.
                    ASSERT_EQ(children.size(), 8u);
                    for (int c = 0; c < 8; ++c) {
                        // Child c = 5 has bits 1, 0, 1 and so index (2x + 1, 2y, 2z + 1).
                        EXPECT_EQ(children[c], cellFromIndex(2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + ((c >> 2) & 1), level + 1));
                        EXPECT_EQ(reconstruction::parentKey(children[c]), cell);
                    }
                    // Neighbours: all same-level cells at Chebyshev distance 1 inside the cube, dx outermost.
                    std::vector<CellKey> expected;
                    for (int dx = -1; dx <= 1; ++dx) {
                        for (int dy = -1; dy <= 1; ++dy) {
                            for (int dz = -1; dz <= 1; ++dz) {
                                const std::int64_t i = x + dx, j = y + dy, k = z + dz;
                                // Skips the cell itself and anything outside the cube: an inner
                                // cell keeps 26 neighbours, a cell in the cube's corner 7, and the
                                // root none.
                                if ((dx || dy || dz) && i >= 0 && j >= 0 && k >= 0 && i < n && j < n && k < n) {
                                    expected.push_back(cellFromIndex(i, j, k, level));
                                }
                            }
                        }
                    }
                    const auto neighbours = reconstruction::neighbourKeys(cell);
                    // Compared as sequences, so neighbourKeys must keep this loop order as well as
                    // the membership.
                    EXPECT_EQ(std::vector<CellKey>(neighbours.begin(), neighbours.end()), expected);
                    // Every corner of the cell lists the cell among its cells.
                    for (const std::uint64_t corner : reconstruction::cellCornerKeys(cell)) {
                        const auto around = reconstruction::cellsAtCorner(corner, level);
                        EXPECT_EQ(asSet(around).count({cell.key, level}), 1u);
                    }
                }
            }
        }
        // Corner cells: exactly the level's cells that have the corner, by brute force.
        for (std::int64_t x = 0; x <= n; ++x) {
            for (std::int64_t y = 0; y <= n; ++y) {
                for (std::int64_t z = 0; z <= n; ++z) {
                    const int shift = 20 - level;
                    const std::uint64_t corner = reconstruction::mortonKey(static_cast<std::uint32_t>(x << shift),
                        static_cast<std::uint32_t>(y << shift), static_cast<std::uint32_t>(z << shift));
                    std::set<std::pair<std::uint64_t, int>> expected;
                    for (std::int64_t i = 0; i < n; ++i) {
                        for (std::int64_t j = 0; j < n; ++j) {
                            for (std::int64_t k = 0; k < n; ++k) {
                                // Cell i touches planes i and i + 1. At level 1 the middle corner
                                // (1, 1, 1) therefore has 8 cells, (1, 0, 0) has 2 and (0, 0, 0)
                                // has 1.
                                if ((i == x || i + 1 == x) && (j == y || j + 1 == y) && (k == z || k + 1 == z)) {
                                    expected.insert({cellFromIndex(i, j, k, level).key, level});
                                }
                            }
                        }
                    }
                    const auto around = reconstruction::cellsAtCorner(corner, level);
                    EXPECT_EQ(asSet(around), expected);
                    // The set comparison hides a cell listed twice; the size does not.
                    EXPECT_EQ(around.size(), expected.size());
                }
            }
        }
    }
    // Level 20 is the finest the lattice can express, so its cells have no children.
    EXPECT_TRUE(reconstruction::childKeys(cellFromIndex(5, 6, 7, 20)).empty());
}

TEST(SampleOctreeKeys, RangeEqualsLinearScanAndEmptyFitKeepsCube) {
    std::mt19937 random(11);
    reconstruction::Samples samples(3000);
    for (reconstruction::Sample &s : samples) {
        // Clustered, so that many cells are empty and many share keys.
        const float x = static_cast<float>(random() % 40) * 0.05f;
        const float y = static_cast<float>(random() % 7) * 0.3f;
        const float z = static_cast<float>(random() % 1000) * 0.002f;
        s.position = Eigen::Vector3f(x, y, z);
    }
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const Cube cube = index.cube();
    Eigen::Vector3f lowest = samples[0].position;
    Eigen::Vector3f highest = lowest;
    for (const reconstruction::Sample &s : samples) {
        lowest = lowest.cwiseMin(s.position);
        highest = highest.cwiseMax(s.position);
    }
    EXPECT_TRUE(cube.center.isApprox((lowest + highest) / 2, 1e-6f));
    // The edge is the longest side of the bounding box plus a margin of 1e-6.
    EXPECT_NEAR(cube.size, (highest - lowest).maxCoeff() + 1e-6f, 1e-6f);
    ASSERT_EQ(index.keys().size(), samples.size());
    // Cells at any level cover a contiguous span of Morton keys, so in sorted order a cell's
    // samples form one run, which a first and last position can describe.
    EXPECT_TRUE(std::is_sorted(index.keys().begin(), index.keys().end()));
    for (int level : {0, 1, 2, 5, 9, 20}) {
        std::set<std::uint64_t> tried;
        for (std::size_t s = 0; s < samples.size(); s += 97) {
            const CellKey cell = reconstruction::cellKeyAt(cube, samples[s].position, level);
            // Probes often share a cell, at level 0 all of them; each cell needs its linear scan
            // just once.
            if (!tried.insert(cell.key).second) continue;
            std::size_t expectedCount = 0;
            for (const reconstruction::Sample &other : samples) {
                if (reconstruction::cellKeyAt(cube, other.position, level) == cell) ++expectedCount;
            }
            const auto [first, last] = index.range(cell);
            EXPECT_EQ(last - first, expectedCount) << "level " << level;
            for (std::size_t i = first; i < last; ++i) {
                // An equal count could still hide wrong members, so each entry is looked up
                // through order(), which leads from sorted position to sample index, and must lie
                // in the cell.
                EXPECT_EQ(reconstruction::cellKeyAt(cube, samples[index.order()[i]].position, level), cell);
            }
        }
    }
    // A cell without samples has an empty range.
    const auto [first, last] = index.range(reconstruction::cellKeyAt(cube, Eigen::Vector3f(0.01f, 1.9f, 0.5f), 20));
    // Samples have x in steps of 0.05 and y up to 1.8, while a level-20 cell is about 2e-6 wide,
    // so nothing shares the cell of x = 0.01, y = 1.9.
    EXPECT_EQ(first, last);

    reconstruction::SampleIndex empty;
    // The first build gives the index a cube to keep. The second, without samples, must clear the
    // keys yet leave centre and size as they were.
    empty.build(samples, true);
    empty.build(reconstruction::Samples(), true);
    EXPECT_TRUE(empty.cube().center.isApprox(cube.center));
    EXPECT_EQ(empty.cube().size, cube.size);
    EXPECT_TRUE(empty.keys().empty());
}

} // namespace

} // namespace test_sample_octree_keys
