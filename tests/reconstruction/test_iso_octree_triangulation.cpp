// Minimal-area triangulation: fixed polygons with known answers, and random
// non-planar polygons against a brute-force minimum over all triangulations.

#include "reconstruction/iso_octree_triangulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace test_iso_octree_triangulation {

namespace {

using isoOctree::Position;
using Triangles = std::vector<std::array<int, 3>>;

// The length of the cross product of two sides is twice the triangle's area; (0,0,0), (1,0,0),
// (0,1,0) gives 1. Coordinates are widened to double before the subtraction, so no float rounding
// enters the differences.
double doubleArea(const Position &a, const Position &b, const Position &c) {
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double x = u[1] * v[2] - u[2] * v[1];
    const double y = u[2] * v[0] - u[0] * v[2];
    const double z = u[0] * v[1] - u[1] * v[0];
    return std::sqrt(x * x + y * y + z * z);
}

// Sums doubled areas, the same unit bruteForceMinimum returns, so the two compare directly; a true
// area needs a division by 2.
double totalMeasure(const std::vector<Position> &p, const Triangles &triangles) {
    double total = 0;
    for (const auto &t : triangles) total += doubleArea(p[t[0]], p[t[1]], p[t[2]]);
    return total;
}

// Smallest total over every triangulation of the chain first..last closed by
// the chord last-first, by enumerating the apex of the chord's triangle and
// recursing into both sides without memoisation.
double bruteForceMinimum(const std::vector<Position> &p, int first, int last) {
    // A chain of two vertices is a single side with nothing to fill, which ends the recursion.
    if (last - first < 2) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (int apex = first + 1; apex < last; ++apex) {
        best = std::min(best, doubleArea(p[first], p[apex], p[last]) + bruteForceMinimum(p, first, apex) +
                                  bruteForceMinimum(p, apex, last));
    }
    return best;
}

// A triangle keeps the polygon's orientation when its corners, rotated to
// start at the smallest index, increase.
bool keepsOrientation(std::array<int, 3> t) {
    // Rotation leaves the winding unchanged: {2, 3, 0} becomes {0, 2, 3} and passes, while {0, 2,
    // 1} stays as it is and fails.
    std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
    return t[0] < t[1] && t[1] < t[2];
}

TEST(IsoOctreeTriangulation, FixedPolygons) {
    struct Case {
        const char *name;
        std::vector<Position> polygon;
        Triangles expected;
    };
    // In doubled areas, the first folded case costs 1 + sqrt(3) = 2.73 when split along 1-3,
    // against 2 * sqrt(2) = 2.83 along 0-2. Lifting vertex 3 instead of vertex 2 swaps the two
    // totals.
    const std::vector<Case> cases = {
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}},
        {"square: equal totals split along 0-2", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 3, 0}}},
        {"folded quadrilateral: 1-3 is the smaller split",
         {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}},
         {{0, 1, 3}, {3, 1, 2}}},
        {"quadrilateral folded the other way", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}}, {{0, 1, 2}, {2, 3, 0}}},
        {"two vertices", {{0, 0, 0}, {1, 0, 0}}, {}},
        {"no vertices", {}, {}},
    };
    // Exact comparison also pins the order of the triangles and the corner each one starts with:
    // {0, 2, 3} in place of {2, 3, 0} would fail.
    for (const Case &c : cases) EXPECT_EQ(isoOctree::triangulatePolygon(c.polygon), c.expected) << c.name;
}

TEST(IsoOctreeTriangulation, ConvexPentagonIsCoveredExactly) {
    const std::vector<Position> pentagon = {{0, 0, 0.5f}, {2, 0, 0.5f}, {3, 1.5f, 0.5f}, {1, 3, 0.5f}, {-1, 1.5f, 0.5f}};
    const Triangles triangles = isoOctree::triangulatePolygon(pentagon);
    ASSERT_EQ(triangles.size(), 3u);
    // All vertices share z = 0.5, so the planar formula applies. The terms are 0, 3, 7.5, 4.5 and
    // 0, making 15 and an area of 7.5. Every triangulation of a convex polygon has this area, so
    // the check is about coverage, not about the choice of diagonals.
    double shoelace = 0;
    for (std::size_t k = 0; k < pentagon.size(); ++k) {
        const Position &a = pentagon[k];
        const Position &b = pentagon[(k + 1) % pentagon.size()];
        shoelace += double(a[0]) * b[1] - double(b[0]) * a[1];
    }
    EXPECT_NEAR(totalMeasure(pentagon, triangles) / 2, std::abs(shoelace) / 2, 1e-6);
    for (const auto &t : triangles) EXPECT_TRUE(keepsOrientation(t));
}

TEST(IsoOctreeTriangulation, RandomPolygonsReachTheBruteForceMinimum) {
    std::mt19937 generator(20240611);
    std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
    // The unmemoised reference grows exponentially with n, which keeps the sizes small: a 10-gon
    // already has 1430 triangulations.
    for (int n = 5; n <= 10; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<Position> polygon(static_cast<std::size_t>(n));
            for (Position &p : polygon) p = {coordinate(generator), coordinate(generator), coordinate(generator)};
            const Triangles triangles = isoOctree::triangulatePolygon(polygon);
            SCOPED_TRACE("n " + std::to_string(n) + ", trial " + std::to_string(trial));

            // Fatal on mismatch, since the side counts below presume n - 2 triangles. For n = 5
            // that is 9 triangle sides: 5 boundary sides plus 2 diagonals counted twice.
            ASSERT_EQ(triangles.size(), static_cast<std::size_t>(n - 2));
            // A triangulation by diagonals: every polygon side is used once,
            // every diagonal twice (once from each side).
            std::multiset<std::pair<int, int>> sides;
            for (const auto &t : triangles) {
                EXPECT_TRUE(keepsOrientation(t)) << t[0] << " " << t[1] << " " << t[2];
                // Ordering the two ends puts both directions of a diagonal under one key.
                for (int k = 0; k < 3; ++k) sides.insert(std::minmax(t[k], t[(k + 1) % 3]));
            }
            for (const auto &side : std::set<std::pair<int, int>>(sides.begin(), sides.end())) {
                // The closing side runs from n - 1 back to 0 and is stored as (0, n - 1), so it
                // needs its own test.
                const bool boundary = side.second == side.first + 1 || (side.first == 0 && side.second == n - 1);
                EXPECT_EQ(sides.count(side), boundary ? 1u : 2u) << side.first << "-" << side.second;
            }
            // Totals are compared rather than triangles, so a tie between different triangulations
            // cannot fail the test.
            EXPECT_NEAR(totalMeasure(polygon, triangles), bruteForceMinimum(polygon, 0, n - 1), 1e-6);
        }
    }
}

TEST(IsoOctreeTriangulation, NonFinitePolygonGivesNoTrianglesQuickly) {
    // Forty vertices: a search that repeated the sub-polygons without a
    // choice would not finish.
    std::vector<Position> polygon;
    // The last angle is 39 * 0.157 = 6.12, just short of a full turn, so the points go round the
    // unit circle once without overlapping.
    for (int k = 0; k < 40; ++k) {
        const float angle = 0.157f * k;
        polygon.push_back({std::cos(angle), std::sin(angle), 0.0f});
    }
    // Each vertex is a corner of at least one triangle in any triangulation, so one bad coordinate
    // leaves no triangulation with a finite total.
    polygon[17][1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(isoOctree::triangulatePolygon(polygon).empty());
    polygon[17][1] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(isoOctree::triangulatePolygon(polygon).empty());
}

TEST(IsoOctreeTriangulation, PolygonsMapToVertexIndicesInOrder) {
    const std::vector<Position> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
    isoOctree::PolygonList polygons;
    for (const std::vector<std::int32_t> &polygon : std::vector<std::vector<std::int32_t>>{{4, 0, 1}, {3, 0, 1, 2}, {1, 2}}) {
        polygons.indices.insert(polygons.indices.end(), polygon.begin(), polygon.end());
        polygons.close();
    }
    // The leftover triangle must be gone afterwards: the output is replaced, not appended to.
    std::vector<isoOctree::Triangle> triangles = {{9, 9, 9}};
    isoOctree::triangulatePolygons(vertices, polygons, triangles);
    // The square {3, 0, 1, 2} ties and splits along its local diagonal 0-2: local {0, 1, 2} and
    // {2, 3, 0} map to {3, 0, 1} and {1, 2, 3}. The two-vertex polygon adds nothing.
    const std::vector<isoOctree::Triangle> expected = {{4, 0, 1}, {3, 0, 1}, {1, 2, 3}};
    EXPECT_EQ(triangles, expected);
}

} // namespace

} // namespace test_iso_octree_triangulation
