// extractSurface on small fixtures: single cells with chosen corner values,
// the traverser contract (which calls, how often), repeatability, limits on
// maxDepth and a failed allocation.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_octree_tree.hpp"
#include "reconstruction/support/field_traverser.hpp"
#include "reconstruction/support/mesh_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace test_iso_octree_extraction {

namespace {

using Octree = isoOctree::Octree<float>;
using velmora_test::FieldTraverser;
using Vertices = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<std::int64_t, 3>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The unit cube as world (centre 0.5, size 1), with a value per cube corner.
// Lattice points other than the cube's corners take the value of the nearest
// corner.
class CornerTraverser : public Octree::Traverser {
public:
    CornerTraverser(std::array<float, 8> values, int maxDepth, bool refine) : values(values), refine(refine) {
        settings.center = {0.5f, 0.5f, 0.5f};
        settings.size = 1;
        settings.maxDepth = maxDepth;
    }
    virtual ~CornerTraverser() = default;

    const Octree::Settings &getSettings() override { return settings; }
    bool shouldRefine(const isoOctree::NodeCoordinates &, const Octree::CornerValues &) override {
        ++refineCalls;
        return refine;
    }
    float getValue(const std::array<float, 3> &p) override {
        ++valueCalls;
        return values[(p[0] > 0.5f ? 1 : 0) + (p[1] > 0.5f ? 2 : 0) + (p[2] > 0.5f ? 4 : 0)];
    }

    Octree::Settings settings;
    std::array<float, 8> values;
    bool refine;
    int refineCalls = 0;
    int valueCalls = 0;
};

TEST(IsoOctreeExtraction, SingleCells) {
    struct Case {
        const char *name;
        std::array<float, 8> values;
        int maxDepth;
        Vertices vertices;
        Triangles triangles;
    };
    // Corner 0 inside: crossings on edges 0, 4 and 8 (created in edge
    // order), one loop 4, 8, 0.
    const Vertices corner0 = {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}};
    const Triangles corner0Triangle = {{1, 2, 0}};
    const std::vector<Case> cases = {
        {"corner 0 inside, maxDepth 0", {-1, 1, 1, 1, 1, 1, 1, 1}, 0, corner0, corner0Triangle},
        {"corner 0 inside, never refined below maxDepth 6", {-1, 1, 1, 1, 1, 1, 1, 1}, 6, corner0, corner0Triangle},
        {"not-a-number counts outside", {-1, 1, 1, 1, 1, 1, 1, kNaN}, 0, corner0, corner0Triangle},
        {"-1 and +3 put the crossing a quarter along", {-1, 3, 1, 1, 1, 1, 1, 1}, 0,
         {{0.25f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}}, corner0Triangle},
        {"all inside", {-1, -1, -1, -1, -1, -1, -1, -1}, 0, {}, {}},
        {"all outside", {1, 1, 1, 1, 1, 1, 1, 1}, 0, {}, {}},
        {"all exactly 0", {0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, {}},
        {"all not-a-number", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0, {}, {}},
        {"corners 0 and 3 separated on face 4", {-0.2f, 0.5f, 0.5f, -0.2f, 0.5f, 0.5f, 0.5f, 0.5f}, 0,
         // Crossings on edges 0, 1, 4, 5, 8 and 11; loops 4, 8, 0 and 11, 1, 5.
         {{0.2f / 0.7f, 0, 0}, {0.5f / 0.7f, 1, 0}, {0, 0.2f / 0.7f, 0}, {1, 0.5f / 0.7f, 0}, {0, 0, 0.2f / 0.7f}, {1, 1, 0.2f / 0.7f}},
         {{2, 4, 0}, {5, 1, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CornerTraverser traverser(c.values, c.maxDepth, false);
        Octree::Surface surface;
        surface.vertices = {{9, 9, 9}};
        surface.triangles = {{0, 0, 0}};
        Octree::extractSurface(traverser, surface);
        ASSERT_EQ(surface.vertices.size(), c.vertices.size());
        for (std::size_t v = 0; v < c.vertices.size(); ++v) {
            for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(surface.vertices[v][axis], c.vertices[v][axis], 1e-6f) << v;
        }
        EXPECT_EQ(surface.triangles, c.triangles);
        EXPECT_EQ(traverser.valueCalls, 8);
        EXPECT_EQ(traverser.refineCalls, c.maxDepth > 0 ? 1 : 0);
    }
}

TEST(IsoOctreeExtraction, FaceCentreInsideJoinsDiagonalCorners) {
    // Corners 0 and 3 at -1, the others at +0.5: face 4 sums to -1, so its
    // centre is inside and the two corners form one hexagon over the six
    // crossings (case 0x1009): loop 4, 8, 0, 5, 11, 1.
    CornerTraverser traverser({-1, 0.5f, 0.5f, -1, 0.5f, 0.5f, 0.5f, 0.5f}, 0, false);
    Octree::Surface surface;
    Octree::extractSurface(traverser, surface);
    ASSERT_EQ(surface.vertices.size(), 6u);
    ASSERT_EQ(surface.triangles.size(), 4u);
    // The four triangles cover the hexagon 2, 4, 0, 3, 5, 1 (vertex indices
    // of the loop's edges): its sides once, its diagonals twice.
    const std::vector<std::int64_t> hexagon = {2, 4, 0, 3, 5, 1};
    std::map<std::pair<std::int64_t, std::int64_t>, int> sides;
    for (const auto &t : surface.triangles) {
        for (int k = 0; k < 3; ++k) ++sides[{t[k], t[(k + 1) % 3]}];
    }
    for (std::size_t k = 0; k < hexagon.size(); ++k) {
        EXPECT_EQ((sides[{hexagon[k], hexagon[(k + 1) % 6]}]), 1) << "side " << hexagon[k] << "-" << hexagon[(k + 1) % 6];
    }
}

using NodeKey = std::tuple<int, std::int64_t, std::int64_t, std::int64_t>;

// A refinement that differs from node to node but is repeatable: split where
// a hash of the node's index says so, at least the root.
bool scatteredRule(const isoOctree::NodeCoordinates &node) {
    const std::uint64_t h = (static_cast<std::uint64_t>(node.x) * 73856093u) ^ (static_cast<std::uint64_t>(node.y) * 19349663u) ^
                            (static_cast<std::uint64_t>(node.z) * 83492791u) ^ (static_cast<std::uint64_t>(node.depth) * 2654435761u);
    return node.depth == 0 || h % 5 < 2;
}

TEST(IsoOctreeExtraction, EachLatticeCornerIsEvaluatedOnce) {
    constexpr int kMaxDepth = 5;
    auto split = std::make_shared<std::set<NodeKey>>();
    std::set<std::array<float, 3>> asked;
    int deepestAsked = -1;
    FieldTraverser::Settings settings;
    settings.center = {0.25f, -0.5f, 1.0f};
    settings.size = 4;
    settings.maxDepth = kMaxDepth;
    FieldTraverser traverser(
        [&](const velmora_test::Point3 &p) {
            asked.insert({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
            return p[0] + 0.3 * p[1] - 0.1;
        },
        settings,
        [&](const FieldTraverser &, const isoOctree::NodeCoordinates &node, const FieldTraverser::CornerValues &) {
            deepestAsked = std::max(deepestAsked, node.depth);
            const bool refine = scatteredRule(node);
            if (refine) split->insert({node.depth, node.x, node.y, node.z});
            return refine;
        });
    Octree::Surface surface;
    Octree::extractSurface(traverser, surface);

    // The corners of every node of the tree the splits make, as finest
    // lattice points.
    std::set<std::array<std::int64_t, 3>> corners;
    std::vector<NodeKey> pending = {{0, 0, 0, 0}};
    int nodes = 0;
    long askable = 0;  // nodes above maxDepth
    while (!pending.empty()) {
        const auto [depth, x, y, z] = pending.back();
        pending.pop_back();
        ++nodes;
        if (depth < kMaxDepth) ++askable;
        const std::int64_t width = std::int64_t{1} << (kMaxDepth - depth);
        for (int c = 0; c < 8; ++c) {
            corners.insert({(x + (c & 1)) * width, (y + ((c >> 1) & 1)) * width, (z + ((c >> 2) & 1)) * width});
        }
        if (split->count({depth, x, y, z})) {
            for (int k = 0; k < 8; ++k) pending.push_back({depth + 1, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + ((k >> 2) & 1)});
        }
    }
    ASSERT_GT(nodes, 100);
    EXPECT_EQ(traverser.valueCalls, static_cast<long>(corners.size()));
    EXPECT_EQ(asked.size(), corners.size()) << "a corner was asked for twice";
    // Every position asked for is one of these corners.
    const double cell = settings.size / std::ldexp(1.0, kMaxDepth);
    for (const auto &p : asked) {
        std::array<std::int64_t, 3> lattice;
        for (int axis = 0; axis < 3; ++axis) {
            const double cells = (p[axis] - settings.center[axis] + settings.size / 2) / cell;
            lattice[axis] = std::llround(cells);
            EXPECT_NEAR(cells, static_cast<double>(lattice[axis]), 1e-4);
        }
        EXPECT_TRUE(corners.count(lattice));
    }
    // Every node above maxDepth is offered for refinement once, none at it.
    EXPECT_LT(deepestAsked, kMaxDepth);
    EXPECT_EQ(traverser.refineCalls, askable);
    EXPECT_TRUE(velmora_test::isClosedAndConsistentlyOriented(surface, &traverser));
}

TEST(IsoOctreeExtraction, TwoCallsGiveTheSameSurface) {
    FieldTraverser::Settings settings;
    settings.size = 2;
    settings.maxDepth = 5;
    FieldTraverser traverser(velmora_test::sphereField({0.1, 0.0, -0.05}, 0.55), settings, velmora_test::refineNearSurface);
    Octree::Surface first;
    Octree::Surface second;
    Octree::extractSurface(traverser, first);
    const long valueCalls = traverser.valueCalls;
    Octree::extractSurface(traverser, second);
    EXPECT_EQ(traverser.valueCalls, 2 * valueCalls);
    EXPECT_FALSE(first.triangles.empty());
    EXPECT_EQ(first.vertices, second.vertices);
    EXPECT_EQ(first.triangles, second.triangles);
}

// A surface through one small region, refined only along the path to one
// point, so that very deep trees stay small.
struct PathTraverser {
    explicit PathTraverser(int maxDepth)
        : traverser(velmora_test::sphereField({0.3, 0.3, 0.3}, 0.1), settings(maxDepth),
                    [this](const FieldTraverser &t, const isoOctree::NodeCoordinates &node, const FieldTraverser::CornerValues &) {
                        deepestAsked = std::max(deepestAsked, node.depth);
                        const velmora_test::Point3 centre = t.nodeCentre(node);
                        const double half = t.nodeSize(node.depth) / 2;
                        for (int axis = 0; axis < 3; ++axis) {
                            if (std::abs(0.3 - centre[axis]) > half) return false;
                        }
                        return true;
                    }) {}

    static FieldTraverser::Settings settings(int maxDepth) {
        FieldTraverser::Settings s;
        s.size = 2;
        s.maxDepth = maxDepth;
        return s;
    }

    int deepestAsked = -1;
    FieldTraverser traverser;
};

TEST(IsoOctreeExtraction, MaxDepthOutsideZeroToThirteenIsBounded) {
    struct Case {
        int maxDepth;
        int deepestAsked;  // -1: never asked
        bool warns;
    };
    for (const Case &c : {Case{20, 12, true}, Case{13, 12, false}, Case{-3, -1, true}, Case{0, -1, false}}) {
        SCOPED_TRACE("maxDepth " + std::to_string(c.maxDepth));
        PathTraverser path(c.maxDepth);
        Octree::Surface surface;
        testing::internal::CaptureStderr();
        Octree::extractSurface(path.traverser, surface);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path.deepestAsked, c.deepestAsked);
        if (c.warns) {
            EXPECT_EQ(err.rfind("IsoOctree WARNING: ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Lifts an injected allocation limit however the test ends.
struct AllocationLimit {
    explicit AllocationLimit(long count) { isoOctree::testing::limitChildAllocations(count); }
    ~AllocationLimit() { isoOctree::testing::limitChildAllocations(-1); }
};

TEST(IsoOctreeExtraction, FailedAllocationReachesTheCallerAsBadAlloc) {
    FieldTraverser::Settings settings;
    settings.size = 2;
    settings.maxDepth = 4;
    FieldTraverser traverser(velmora_test::sphereField({0, 0, 0}, 0.5), settings, velmora_test::refineEverywhere);
    Octree::Surface surface;
    surface.vertices = {{1, 2, 3}};
    surface.triangles = {{0, 0, 0}};
    {
        AllocationLimit limit(20);
        EXPECT_THROW(Octree::extractSurface(traverser, surface), std::bad_alloc);
    }
    // The caller's surface is as it was, and the next call works.
    EXPECT_EQ(surface.vertices, Vertices({{1, 2, 3}}));
    EXPECT_EQ(surface.triangles, Triangles({{0, 0, 0}}));
    Octree::extractSurface(traverser, surface);
    EXPECT_FALSE(surface.triangles.empty());
}

// A leaf whose corners are all outside, beside a subdivided neighbour through
// whose shared face a small sphere passes, closes the surface on its side.
TEST(IsoOctreeExtraction, CoarseLeafClosesTheSurfaceOfAFinerNeighbour) {
    FieldTraverser::Settings settings;
    settings.center = {0.5f, 0.5f, 0.5f};
    settings.size = 1;
    settings.maxDepth = 3;
    // Centred on the face x = 0.5 between children 0 and 1 of the root; no
    // corner of child 1 (a leaf) is inside.
    FieldTraverser traverser(velmora_test::sphereField({0.5, 0.25, 0.25}, 0.2), settings,
                             [](const FieldTraverser &, const isoOctree::NodeCoordinates &node, const FieldTraverser::CornerValues &) {
                                 return node.depth == 0 || (node.x < (std::int64_t{1} << (node.depth - 1)) &&
                                                            node.y < (std::int64_t{1} << (node.depth - 1)) &&
                                                            node.z < (std::int64_t{1} << (node.depth - 1)));
                             });
    Octree::Surface surface;
    Octree::extractSurface(traverser, surface);
    ASSERT_FALSE(surface.triangles.empty());
    EXPECT_TRUE(velmora_test::isClosedAndConsistentlyOriented(surface));
    EXPECT_EQ(velmora_test::eulerCharacteristic(surface), 2);
    EXPECT_GT(velmora_test::signedVolume(surface), 0);
    EXPECT_TRUE(velmora_test::verticesOnLinearCrossings(surface, traverser, 1e-6));
    // The coarse side cannot follow the sphere: it closes the surface with a
    // cap on the shared face x = 0.5, facing the coarse leaf.
    double capArea = 0;
    for (const auto &t : surface.triangles) {
        const auto &a = surface.vertices[t[0]], &b = surface.vertices[t[1]], &c = surface.vertices[t[2]];
        if (a[0] != 0.5f || b[0] != 0.5f || c[0] != 0.5f) continue;
        // x component of (b - a) x (c - a).
        capArea += ((double(b[1]) - a[1]) * (double(c[2]) - a[2]) - (double(b[2]) - a[2]) * (double(c[1]) - a[1])) / 2;
    }
    EXPECT_GT(capArea, 0.5 * 3.14159 * 0.2 * 0.2);
}

} // namespace

} // namespace test_iso_octree_extraction
