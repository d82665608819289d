#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_TREE_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_TREE_HPP

// The tree behind Octree<float>::extractSurface: nodes, node indices, the
// integer lattice on which corners are shared, the table of corner values,
// the refinement through the caller's Traverser, case indices, and the
// neighbour lookups of the polygon extraction. Lives for one extraction.
//
// Lattice: corner c of node (d, x, y, z) has the lattice coordinates
// ((x + (c & 1)) 2^s, (y + ((c >> 1) & 1)) 2^s, (z + ((c >> 2) & 1)) 2^s)
// with s = maxDepth - d + 1, the same point from whichever node it is seen;
// neighbouring corners of the finest nodes are 2 apart, so the lattice spans
// 0 to 2^(maxDepth + 1) and needs 15 bits per axis at maxDepth 13.

#include "core/util/morton_code.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_octree_case_tables.hpp"
#include "reconstruction/iso_octree_memory.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace isoOctree {

constexpr int kMaxDepthLimit = 13;

class NodeArena;

struct OctNode {
    // None or exactly eight, the nodes of a NodeFamily held by the tree's
    // NodeArena. Child k covers the octant with offsets (k & 1, (k >> 1) & 1,
    // (k >> 2) & 1).
    OctNode *children = nullptr;
    // Bits 0-7: corner c below the iso value. Bits 8-13 (leaves only): the
    // centre of face f below the iso value.
    std::int32_t caseIndex = 0;
    // This node's position among its parent's children; -1 for a node
    // without parent (the root).
    std::int16_t slot = -1;
    // Bit f: a segment of the surface lies on face f, on the face of a leaf
    // below that lies in it or, for a leaf, on its own face.
    std::uint8_t segmentFaces = 0;

    bool isLeaf() const { return children == nullptr; }
    // Non-owning; none for the root. Kept once per family (see NodeFamily)
    // rather than in every node: a tree has millions of nodes.
    OctNode *parent() const;
    // This node's position among its parent's children; the node must have a
    // parent.
    int childIndex() const { return slot; }
    // Gives the node eight new leaves in place of any children it had.
    // Throws std::bad_alloc when they cannot be allocated.
    int initChildren(NodeArena &arena);
};

// Eight siblings and their parent.
struct NodeFamily {
    OctNode *parent = nullptr;
    std::array<OctNode, 8> nodes;
};

inline OctNode *OctNode::parent() const {
    if (slot < 0) return nullptr;
    const OctNode *first = this - slot;
    const auto *family = reinterpret_cast<const NodeFamily *>(reinterpret_cast<const char *>(first) - offsetof(NodeFamily, nodes));
    return family->parent;
}

// Storage of the nodes of one tree, in large blocks: a tree has millions of
// nodes, and one allocation per family would dominate its construction.
// Nodes live until the arena goes.
class NodeArena {
public:
    // Blocks of `blockBytes` each (see chunkBytesForDepth).
    explicit NodeArena(std::size_t blockBytes) : blockBytes(blockBytes), familiesPerBlock(blockBytes / sizeof(NodeFamily)) {}
    NodeArena(const NodeArena &) = delete;
    NodeArena &operator=(const NodeArena &) = delete;
    ~NodeArena();

    // Eight fresh nodes of the given parent, without children.
    NodeFamily *allocateFamily(OctNode *parent);

private:
    const std::size_t blockBytes;
    const std::size_t familiesPerBlock;
    std::vector<NodeFamily *> blocks;
    std::size_t familiesUsed = familiesPerBlock;
};

// Carried along every traversal; not stored in the nodes. The node covers
// the unit-cube box (x, y, z) / 2^depth to (x + 1, y + 1, z + 1) / 2^depth.
struct NodeIndex {
    std::int32_t depth = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    NodeIndex child(int k) const { return {depth + 1, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + ((k >> 2) & 1)}; }
    std::int32_t offset(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    void shift(int axis, int delta) { (axis == 0 ? x : axis == 1 ? y : z) += delta; }
};

// Lx + Ly 2^15 + Lz 2^30 of the corner's lattice coordinates.
std::int64_t cornerKey(const NodeIndex &node, int corner, int maxDepth);

// Interleaves the low 21 bits of x, y and z (x in the lowest bit).
using util::mortonCode;

// Hash of lattice-point keys for Abseil's tables, which take the bits above
// the lowest 7 as the probe position and the lowest 7 as a tag. The position
// bits are the Morton code of the point, so that points close in space, which
// the depth-first walks visit one after another, share cache lines; the tag
// is a mix of the whole key.
inline std::size_t latticeHash(std::uint64_t morton, std::uint64_t key) {
    const std::uint64_t tag = (key * 0x9E3779B97F4A7C15ULL) >> 57;
    return static_cast<std::size_t>((morton << 7) | tag);
}

// The values of the lattice corners the refinement has visited, by corner
// key. Stored in bricks of 4 x 4 x 4 neighbouring lattice points (finest
// spacing), found through groups of 2 x 2 x 2 bricks in an Abseil flat hash
// map keyed by the group: the corners of a tree lie in a thin band around
// the surface, so a brick holds several of them, its values take 4 bytes
// each instead of a 16-byte table slot, and the depth-first refinement,
// which walks space in Morton order, finds most corners in the brick it used
// last. A group keeps the map (a large structure, rebuilt as it grows) at a
// fraction of the size one entry per brick would need.
class CornerValueTable {
public:
    // Pools in chunks of `chunkBytes` each (see chunkBytesForDepth).
    explicit CornerValueTable(std::size_t chunkBytes);
    CornerValueTable(const CornerValueTable &) = delete;
    CornerValueTable &operator=(const CornerValueTable &) = delete;
    ~CornerValueTable();

    // The value stored under `key`, or a place for it: `known` tells which.
    float &entry(std::int64_t key, bool &known);
    // The value stored under `key`; 0 when it is missing.
    float find(std::int64_t key) const;
    std::size_t size() const { return count; }

private:
    // A brick's values are kept in blocks of 2 x 2 x 2, made as the first
    // point of a block is entered: the band of corners is ragged, and whole
    // bricks would be three quarters empty. Block b of a brick and place p
    // in a block hold the points at offsets (b & 1, (b >> 1) & 1, b >> 2)
    // times 2 plus (p & 1, (p >> 1) & 1, p >> 2) within it.
    using Block = std::array<float, 8>;
    struct Brick {
        // Bit 8 b + p: place p of block b holds a value.
        std::uint64_t known = 0;
        // 1 + the pool index of each block; 0 for none yet.
        std::array<std::uint32_t, 8> blocks{};
    };
    // Brick b of a group is at offsets (b & 1, (b >> 1) & 1, b >> 2) in it.
    struct Group {
        std::array<Brick *, 8> bricks{};
    };
    // Neighbouring groups, which the walks ask for one after another, sit
    // side by side in the table (see latticeHash).
    struct GroupKeyHash {
        std::size_t operator()(std::uint64_t key) const {
            return latticeHash(mortonCode((key >> 4) & 0x7FF, (key >> 19) & 0x7FF, (key >> 34) & 0x7FF), key);
        }
    };

    // Lattice coordinates are even (finest corners are 2 apart); halved,
    // each takes up to 14 bits, and a brick covers 4 consecutive halved
    // values. A brick is keyed by the corner key without the low three bits
    // of each lattice coordinate; those give the block (bit 2) and the place
    // in it (bit 1).
    static std::uint64_t brickKey(std::int64_t key) {
        constexpr std::uint64_t kBrickBits =
            (std::uint64_t{0xFFF} << 3) | (std::uint64_t{0xFFF} << 18) | (std::uint64_t{0xFFF} << 33);
        return static_cast<std::uint64_t>(key) & kBrickBits;
    }
    // A group is keyed by the brick key without the low bit of each brick
    // coordinate; those bits place the brick in the group (see recentSlot).
    static std::uint64_t groupKey(std::uint64_t brick) {
        constexpr std::uint64_t kGroupBits =
            (std::uint64_t{0x7FF} << 4) | (std::uint64_t{0x7FF} << 19) | (std::uint64_t{0x7FF} << 34);
        return brick & kGroupBits;
    }
    static int blockOf(std::int64_t key) {
        const auto k = static_cast<std::uint64_t>(key);
        return static_cast<int>(((k >> 2) & 1) | ((k >> 16) & 2) | ((k >> 30) & 4));
    }
    static int placeInBlock(std::int64_t key) {
        const auto k = static_cast<std::uint64_t>(key);
        return static_cast<int>(((k >> 1) & 1) | ((k >> 15) & 2) | ((k >> 29) & 4));
    }
    Brick *newBrick();
    Group *newGroup();
    std::uint32_t newBlock();
    // The brick under `brickAt` from the map, made when missing; it becomes
    // the recent one of its parity. Kept out of line: most lookups find
    // their brick among the recent ones.
    Brick *fetchBrick(std::uint64_t brickAt);
    Block &block(std::uint32_t handle) const {
        const std::uint32_t index = handle - 1;
        return blockChunks[index >> blockShift][index & ((std::uint32_t{1} << blockShift) - 1)];
    }

    const std::size_t chunkBytes;
    const std::size_t bricksPerChunk;
    const std::size_t groupsPerChunk;
    // Blocks per chunk: 2^blockShift (chunk sizes and blocks are powers of 2).
    const int blockShift;
    absl::flat_hash_map<std::uint64_t, Group *, GroupKeyHash, std::equal_to<std::uint64_t>,
                        LargeRegionAllocator<std::pair<const std::uint64_t, Group *>>>
        groups;
    std::vector<Brick *> chunks;
    std::size_t bricksUsed = bricksPerChunk;
    std::vector<Group *> groupChunks;
    std::size_t groupsUsed = groupsPerChunk;
    std::vector<Block *> blockChunks;
    std::uint32_t blocksUsed = 0;
    // The bricks used last, one per parity of the brick coordinates: the
    // 3 x 3 x 3 corners of a family of finest nodes span at most two bricks
    // per axis, which then all stay here.
    struct Recent {
        std::uint64_t key = ~std::uint64_t{0};
        Brick *brick = nullptr;
    };
    static int recentSlot(std::uint64_t brick) {
        return static_cast<int>(((brick >> 3) & 1) | ((brick >> 17) & 2) | ((brick >> 31) & 4));
    }
    // Lookups by find keep it up to date too.
    mutable std::array<Recent, 8> recent{};
    std::size_t count = 0;
};

// Unit-cube coordinate of a node's corner along one axis: the node centre
// (offset + 0.5) / 2^d plus (bit - 0.5) / 2^d, in single precision, the node
// width itself computed in double.
float unitCornerCoordinate(std::int32_t offset, int depth, int cornerBit);

// World coordinate of a unit-cube coordinate along one axis of a cube of edge
// `size` centred at `center`, computed in double.
float unitToWorld(float unit, float size, float center);

class Tree {
public:
    using Traverser = Octree<float>::Traverser;

    // Reads maxDepth from the traverser, bounding it to [0, 13] with a
    // warning; the tree starts as a root without children.
    explicit Tree(Traverser &traverser);
    // The nodes point at the root, which therefore stays where it is.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Refines from the root: evaluates each visited node's corners (each
    // distinct lattice corner once, through getValue), asks shouldRefine
    // above maxDepth and splits where it answers true. Every node ends with
    // its case index for iso value 0 with face resolution: a leaf's corner
    // and face bits (all six face bits for an all-inside leaf, none for an
    // all-outside one), an interior node's corner bits taken from the leaves
    // in its corners.
    void refine();

    const OctNode &root() const { return rootNode; }
    int maxDepth() const { return depthLimit; }

    // Sign-changing edges of the leaves, counted as the leaves are settled,
    // and the triangles the case table gives the finest of them: sizes the
    // vertex, root and triangle lists before they are filled.
    struct LeafCounts {
        std::size_t finestEdgeCrossings = 0;
        std::size_t coarseEdgeCrossings = 0;
        std::size_t finestTriangles = 0;
    };
    const LeafCounts &leafCounts() const { return counts; }

    // The value stored for a lattice corner; 0 when it is missing.
    float cornerValue(std::int64_t key) const;
    std::size_t cornerCount() const { return cornerValueTable.size(); }

    // The node across the face (edge) of `node` at the same depth; where the
    // tree is coarser there, the leaf that covers the place; none outside
    // the root cube. Never creates nodes.
    static const OctNode *findFaceNeighbour(const OctNode *node, int face);
    static const OctNode *findEdgeNeighbour(const OctNode *node, int edge);

    // Calls visit(leaf, index) for every leaf, depth first, children in
    // index order.
    template <class Visit>
    void forEachLeaf(Visit &&visit) const {
        forEachLeaf(rootNode, NodeIndex{}, visit);
    }

private:
    void refineNode(OctNode &node, const NodeIndex &index, const Octree<float>::CornerValues &values);
    // The value of corner `corner` of the node, whose corner key is `key`.
    float lookUpOrEvaluate(const NodeIndex &index, int corner, std::int64_t key);
    // The caller's value at corner `corner` of the node.
    float evaluate(const NodeIndex &index, int corner);
    void settleLeaf(OctNode &leaf, int depth, const Octree<float>::CornerValues &values);

    template <class Visit>
    static void forEachLeaf(const OctNode &node, const NodeIndex &index, Visit &visit) {
        if (node.isLeaf()) {
            visit(node, index);
            return;
        }
        for (int k = 0; k < 8; ++k) forEachLeaf(node.children[k], index.child(k), visit);
    }

    Traverser &traverser;
    // Built before the tree; looked up once here rather than per leaf.
    const CaseTables &tables;
    int depthLimit = 0;
    NodeArena arena{chunkBytesForDepth(depthLimit)};
    OctNode rootNode;
    CornerValueTable cornerValueTable{chunkBytesForDepth(depthLimit)};
    LeafCounts counts;
};

// Per depth, the 3 x 3 x 3 same-depth neighbourhood ([dx][dy][dz], the centre
// at [1][1][1]) of the node most recently looked up at that depth; entries
// are empty where the tree has no node of that depth. The polygon pass needs
// only the face neighbours, which FaceNeighbourCache finds for a fraction of
// the cost.
class NeighbourCache {
public:
    using Neighbours = std::array<std::array<std::array<const OctNode *, 3>, 3>, 3>;

    explicit NeighbourCache(int maxDepth);

    const Neighbours &setNeighbours(const OctNode *node, int depth);
    // Forgets the neighbourhoods from `depth` to maxDepth.
    void clearFrom(int depth);
    const OctNode *centre(int depth) const { return levels[static_cast<std::size_t>(depth)].centre; }

private:
    struct Level {
        const OctNode *centre = nullptr;
        Neighbours neighbours{};
    };
    std::vector<Level> levels;
};

// Per depth, the six same-depth face neighbours (in face order: -x, +x, -y,
// +y, -z, +z) of the node most recently looked up at that depth; none where
// the tree has no node of that depth. A child's face neighbour is a sibling
// or a child of its parent's face neighbour, so the six of each level are all
// the parent level needs: the coarse leaves of the polygon pass ask for
// nothing else.
class FaceNeighbourCache {
public:
    using FaceNeighbours = std::array<const OctNode *, 6>;

    explicit FaceNeighbourCache(int maxDepth);

    const FaceNeighbours &setNeighbours(const OctNode *node, int depth);

private:
    struct Level {
        const OctNode *centre = nullptr;
        FaceNeighbours faces{};
    };
    std::vector<Level> levels;
};

namespace testing {
// Lets the next `count` calls of initChildren succeed and fails the ones
// after with std::bad_alloc; a negative count lifts the limit. Process-wide.
void limitChildAllocations(long count);
} // namespace testing

} // namespace isoOctree

#endif
