// Cells of the sample octree: the split and sparse rules, the colour bytes,
// the balanced tree and its corner map against brute-force references, and
// the truncated weighted mean of the integration.

#include "reconstruction/sample_octree.hpp"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace test_sample_octree_cells {

namespace {

using reconstruction::Cell;
using reconstruction::CellKey;
using reconstruction::Sample;
using reconstruction::SampleOctree;
using reconstruction::Samples;

using Index = std::tuple<int, std::int64_t, std::int64_t, std::int64_t>; // level, x, y, z

// The key holds the cell's lower corner in level-20 lattice units, so dropping 20 - level bits of
// each coordinate leaves the cell's place in the grid of its own level. At level 3 the shift is
// 17: lattice x = 393216 = 3 * 2^17 gives x = 3.
Index indexOf(const CellKey &cell) {
    const reconstruction::LatticePoint p = reconstruction::mortonCoordinates(cell.key);
    const int shift = 20 - cell.level;
    return {cell.level, p[0] >> shift, p[1] >> shift, p[2] >> shift};
}

// The inverse of indexOf. The coordinates must lie in [0, 2^level): a negative one would wrap in
// the cast to unsigned, so callers check the bounds of a neighbour before they ask for its key.
CellKey keyOf(const Index &index) {
    const auto [level, x, y, z] = index;
    const int shift = 20 - level;
    return {reconstruction::mortonKey(static_cast<std::uint32_t>(x << shift), static_cast<std::uint32_t>(y << shift),
                static_cast<std::uint32_t>(z << shift)),
        level};
}

// Child c of the cell, as childKeys orders them.
Index childOf(const Index &cell, int c) {
    const auto [level, x, y, z] = cell;
    // The bits of c pick the upper half along x, y and z in turn, lowest bit first: c = 5 (binary
    // 101) gives (2x + 1, 2y, 2z + 1). With c below 8, c >> 2 needs no mask.
    return {level + 1, 2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + (c >> 2)};
}

// The normal equals the ray direction, so cells of such samples count as holding rays only unless
// a test overwrites one of the two. The colour stays at its default.
Sample sampleAt(const Eigen::Vector3f &position) {
    Sample sample;
    sample.position = position;
    sample.normal = Eigen::Vector3f(0, 0, 1);
    sample.rayDirection = Eigen::Vector3f(0, 0, 1);
    sample.distance = 1;
    return sample;
}

// Two samples that make the root cube [0, 1.6]^3 (plus 1e-6).
Samples anchors() {
    return {sampleAt(Eigen::Vector3f(0, 0, 0)), sampleAt(Eigen::Vector3f(1.6f, 1.6f, 1.6f))};
}

// The octree is rebuilt only to give it a root size; the cell handed to shouldSplit is made up, so
// each limit can be tried on its own just at and just past its threshold.
TEST(SampleOctreeCells, SplitRule) {
    struct Case {
        const char *name;
        int level;
        std::size_t samples;
        float voxel;
        unsigned minSamples;
        unsigned splitSamples;
        bool split;
    };
    // The root is 1.6 m (and a micrometre) wide: level 4 has a half edge just
    // above 0.05, level 5 one of 0.025.
    const Case cases[] = {
        {"49 samples", 2, 49, 0.05f, 10, 50, false},
        {"50 samples", 2, 50, 0.05f, 10, 50, true},
        {"half edge at the voxel size", 4, 50, 0.05f, 10, 50, true},
        {"half edge below the voxel size", 5, 5000, 0.05f, 10, 50, false},
        {"level 20", 20, 5000, 0.0f, 10, 50, false},
        {"level 19", 19, 5000, 0.0f, 10, 50, true},
        {"not above minCellSamples", 2, 55, 0.05f, 60, 50, false},
        {"above minCellSamples", 2, 61, 0.05f, 60, 50, true},
    };
    for (const Case &c : cases) {
        odometry::SlamParameters parameters;
        parameters.meshVoxelSize = c.voxel;
        parameters.minCellSamples = c.minSamples;
        parameters.splitCellSamples = c.splitSamples;
        SampleOctree octree(parameters);
        const Samples samples = anchors();
        octree.rebuild(samples);
        Cell cell;
        // The range starts at 7 rather than 0, so a rule that read last alone instead of last -
        // first would see 56 samples in the 49-sample case and split it.
        cell.first = 7;
        cell.last = 7 + c.samples;
        EXPECT_EQ(octree.shouldSplit(CellKey{0, c.level}, cell), c.split) << c.name;
    }
}

// The two counts lie on either side of the sparse limit: under the default parameters a cell of 10
// samples is sparse and one of 11 is not.
TEST(SampleOctreeCells, StatisticsAndSparseRule) {
    for (const std::size_t count : {std::size_t(10), std::size_t(11)}) {
        odometry::SlamParameters parameters;
        SampleOctree octree(parameters);
        Samples samples = anchors();
        Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
        Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
        for (std::size_t i = 0; i < count; ++i) {
            // Inside the level-3 cell [0.4, 0.6)^3.
            Sample s = sampleAt(Eigen::Vector3f(0.41f + 0.01f * i, 0.45f, 0.5f + 0.005f * i));
            // From i = 1 on the normal differs from the ray direction, so the cell does not count
            // as one of rays only, and the normalised sum is expected instead of a fitted plane.
            s.normal = Eigen::Vector3f(0.1f * i, 0, 1);
            // Every other sample coloured; the black ones do not count.
            if (i % 2 == 0) s.color = Eigen::Vector3f(0.2f, 0.4f, 1.0f);
            positionSum += s.position;
            normalSum += s.normal;
            samples.push_back(s);
        }
        octree.rebuild(samples);
        // A level-3 cell has an edge of 1.6 / 8 = 0.2, so 0.45 falls into index 2 on each axis,
        // the cell that holds the samples added above. The two anchors lie in the corner cells and
        // do not disturb the count.
        const CellKey key = reconstruction::cellKeyAt(octree.rootCube(), Eigen::Vector3f(0.45f, 0.45f, 0.45f), 3);
        const Cell cell = octree.computeCell(key);
        EXPECT_EQ(cell.sampleCount(), count);
        EXPECT_EQ(cell.sparse, count <= 10);
        // The mean runs over the coloured samples only: 0.2, 0.4 and 1.0 times 255 give 51, 102
        // and 255. Dividing by all 10 samples, of which 5 are coloured, would halve the bytes.
        EXPECT_EQ(cell.color, (std::array<std::uint8_t, 3>{51, 102, 255}));
        if (cell.sparse) {
            // The centre stands in for the mean.
            EXPECT_TRUE(cell.position.isApprox(Eigen::Vector3f(0.5f, 0.5f, 0.5f), 1e-5f));
        } else {
            EXPECT_TRUE(cell.position.isApprox(positionSum / static_cast<float>(count), 1e-5f));
            EXPECT_TRUE(cell.normal.isApprox(normalSum.normalized(), 1e-5f));
        }
        // An empty cell: half its edge in front of the surface.
        const Cell empty = octree.computeCell(reconstruction::cellKeyAt(octree.rootCube(), Eigen::Vector3f(1, 1, 1), 3));
        EXPECT_EQ(empty.sampleCount(), 0u);
        EXPECT_TRUE(empty.sparse);
        EXPECT_NEAR(empty.value, octree.cellSize(3) / 2, 1e-7f);
        // The tiny starting weight lets real observations take over at once: after one of weight
        // 0.25 the starting value keeps a share of about 4e-6.
        EXPECT_FLOAT_EQ(empty.weight, 1e-6f);
    }
}

// Samples of a cloud without normals carry their rays as normals; a cell
// of them takes the plane through its samples (on the rays' side), since an
// oblique view's rays stand far off the surface's normal. Normals of their
// own are summed as they are, and samples that span no plane keep the rays.
TEST(SampleOctreeCells, NormalOfRaysOnlyCellsIsTheSamplesPlane) {
    const Eigen::Vector3f ray = Eigen::Vector3f(0.6f, 0, 0.8f);
    // The plane z = 0.5 + 0.3 (x - 0.5) has the normal (-0.3, 0, 1) before scaling. Its dot
    // product with the ray is about 0.59, so it already points to the rays' side, yet it stands
    // some 54 degrees off the ray: the two answers cannot be confused.
    const Eigen::Vector3f plane = Eigen::Vector3f(-0.3f, 0, 1).normalized();
    struct Case {
        const char *name;
        bool ownNormals;
        bool onALine;
        Eigen::Vector3f expected;
    };
    const Case cases[] = {
        {"rays on a plane", false, false, plane},
        {"own normals on a plane", true, false, Eigen::Vector3f(0, 0, 1)},
        {"rays on a line", false, true, ray},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::SlamParameters parameters;
        SampleOctree octree(parameters);
        Samples samples = anchors();
        // 25 samples of the plane z = 0.5 + 0.3 (x - 0.5) inside the level-3
        // cell [0.4, 0.6)^3, or 25 along one line of it.
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                // On the line x runs from 0.42 to 0.42 + 24 * 0.0064 = 0.5736 at a fixed y; on the
                // plane both coordinates run from 0.42 to 0.58 in steps of 0.04. Either way z
                // stays between 0.47 and 0.53, so the samples share one level-3 cell.
                const float x = c.onALine ? 0.42f + 0.0064f * static_cast<float>(5 * i + j) : 0.42f + 0.04f * static_cast<float>(i);
                const float y = c.onALine ? 0.45f : 0.42f + 0.04f * static_cast<float>(j);
                Sample s = sampleAt(Eigen::Vector3f(x, y, 0.5f + 0.3f * (x - 0.5f)));
                s.rayDirection = ray;
                s.normal = c.ownNormals ? Eigen::Vector3f(0, 0, 1) : ray;
                samples.push_back(s);
            }
        }
        octree.rebuild(samples);
        const Cell cell = octree.computeCell(reconstruction::cellKeyAt(octree.rootCube(), Eigen::Vector3f(0.45f, 0.45f, 0.45f), 3));
        ASSERT_EQ(cell.sampleCount(), 25u);
        // The fit applies only above the sparse limit, so a sparse cell here would make the check
        // of the normal meaningless.
        ASSERT_FALSE(cell.sparse);
        // For unit vectors the dot product is 1 only when they point the same way. A plane normal
        // on the wrong side would give -1, so this checks the sign as well as the direction.
        EXPECT_NEAR(cell.normal.dot(c.expected), 1.0f, 1e-5f) << cell.normal.transpose();
    }
}

TEST(SampleOctreeCells, ColorBytesLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        std::uint8_t byte;
    };
    // Fractions are cut off, not rounded: 0.5 * 255 = 127.5 gives 127, and 254.9 gives 254. Values
    // outside [0, 1] are clamped to 0 or 255, and NaN becomes 0.
    const Case cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.9f / 255, 0}, {1.5f / 255, 1}, {0.5f, 127}, {254.9f / 255, 254},
        {1.0f, 255}, {3.0f, 255}, {nan, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(reconstruction::colorToBytes(Eigen::Vector3f(c.value, c.value, c.value)),
            (std::array<std::uint8_t, 3>{c.byte, c.byte, c.byte}))
            << c.value;
    }
}

// Samples on a sphere of radius 0.5 and on a small tilted patch, with a few
// far stragglers, seeded.
Samples seededCloud(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gaussian;
    Samples samples;
    for (int i = 0; i < 6000; ++i) {
        // Three independent gaussian coordinates, normalised, give directions spread evenly over
        // the sphere; uniform coordinates would crowd towards the corners of a cube.
        Eigen::Vector3f d;
        for (int k = 0; k < 3; ++k) d[k] = gaussian(random);
        samples.push_back(sampleAt(0.5f * d.normalized()));
    }
    std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
    for (int i = 0; i < 3000; ++i) {
        const float a = uniform(random);
        const float b = uniform(random);
        samples.push_back(sampleAt(Eigen::Vector3f(0.9f + a, 0.3f + b, 0.1f + 0.5f * a)));
    }
    // This lone sample stretches the bounds to x = -1.2, far beyond the sphere's -0.5, which
    // leaves much of the root cube empty and gives the balancing cells without samples to deal
    // with.
    samples.push_back(sampleAt(Eigen::Vector3f(-1.2f, 0.9f, -0.8f)));
    return samples;
}

// Counts samples per cell by brute force, refines from the root by the split rule, and then checks
// that the octree holds those cells, their neighbours, parents and children, and the right corner
// levels. It does not show that the octree holds no further cells;
// CellsAndRecordsMatchPlainComputation compares the whole set.
TEST(SampleOctreeCells, BalancedTreeAndCornerMapMatchBruteForce) {
    for (const std::uint32_t seed : {3u, 4u}) {
        odometry::SlamParameters parameters;
        SampleOctree octree(parameters);
        const Samples samples = seededCloud(seed);
        octree.rebuild(samples);
        const SampleOctree::Cells &cells = octree.cells();
        const float rootSize = octree.rootCube().size;

        // Sample counts of every cell that holds samples, from the level-20
        // lattice points shifted down.
        std::map<Index, std::size_t> counts;
        for (const Sample &s : samples) {
            const reconstruction::LatticePoint p =
                reconstruction::quantize(octree.rootCube(), s.position, 20, false);
            for (int level = 0; level <= 20; ++level) {
                const int shift = 20 - level;
                // A cell's index at a coarser level is a prefix of the level-20 index, so one
                // quantisation serves all levels. Each sample adds one to 21 cells, from the root
                // down to level 20.
                ++counts[{level, p[0] >> shift, p[1] >> shift, p[2] >> shift}];
            }
        }
        const auto countOf = [&counts](const CellKey &cell) {
            // A lookup with find leaves the map as it is; operator[] would add an entry for each
            // empty cell asked about.
            const auto found = counts.find(indexOf(cell));
            return found == counts.end() ? std::size_t(0) : found->second;
        };
        const auto splitByRule = [&](const CellKey &cell) {
            // The limits 0.05, 10 and 50 repeat the default parameters and must follow them if
            // they change. With a root about 2.3 wide, the half edge is about 0.072 at level 4 and
            // 0.036 at level 5, so level-4 cells can split and level-5 cells cannot.
            const double halfEdge = rootSize / std::ldexp(1.0, cell.level) / 2;
            const std::size_t n = countOf(cell);
            return cell.level < 20 && halfEdge >= 0.05f && n > 10 && n >= 50;
        };
        const auto neighboursOf = [](const CellKey &cell) {
            std::vector<CellKey> around;
            const auto [level, x, y, z] = indexOf(cell);
            const std::int64_t n = std::int64_t(1) << level;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dz = -1; dz <= 1; ++dz) {
                        const Index i{level, x + dx, y + dy, z + dz};
                        // Leaves out the cell itself and whatever lies outside the 2^level cells
                        // of an axis. The test comes before keyOf, which cannot take negative
                        // coordinates. An inner cell has 26 neighbours, the root none.
                        if ((dx || dy || dz) && x + dx >= 0 && y + dy >= 0 && z + dz >= 0 && x + dx < n && y + dy < n &&
                            z + dz < n) {
                            around.push_back(keyOf(i));
                        }
                    }
                }
            }
            return around;
        };

        // The refinement from the root, by the rule on brute-force counts.
        std::vector<CellKey> refined = {CellKey{0, 0}};
        // Starts at 1 and not 0, because the octree reports a maximum level of 1 even when the
        // root is its only cell.
        int deepest = 1;
        // The list grows while it is walked, so the loop goes by index and reads the size anew
        // each time; iterators would be invalidated by push_back.
        for (std::size_t i = 0; i < refined.size(); ++i) {
            deepest = std::max(deepest, refined[i].level);
            if (!splitByRule(refined[i])) continue;
            for (int c = 0; c < 8; ++c) refined.push_back(keyOf(childOf(indexOf(refined[i]), c)));
        }
        EXPECT_EQ(octree.maxLevel(), deepest);
        // Makes sure that the seeded cloud refines at all, since a shallow tree would pass the
        // checks below with little to test.
        EXPECT_GE(deepest, 4);
        EXPECT_EQ(octree.geometry().maxDepth, deepest);
        EXPECT_EQ(octree.geometry().size, rootSize);

        std::size_t refinedSplits = 0;
        for (const CellKey &cell : refined) {
            const auto found = cells.find(cell);
            ASSERT_NE(found, cells.end());
            // Checked in one direction only: a cell that the rule leaves whole may still be split,
            // because balancing needed a finer cell inside it.
            if (splitByRule(cell)) {
                EXPECT_TRUE(found->second.split);
                ++refinedSplits;
            }
            // Two rings of same-level neighbours.
            for (const CellKey &n : neighboursOf(cell)) {
                ASSERT_TRUE(cells.count(n)) << "level " << n.level;
                // Neighbours of the neighbours reach two cells away on each axis, so together the
                // loops cover the 5 x 5 x 5 block around the cell, cut at the cube's faces.
                for (const CellKey &m : neighboursOf(n)) EXPECT_TRUE(cells.count(m)) << "level " << m.level;
            }
        }
        EXPECT_GT(refinedSplits, 10u);

        // For each corner, the deepest level among the cells that touch it. Corners are keyed in
        // level-20 units, so a large cell and a small one that meet at a point give the same key.
        std::map<std::uint64_t, int> cornerLevels;
        for (const auto &[key, cell] : cells) {
            // Balancing adds neighbours at levels that exist already, so it must not make the tree
            // deeper than the refinement did.
            EXPECT_LE(key.level, deepest);
            EXPECT_EQ(cell.sampleCount(), countOf(key));
            EXPECT_EQ(cell.sparse, countOf(key) <= 10);
            if (key.level > 0) {
                const auto [level, x, y, z] = indexOf(key);
                // Halving the non-negative coordinates undoes childOf: x = 6 and x = 7 both belong
                // to parent 3.
                const auto parent = cells.find(keyOf({level - 1, x / 2, y / 2, z / 2}));
                ASSERT_NE(parent, cells.end());
                EXPECT_TRUE(parent->second.split);
            }
            if (cell.split) {
                for (int c = 0; c < 8; ++c) EXPECT_TRUE(cells.count(keyOf(childOf(indexOf(key), c))));
            }
            const reconstruction::LatticePoint lower = reconstruction::mortonCoordinates(key.key);
            // The edge of the cell in lattice units: 2^20 for the root, 32768 at level 5. Corners
            // on the cube's upper faces therefore have the coordinate 2^20, one past the last
            // lattice cell, and the corner keys must have room for it.
            const std::uint32_t edge = 1u << (20 - key.level);
            for (int c = 0; c < 8; ++c) {
                const std::uint64_t corner = reconstruction::mortonKey(
                    lower[0] + (c & 1) * edge, lower[1] + ((c >> 1) & 1) * edge, lower[2] + (c >> 2) * edge);
                // try_emplace inserts the level only for a new corner and otherwise returns the
                // entry that is there, so the maximum below works on either.
                int &level = cornerLevels.try_emplace(corner, key.level).first->second;
                level = std::max(level, key.level);
            }
        }
        // Equal sizes, together with finding each expected corner below, prove that the two maps
        // hold the same corners.
        EXPECT_EQ(octree.cornerLevels().size(), cornerLevels.size());
        for (const auto &[corner, level] : cornerLevels) {
            const auto found = octree.cornerLevels().find(corner);
            ASSERT_NE(found, octree.cornerLevels().end());
            EXPECT_EQ(found->second, level);
        }
    }
}

// The record of a cell computed plainly: the cell's samples found by a scan
// of the index's keys, every sum taken in the index's order, the plane
// fitted with full matrix products.
Cell plainRecord(const SampleOctree &octree, const CellKey &key, unsigned minCellSamples) {
    const std::vector<std::uint64_t> &keys = octree.index().keys();
    // Each level below the cell's takes three bits of the key, one per axis. Masking them off
    // leaves the cell's own prefix: at level 3 the low 51 bits go, at level 20 none. The root
    // drops 60 bits, so all level-20 keys match it.
    const int lowBits = 3 * (20 - key.level);
    const std::uint64_t mask = lowBits >= 64 ? 0 : ~((std::uint64_t(1) << lowBits) - 1);
    Cell record;
    for (const std::uint64_t k : keys) {
        // The first count takes the keys before the cell, the second those before or inside it,
        // which gives the half-open range [first, last) in the sorted index. With four keys before
        // the cell and three inside it, the range is [4, 7).
        if ((k & mask) < (key.key & mask)) ++record.first;
        if ((k & mask) <= (key.key & mask)) ++record.last;
    }
    // The centre is the position of a cell with too few samples; the mean replaces it below once
    // there are enough.
    record.position = reconstruction::cellPosition(octree.rootCube(), key, 0.5f);
    if (record.first == record.last) {
        record.value = static_cast<float>(static_cast<double>(octree.cellSize(key.level)) * 0.5);
        return record;
    }
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    std::size_t colored = 0;
    // One sample whose normal differs from its ray is enough to rule out the plane fit for the
    // whole cell. The comparison is exact, so the normal must be a plain copy of the ray to count
    // as one.
    bool normalsAreRays = true;
    for (std::uint32_t i = record.first; i < record.last; ++i) {
        const Sample &sample = octree.orderedSample(i);
        positionSum += sample.position;
        normalSum += sample.normal;
        normalsAreRays = normalsAreRays && sample.normal == sample.rayDirection;
        if (sample.color.squaredNorm() > 0.0f) {
            ++colored;
            colorSum += sample.color;
        }
    }
    const float n = static_cast<float>(record.sampleCount());
    if (n > static_cast<float>(minCellSamples)) {
        record.position = positionSum / n;
        const float length = normalSum.norm();
        // Normals that cancel out give a sum of length zero, which is kept as it is; dividing by
        // the length would fill the normal with NaN.
        record.normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
        if (normalsAreRays) {
            Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
            for (std::uint32_t i = record.first; i < record.last; ++i) {
                // The difference is taken in float and only then widened to double. The test
                // compares bit for bit, so moving the cast would change the rounding and could
                // break the match.
                const Eigen::Vector3d d = (octree.orderedSample(i).position - record.position).cast<double>();
                scatter += d * d.transpose();
            }
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
            const Eigen::Vector3d &spread = solver.eigenvalues();
            // Eigen sorts the eigenvalues in increasing order. They are sums of squares, so the
            // samples must spread at least twice as far along the middle axis as across the plane,
            // and at least a tenth as far as along the longest axis. Spreads of (0.01, 0.05, 1)
            // make a plane; (0, 0.005, 1) is nearly a line and keeps the mean of the rays.
            if (solver.info() == Eigen::Success && spread(1) >= 4.0 * spread(0) && spread(1) >= 0.01 * spread(2)) {
                Eigen::Vector3f fitted = solver.eigenvectors().col(0).cast<float>();
                // The sign of an eigenvector is arbitrary, so the normal is turned to the side of
                // the mean ray.
                if (fitted.dot(record.normal) < 0.0f) fitted = -fitted;
                record.normal = fitted;
            }
        }
        record.sparse = false;
    }
    record.colored = colored > 0;
    // Sparse cells get their colour here too. Without coloured samples the divisor is 1 rather
    // than 0, so the zero sum gives black instead of NaN.
    record.color = reconstruction::colorToBytes(colorSum / static_cast<float>(std::max<std::size_t>(colored, 1)));
    return record;
}

// The build skips the lookups of neighbours whose existence the tree already
// tells and sums each cell's samples from the range of its parent: the cells
// must be those of the plain balancing (both passes over all cells, every
// neighbour looked up), with the plainly computed records.
TEST(SampleOctreeCells, CellsAndRecordsMatchPlainComputation) {
    struct Case {
        const char *name;
        bool ownNormals;
        bool colored;
        // Samples strewn over the cube, most alone in their cells, and
        // small dense clusters, which split deep among shallow cells.
        bool strewn;
        // Finer cells give deeper trees and more balancing around them.
        float voxelSize;
    };
    const Case cases[] = {
        {"own normals, uncoloured", true, false, false, 0.05f},
        {"rays as normals, coloured", false, true, false, 0.05f},
        {"rays as normals, coloured, strewn", false, true, true, 0.05f},
        {"own normals, coloured, strewn, fine", true, true, true, 0.004f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::SlamParameters parameters;
        parameters.meshVoxelSize = c.voxelSize;
        SampleOctree octree(parameters);
        Samples samples = seededCloud(5);
        std::mt19937 random(6);
        std::uniform_real_distribution<float> uniform(-1.2f, 1.2f);
        std::normal_distribution<float> gaussian(0.0f, 0.01f);
        for (int i = 0; c.strewn && i < 400; ++i) {
            const Eigen::Vector3f at(uniform(random), uniform(random), uniform(random));
            samples.push_back(sampleAt(at));
            // Every tenth strewn sample gets a cluster of 80 samples around it, 40 clusters in
            // all. Each holds more than the 50 samples a split needs, so it can refine on its own
            // amid shallow cells.
            if (i % 10 != 0) continue;
            for (int j = 0; j < 80; ++j) {
                samples.push_back(sampleAt(at + Eigen::Vector3f(gaussian(random), gaussian(random), gaussian(random))));
            }
        }
        const Eigen::Vector3f camera(0.2f, -0.1f, -3.0f);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            Sample &s = samples[i];
            s.rayDirection = (s.position - camera).normalized();
            // The ray is copied unchanged, so the exact comparison of normal and ray recognises
            // these cells as holding rays only. With normals of their own, the samples take the
            // direction from the origin instead.
            s.normal = c.ownNormals ? Eigen::Vector3f(s.position.normalized()) : s.rayDirection;
            // Every third one black: no colour.
            if (c.colored && i % 3 != 0) {
                s.color = Eigen::Vector3f(0.1f + 0.2f * (i % 4), 0.5f, i % 5 == 0 ? 0.0f : 0.9f);
            }
        }
        octree.rebuild(samples);
        const SampleOctree::Cells &cells = octree.cells();

        // The plain build: the refinement, two balancing passes over all
        // cells, then the children of the split cells.
        std::map<Index, bool> plain; // cell, split
        std::vector<CellKey> refined = {CellKey{0, 0}};
        for (std::size_t i = 0; i < refined.size(); ++i) {
            const Cell record = plainRecord(octree, refined[i], parameters.minCellSamples);
            // The rule itself comes from the octree, as SplitRule tests it separately; only its
            // input, the sample range, is computed independently here.
            const bool split = octree.shouldSplit(refined[i], record);
            plain[indexOf(refined[i])] = split;
            if (!split) continue;
            for (int k = 0; k < 8; ++k) refined.push_back(keyOf(childOf(indexOf(refined[i]), k)));
        }
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<Index> visited;
            // Each pass works on a snapshot of the cells. Cells added during a pass get their
            // neighbours in the next one, so two passes give two rings; walking the growing map
            // instead could spread the rings further within one pass.
            for (const auto &entry : plain) visited.push_back(entry.first);
            for (const Index &cell : visited) {
                const auto [level, x, y, z] = cell;
                const std::int64_t n = std::int64_t(1) << level;
                for (int d = 0; d < 27; ++d) {
                    // The three base-3 digits of d, less one, are the offsets: d = 5 gives (1, 0,
                    // -1), and d = 13 gives (0, 0, 0), the cell itself, which is skipped below.
                    const Index b{level, x + d % 3 - 1, y + d / 3 % 3 - 1, z + d / 9 - 1};
                    const auto [bl, bx, by, bz] = b;
                    const bool inside = bx >= 0 && by >= 0 && bz >= 0 && bx < n && by < n && bz < n;
                    if (d == 13 || !inside || plain.count(b)) continue;
                    plain[b] = false;
                    // A new cell needs its chain of parents, all of them split. The walk marks
                    // each ancestor as split and stops after the first that was there already,
                    // since the ancestors of an existing cell exist and are split. If a level-5
                    // cell is added inside a level-3 leaf, level 4 is created, level 3 turns from
                    // leaf to split, and the walk ends.
                    for (Index a = b; std::get<0>(a) > 0;) {
                        a = {std::get<0>(a) - 1, std::get<1>(a) / 2, std::get<2>(a) / 2, std::get<3>(a) / 2};
                        const bool there = plain.count(a) > 0;
                        plain[a] = true;
                        if (there) break;
                    }
                }
            }
        }
        std::vector<Index> split;
        for (const auto &[cell, isSplit] : plain) {
            if (isSplit) split.push_back(cell);
        }
        for (const Index &cell : split) {
            // Completes the eight children of each split cell, since the balancing adds only the
            // one child on the way to a neighbour. try_emplace keeps the flags of children that
            // exist already, and the new ones are leaves, so one round is enough.
            for (int k = 0; k < 8; ++k) plain.try_emplace(childOf(cell, k), false);
        }

        // With equal sizes, finding each cell of the octree in the plain tree proves that the two
        // sets are the same.
        ASSERT_EQ(cells.size(), plain.size());
        std::size_t sparseWithSamples = 0;
        for (const auto &[key, cell] : cells) {
            const auto found = plain.find(indexOf(key));
            ASSERT_NE(found, plain.end());
            EXPECT_EQ(cell.split, found->second);
            // One bit per child: a split cell has all eight, a leaf none.
            EXPECT_EQ(cell.children, cell.split ? 0xff : 0);
            const Cell expected = plainRecord(octree, key, parameters.minCellSamples);
            EXPECT_EQ(cell.first, expected.first);
            EXPECT_EQ(cell.last, expected.last);
            EXPECT_EQ(cell.sparse, expected.sparse);
            EXPECT_EQ(cell.colored, expected.colored);
            EXPECT_EQ(cell.value, expected.value);
            EXPECT_EQ(cell.weight, expected.weight);
            // Bit for bit.
            EXPECT_EQ(cell.normal, expected.normal) << cell.normal.transpose() << " / " << expected.normal.transpose();
            EXPECT_EQ(cell.position, expected.position);
            EXPECT_EQ(cell.color, expected.color);
            if (cell.sparse && cell.sampleCount() > 0) ++sparseWithSamples;
        }
        // Guards against a cloud without sparse cells that hold samples, whose records would then
        // go untested.
        EXPECT_GT(sparseWithSamples, c.strewn ? 50u : 0u);
    }
}

// Neither an empty cloud nor 30 samples reach the 50 needed to split the root, yet the maximum
// level is still reported as 1.
TEST(SampleOctreeCells, RootAloneHasMaxLevelOne) {
    odometry::SlamParameters parameters;
    for (const std::size_t count : {std::size_t(0), std::size_t(30)}) {
        SampleOctree octree(parameters);
        Samples samples;
        for (std::size_t i = 0; i < count; ++i) samples.push_back(sampleAt(Eigen::Vector3f(0.01f * i, 0, 0)));
        octree.rebuild(samples);
        ASSERT_EQ(octree.cells().size(), 1u);
        const Cell &root = octree.cells().at(CellKey{0, 0});
        EXPECT_FALSE(root.split);
        EXPECT_EQ(octree.maxLevel(), 1);
        EXPECT_EQ(octree.geometry().maxDepth, 1);
        EXPECT_EQ(octree.cornerLevels().size(), 8u);
        if (count == 0) {
            // No samples: the cube before the rebuild, and an empty root.
            EXPECT_EQ(octree.rootCube().size, 1.0f);
            EXPECT_FLOAT_EQ(root.value, 0.5f);
        }
    }
}

TEST(SampleOctreeCells, IntegrateIsTruncatedWeightedMean) {
    odometry::SlamParameters parameters;
    parameters.truncationFactor = 1.5f;
    SampleOctree octree(parameters);
    const Samples samples = seededCloud(9);
    octree.rebuild(samples);
    // A sample of the sphere, so it lies inside the cube, while the second position lies far
    // beyond its faces and tests the clamping.
    const Eigen::Vector3f inside = samples[17].position;
    const Eigen::Vector3f outside(5, -7, 0.2f);
    for (const Eigen::Vector3f &x : {inside, outside}) {
        // The deepest cell containing x (positions outside the cube clamp
        // onto its boundary cells).
        int level = 0;
        for (int l = 0; l <= octree.maxLevel(); ++l) {
            if (octree.cells().count(reconstruction::cellKeyAt(octree.rootCube(), x, l))) level = l;
        }
        EXPECT_EQ(octree.deepestCellLevel(x), level);
        const CellKey key = reconstruction::cellKeyAt(octree.rootCube(), x, level);
        // A copy, since integrate changes the stored cell and the expected mean starts from its
        // state before the observations.
        const Cell before = octree.cells().at(key);
        // The limit is the edge of the cell times the truncation factor, so it differs between
        // levels. At level 5 of a cube about 2.3 wide it is about 0.072 * 1.5 = 0.108, and the
        // observation of 5.0 counts as 0.108.
        const double truncation = octree.rootCube().size / std::ldexp(1.0, level) * 1.5;
        const std::vector<std::pair<float, float>> observations = {
            {0.0f, 0.7f}, {0.01f, 0.2f}, {-0.02f, 0.1f}, {5.0f, 0.3f}, {-5.0f, 0.05f}, {0.003f, 1.2f}};
        double numerator = static_cast<double>(before.value) * before.weight;
        double denominator = before.weight;
        for (const auto &[a, b] : observations) {
            octree.integrate(x, a, b);
            // The distance is cut in size but keeps its sign, and a truncated observation still
            // counts with its full weight b. The running sums start from the cell's own value and
            // weight, so the result is one weighted mean over everything.
            numerator += std::copysign(std::min<double>(std::abs(a), truncation), a == 0 ? 1.0 : a) * b;
            denominator += b;
        }
        const Cell &after = octree.cells().at(key);
        EXPECT_NEAR(after.weight, denominator, 1e-5);
        EXPECT_NEAR(after.value, numerator / denominator, 1e-5 * truncation);
    }
}

// Tries each hint for each position: the level returned and the cell changed must be those of a
// search through all levels, even for hints that no cell of the tree can have.
TEST(SampleOctreeCells, LevelHintChangesOnlyWhereTheSearchStarts) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    const Samples samples = seededCloud(9);
    octree.rebuild(samples);
    std::mt19937 random(13);
    std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
    std::vector<Eigen::Vector3f> positions;
    // Every 450th of the 9001 samples gives 21 positions, from the sphere, the patch and, with
    // index 9000, the lone far sample.
    for (std::size_t i = 0; i < samples.size(); i += 450) positions.push_back(samples[i].position);
    // Some outside the cube, which clamp onto its boundary cells.
    for (int i = 0; i < 20; ++i) positions.emplace_back(uniform(random), uniform(random), uniform(random));
    for (const Eigen::Vector3f &x : positions) {
        int deepest = 0;
        for (int l = 0; l <= octree.maxLevel(); ++l) {
            if (octree.cells().count(reconstruction::cellKeyAt(octree.rootCube(), x, l))) deepest = l;
        }
        const CellKey key = reconstruction::cellKeyAt(octree.rootCube(), x, deepest);
        // Hints above, at and below the answer, and beyond the tree.
        for (int hint = -1; hint <= octree.maxLevel() + 1; ++hint) {
            // The weight is read anew for each hint, because the previous round has already added
            // to it. The exact comparison then shows that the observation went into this cell
            // once.
            const float weight = octree.cells().at(key).weight;
            EXPECT_EQ(octree.integrate(x, 0.01f, 0.25f, hint), deepest) << "hint " << hint;
            EXPECT_EQ(octree.cells().at(key).weight, weight + 0.25f) << "hint " << hint;
        }
    }
}

TEST(SampleOctreeCells, CursorChangesOnlyWhereTheCellIsLookedFor) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    const Samples samples = seededCloud(9);
    octree.rebuild(samples);
    std::mt19937 random(17);
    std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
    std::vector<Eigen::Vector3f> positions;
    // Runs of nearby positions (the cursor's cell taken again), jumps, and
    // positions outside the cube.
    for (std::size_t i = 0; i < samples.size(); i += 150) {
        positions.push_back(samples[i].position);
        // The shift is about 5 mm long, small beside a finest cell edge of some 7 cm, so the
        // second position of a pair mostly falls into the cell that the cursor already holds.
        positions.push_back(samples[i].position + Eigen::Vector3f(0.004f, -0.003f, 0.002f));
    }
    for (int i = 0; i < 20; ++i) positions.emplace_back(uniform(random), uniform(random), uniform(random));
    SampleOctree::IntegrationCursor cursor;
    for (const Eigen::Vector3f &x : positions) {
        int deepest = 0;
        for (int l = 0; l <= octree.maxLevel(); ++l) {
            if (octree.cells().count(reconstruction::cellKeyAt(octree.rootCube(), x, l))) deepest = l;
        }
        const CellKey key = reconstruction::cellKeyAt(octree.rootCube(), x, deepest);
        const float weight = octree.cells().at(key).weight;
        EXPECT_EQ(octree.integrate(x, 0.01f, 0.25f, cursor), deepest);
        EXPECT_EQ(octree.cells().at(key).weight, weight + 0.25f);
        EXPECT_EQ(cursor.key, key);
        // The cursor must point at the very cell stored in the map, not at a copy, because later
        // observations are added through it.
        EXPECT_EQ(cursor.cell, &octree.cells().at(key));
    }
}


TEST(SampleOctreeCells, LeafTableFindsTheCellOfTheLevelSearch) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    SampleOctree::IntegrationCursor cursor;
    // Without a tree there is no cell to find: locate reports -1 and leaves the cursor without a
    // cell.
    EXPECT_EQ(octree.locate(Eigen::Vector3f(0, 0, 0), cursor), -1) << "before the first rebuild";
    EXPECT_EQ(cursor.cell, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A tree of a few levels, whose leaves the table finds in one step; one
    // of many levels, where it searches among the leaves of a bucket; and
    // the root alone.
    Samples clustered = seededCloud(9);
    std::mt19937 random(21);
    std::uniform_real_distribution<float> within(0.0f, 0.002f);
    // 4000 samples within a square of 2 mm, together with the voxel size of 1e-5, drive the
    // splitting many levels deeper than the rest of the cloud.
    for (int i = 0; i < 4000; ++i) clustered.push_back(sampleAt(Eigen::Vector3f(0.3f + within(random), within(random), 0.1f)));
    for (const auto &[samples, voxel] : {std::pair(seededCloud(9), 0.05f), std::pair(clustered, 1e-5f),
             std::pair(anchors(), 0.05f)}) {
        parameters.meshVoxelSize = voxel;
        // The same octree is rebuilt for each cloud, so the table must describe the new tree
        // alone, with nothing left from the one before.
        octree.rebuild(samples);
        const reconstruction::Cube &cube = octree.rootCube();
        std::vector<Eigen::Vector3f> positions;
        for (std::size_t i = 0; i < samples.size(); i += 97) positions.push_back(samples[i].position);
        // Every leaf's centre, lower corner and the float just below that
        // corner on each axis (in the cell before, or outside the cube).
        for (const auto &[key, cell] : octree.cells()) {
            // Split cells are skipped since all their children exist, so a position inside one
            // belongs to a deeper cell.
            if (cell.split) continue;
            positions.push_back(reconstruction::cellPosition(cube, key, 0.5f));
            const Eigen::Vector3f corner = reconstruction::cellPosition(cube, key, 0.0f);
            positions.push_back(corner);
            // Stepping towards -10 moves each coordinate to the next smaller float, as long as it
            // lies above -10. That is the closest a position can come to the boundary from the
            // other side, where a rounding difference between the two searches would show.
            positions.push_back(corner.unaryExpr([](float v) { return std::nextafter(v, -10.0f); }));
        }
        const Eigen::Vector3f half = Eigen::Vector3f::Constant(cube.size / 2);
        // The cube's extreme corners, positions far outside and NaN coordinates have no cell that
        // plainly contains them; what counts is that locate agrees with deepestCellLevel and
        // cellKeyAt on each.
        for (const Eigen::Vector3f &x : {Eigen::Vector3f(cube.center + half), Eigen::Vector3f(cube.center - half),
                 Eigen::Vector3f(50, -50, 0), Eigen::Vector3f(cube.center.x(), 1e9f, -1e9f), Eigen::Vector3f(nan, 0, 0),
                 Eigen::Vector3f(nan, nan, nan), Eigen::Vector3f(0, nan, -2)}) {
            positions.push_back(x);
        }
        // A cursor carried from position to position (taken again or moved)
        // and a new one for each must both find the plain search's cell.
        SampleOctree::IntegrationCursor carried;
        for (const Eigen::Vector3f &x : positions) {
            const int level = octree.deepestCellLevel(x);
            ASSERT_GE(level, 0);
            const CellKey key = reconstruction::cellKeyAt(cube, x, level);
            const Cell *cell = &octree.cells().at(key);
            SampleOctree::IntegrationCursor fresh;
            // The fresh cursor has to find its cell from nothing, while the carried one still
            // holds the cell of the previous position and must notice when the new position has
            // left it.
            for (SampleOctree::IntegrationCursor *c : {&fresh, &carried}) {
                EXPECT_EQ(octree.locate(x, *c), level) << x.transpose();
                EXPECT_EQ(c->key, key) << x.transpose();
                EXPECT_EQ(c->cell, cell) << x.transpose();
            }
        }
    }
}

} // namespace

} // namespace test_sample_octree_cells
