#include "reconstruction/iso_octree_tree.hpp"

#include "core/util/logging.hpp"
#include "reconstruction/iso_octree_case_tables.hpp"

#include <atomic>
#include <cstdio>
#include <new>

#include <xmmintrin.h>

namespace isoOctree {
namespace {

using CornerValues = Octree<float>::CornerValues;

// Remaining child allocations before an injected failure; negative: no limit.
std::atomic<long> childAllocationBudget{-1};

int clampedMaxDepth(std::int32_t requested) {
    if (requested > kMaxDepthLimit) {
        std::fprintf(stderr, "IsoOctree WARNING: maxDepth %d is above %d; using %d\n", requested, kMaxDepthLimit,
                     kMaxDepthLimit);
        return kMaxDepthLimit;
    }
    if (requested < 0) {
        std::fprintf(stderr, "IsoOctree WARNING: maxDepth %d is below 0; using 0\n", requested);
        return 0;
    }
    return requested;
}

// Case index of a leaf from its corner values, iso value 0, with face
// resolution: a face's centre is inside when the sum of its four corner
// values (added in increasing corner order, so that two leaves sharing the
// face get the same sum) is below four times the iso value, i.e. below 0.
std::int32_t leafCaseIndex(const CornerValues &values) {
    // Corner c below 0 sets bit c; an ordered comparison is false for a NaN,
    // which is thereby counted outside.
    const __m128 zero = _mm_setzero_ps();
    const std::int32_t corners = _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(values.data()), zero)) |
        (_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(values.data() + 4), zero)) << 4);
    if (corners == 0) return 0;
    if (corners == 0xFF) return 0x3FFF;
    // Face f holds the corners whose bit f >> 1 is f & 1, summed from 0 in
    // increasing corner order.
    const auto faceSum = [&](int a, int b, int c, int d) { return ((0.0f + values[a] + values[b]) + values[c]) + values[d]; };
    std::int32_t result = corners;
    if (faceSum(0, 2, 4, 6) < 0.0f) result |= 1 << 8;
    if (faceSum(1, 3, 5, 7) < 0.0f) result |= 1 << 9;
    if (faceSum(0, 1, 4, 5) < 0.0f) result |= 1 << 10;
    if (faceSum(2, 3, 6, 7) < 0.0f) result |= 1 << 11;
    if (faceSum(0, 1, 2, 3) < 0.0f) result |= 1 << 12;
    if (faceSum(4, 5, 6, 7) < 0.0f) result |= 1 << 13;
    return result;
}

// Where the corners of a family of children lie on the 3 x 3 x 3 grid of
// their corners, and which child touches which grid point first.
struct FamilyGrid {
    // Grid point of corner c of child k: (x + 3 y + 9 z) over the grid.
    std::array<std::array<std::int8_t, 8>, 8> point;
    // Grid point of corner c of the parent.
    std::array<std::int8_t, 8> parentPoint;
    // The corners of child k, in increasing order, at grid points neither
    // the parent nor an earlier child has.
    struct FirstTouches {
        int count = 0;
        std::array<std::int8_t, 8> corners{};
    };
    std::array<FirstTouches, 8> firstTouches;
};

const FamilyGrid &familyGrid() {
    static const FamilyGrid layout = [] {
        FamilyGrid g{};
        std::array<bool, 27> known{};
        for (int c = 0; c < kCubeCorners; ++c) {
            g.parentPoint[c] = static_cast<std::int8_t>(2 * (c & 1) + 6 * ((c >> 1) & 1) + 18 * ((c >> 2) & 1));
            known[static_cast<std::size_t>(g.parentPoint[c])] = true;
        }
        for (int k = 0; k < 8; ++k) {
            for (int c = 0; c < kCubeCorners; ++c) {
                const int p = ((k & 1) + (c & 1)) + 3 * (((k >> 1) & 1) + ((c >> 1) & 1)) + 9 * (((k >> 2) & 1) + ((c >> 2) & 1));
                g.point[k][c] = static_cast<std::int8_t>(p);
                if (!known[static_cast<std::size_t>(p)]) {
                    known[static_cast<std::size_t>(p)] = true;
                    g.firstTouches[k].corners[static_cast<std::size_t>(g.firstTouches[k].count++)] = static_cast<std::int8_t>(c);
                }
            }
        }
        return g;
    }();
    return layout;
}

} // namespace

int OctNode::initChildren(NodeArena &arena) {
    long budget = childAllocationBudget.load();
    while (budget >= 0) {
        if (budget == 0) throw std::bad_alloc();
        if (childAllocationBudget.compare_exchange_weak(budget, budget - 1)) break;
    }
    children = arena.allocateFamily(this)->nodes.data();
    return 1;
}

NodeArena::~NodeArena() {
    for (NodeFamily *block : blocks) releaseChunk(block, blockBytes);
}

NodeFamily *NodeArena::allocateFamily(OctNode *parent) {
    if (familiesUsed == familiesPerBlock) {
        // Room first, so that a failed allocation of either leaks nothing.
        if (blocks.size() == blocks.capacity()) blocks.reserve(2 * blocks.size() + 1);
        blocks.push_back(static_cast<NodeFamily *>(allocateChunk(blockBytes)));
        familiesUsed = 0;
    }
    // Made in place only as families are handed out, so that untouched pages
    // of the block stay untouched.
    NodeFamily *family = new (blocks.back() + familiesUsed++) NodeFamily();
    family->parent = parent;
    for (int k = 0; k < 8; ++k) family->nodes[k].slot = static_cast<std::int16_t>(k);
    return family;
}

std::int64_t cornerKey(const NodeIndex &node, int corner, int maxDepth) {
    const int shift = maxDepth - node.depth + 1;
    const std::int64_t lx = static_cast<std::int64_t>(node.x + (corner & 1)) << shift;
    const std::int64_t ly = static_cast<std::int64_t>(node.y + ((corner >> 1) & 1)) << shift;
    const std::int64_t lz = static_cast<std::int64_t>(node.z + ((corner >> 2) & 1)) << shift;
    return lx + (ly << 15) + (lz << 30);
}

float unitCornerCoordinate(std::int32_t offset, int depth, int cornerBit) {
    // 1 / 2^d computed in double, which float holds exactly; looked up
    // rather than divided for each of the millions of corners.
    static const std::array<float, kMaxDepthLimit + 1> widths = [] {
        std::array<float, kMaxDepthLimit + 1> w{};
        for (int d = 0; d <= kMaxDepthLimit; ++d) w[d] = static_cast<float>(1.0 / static_cast<double>(std::int64_t{1} << d));
        return w;
    }();
    VELMORA_ASSERT(depth >= 0 && depth <= kMaxDepthLimit);
    const float width = widths[static_cast<std::size_t>(depth)];
    const float centre = (static_cast<float>(offset) + 0.5f) * width;
    return centre + (static_cast<float>(cornerBit) - 0.5f) * width;
}

float unitToWorld(float unit, float size, float center) {
    return static_cast<float>((static_cast<double>(unit) - 0.5) * size + center);
}

Tree::Tree(Traverser &traverser)
    : traverser(traverser), tables(caseTables()), depthLimit(clampedMaxDepth(traverser.getSettings().maxDepth)) {}

CornerValueTable::CornerValueTable(std::size_t chunkBytes)
    : chunkBytes(chunkBytes), bricksPerChunk(chunkBytes / sizeof(Brick)), groupsPerChunk(chunkBytes / sizeof(Group)),
      blockShift(__builtin_ctzll(static_cast<unsigned long long>(chunkBytes / sizeof(Block)))) {
    VELMORA_ASSERT((std::size_t{1} << blockShift) * sizeof(Block) == chunkBytes);
}

CornerValueTable::~CornerValueTable() {
    for (Brick *chunk : chunks) releaseChunk(chunk, chunkBytes);
    for (Group *chunk : groupChunks) releaseChunk(chunk, chunkBytes);
    for (Block *chunk : blockChunks) releaseChunk(chunk, chunkBytes);
}

CornerValueTable::Brick *CornerValueTable::newBrick() {
    if (bricksUsed == bricksPerChunk) {
        if (chunks.size() == chunks.capacity()) chunks.reserve(2 * chunks.size() + 1);
        chunks.push_back(static_cast<Brick *>(allocateChunk(chunkBytes)));
        bricksUsed = 0;
    }
    return new (chunks.back() + bricksUsed++) Brick();
}

CornerValueTable::Group *CornerValueTable::newGroup() {
    if (groupsUsed == groupsPerChunk) {
        if (groupChunks.size() == groupChunks.capacity()) groupChunks.reserve(2 * groupChunks.size() + 1);
        groupChunks.push_back(static_cast<Group *>(allocateChunk(chunkBytes)));
        groupsUsed = 0;
    }
    return new (groupChunks.back() + groupsUsed++) Group();
}

std::uint32_t CornerValueTable::newBlock() {
    if (blocksUsed == (blockChunks.size() << blockShift)) {
        // Handles are 32-bit: 2^32 blocks would be far beyond any memory.
        if (blockChunks.size() == blockChunks.capacity()) blockChunks.reserve(2 * blockChunks.size() + 1);
        blockChunks.push_back(static_cast<Block *>(allocateChunk(chunkBytes)));
    }
    const std::uint32_t index = blocksUsed++;
    new (&block(index + 1)) Block();
    return index + 1;
}

CornerValueTable::Brick *CornerValueTable::fetchBrick(std::uint64_t brickAt) {
    const auto [found, inserted] = groups.try_emplace(groupKey(brickAt), nullptr);
    // Made after the table has room for it: a failure leaves no entry
    // without a group.
    if (inserted) {
        try {
            found->second = newGroup();
        } catch (...) {
            groups.erase(found);
            throw;
        }
    }
    const int slot = recentSlot(brickAt);
    Brick *&brick = found->second->bricks[static_cast<std::size_t>(slot)];
    if (!brick) brick = newBrick();
    recent[static_cast<std::size_t>(slot)] = {brickAt, brick};
    return brick;
}

inline float &CornerValueTable::entry(std::int64_t key, bool &known) {
    const std::uint64_t brickAt = brickKey(key);
    const Recent &cached = recent[static_cast<std::size_t>(recentSlot(brickAt))];
    Brick *brick = cached.key == brickAt ? cached.brick : fetchBrick(brickAt);
    const int blockIndex = blockOf(key);
    const int place = placeInBlock(key);
    const std::uint64_t bit = std::uint64_t{1} << (8 * blockIndex + place);
    std::uint32_t &handle = brick->blocks[static_cast<std::size_t>(blockIndex)];
    known = (brick->known & bit) != 0;
    if (!known) {
        if (handle == 0) handle = newBlock();
        brick->known |= bit;
        ++count;
    }
    return block(handle)[static_cast<std::size_t>(place)];
}

float CornerValueTable::find(std::int64_t key) const {
    const std::uint64_t brickAt = brickKey(key);
    Recent &cached = recent[static_cast<std::size_t>(recentSlot(brickAt))];
    if (brickAt != cached.key) {
        const auto found = groups.find(groupKey(brickAt));
        if (found == groups.end()) return 0.0f;
        Brick *brick = found->second->bricks[static_cast<std::size_t>(recentSlot(brickAt))];
        if (!brick) return 0.0f;
        cached = {brickAt, brick};
    }
    const Brick *brick = cached.brick;
    const int blockIndex = blockOf(key);
    const int place = placeInBlock(key);
    if (!((brick->known >> (8 * blockIndex + place)) & 1)) return 0.0f;
    return block(brick->blocks[static_cast<std::size_t>(blockIndex)])[static_cast<std::size_t>(place)];
}

float Tree::cornerValue(std::int64_t key) const {
    return cornerValueTable.find(key);
}

float Tree::evaluate(const NodeIndex &index, int corner) {
    const Octree<float>::Settings &settings = traverser.getSettings();
    std::array<float, 3> position;
    for (int axis = 0; axis < 3; ++axis) {
        const float unit = unitCornerCoordinate(index.offset(axis), index.depth, (corner >> axis) & 1);
        position[axis] = unitToWorld(unit, settings.size, settings.center[axis]);
    }
    return traverser.getValue(position);
}

inline float Tree::lookUpOrEvaluate(const NodeIndex &index, int corner, std::int64_t key) {
    bool known = false;
    float &value = cornerValueTable.entry(key, known);
    // Marked as known before getValue runs; should it throw, the extraction
    // ends and the table with it.
    if (!known) value = evaluate(index, corner);
    return value;
}

void Tree::refine() {
    traverser.getSettings();
    CornerValues values;
    for (int c = 0; c < kCubeCorners; ++c) values[c] = lookUpOrEvaluate(NodeIndex{}, c, cornerKey(NodeIndex{}, c, depthLimit));
    refineNode(rootNode, NodeIndex{}, values);
}

void Tree::refineNode(OctNode &node, const NodeIndex &index, const CornerValues &values) {
    if (index.depth == depthLimit ||
        !traverser.shouldRefine(NodeCoordinates{index.x, index.y, index.z, index.depth}, values)) {
        settleLeaf(node, index.depth, values);
        return;
    }
    if (node.isLeaf()) node.initChildren(arena);

    // The children's corners form a 3 x 3 x 3 grid whose outer corners are
    // this node's. A grid point known from the parent or an earlier sibling
    // needs no table lookup; the others are looked up (and evaluated when
    // new) as the child that first touches them is visited, so getValue is
    // still called in visiting order.
    const FamilyGrid &layout = familyGrid();
    std::array<float, 27> grid;
    for (int c = 0; c < kCubeCorners; ++c) grid[layout.parentPoint[c]] = values[c];
    // Corner c of a child has the key of its corner 0 plus one child width
    // on each axis where c has its bit (no carry: coordinates take at most
    // 14 of their 15 bits).
    const int shift = depthLimit - index.depth;
    std::array<std::int64_t, 8> offsets;
    for (int c = 0; c < kCubeCorners; ++c) {
        offsets[c] = (std::int64_t{c & 1} + (std::int64_t{(c >> 1) & 1} << 15) + (std::int64_t{c >> 2} << 30)) << shift;
    }
    for (int k = 0; k < 8; ++k) {
        const NodeIndex childIndex = index.child(k);
        traverser.getSettings();
        const FamilyGrid::FirstTouches &first = layout.firstTouches[k];
        const std::int64_t base = cornerKey(childIndex, 0, depthLimit);
        for (int n = 0; n < first.count; ++n) {
            const int c = first.corners[n];
            grid[layout.point[k][c]] = lookUpOrEvaluate(childIndex, c, base + offsets[c]);
        }
        CornerValues childValues;
        for (int c = 0; c < kCubeCorners; ++c) childValues[c] = grid[layout.point[k][c]];
        refineNode(node.children[k], childIndex, childValues);
    }
}

void Tree::settleLeaf(OctNode &leaf, int depth, const CornerValues &values) {
    leaf.caseIndex = leafCaseIndex(values);
    const int corners = leaf.caseIndex & 0xFF;
    if (corners != 0 && corners != 0xFF) {
        const LoopList &loops = tables.loops(leaf.caseIndex);
        if (depth == depthLimit) {
            counts.finestEdgeCrossings += loops.crossingCount;
            counts.finestTriangles += loops.triangleCount;
        } else {
            counts.coarseEdgeCrossings += loops.crossingCount;
        }
        // A face's segments are on the faces of the ancestors the leaf
        // touches from inside.
        int faces = loops.segmentFaces;
        leaf.segmentFaces = static_cast<std::uint8_t>(faces);
        for (OctNode *node = &leaf; faces != 0 && node->parent(); node = node->parent()) {
            const int k = node->childIndex();
            faces &= ((k & 1) ? 0x02 : 0x01) | ((k & 2) ? 0x08 : 0x04) | ((k & 4) ? 0x20 : 0x10);
            node->parent()->segmentFaces = static_cast<std::uint8_t>(node->parent()->segmentFaces | faces);
        }
    }
    // An interior node's corner c has the sign of the leaf in its corner c:
    // pass the bit up for as long as the path stays in that corner.
    const OctNode *node = &leaf;
    if (!node->parent()) return;
    const int k = node->childIndex();
    if (!((leaf.caseIndex >> k) & 1)) return;
    OctNode *up = node->parent();
    up->caseIndex |= 1 << k;
    while (up->parent() && up->childIndex() == k) {
        up = up->parent();
        up->caseIndex |= 1 << k;
    }
}

const OctNode *Tree::findFaceNeighbour(const OctNode *node, int face) {
    if (!node->parent()) return nullptr;
    const int k = node->childIndex();
    const int axis = face >> 1;
    const int sought = k ^ (1 << axis);
    if (((k >> axis) & 1) != (face & 1)) return &node->parent()->children[sought];
    const OctNode *across = findFaceNeighbour(node->parent(), face);
    if (!across || across->isLeaf()) return across;
    return &across->children[sought];
}

const OctNode *Tree::findEdgeNeighbour(const OctNode *node, int edge) {
    if (!node->parent()) return nullptr;
    const int k = node->childIndex();
    const int axis = edgeAxis(edge);
    const int first = axis == 0 ? 1 : 0;
    const int second = axis == 2 ? 1 : 2;
    const int i = edge & 1;
    const int j = (edge >> 1) & 1;
    const bool leavesFirst = ((k >> first) & 1) == i;
    const bool leavesSecond = ((k >> second) & 1) == j;
    const int sought = k ^ (1 << first) ^ (1 << second);
    if (!leavesFirst && !leavesSecond) return &node->parent()->children[sought];
    const OctNode *across = nullptr;
    if (leavesFirst && leavesSecond) {
        across = findEdgeNeighbour(node->parent(), edge);
    } else if (leavesFirst) {
        across = findFaceNeighbour(node->parent(), 2 * first + i);
    } else {
        across = findFaceNeighbour(node->parent(), 2 * second + j);
    }
    if (!across || across->isLeaf()) return across;
    return &across->children[sought];
}

NeighbourCache::NeighbourCache(int maxDepth) : levels(static_cast<std::size_t>(maxDepth) + 1) {}

void NeighbourCache::clearFrom(int depth) {
    for (std::size_t d = static_cast<std::size_t>(depth); d < levels.size(); ++d) levels[d] = Level{};
}

const NeighbourCache::Neighbours &NeighbourCache::setNeighbours(const OctNode *node, int depth) {
    Level &level = levels[static_cast<std::size_t>(depth)];
    if (level.centre == node) return level.neighbours;
    level = Level{};
    level.centre = node;
    if (depth == 0) {
        level.neighbours[1][1][1] = node;
        return level.neighbours;
    }
    const int k = node->childIndex();
    const Neighbours &around = setNeighbours(node->parent(), depth - 1);
    for (int dx = 0; dx < 3; ++dx) {
        for (int dy = 0; dy < 3; ++dy) {
            for (int dz = 0; dz < 3; ++dz) {
                // Place relative to the parent's lower corner, in child
                // widths: -1 to 2 per axis; >> 1 rounds down, & 1 is the
                // octant bit within the node that holds the place.
                const int px = (k & 1) + dx - 1;
                const int py = ((k >> 1) & 1) + dy - 1;
                const int pz = ((k >> 2) & 1) + dz - 1;
                const OctNode *holder = around[(px >> 1) + 1][(py >> 1) + 1][(pz >> 1) + 1];
                if (holder && !holder->isLeaf()) {
                    level.neighbours[dx][dy][dz] = &holder->children[(px & 1) | ((py & 1) << 1) | ((pz & 1) << 2)];
                }
            }
        }
    }
    return level.neighbours;
}

FaceNeighbourCache::FaceNeighbourCache(int maxDepth) : levels(static_cast<std::size_t>(maxDepth) + 1) {}

const FaceNeighbourCache::FaceNeighbours &FaceNeighbourCache::setNeighbours(const OctNode *node, int depth) {
    Level &level = levels[static_cast<std::size_t>(depth)];
    // The tree does not change while it is looked at: a level is valid for
    // as long as its centre stays the same node.
    if (level.centre == node) return level.faces;
    level.centre = node;
    if (depth == 0) {
        level.faces.fill(nullptr);
        return level.faces;
    }
    const int k = node->childIndex();
    const OctNode *parent = node->parent();
    const FaceNeighbours &around = setNeighbours(parent, depth - 1);
    for (int face = 0; face < kCubeFaces; ++face) {
        const int axis = face >> 1;
        const int sought = k ^ (1 << axis);
        // Towards the inside of the parent the neighbour is a sibling;
        // outwards it is a child of the parent's neighbour there, if that
        // has children.
        const OctNode *holder = ((k >> axis) & 1) != (face & 1) ? parent : around[static_cast<std::size_t>(face)];
        level.faces[static_cast<std::size_t>(face)] = holder && !holder->isLeaf() ? &holder->children[sought] : nullptr;
    }
    return level.faces;
}

namespace testing {
void limitChildAllocations(long count) {
    childAllocationBudget.store(count < 0 ? -1 : count);
}
} // namespace testing

} // namespace isoOctree
