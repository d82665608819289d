// The octree's internals against brute-force constructions: case indices of
// leaves and interior nodes, neighbour lookups, the neighbourhood cache and
// the keys of corners and edge segments.

#include "reconstruction/iso_octree_case_tables.hpp"
#include "reconstruction/iso_octree_polygons.hpp"
#include "reconstruction/iso_octree_tree.hpp"
#include "reconstruction/support/field_traverser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace test_iso_octree_tree {

namespace {

using velmora_test::FieldTraverser;
using isoOctree::NodeIndex;
using isoOctree::OctNode;

struct Visited {
    const OctNode *node;
    NodeIndex index;
};

std::vector<Visited> allNodes(const OctNode &root) {
    std::vector<Visited> nodes;
    std::vector<Visited> pending = {{&root, NodeIndex{}}};
    while (!pending.empty()) {
        const Visited v = pending.back();
        pending.pop_back();
        nodes.push_back(v);
        if (!v.node->isLeaf()) {
            for (int k = 0; k < 8; ++k) pending.push_back({&v.node->children[k], v.index.child(k)});
        }
    }
    return nodes;
}

// The node of index (depth, x, y, z), or the leaf above it where the tree is
// coarser; none outside the cube. Found by descending from the root.
const OctNode *descend(const OctNode &root, int depth, std::int64_t x, std::int64_t y, std::int64_t z, bool exactDepthOnly) {
    const std::int64_t cells = std::int64_t{1} << depth;
    if (x < 0 || y < 0 || z < 0 || x >= cells || y >= cells || z >= cells) return nullptr;
    const OctNode *node = &root;
    for (int d = 0; d < depth; ++d) {
        if (node->isLeaf()) return exactDepthOnly ? nullptr : node;
        const int shift = depth - d - 1;
        node = &node->children[((x >> shift) & 1) | (((y >> shift) & 1) << 1) | (((z >> shift) & 1) << 2)];
    }
    return node;
}

// A tree with leaves from depth 1 to 5 side by side, around a sphere.
class IsoOctreeTree : public testing::Test {
protected:
    IsoOctreeTree()
        : traverser(velmora_test::sphereField({0.1, -0.2, 0.05}, 0.6), geometry(),
                    [](const FieldTraverser &, const isoOctree::NodeCoordinates &node, const FieldTraverser::CornerValues &) {
                        const std::uint64_t h = static_cast<std::uint64_t>(node.x * 7 + node.y * 13 + node.z * 29 + node.depth * 3);
                        return node.depth == 0 || h % 3 != 0;
                    }),
          tree(traverser) {
        tree.refine();
    }

    static FieldTraverser::Settings geometry() {
        FieldTraverser::Settings s;
        s.size = 2;
        s.maxDepth = 5;
        return s;
    }

    // The field at a node's corner, as the traverser hands it over.
    float cornerValue(const NodeIndex &index, int corner) const {
        const double width = 2.0 / std::ldexp(1.0, index.depth);
        velmora_test::Point3 p;
        for (int axis = 0; axis < 3; ++axis) p[axis] = -1.0 + (index.offset(axis) + ((corner >> axis) & 1)) * width;
        return static_cast<float>(traverser.value(p));
    }

    FieldTraverser traverser;
    isoOctree::Tree tree;
};

TEST_F(IsoOctreeTree, CaseIndicesOfLeavesAndInteriorNodes) {
    int interior = 0;
    int leaves = 0;
    int withFaceBits = 0;
    for (const Visited &v : allNodes(tree.root())) {
        int corners = 0;
        std::array<float, 8> values;
        for (int c = 0; c < 8; ++c) {
            values[c] = cornerValue(v.index, c);
            if (values[c] < 0) corners |= 1 << c;
        }
        if (!v.node->isLeaf()) {
            // The corner bits of the leaves in its corners, which share the
            // corner points; face bits only on leaves.
            ++interior;
            EXPECT_EQ(v.node->caseIndex, corners);
            continue;
        }
        ++leaves;
        int expected = corners;
        if (corners == 0xFF) {
            expected = 0x3FFF;
        } else if (corners != 0) {
            for (int f = 0; f < 6; ++f) {
                float sum = 0;
                for (int c = 0; c < 8; ++c) {
                    if (((c >> (f >> 1)) & 1) == (f & 1)) sum += values[c];
                }
                if (sum < 0) expected |= 1 << (8 + f);
            }
        }
        withFaceBits += (expected & 0x3F00) != 0 && expected != 0x3FFF;
        EXPECT_EQ(v.node->caseIndex, expected) << "leaf at depth " << v.index.depth;
    }
    EXPECT_GT(interior, 20);
    EXPECT_GT(leaves, 200);
    EXPECT_GT(withFaceBits, 0);
}

TEST_F(IsoOctreeTree, FaceAndEdgeNeighboursMatchADescentFromTheRoot) {
    int outside = 0;
    int coarser = 0;
    for (const Visited &v : allNodes(tree.root())) {
        const NodeIndex &i = v.index;
        for (int face = 0; face < 6; ++face) {
            std::array<std::int64_t, 3> at = {i.x, i.y, i.z};
            at[face >> 1] += (face & 1) ? 1 : -1;
            const OctNode *expected = descend(tree.root(), i.depth, at[0], at[1], at[2], false);
            EXPECT_EQ(isoOctree::Tree::findFaceNeighbour(v.node, face), expected) << "face " << face;
            outside += expected == nullptr;
        }
        for (int edge = 0; edge < 12; ++edge) {
            const int axis = edge >> 2;
            const int first = axis == 0 ? 1 : 0;
            const int second = axis == 2 ? 1 : 2;
            std::array<std::int64_t, 3> at = {i.x, i.y, i.z};
            at[first] += (edge & 1) ? 1 : -1;
            at[second] += ((edge >> 1) & 1) ? 1 : -1;
            const OctNode *expected = descend(tree.root(), i.depth, at[0], at[1], at[2], false);
            EXPECT_EQ(isoOctree::Tree::findEdgeNeighbour(v.node, edge), expected) << "edge " << edge;
            coarser += expected && expected != descend(tree.root(), i.depth, at[0], at[1], at[2], true);
        }
    }
    EXPECT_GT(outside, 0);
    EXPECT_GT(coarser, 0);
}

TEST_F(IsoOctreeTree, NeighbourCacheHoldsTheSameDepthNeighbours) {
    isoOctree::NeighbourCache cache(tree.maxDepth());
    // In leaf order, the way the polygon pass asks.
    tree.forEachLeaf([&](const OctNode &leaf, const NodeIndex &i) {
        if (cache.centre(i.depth) != &leaf) cache.clearFrom(i.depth);
        const isoOctree::NeighbourCache::Neighbours &neighbours = cache.setNeighbours(&leaf, i.depth);
        for (int dx = 0; dx < 3; ++dx) {
            for (int dy = 0; dy < 3; ++dy) {
                for (int dz = 0; dz < 3; ++dz) {
                    EXPECT_EQ(neighbours[dx][dy][dz], descend(tree.root(), i.depth, i.x + dx - 1, i.y + dy - 1, i.z + dz - 1, true));
                }
            }
        }
    });
}

TEST(IsoOctreeKeys, CornerKeysNameLatticePoints) {
    // The same point from nodes of three depths.
    EXPECT_EQ(isoOctree::cornerKey({1, 1, 0, 0}, 0, 3), isoOctree::cornerKey({2, 2, 0, 0}, 0, 3));
    EXPECT_EQ(isoOctree::cornerKey({1, 0, 0, 0}, 7, 3), isoOctree::cornerKey({3, 3, 3, 3}, 7, 3));
    // Finest corners are 2 apart: (3 + 1) * 2 = 8 per axis.
    EXPECT_EQ(isoOctree::cornerKey({3, 3, 3, 3}, 7, 3), 8 + (8 << 15) + (std::int64_t{8} << 30));
    EXPECT_NE(isoOctree::cornerKey({3, 3, 3, 3}, 7, 3), isoOctree::cornerKey({3, 3, 3, 3}, 6, 3));
    // The far corner of the deepest allowed tree fits its 15 bits.
    EXPECT_EQ(isoOctree::cornerKey({0, 0, 0, 0}, 7, 13), (std::int64_t{1} << 14) * (1 + (1 << 15) + (std::int64_t{1} << 30)));
}

TEST(IsoOctreeKeys, RootKeysNameEdgeSegments) {
    // Every edge of every node of a complete tree of depth 3, by its
    // segment: axis, lower end and length in finest lattice units.
    constexpr int kMaxDepth = 3;
    std::map<std::int64_t, std::tuple<int, std::array<int, 3>, int>> segments;
    int edges = 0;
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
        const int cells = 1 << depth;
        const int width = 1 << (kMaxDepth - depth);
        for (int x = 0; x < cells; ++x) {
            for (int y = 0; y < cells; ++y) {
                for (int z = 0; z < cells; ++z) {
                    for (int e = 0; e < 12; ++e) {
                        const int lower = isoOctree::edgeLowerCorner(e);
                        const std::array<int, 3> start = {(x + (lower & 1)) * width, (y + ((lower >> 1) & 1)) * width,
                                                          (z + ((lower >> 2) & 1)) * width};
                        const auto segment = std::make_tuple(e >> 2, start, width);
                        const std::int64_t key = isoOctree::rootKey(e, {depth, x, y, z}, kMaxDepth);
                        const auto [entry, inserted] = segments.try_emplace(key, segment);
                        EXPECT_EQ(entry->second, segment) << "key " << key << " names two segments";
                        ++edges;
                    }
                }
            }
        }
    }
    // Distinct segments get distinct keys: 3 axes, per depth d
    // 2^d * (2^d + 1)^2 segments along each.
    std::size_t distinct = 0;
    for (int depth = 0; depth <= kMaxDepth; ++depth) distinct += 3 * (1u << depth) * ((1u << depth) + 1) * ((1u << depth) + 1);
    EXPECT_EQ(segments.size(), distinct);
    EXPECT_GT(edges, static_cast<int>(distinct));
    // One lattice edge at two depths: edge 0 of the root and of its child 0
    // start at the same point, but are different segments.
    EXPECT_NE(isoOctree::rootKey(0, {0, 0, 0, 0}, kMaxDepth), isoOctree::rootKey(0, {1, 0, 0, 0}, kMaxDepth));
}

} // namespace

} // namespace test_iso_octree_tree
