#include "reconstruction/sample_octree.hpp"

#include "core/util/logging.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace reconstruction {

static_assert(sizeof(SampleOctree::Cells::value_type) == 64, "a cell map entry fills one cache line's worth");

namespace {

std::uint32_t levelShift(std::int32_t level) {
    return static_cast<std::uint32_t>(kFinestLevel - level);
}

// 2^L in single precision (exact for every level).
float levelScale(std::int32_t level) {
    return static_cast<float>(std::uint64_t(1) << level);
}

} // namespace

CellKey cellKeyAt(const Cube &cube, const Eigen::Vector3f &position, std::int32_t level) {
    return {mortonKey(quantize(cube, position, level, false)), level};
}

std::uint64_t cornerKeyAt(const Cube &cube, const Eigen::Vector3f &position, std::int32_t level) {
    return mortonKey(quantize(cube, position, level, true));
}

Eigen::Vector3f latticeToWorld(const Cube &cube, const LatticePoint &point, std::int32_t level, float offset) {
    const float scale = 1.0f / levelScale(level);
    Eigen::Vector3f world;
    for (int axis = 0; axis < 3; ++axis) {
        const float index = static_cast<float>(point[static_cast<std::size_t>(axis)] >> levelShift(level));
        world[axis] = (index + offset) * scale * cube.size + (cube.center[axis] - cube.size / 2);
    }
    return world;
}

Eigen::Vector3f cellPosition(const Cube &cube, const CellKey &cell, float offset) {
    return latticeToWorld(cube, mortonCoordinates(cell.key), cell.level, offset);
}

Eigen::Vector3f cornerPosition(const Cube &cube, std::uint64_t cornerKey) {
    return latticeToWorld(cube, mortonCoordinates(cornerKey), kFinestLevel, 0.0f);
}

CellKeyList<8> childKeys(const CellKey &cell) {
    CellKeyList<8> children;
    if (cell.level >= kFinestLevel) return children;
    const int lowest = 57 - 3 * cell.level;
    const std::uint64_t cleared = cell.key & ~(std::uint64_t(7) << lowest);
    for (std::uint64_t c = 0; c < 8; ++c) children.push_back({cleared | c << lowest, cell.level + 1});
    return children;
}

std::array<std::uint64_t, 8> cellCornerKeys(const CellKey &cell) {
    const LatticePoint lower = mortonCoordinates(cell.key);
    const std::uint32_t edge = 1u << levelShift(cell.level);
    // Each axis's two coordinates spread once; the keys are their unions.
    std::array<std::array<std::uint64_t, 2>, 3> spread;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        spread[axis] = {spreadBits(lower[axis]) << axis, spreadBits(lower[axis] + edge) << axis};
    }
    std::array<std::uint64_t, 8> corners;
    for (std::uint32_t c = 0; c < 8; ++c) corners[c] = spread[0][c & 1] | spread[1][(c >> 1) & 1] | spread[2][c >> 2];
    return corners;
}

CellKeyList<26> neighbourKeys(const CellKey &cell) {
    CellKeyList<26> neighbours;
    const LatticePoint lower = mortonCoordinates(cell.key);
    const std::uint32_t shift = levelShift(cell.level);
    const std::int64_t cellsPerAxis = std::int64_t(1) << cell.level;
    // Per axis, the spread coordinates of the cells at offsets -1, 0 and 1,
    // and whether each lies inside the cube.
    std::array<std::array<std::uint64_t, 3>, 3> spread;
    std::array<std::array<bool, 3>, 3> inside;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::int64_t index = lower[axis] >> shift;
        for (std::size_t d = 0; d < 3; ++d) {
            const std::int64_t i = index + static_cast<std::int64_t>(d) - 1;
            inside[axis][d] = i >= 0 && i < cellsPerAxis;
            spread[axis][d] = inside[axis][d] ? spreadBits(static_cast<std::uint64_t>(i) << shift) << axis : 0;
        }
    }
    for (std::size_t dx = 0; dx < 3; ++dx) {
        for (std::size_t dy = 0; dy < 3; ++dy) {
            for (std::size_t dz = 0; dz < 3; ++dz) {
                if (dx == 1 && dy == 1 && dz == 1) continue;
                if (!inside[0][dx] || !inside[1][dy] || !inside[2][dz]) continue;
                neighbours.push_back({spread[0][dx] | spread[1][dy] | spread[2][dz], cell.level});
            }
        }
    }
    return neighbours;
}

CellKey parentKey(const CellKey &cell) {
    VELMORA_ASSERT(cell.level > 0);
    const LatticePoint lower = mortonCoordinates(cell.key);
    const std::uint32_t mask = ~((1u << (levelShift(cell.level) + 1)) - 1u);
    return {mortonKey(lower[0] & mask, lower[1] & mask, lower[2] & mask), cell.level - 1};
}

CellKeyList<8> cellsAtCorner(std::uint64_t cornerKey, std::int32_t level) {
    CellKeyList<8> around;
    const LatticePoint corner = mortonCoordinates(cornerKey);
    const std::uint32_t shift = levelShift(level);
    const std::int64_t cellsPerAxis = std::int64_t(1) << level;
    // Per axis, the spread coordinates of the cells below (l - 1) and above
    // (l) the corner, and whether each lies inside the cube.
    std::array<std::array<std::uint64_t, 2>, 3> spread;
    std::array<std::array<bool, 2>, 3> inside;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::int64_t l = corner[axis] >> shift;
        for (std::size_t side = 0; side < 2; ++side) {
            const std::int64_t i = side ? l : l - 1;
            inside[axis][side] = i >= 0 && i < cellsPerAxis;
            spread[axis][side] = inside[axis][side] ? spreadBits(static_cast<std::uint64_t>(i) << shift) << axis : 0;
        }
    }
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t sx = j & 1;
        const std::size_t sy = (j >> 1) & 1;
        const std::size_t sz = (j >> 2) & 1;
        if (!inside[0][sx] || !inside[1][sy] || !inside[2][sz]) continue;
        around.push_back({spread[0][sx] | spread[1][sy] | spread[2][sz], level});
    }
    return around;
}

std::array<std::uint8_t, 3> colorToBytes(const Eigen::Vector3f &color) {
    std::array<std::uint8_t, 3> bytes;
    for (int i = 0; i < 3; ++i) {
        // The integer part of f is below 1 exactly when f is, and above 254
        // exactly when f is at least 255.
        const float f = color[i] * 255.0f;
        std::uint8_t byte = 0;
        if (f >= 255.0f) {
            byte = 255;
        } else if (f >= 1.0f) {
            byte = static_cast<std::uint8_t>(f);
        }
        bytes[static_cast<std::size_t>(i)] = byte;
    }
    return bytes;
}

void SampleIndex::fitCube(const Samples &samples) {
    if (samples.empty()) return;
    Eigen::Vector3f lowest = samples.front().position;
    Eigen::Vector3f highest = lowest;
    for (const Sample &sample : samples) {
        lowest = lowest.cwiseMin(sample.position);
        highest = highest.cwiseMax(sample.position);
    }
    const Eigen::Vector3f extent = highest - lowest;
    bounds.size = extent.maxCoeff() + 1e-6f;
    bounds.center = (lowest + highest) / 2.0f;
}

void SampleIndex::build(const Samples &samples, bool fit) {
    if (fit) fitCube(samples);
    const std::size_t n = samples.size();
    sampleKeys.resize(n);
    sampleOrder.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        sampleKeys[i] = mortonKey(quantize(bounds, samples[i].position, kFinestLevel, false));
        sampleOrder[i] = i;
    }
    // By key, equal keys by sample index (the cells' sums then run in one
    // order everywhere): a stable least-significant-digit radix sort of the
    // 60-bit keys, 12 bits a pass, from the samples in index order.
    constexpr int kDigitBits = 12;
    constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;
    keyScratch.resize(n);
    orderScratch.resize(n);
    std::vector<std::size_t> counts(kBuckets);
    for (int shift = 0; shift < 60; shift += kDigitBits) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const std::uint64_t key : sampleKeys) ++counts[(key >> shift) & (kBuckets - 1)];
        // Skip a pass that leaves everything in place (all in one bucket).
        if (n > 0 && counts[(sampleKeys[0] >> shift) & (kBuckets - 1)] == n) continue;
        std::size_t start = 0;
        for (std::size_t &count : counts) {
            const std::size_t c = count;
            count = start;
            start += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t to = counts[(sampleKeys[i] >> shift) & (kBuckets - 1)]++;
            keyScratch[to] = sampleKeys[i];
            orderScratch[to] = sampleOrder[i];
        }
        sampleKeys.swap(keyScratch);
        sampleOrder.swap(orderScratch);
    }
}

std::pair<std::size_t, std::size_t> SampleIndex::range(const CellKey &cell) const {
    return range(cell, {0, sampleKeys.size()});
}

std::pair<std::size_t, std::size_t> SampleIndex::range(
    const CellKey &cell, std::pair<std::size_t, std::size_t> within) const {
    const int lowBits = 3 * (kFinestLevel - cell.level);
    const std::uint64_t mask = lowBits >= 64 ? 0 : ~((std::uint64_t(1) << lowBits) - 1);
    const std::uint64_t masked = cell.key & mask;
    const auto begin = sampleKeys.begin() + static_cast<std::ptrdiff_t>(within.first);
    const auto end = sampleKeys.begin() + static_cast<std::ptrdiff_t>(within.second);
    const auto first = std::lower_bound(
        begin, end, masked, [mask](std::uint64_t key, std::uint64_t value) { return (key & mask) < value; });
    // Most cells the balancing adds hold no sample: spare them the second
    // search.
    if (first == end || (*first & mask) != masked) {
        const auto at = static_cast<std::size_t>(first - sampleKeys.begin());
        return {at, at};
    }
    const auto last = std::upper_bound(
        first, end, masked, [mask](std::uint64_t value, std::uint64_t key) { return value < (key & mask); });
    return {static_cast<std::size_t>(first - sampleKeys.begin()), static_cast<std::size_t>(last - sampleKeys.begin())};
}

SampleOctree::SampleOctree(const odometry::SlamParameters &parameters) : parameters(parameters) {
    octreeGeometry.center = {root.center.x(), root.center.y(), root.center.z()};
    octreeGeometry.size = root.size;
    octreeGeometry.maxDepth = deepestLevel;
}

const Sample &SampleOctree::orderedSample(std::size_t position) const {
    return orderedSamples[position];
}

float SampleOctree::cellSize(std::int32_t level) const {
    return root.size / levelScale(level);
}

void SampleOctree::rebuild(const Samples &newSamples) {
    // Cells keep 32-bit sample positions; so many samples (over 200 GiB)
    // never reach here.
    VELMORA_ASSERT(newSamples.size() < (std::size_t(1) << 32));
    sampleIndex.build(newSamples, true);
    const std::vector<std::uint64_t> &order = sampleIndex.order();
    orderedSamples.resize(order.size());
    // The gather reads the samples scattered over a list too large for the
    // caches: each read is asked for a few iterations ahead, both cache
    // lines a sample can straddle.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) {
            const char *const ahead = reinterpret_cast<const char *>(&newSamples[order[i + kAhead]]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(Sample) - 1);
        }
        orderedSamples[i] = newSamples[order[i]];
    }
    rebuildCells();
    buildLeafTable();
}

Eigen::Vector3f SampleOctree::fittedPlaneNormal(
    std::uint32_t first, std::uint32_t last, const Eigen::Vector3f &mean, const Eigen::Vector3f &summedNormal) const {
    // The scatter matrix is symmetric: entry (j, i) sums the same products
    // as (i, j) in the same order, so the six distinct sums are kept, in
    // registers (an Eigen matrix accumulator went through memory every
    // sample), and mirrored.
    double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    for (std::uint32_t i = first; i < last; ++i) {
        const Eigen::Vector3f d = orderedSamples[i].position - mean;
        const double x = d.x();
        const double y = d.y();
        const double z = d.z();
        xx += x * x;
        xy += x * y;
        xz += x * z;
        yy += y * y;
        yz += y * z;
        zz += z * z;
    }
    Eigen::Matrix3d scatter;
    scatter << xx, xy, xz, xy, yy, yz, xz, yz, zz;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    if (solver.info() != Eigen::Success) return summedNormal;
    // Ascending. Samples in a blob or along a line (one row of pixels) leave
    // the plane undetermined: in standard deviation, its second direction
    // must spread the samples at least twice as far as the direction across
    // it and a tenth as far as the first.
    const Eigen::Vector3d &spread = solver.eigenvalues();
    if (!(spread(1) >= 4.0 * spread(0) && spread(1) >= 0.01 * spread(2))) return summedNormal;
    Eigen::Vector3f normal = solver.eigenvectors().col(0).cast<float>();
    if (normal.dot(summedNormal) < 0.0f) normal = -normal;
    return normal;
}

Cell SampleOctree::computeCell(const CellKey &cell) {
    registerCorners(cell);
    return cellStatistics(cell, sampleIndex.range(cell));
}

void SampleOctree::registerCorners(const CellKey &cell) {
    for (const std::uint64_t corner : cellCornerKeys(cell)) {
        if (std::int32_t *level = recentCorners.recall(cornerLevelMap, corner, corner)) {
            *level = std::max(*level, cell.level);
            continue;
        }
        const auto [entry, inserted] = cornerLevelMap.try_emplace(corner, cell.level);
        if (!inserted) entry->second = std::max(entry->second, cell.level);
        recentCorners.remember(cornerLevelMap, corner, corner, entry->second);
    }
}

Cell SampleOctree::cellStatistics(const CellKey &cell, std::pair<std::size_t, std::size_t> range) const {
    Cell record;
    record.first = static_cast<std::uint32_t>(range.first);
    record.last = static_cast<std::uint32_t>(range.second);
    record.position = cellPosition(root, cell, 0.5f);
    if (record.first == record.last) {
        record.value = static_cast<float>(static_cast<double>(cellSize(cell.level)) * 0.5);
        return record;
    }
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    std::size_t colored = 0;
    // A cloud without normals gives its samples their rays as normals
    // (appendKeyFrameSamples): exactly equal.
    bool normalsAreRays = true;
    for (std::uint32_t i = record.first; i < record.last; ++i) {
        const Sample &sample = orderedSample(i);
        positionSum += sample.position;
        normalSum += sample.normal;
        normalsAreRays = normalsAreRays && sample.normal == sample.rayDirection;
        if (sample.color.squaredNorm() > 0.0f) {
            ++colored;
            colorSum += sample.color;
        }
    }
    const float n = static_cast<float>(record.sampleCount());
    if (n > static_cast<float>(parameters.minCellSamples)) {
        record.position = positionSum / n;
        const float length = normalSum.norm();
        record.normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
        // The mean ray stands as far off the surface's normal as the cameras
        // looked obliquely at it (52 degrees on average in the stereo sample
        // room), and the cell's plane, on which the corner values, the
        // surface estimate and the removal of the shell rest, would tilt with
        // it: the plane through the samples themselves is the surface's.
        if (normalsAreRays) record.normal = fittedPlaneNormal(record.first, record.last, record.position, record.normal);
        record.sparse = false;
    }
    record.colored = colored > 0;
    if (colored == 0) colored = 1;
    record.color = colorToBytes(colorSum / static_cast<float>(colored));
    return record;
}

bool SampleOctree::shouldSplit(const CellKey &cell, const Cell &record) const {
    const double halfEdge = static_cast<double>(root.size) / std::ldexp(1.0, cell.level) * 0.5;
    if (static_cast<double>(parameters.meshVoxelSize) > halfEdge || cell.level >= kFinestLevel) return false;
    const std::uint64_t n = record.sampleCount();
    return n > parameters.minCellSamples && n >= parameters.splitCellSamples;
}

void SampleOctree::makeCell(const CellKey &cell, std::pair<std::size_t, std::size_t> within) {
    Cell record = cellStatistics(cell, sampleIndex.range(cell, within));
    record.split = shouldSplit(cell, record);
    record.children = record.split ? 0xff : 0;
    // Every corner of a split cell is the same corner of one of its
    // children, which registers it with its deeper level.
    if (!record.split) registerCorners(cell);
    cellMap.insert_or_assign(cell, record);
    if (!record.split) return;
    const std::pair<std::size_t, std::size_t> samples{record.first, record.last};
    for (const CellKey &child : childKeys(cell)) makeCell(child, samples);
}

void SampleOctree::rebuildCells() {
    // flat_hash_map::clear releases the storage of a table of more than 127
    // slots and empties smaller ones in place. The new tables are sized for
    // as many entries as the last rebuild made: a map growing from empty
    // moves every entry several times.
    const std::size_t cellCount = cellMap.size();
    const std::size_t cornerCount = cornerLevelMap.size();
    cellMap.clear();
    cellMap.reserve(cellCount);
    root = sampleIndex.cube();
    // The deepest level the splitting can reach on this cube (as
    // shouldSplit decides), for the corner map's hash.
    std::int32_t finestLevel = 0;
    while (finestLevel < kFinestLevel &&
           !(static_cast<double>(parameters.meshVoxelSize) >
               static_cast<double>(root.size) / std::ldexp(1.0, finestLevel) * 0.5)) {
        ++finestLevel;
    }
    if (cornerLevelMap.hash_function().level == finestLevel) {
        cornerLevelMap.clear();
    } else {
        cornerLevelMap = CornerLevels(0, CornerKeyHash{finestLevel});
    }
    cornerLevelMap.reserve(cornerCount);
    recentCorners.forget(cornerLevelMap);
    deepestLevel = 1;
    makeCell(CellKey{0, 0}, {0, sampleIndex.keys().size()});
    cellList.clear();
    cellList.reserve(cellMap.size());
    for (const auto &[key, cell] : cellMap) {
        cellList.push_back(key);
        deepestLevel = std::max(deepestLevel, key.level);
    }
    balanceCells(cellList);
    cellCodes.clear();
    cellCodes.reserve(cellMap.size());
    for (const auto &entry : cellMap) cellCodes.insert(cellCode(entry.first));
    octreeGeometry.center = {root.center.x(), root.center.y(), root.center.z()};
    octreeGeometry.size = root.size;
    octreeGeometry.maxDepth = deepestLevel;
}

bool SampleOctree::addCell(const CellKey &cell, std::pair<std::size_t, std::size_t> within) {
    const auto [entry, inserted] = cellMap.try_emplace(cell);
    // Neither step touches the cell map: the entry stays where it is.
    if (inserted) {
        registerCorners(cell);
        entry->second = cellStatistics(cell, sampleIndex.range(cell, within));
    }
    return inserted;
}

namespace {

// The index of the cell among its parent's children (childKeys).
std::uint8_t childBit(const CellKey &cell) {
    return static_cast<std::uint8_t>(1u << ((cell.key >> (3 * levelShift(cell.level))) & 7));
}

// The cells the balancing looked up lately: nearby cells ask for the same
// parents.
class RecentCells {
public:
    Cell *find(SampleOctree::Cells &cells, const CellKey &key) {
        if (Cell *cell = entries.recall(cells, key, cellCode(key))) return cell;
        const auto found = cells.find(key);
        if (found == cells.end()) return nullptr;
        entries.remember(cells, key, cellCode(key), found->second);
        return &found->second;
    }
    // After an insertion into the map, which may have grown it.
    void remember(SampleOctree::Cells &cells, const CellKey &key, Cell &cell) {
        entries.remember(cells, key, cellCode(key), cell);
    }

private:
    RecentEntries<SampleOctree::Cells, 11> entries;
};

} // namespace

void SampleOctree::balanceCells(std::vector<CellKey> &list) {
    // Cells are never removed, so after the first pass every cell that was
    // there before it has all its neighbours: the second pass finds absent
    // neighbours only around the cells the first one made, and visits
    // those alone (in the order they were made; the set of cells made does
    // not depend on the order).
    //
    // Every cell's parent is in the map throughout, with the cell's bit in
    // its `children`: a neighbour is there when its parent is and has the
    // neighbour's bit. The parents are shared by the neighbours of nearby
    // cells and are mostly found among the recent ones.
    const std::pair<std::size_t, std::size_t> allSamples{0, sampleIndex.keys().size()};
    RecentCells recent;
    madeCells.clear();
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<CellKey> &visited = pass == 0 ? list : secondPass;
        for (std::size_t i = 0; i < visited.size(); ++i) {
            const CellKey cell = visited[i];
            const std::uint64_t childBits = cell.level > 0 ? std::uint64_t(7) << (3 * levelShift(cell.level)) : 0;
            for (const CellKey &neighbour : neighbourKeys(cell)) {
                const CellKey parent{neighbour.key & ~childBits, cell.level - 1};
                const std::uint8_t bit = childBit(neighbour);
                Cell *above = recent.find(cellMap, parent);
                if (above && (above->children & bit) != 0) continue;
                const std::pair<std::size_t, std::size_t> within =
                    above ? std::pair<std::size_t, std::size_t>{above->first, above->last} : allSamples;
                const bool made = addCell(neighbour, within);
                VELMORA_ASSERT(made);
                if (pass == 0) madeCells.push_back(neighbour);
                // Up to the first ancestor that was there already, every
                // ancestor is made (if need be) and split.
                if (above) {
                    // The insertion may have moved the parent.
                    above = recent.find(cellMap, parent);
                    above->split = true;
                    above->children |= bit;
                    continue;
                }
                CellKey child = neighbour;
                while (child.level > 0) {
                    const CellKey ancestor = parentKey(child);
                    const auto [entry, inserted] = cellMap.try_emplace(ancestor);
                    // Split from the start: its children, made by the end,
                    // register its corners.
                    if (inserted) entry->second = cellStatistics(ancestor, sampleIndex.range(ancestor));
                    entry->second.split = true;
                    entry->second.children |= childBit(child);
                    recent.remember(cellMap, ancestor, entry->second);
                    if (!inserted) break;
                    if (pass == 0) madeCells.push_back(ancestor);
                    child = ancestor;
                }
            }
        }
        if (pass == 0) secondPass.swap(madeCells);
    }
    // Then the missing children of the split cells.
    list.clear();
    missingChildren.clear();
    for (auto &[key, cell] : cellMap) {
        if (!cell.split || cell.children == 0xff) continue;
        list.push_back(key);
        missingChildren.push_back(static_cast<std::uint8_t>(~cell.children));
        cell.children = 0xff;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CellKeyList<8> children = childKeys(list[i]);
        for (std::size_t c = 0; c < 8; ++c) {
            if (((missingChildren[i] >> c) & 1) == 0) continue;
            const bool made = addCell(children[c], allSamples);
            VELMORA_ASSERT(made);
        }
    }
}

std::int32_t SampleOctree::deepestCellLevel(const Eigen::Vector3f &x) const {
    return deepestCell(mortonKey(quantize(root, x, kFinestLevel, false))).level;
}

CellKey SampleOctree::deepestCell(std::uint64_t finest) const {
    // Every cell's parent is a cell, so the levels at which a cell contains x
    // run unbroken from 0: the deepest is found by halving the range.
    const auto present = [&](std::int32_t level) { return cellCodes.contains(cellCode(ancestorAt(finest, level))); };
    if (!present(0)) return {0, -1};
    std::int32_t found = 0;
    std::int32_t above = std::min(deepestLevel, kFinestLevel) + 1;
    while (above - found > 1) {
        const std::int32_t middle = (found + above) / 2;
        if (present(middle)) {
            found = middle;
        } else {
            above = middle;
        }
    }
    return ancestorAt(finest, found);
}

void SampleOctree::buildLeafTable() {
    // The leaves with their levels, in Morton order: a least-significant-
    // digit radix sort over the key bits that any leaf has set (a level-L
    // key has its lowest 3 (20 - L) bits clear). Keys are unique.
    std::vector<LeafEntry> &entries = leafEntries;
    entries.clear();
    std::uint64_t keyBits = 0;
    std::int32_t finestLeaf = 0;
    for (auto &[key, cell] : cellMap) {
        if (cell.split) continue;
        entries.push_back({key.key, &cell, key.level});
        keyBits |= key.key;
        finestLeaf = std::max(finestLeaf, key.level);
    }
    const std::size_t n = entries.size();
    leaves.clear();
    leafBuckets.clear();
    bucketShift = 60;
    // Only before the first rebuild is there no cell at all.
    if (n == 0) return;
    VELMORA_ASSERT(n < (std::size_t(1) << 32));
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;
    std::vector<LeafEntry> &sorted = leafScratch;
    sorted.resize(n);
    std::array<std::uint32_t, kBuckets> counts;
    for (int shift = keyBits ? __builtin_ctzll(keyBits) : 60; shift < 60; shift += kDigitBits) {
        counts.fill(0);
        for (const LeafEntry &entry : entries) ++counts[(entry.key >> shift) & (kBuckets - 1)];
        std::uint32_t start = 0;
        for (std::uint32_t &count : counts) {
            const std::uint32_t c = count;
            count = start;
            start += c;
        }
        for (const LeafEntry &entry : entries) sorted[counts[(entry.key >> shift) & (kBuckets - 1)]++] = entry;
        entries.swap(sorted);
    }
    // The leaves of a tree whose split cells all have their eight children
    // tile the cube: each ends where the next begins.
    leaves.resize(n + 1);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        VELMORA_ASSERT(entries[i].key == next);
        next += std::uint64_t(1) << (3 * levelShift(entries[i].level));
        leaves[i] = {entries[i].key, entries[i].cell};
    }
    VELMORA_ASSERT(next == std::uint64_t(1) << 60);
    leaves[n] = {next, nullptr};
    // Buckets about as many as leaves, at most 8^7 and none finer than the
    // finest leaf: a bucket then spans few leaves.
    std::int32_t level = 0;
    while (level < std::min(finestLeaf, 7) && (std::size_t(1) << (3 * level)) < n) ++level;
    bucketShift = 3 * levelShift(level);
    const std::size_t bucketCount = std::size_t(1) << (3 * level);
    leafBuckets.resize(bucketCount + 1);
    const std::uint64_t bucketSize = std::uint64_t(1) << bucketShift;
    for (std::size_t i = 0; i < n; ++i) {
        // The buckets whose first key lies in leaf i.
        const std::uint64_t first = (leaves[i].key + bucketSize - 1) >> bucketShift;
        const std::uint64_t last = (leaves[i + 1].key - 1) >> bucketShift;
        for (std::uint64_t b = first; b <= last; ++b) leafBuckets[b] = static_cast<std::uint32_t>(i);
    }
    leafBuckets[bucketCount] = static_cast<std::uint32_t>(n - 1);
}

std::int32_t SampleOctree::locate(const Eigen::Vector3f &x, IntegrationCursor &cursor) {
    const LatticePoint point = quantizeFinest(root, x);
    if (cursor.cell && (((point[0] ^ cursor.corner[0]) | (point[1] ^ cursor.corner[1]) | (point[2] ^ cursor.corner[2])) &
                           cursor.coordinateMask) == 0) {
        return cursor.key.level;
    }
    if (leaves.empty()) return -1;
    const std::uint64_t finest = mortonKey(point);
    const std::size_t bucket = finest >> bucketShift;
    std::size_t i = leafBuckets[bucket];
    const std::size_t last = leafBuckets[bucket + 1];
    if (last - i > 8) {
        const auto above = std::upper_bound(leaves.begin() + static_cast<std::ptrdiff_t>(i) + 1,
            leaves.begin() + static_cast<std::ptrdiff_t>(last) + 1, finest,
            [](std::uint64_t key, const Leaf &leaf) { return key < leaf.key; });
        i = static_cast<std::size_t>(above - leaves.begin()) - 1;
    } else {
        while (leaves[i + 1].key <= finest) ++i;
    }
    const auto lowBits = static_cast<std::uint32_t>(__builtin_ctzll(leaves[i + 1].key - leaves[i].key) / 3);
    const auto level = static_cast<std::int32_t>(kFinestLevel) - static_cast<std::int32_t>(lowBits);
    cursor.key = {leaves[i].key, level};
    cursor.cell = leaves[i].cell;
    cursor.coordinateMask = ~((std::uint32_t(1) << lowBits) - 1);
    for (std::size_t axis = 0; axis < 3; ++axis) cursor.corner[axis] = point[axis] & cursor.coordinateMask;
    return level;
}

void SampleOctree::fold(Cell &cell, std::int32_t level, float a, float b) {
    const float truncation = cellSize(level) * parameters.truncationFactor;
    const float sign = a < 0.0f ? -1.0f : 1.0f;
    const float w = cell.weight;
    const float v = cell.value;
    cell.weight = w + b;
    cell.value = (std::min(truncation, std::abs(a)) * sign * b + w * v) / (w + b);
}

std::int32_t SampleOctree::integrate(const Eigen::Vector3f &x, float a, float b, std::int32_t) {
    IntegrationCursor cursor;
    return integrate(x, a, b, cursor);
}

std::int32_t SampleOctree::integrate(const Eigen::Vector3f &x, float a, float b, IntegrationCursor &cursor) {
    const std::int32_t level = locate(x, cursor);
    if (level >= 0) fold(*cursor.cell, level, a, b);
    return level;
}

float SampleOctree::cornerValue(std::uint64_t cornerKey, std::int32_t level) const {
    const Eigen::Vector3f p = cornerPosition(root, cornerKey);
    const CellKeyList<8> around = cellsAtCorner(cornerKey, level);
    if (around.empty()) return 0.5f;
    float valueSum = 0;
    float weightSum = 0;
    float countSum = 0;
    float distanceSum = 0;
    int planes = 0;
    float edge = 1.0f;
    for (const CellKey &key : around) {
        const auto found = cellMap.find(key);
        if (found == cellMap.end()) continue;
        const Cell &cell = found->second;
        valueSum += cell.value;
        weightSum += cell.weight;
        edge = cellSize(level);
        if (cell.sparse) continue;
        const float n = static_cast<float>(cell.sampleCount());
        countSum += n;
        distanceSum -= (p - cell.position).dot(cell.normal) * n;
        ++planes;
    }
    if (planes >= 2) return distanceSum / countSum;
    if (weightSum > 0.0f) return valueSum / weightSum;
    return static_cast<float>(static_cast<double>(edge) * 0.5);
}

bool SampleOctree::refineNode(const isoOctree::NodeCoordinates &node) const {
    const std::uint32_t shift = levelShift(node.depth);
    const CellKey key{mortonKey(static_cast<std::uint32_t>(static_cast<std::uint64_t>(node.x) << shift),
                          static_cast<std::uint32_t>(static_cast<std::uint64_t>(node.y) << shift),
                          static_cast<std::uint32_t>(static_cast<std::uint64_t>(node.z) << shift)),
        node.depth};
    const auto found = cellMap.find(key);
    if (found == cellMap.end()) {
        util::logWarn("should not happen");
        return false;
    }
    return found->second.split;
}

float SampleOctree::valueAt(const std::array<float, 3> &position) const {
    const std::uint64_t key = cornerKeyAt(root, Eigen::Vector3f(position[0], position[1], position[2]), kFinestLevel);
    const auto found = cornerLevelMap.find(key);
    if (found == cornerLevelMap.end()) {
        util::logWarn("should not happen (vertex not found)");
        return 1.0f;
    }
    return cornerValue(key, found->second);
}

CornerCellQuery::CornerCellQuery(const SampleOctree &octree, const Eigen::Vector3f &x) : octree(octree), point(x) {
    const Cube &cube = octree.rootCube();
    const float lowest = cube.size / 2;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        float t = (x[static_cast<int>(axis)] - (cube.center[static_cast<int>(axis)] - lowest)) / cube.size;
        if (!(t < 1.0f)) t = 1.0f;
        if (!(t > 0.0f)) t = 0.0f;
        unit[axis] = t;
    }
}

const CornerCellQuery::Level &CornerCellQuery::at(std::int32_t level) {
    VELMORA_ASSERT(level >= 0 && level <= kFinestLevel);
    for (std::size_t slot = 0; slot < kKept; ++slot) {
        if (keptLevels[slot] == level) return kept[slot];
    }
    const std::size_t slot = nextSlot;
    nextSlot = (nextSlot + 1) % kKept;
    keptLevels[slot] = level;
    Level &entry = kept[slot];
    entry.count = 0;
    // quantize with rounding, from the place computed once.
    const auto scale = static_cast<float>(std::uint64_t(1) << level);
    const auto shift = static_cast<std::uint32_t>(kFinestLevel - level);
    LatticePoint lattice;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto i = static_cast<std::int64_t>(static_cast<double>(scale * unit[axis]) + 0.5);
        lattice[axis] = static_cast<std::uint32_t>(i << shift);
    }
    entry.corner = mortonKey(lattice);
    const auto found = octree.cornerLevels().find(entry.corner);
    entry.registered = found != octree.cornerLevels().end() && found->second >= level;
    if (!entry.registered) return entry;
    const SampleOctree::Cells &cells = octree.cells();
    for (const CellKey &key : cellsAtCorner(entry.corner, level)) {
        const auto cell = cells.find(key);
        entry.keys[entry.count] = key.key;
        entry.cells[entry.count++] = cell == cells.end() ? nullptr : &cell->second;
    }
    return entry;
}

std::int32_t CornerCellQuery::deepestCellLevel() {
    // A cell's corners are in the corner map with its level or a deeper
    // one: where the nearest corner is not, no cell of the level has it.
    // The levels that have a cell at a position run unbroken from 0.
    for (std::int32_t level = std::min(octree.maxLevel(), kFinestLevel); level >= 0; --level) {
        const Level &around = at(level);
        if (!around.registered) continue;
        // quantize without rounding: the same product, truncated and kept
        // inside the cube.
        const auto scale = static_cast<float>(std::uint64_t(1) << level);
        const auto shift = static_cast<std::uint32_t>(kFinestLevel - level);
        const std::int64_t last = (std::int64_t(1) << level) - 1;
        LatticePoint lattice;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const auto i = std::min(static_cast<std::int64_t>(static_cast<double>(scale * unit[axis])), last);
            lattice[axis] = static_cast<std::uint32_t>(i << shift);
        }
        const std::uint64_t key = mortonKey(lattice);
        for (std::size_t i = 0; i < around.count; ++i) {
            if (around.keys[i] == key && around.cells[i]) return level;
        }
    }
    return -1;
}

bool SampleOctree::estimateSurface(const Eigen::Vector3f &x, Eigen::Vector3f &normal, Eigen::Vector3f &position) const {
    CornerCellQuery query(*this, x);
    return estimateSurface(query, normal, position);
}

bool SampleOctree::estimateSurface(CornerCellQuery &query, Eigen::Vector3f &normal, Eigen::Vector3f &position) const {
    const Eigen::Vector3f &x = query.position();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    float weightSum = 0;
    bool found = false;
    for (std::int32_t level = deepestLevel; level >= 0 && !found; --level) {
        const CornerCellQuery::Level &around = query.at(level);
        if (!around.registered) continue;
        normalSum.setZero();
        positionSum.setZero();
        if (around.count == 0) continue;
        weightSum = 0;
        const float edge = cellSize(level);
        for (std::size_t i = 0; i < around.count; ++i) {
            const Cell *cell = around.cells[i];
            if (!cell || cell->sparse) continue;
            const Eigen::Vector3f centre = cellPosition(root, around.key(i, level), 0.5f);
            float d = 1.0f - (x - centre).cwiseAbs().maxCoeff() / edge;
            if (!(d > 0.0f)) continue;
            d *= static_cast<float>(cell->sampleCount());
            normalSum -= cell->normal * d;
            positionSum += cell->position * d;
            weightSum += d;
        }
        found = weightSum > 0.0f;
    }
    if (!found) {
        normal.setZero();
        position.setZero();
        return false;
    }
    position = positionSum / weightSum;
    const float length = normalSum.norm();
    normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
    return true;
}

} // namespace reconstruction
