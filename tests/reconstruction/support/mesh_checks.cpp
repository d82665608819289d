/*
 * Judges an indexed triangle surface either from its own arrays or against the field it was
 * extracted from. The topological checks share one table of directed edges built from the
 * triangles, in which holes, flipped neighbours and overused edges all show. The geometric check
 * maps each vertex back to unit-cube coordinates and samples the field again at the ends of nearby
 * lattice edges. The Euler count and the volume do no range checks, so they expect indices that
 * the closedness check accepts.
 */
#include "reconstruction/support/mesh_checks.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace velmora_test {
namespace {

using Edge = std::pair<std::int64_t, std::int64_t>;

// Unit-cube distance within which a coordinate counts as a lattice value.
constexpr double kSnap = 1e-6;

// Triangle (4, 7, 9) adds the edges 4 to 7, 7 to 9 and 9 to 4. Neighbours with the same winding
// walk their shared edge in opposite directions, so a closed surface has count 1 for each key and
// the reverse of each key as well.
std::map<Edge, int> directedEdges(const IsoSurface &surface) {
    std::map<Edge, int> edges;
    for (const auto &t : surface.triangles) {
        for (int k = 0; k < 3; ++k) ++edges[{t[k], t[(k + 1) % 3]}];
    }
    return edges;
}

// Maps a world coordinate to 0..1 across the cube: with centre 0 and size 2, -0.5 gives 0.25. The
// lambda `world` further down is the inverse.
double unitCoordinate(const FieldTraverser &traverser, const std::array<float, 3> &vertex, int axis) {
    const auto &settings = traverser.geometry();
    return (static_cast<double>(vertex[axis]) - settings.center[axis]) / settings.size + 0.5;
}

bool onCubeBoundary(const FieldTraverser &traverser, const std::array<float, 3> &vertex) {
    for (int axis = 0; axis < 3; ++axis) {
        const double u = unitCoordinate(traverser, vertex, axis);
        if (std::abs(u) < 1e-9 || std::abs(u - 1) < 1e-9) return true;
    }
    return false;
}

} // namespace

testing::AssertionResult isClosedAndConsistentlyOriented(const IsoSurface &surface, const FieldTraverser *openAtCubeBoundary) {
    const auto vertexCount = static_cast<std::int64_t>(surface.vertices.size());
    std::vector<bool> used(surface.vertices.size(), false);
    for (const auto &t : surface.triangles) {
        for (int k = 0; k < 3; ++k) {
            if (t[k] < 0 || t[k] >= vertexCount) return testing::AssertionFailure() << "index " << t[k] << " out of range";
            used[static_cast<std::size_t>(t[k])] = true;
        }
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) {
            return testing::AssertionFailure() << "triangle " << t[0] << " " << t[1] << " " << t[2] << " repeats a vertex";
        }
    }
    // An unused vertex would shift V in the Euler characteristic without any edge showing it.
    for (std::size_t v = 0; v < used.size(); ++v) {
        if (!used[v]) return testing::AssertionFailure() << "vertex " << v << " is in no triangle";
    }
    const std::map<Edge, int> edges = directedEdges(surface);
    for (const auto &[edge, count] : edges) {
        if (count != 1) {
            return testing::AssertionFailure() << "directed edge " << edge.first << " -> " << edge.second << " used "
                                               << count << " times";
        }
        // Presence is enough: the reverse edge has its count checked on its own turn.
        if (edges.count({edge.second, edge.first})) continue;
        if (openAtCubeBoundary &&
            onCubeBoundary(*openAtCubeBoundary, surface.vertices[static_cast<std::size_t>(edge.first)]) &&
            onCubeBoundary(*openAtCubeBoundary, surface.vertices[static_cast<std::size_t>(edge.second)])) {
            continue;
        }
        const auto &a = surface.vertices[static_cast<std::size_t>(edge.first)];
        const auto &b = surface.vertices[static_cast<std::size_t>(edge.second)];
        return testing::AssertionFailure() << "edge " << edge.first << " -> " << edge.second << " (" << a[0] << ", "
                                           << a[1] << ", " << a[2] << ") -> (" << b[0] << ", " << b[1] << ", " << b[2]
                                           << ") has no triangle on its other side";
    }
    // An empty surface gets here too, so a test that expects triangles has to check for them
    // itself.
    return testing::AssertionSuccess();
}

// Sorting the two ends folds both directions of an edge into one entry. A tetrahedron gives 4 - 6
// + 4 = 2, a closed torus 0.
long eulerCharacteristic(const IsoSurface &surface) {
    std::set<Edge> undirected;
    for (const auto &[edge, count] : directedEdges(surface)) undirected.insert(std::minmax(edge.first, edge.second));
    return static_cast<long>(surface.vertices.size()) - static_cast<long>(undirected.size()) +
           static_cast<long>(surface.triangles.size());
}

// Adds a . (b x c) / 6 per triangle: (1,0,0), (0,1,0), (0,0,1) gives 1/6. The sum is independent
// of the origin's place only when the surface is closed.
double signedVolume(const IsoSurface &surface) {
    double volume = 0;
    for (const auto &t : surface.triangles) {
        const auto &a = surface.vertices[static_cast<std::size_t>(t[0])];
        const auto &b = surface.vertices[static_cast<std::size_t>(t[1])];
        const auto &c = surface.vertices[static_cast<std::size_t>(t[2])];
        volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) +
                   double(a[1]) * (double(b[2]) * c[0] - double(b[0]) * c[2]) +
                   double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                  6;
    }
    return volume;
}

testing::AssertionResult verticesOnLinearCrossings(const IsoSurface &surface, const FieldTraverser &traverser,
                                                   double tolerance) {
    const auto &settings = traverser.geometry();
    const int maxDepth = settings.maxDepth;
    const double finest = std::ldexp(1.0, maxDepth);
    auto world = [&](int axis, double unit) { return (unit - 0.5) * settings.size + settings.center[axis]; };
    // Whether the vertex is the crossing of the lattice edge along axis o
    // from `lower` to `upper` (unit coordinates on o), the other coordinates
    // being those of `unit`.
    auto isCrossingOf = [&](const std::array<float, 3> &vertex, const std::array<double, 3> &unit, int o, double lower,
                            double upper) {
        Point3 lowerPoint, upperPoint;
        for (int axis = 0; axis < 3; ++axis) lowerPoint[axis] = upperPoint[axis] = world(axis, unit[axis]);
        lowerPoint[o] = world(o, lower);
        upperPoint[o] = world(o, upper);
        const float lowerValue = static_cast<float>(traverser.value(lowerPoint));
        const float upperValue = static_cast<float>(traverser.value(upperPoint));
        // Zero counts as positive: end values 0 and -1 straddle, 0 and 2 do not. Past this line
        // the signs differ, so the division below has a non-zero divisor.
        if ((lowerValue < 0) == (upperValue < 0)) return false;
        // Share of the way from lower to upper: values -1 and 3 give -1 / (-1 - 3) = 0.25.
        const double t = static_cast<double>(lowerValue) / (static_cast<double>(lowerValue) - upperValue);
        return std::abs(world(o, upper * t + lower * (1 - t)) - vertex[o]) <= tolerance;
    };
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        const auto &vertex = surface.vertices[v];
        std::array<double, 3> raw;
        for (int axis = 0; axis < 3; ++axis) raw[axis] = unitCoordinate(traverser, vertex, axis);
        bool found = false;
        // Try each axis as the edge's direction. The crossing is interpolated
        // in single precision on all three axes, so the coordinates across
        // the edge are lattice values only up to rounding: they are snapped.
        for (int o = 0; o < 3 && !found; ++o) {
            std::array<double, 3> unit = raw;
            bool onLattice = true;
            for (int axis = 0; axis < 3; ++axis) {
                if (axis == o) continue;
                // With maxDepth 3, 0.3750002 snaps to 3/8, which is 2e-7 away and so within kSnap.
                unit[axis] = std::round(raw[axis] * finest) / finest;
                if (std::abs(raw[axis] - unit[axis]) >= kSnap) onLattice = false;
            }
            if (!onLattice) continue;
            // The vertex does not tell its edge's depth, so all depths are tried, finest first. A
            // line at 0.375 exists at depth 3 (3 of 8 cells) but not at depth 2 (1.5 of 4). The
            // comparison can be exact because snapped values are multiples of a power of two.
            for (int depth = maxDepth; depth >= 0 && !found; --depth) {
                const double cells = std::ldexp(1.0, depth);
                bool onLine = true;
                for (int axis = 0; axis < 3; ++axis) {
                    if (axis != o && unit[axis] * cells != std::floor(unit[axis] * cells)) onLine = false;
                }
                if (!onLine) continue;
                // The edge holding the vertex, or a neighbour of it when the
                // vertex sits at one of its ends.
                const double below = std::floor(unit[o] * cells);
                // At the cube's upper face `below` equals `cells`, and only k = below - 1 is an
                // edge inside the cube.
                for (double k = below - 1; k <= below + 1 && !found; ++k) {
                    if (k < 0 || k + 1 > cells) continue;
                    found = isCrossingOf(vertex, unit, o, k / cells, (k + 1) / cells);
                }
            }
        }
        if (!found) {
            return testing::AssertionFailure() << "vertex " << v << " (" << vertex[0] << ", " << vertex[1] << ", "
                                               << vertex[2] << ") is not the linear crossing of a lattice edge";
        }
    }
    return testing::AssertionSuccess();
}

} // namespace velmora_test
