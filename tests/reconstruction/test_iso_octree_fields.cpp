// Analytic fields meshed through the octree: uniform, near-surface and random
// adaptive trees. The checks are made on the output alone: edge use, Euler
// characteristic, enclosed volume and where the vertices lie.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/support/field_traverser.hpp"
#include "reconstruction/support/mesh_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace test_iso_octree_fields {

namespace {

using velmora_test::FieldTraverser;
using velmora_test::Point3;
using velmora_test::ScalarField;
using Surface = isoOctree::Octree<float>::Surface;

constexpr double kPi = 3.14159265358979323846;

double length(double x, double y, double z) {
    return std::sqrt(x * x + y * y + z * z);
}

struct Field {
    std::string name;
    ScalarField value;
    bool closed;
    std::optional<long> euler;
    double volume;  // analytic, for closed fields
};

const Point3 kSphereCentre = {0.05, -0.03, 0.02};
constexpr double kSphereRadius = 0.6;

Field sphere() {
    return {"Sphere", velmora_test::sphereField(kSphereCentre, kSphereRadius), true, 2,
            4.0 / 3.0 * kPi * std::pow(kSphereRadius, 3)};
}

Field box() {
    const Point3 half = {0.53, 0.41, 0.29};
    const Point3 centre = {0.02, -0.01, 0.03};
    // Exact signed distance: outside, the distance to the nearest point of
    // the box; inside, minus the distance to the nearest face.
    auto value = [=](const Point3 &p) {
        const double qx = std::abs(p[0] - centre[0]) - half[0];
        const double qy = std::abs(p[1] - centre[1]) - half[1];
        const double qz = std::abs(p[2] - centre[2]) - half[2];
        return length(std::max(qx, 0.0), std::max(qy, 0.0), std::max(qz, 0.0)) + std::min(std::max({qx, qy, qz}), 0.0);
    };
    return {"Box", value, true, 2, 8 * half[0] * half[1] * half[2]};
}

Field touchingSpheres() {
    const double radius = 0.35;
    const ScalarField left = velmora_test::sphereField({-radius, 0.01, -0.02}, radius);
    const ScalarField right = velmora_test::sphereField({radius, 0.01, -0.02}, radius);
    return {"TouchingSpheres", [=](const Point3 &p) { return std::min(left(p), right(p)); }, true, std::nullopt,
            2 * 4.0 / 3.0 * kPi * std::pow(radius, 3)};
}

Field torus() {
    const double major = 0.55, minor = 0.25;
    auto value = [=](const Point3 &p) {
        const double x = p[0] - 0.01, y = p[1] + 0.02, z = p[2] - 0.03;
        return length(std::sqrt(x * x + y * y) - major, z, 0) - minor;
    };
    return {"Torus", value, true, 0, 2 * kPi * kPi * major * minor * minor};
}

const Point3 kPlaneNormal = {0.3 / length(0.3, 0.5, 0.8), 0.5 / length(0.3, 0.5, 0.8), 0.8 / length(0.3, 0.5, 0.8)};

Field plane() {
    return {"Plane", [](const Point3 &p) { return p[0] * kPlaneNormal[0] + p[1] * kPlaneNormal[1] + p[2] * kPlaneNormal[2] - 0.1; },
            false, std::nullopt, 0};
}

enum class Refinement { Everywhere, NearSurface, Random };

struct Case {
    int field;  // index into fields()
    Refinement refinement;
    int maxDepth;
    unsigned seed;
};

const std::vector<Field> &fields() {
    static const std::vector<Field> all = {sphere(), box(), touchingSpheres(), torus(), plane()};
    return all;
}

std::string describe(const Case &c) {
    const char *refinement = c.refinement == Refinement::Everywhere    ? "Everywhere"
                             : c.refinement == Refinement::NearSurface ? "NearSurface"
                                                                       : "Random";
    std::string name = fields()[static_cast<std::size_t>(c.field)].name + refinement + "Depth" + std::to_string(c.maxDepth);
    if (c.refinement == Refinement::Random) name += "Seed" + std::to_string(c.seed);
    return name;
}

std::string caseName(const testing::TestParamInfo<Case> &info) {
    return describe(info.param);
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << describe(c);
}

using NodeKey = std::tuple<int, std::int64_t, std::int64_t, std::int64_t>;

// Splits the nodes that hold one of a dozen random points all the way down,
// and other nodes by chance (one in four), so that leaves of very different
// depths meet. Records the split nodes.
FieldTraverser::Rule randomRefinement(unsigned seed, std::shared_ptr<std::set<NodeKey>> split) {
    auto generator = std::make_shared<std::mt19937>(seed);
    std::vector<Point3> points(12);
    for (Point3 &p : points) {
        for (double &coordinate : p) coordinate = -1.0 + 2.0 * ((*generator)() / 4294967296.0);
    }
    return [=](const FieldTraverser &traverser, const isoOctree::NodeCoordinates &node, const FieldTraverser::CornerValues &) {
        bool refine = node.depth < 1;
        const Point3 centre = traverser.nodeCentre(node);
        const double half = traverser.nodeSize(node.depth) / 2;
        for (const Point3 &p : points) {
            if (std::abs(p[0] - centre[0]) < half && std::abs(p[1] - centre[1]) < half && std::abs(p[2] - centre[2]) < half) {
                refine = true;
            }
        }
        if (!refine) refine = (*generator)() % 4 == 0;
        if (refine) split->insert({node.depth, node.x, node.y, node.z});
        return refine;
    };
}

// The largest depth difference between face-adjacent leaves of the tree made
// of the recorded splits. Each pair is seen from its finer leaf: any finest
// cell just across one of its faces lies in the coarser one.
int largestNeighbourDepthGap(const std::set<NodeKey> &split, int maxDepth) {
    // Depth of the leaf holding a finest cell.
    auto leafDepthAt = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        int depth = 0;
        while (depth < maxDepth) {
            const int shift = maxDepth - depth;
            if (!split.count({depth, x >> shift, y >> shift, z >> shift})) break;
            ++depth;
        }
        return depth;
    };
    const std::int64_t cells = std::int64_t{1} << maxDepth;
    int gap = 0;
    std::vector<NodeKey> pending = {{0, 0, 0, 0}};
    while (!pending.empty()) {
        const auto [depth, x, y, z] = pending.back();
        pending.pop_back();
        if (split.count({depth, x, y, z})) {
            for (int k = 0; k < 8; ++k) pending.push_back({depth + 1, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + ((k >> 2) & 1)});
            continue;
        }
        const std::int64_t width = std::int64_t{1} << (maxDepth - depth);
        const std::array<std::int64_t, 3> low = {x * width, y * width, z * width};
        for (int axis = 0; axis < 3; ++axis) {
            for (std::int64_t step : {std::int64_t{-1}, width}) {
                std::array<std::int64_t, 3> across = low;
                across[axis] += step;
                if (across[axis] < 0 || across[axis] >= cells) continue;
                gap = std::max(gap, depth - leafDepthAt(across[0], across[1], across[2]));
            }
        }
    }
    return gap;
}

class IsoOctreeFields : public testing::TestWithParam<Case> {};

TEST_P(IsoOctreeFields, MeshIsWatertightOrientedAndOnTheCrossings) {
    const Case &c = GetParam();
    const Field &field = fields()[static_cast<std::size_t>(c.field)];
    FieldTraverser::Settings settings;
    // A dyadic cube: every lattice point is exact in float, so the checks
    // can find each vertex's lattice edge.
    settings.center = {0, 0, 0};
    settings.size = 2;
    settings.maxDepth = c.maxDepth;

    auto split = std::make_shared<std::set<NodeKey>>();
    FieldTraverser::Rule rule = c.refinement == Refinement::Everywhere    ? FieldTraverser::Rule(velmora_test::refineEverywhere)
                                : c.refinement == Refinement::NearSurface ? FieldTraverser::Rule(velmora_test::refineNearSurface)
                                                                          : randomRefinement(c.seed, split);
    FieldTraverser traverser(field.value, settings, rule);
    Surface surface;
    isoOctree::Octree<float>::extractSurface(traverser, surface);

    ASSERT_FALSE(surface.triangles.empty());
    if (c.refinement == Refinement::Random) {
        EXPECT_GE(largestNeighbourDepthGap(*split, c.maxDepth), 3) << "the tree should mix distant depths";
    }

    EXPECT_TRUE(velmora_test::verticesOnLinearCrossings(surface, traverser, 1e-5));
    const double finestCell = settings.size / std::ldexp(1.0, c.maxDepth);

    if (!field.closed) {
        EXPECT_TRUE(velmora_test::isClosedAndConsistentlyOriented(surface, &traverser));
        // The positive side is outside: the normals run along the plane's
        // normal. Triangles of collinear vertices (several crossings on one
        // line where the plane meets a coarse face) have no direction of
        // their own and may come out flipped by rounding, so each triangle
        // may miss by a sliver; the total must be the plane's.
        double total = 0;
        for (const auto &t : surface.triangles) {
            const auto &a = surface.vertices[t[0]], &b = surface.vertices[t[1]], &d = surface.vertices[t[2]];
            const Point3 u = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
            const Point3 v = {double(d[0]) - a[0], double(d[1]) - a[1], double(d[2]) - a[2]};
            const double along = (u[1] * v[2] - u[2] * v[1]) * kPlaneNormal[0] + (u[2] * v[0] - u[0] * v[2]) * kPlaneNormal[1] +
                                 (u[0] * v[1] - u[1] * v[0]) * kPlaneNormal[2];
            EXPECT_GE(along, -1e-7);
            total += along;
        }
        EXPECT_GT(total, 0);
        return;
    }

    EXPECT_TRUE(velmora_test::isClosedAndConsistentlyOriented(surface));
    if (field.euler) {
        EXPECT_EQ(velmora_test::eulerCharacteristic(surface), *field.euler);
    }
    const double volume = velmora_test::signedVolume(surface);
    EXPECT_GT(volume, 0);
    if (c.maxDepth == 7 && c.refinement != Refinement::Random) {
        EXPECT_NEAR(volume, field.volume, 0.02 * field.volume);
    }
    // Without random refinement every leaf the surface passes is at maxDepth.
    if (field.name == "Sphere" && c.refinement != Refinement::Random) {
        for (const auto &vertex : surface.vertices) {
            const double r = length(vertex[0] - kSphereCentre[0], vertex[1] - kSphereCentre[1], vertex[2] - kSphereCentre[2]);
            ASSERT_LE(std::abs(r - kSphereRadius), finestCell / 2);
        }
    }
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (int f = 0; f < static_cast<int>(fields().size()); ++f) {
        for (int depth = 3; depth <= 7; ++depth) {
            cases.push_back({f, Refinement::Everywhere, depth, 0});
            cases.push_back({f, Refinement::NearSurface, depth, 0});
        }
        for (unsigned seed : {11u, 12u, 13u}) cases.push_back({f, Refinement::Random, 7, seed});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fields, IsoOctreeFields, testing::ValuesIn(allCases()), caseName);

} // namespace

} // namespace test_iso_octree_fields
