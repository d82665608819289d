#include "reconstruction/iso_octree_triangulation.hpp"

#include "core/util/logging.hpp"

#include <cmath>
#include <limits>

namespace isoOctree {
namespace {

// Twice the area of triangle (a, b, c): |(b - a) x (c - a)|, in single
// precision.
float measure(const Position &a, const Position &b, const Position &c) {
    const float u0 = b[0] - a[0], u1 = b[1] - a[1], u2 = b[2] - a[2];
    const float v0 = c[0] - a[0], v1 = c[1] - a[1], v2 = c[2] - a[2];
    const float x = u1 * v2 - u2 * v1;
    const float y = u2 * v0 - u0 * v2;
    const float z = u0 * v1 - u1 * v0;
    return std::sqrt(x * x + y * y + z * z);
}

// Markers in `mid`: a sub-polygon not searched yet, and one searched without
// finding a total below the largest float (not-a-number coordinates). The
// second keeps such a search from being repeated, which would make the
// memoised search exponential.
constexpr int kUnsolved = -1;
constexpr int kNoChoice = -2;

} // namespace

void PolygonTriangulator::triangulate(const std::vector<Position> &positions, std::vector<std::array<int, 3>> &triangles) {
    triangles.clear();
    n = static_cast<int>(positions.size());
    if (n < 3) return;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    if (n == 4) {
        const float a = measure(positions[0], positions[1], positions[2]) + measure(positions[2], positions[3], positions[0]);
        const float b = measure(positions[0], positions[1], positions[3]) + measure(positions[3], positions[1], positions[2]);
        if (a > b) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }
    p = positions.data();
    area.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), -1.0f);
    mid.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), kUnsolved);
    minimalArea(0, 1);
    const int m = mid[cell(0, 1)];
    if (m < 0) return;
    triangles.push_back({0, 1, m});
    if (!emitTriangles(0, m, triangles) || !emitTriangles(m, 1, triangles)) triangles.clear();
}

float PolygonTriangulator::minimalArea(int i, int j) {
    const int wrapped = i < j ? i + n : i;
    if (j + 1 >= wrapped) {
        area[cell(i, j)] = 0;
        return 0;
    }
    if (mid[cell(i, j)] != kUnsolved) return area[cell(i, j)];
    float best = std::numeric_limits<float>::max();
    int choice = kNoChoice;
    for (int r = j + 1; r < wrapped; ++r) {
        const int k = r % n;
        // (pi - pk) x (pj - pk): the triangle (i, j, k) measured from k.
        float t = measure(p[k], p[i], p[j]);
        if (area[cell(i, k)] >= 0) {
            t += area[cell(i, k)];
            if (t > best) continue;
            t += area[cell(k, j)] > 0 ? area[cell(k, j)] : minimalArea(k, j);
        } else {
            t += area[cell(k, j)] >= 0 ? area[cell(k, j)] : minimalArea(k, j);
            if (t > best) continue;
            t += minimalArea(i, k);
        }
        // Only a strictly smaller total replaces the choice: ties keep the
        // first candidate.
        if (t < best) {
            best = t;
            choice = k;
        }
    }
    area[cell(i, j)] = best;
    mid[cell(i, j)] = choice;
    return best;
}

// False when a sub-polygon on the way has no choice.
bool PolygonTriangulator::emitTriangles(int i, int j, std::vector<std::array<int, 3>> &triangles) const {
    const int wrapped = i < j ? i + n : i;
    if (j + 1 >= wrapped) return true;
    const int m = mid[cell(i, j)];
    if (m < 0) return false;
    triangles.push_back({i, j, m});
    return emitTriangles(i, m, triangles) && emitTriangles(m, j, triangles);
}

std::vector<std::array<int, 3>> triangulatePolygon(const std::vector<Position> &positions) {
    std::vector<std::array<int, 3>> triangles;
    PolygonTriangulator().triangulate(positions, triangles);
    return triangles;
}

void triangulatePolygons(const std::vector<Position> &vertices, const PolygonList &polygons,
                         std::vector<Triangle> &triangles) {
    triangles.clear();
    // n - 2 triangles per polygon of n >= 3 vertices (fewer only for
    // polygons with non-finite coordinates).
    std::size_t expected = 0;
    for (std::size_t k = 0; k < polygons.size(); ++k) {
        const std::size_t size = polygons.ends[k] - polygons.begin(k);
        if (size >= 3) expected += size - 2;
    }
    triangles.reserve(expected);
    PolygonTriangulator triangulator;
    for (std::size_t k = 0; k < polygons.size(); ++k) {
        triangulator.appendTriangles(vertices, polygons.indices.data() + polygons.begin(k), polygons.ends[k] - polygons.begin(k),
                                     triangles);
    }
}

const std::vector<std::array<int, 3>> &PolygonTriangulator::triangulateIndexed(const Position *vertices, std::size_t vertexCount,
                                                                             const std::int32_t *polygon, std::size_t size) {
    polygonPositions.clear();
    for (std::size_t i = 0; i < size; ++i) {
        VELMORA_ASSERT(polygon[i] >= 0 && static_cast<std::size_t>(polygon[i]) < vertexCount);
        polygonPositions.push_back(vertices[static_cast<std::size_t>(polygon[i])]);
    }
    triangulate(polygonPositions, localTriangles);
    return localTriangles;
}

} // namespace isoOctree
