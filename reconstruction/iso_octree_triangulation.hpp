#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_TRIANGULATION_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_TRIANGULATION_HPP

// Minimal-area triangulation of the octree's iso-polygons. The polygons have
// three to a dozen or more vertices and need not be planar; of all
// triangulations by diagonals the one whose triangles have the smallest total
// area is chosen (measured as cross-product lengths in single precision),
// ties going to the first candidate. Every triangle keeps the polygon's
// orientation: it visits its corners in the polygon's order.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

using Position = std::array<float, 3>;
using Triangle = std::array<std::int64_t, 3>;

// Polygons as lists of vertex indices, stored one after another.
struct PolygonList {
    std::vector<std::int32_t> indices;
    // Polygon k holds indices[k == 0 ? 0 : ends[k - 1]] to indices[ends[k] - 1].
    std::vector<std::size_t> ends;

    std::size_t size() const { return ends.size(); }
    std::size_t begin(std::size_t k) const { return k == 0 ? 0 : ends[k - 1]; }
    // Ends the polygon made of the indices added since the last one.
    void close() { ends.push_back(indices.size()); }
};

// Triangulates one polygon after another, reusing its search tables.
class PolygonTriangulator {
public:
    // Replaces `triangles` with the polygon's, in polygon-local indices.
    // Fewer than three positions give none; so does a polygon of five or
    // more whose search finds no finite total (coordinates that are not
    // finite numbers).
    void triangulate(const std::vector<Position> &positions, std::vector<std::array<int, 3>> &triangles);
    // Appends the triangles of the polygon polygon[0], ..., polygon[size - 1]
    // (indices into `vertices`, a list of Position), with its vertex indices,
    // to a list of index triples.
    template <class VertexList, class TriangleList>
    void appendTriangles(const VertexList &vertices, const std::int32_t *polygon, std::size_t size, TriangleList &triangles) {
        using Index = typename TriangleList::value_type::value_type;
        for (const std::array<int, 3> &t : triangulateIndexed(vertices.data(), vertices.size(), polygon, size)) {
            triangles.push_back({Index{polygon[t[0]]}, Index{polygon[t[1]]}, Index{polygon[t[2]]}});
        }
    }

private:
    // The triangles of the polygon polygon[0], ..., polygon[size - 1] of
    // indices into vertices[0], ..., vertices[vertexCount - 1], in
    // polygon-local indices.
    const std::vector<std::array<int, 3>> &triangulateIndexed(const Position *vertices, std::size_t vertexCount,
                                                            const std::int32_t *polygon, std::size_t size);
    float minimalArea(int i, int j);
    bool emitTriangles(int i, int j, std::vector<std::array<int, 3>> &triangles) const;
    std::size_t cell(int i, int j) const { return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + j; }

    // Sub-polygon (i, j) runs from vertex j forwards (modulo n) to vertex i,
    // closed by the chord i-j. area: its smallest total, -1 before it is
    // known; mid: the apex of the chord's triangle in that triangulation.
    const Position *p = nullptr;
    int n = 0;
    std::vector<float> area;
    std::vector<int> mid;
    // Scratch of appendTriangles.
    std::vector<Position> polygonPositions;
    std::vector<std::array<int, 3>> localTriangles;
};

std::vector<std::array<int, 3>> triangulatePolygon(const std::vector<Position> &positions);

// Replaces `triangles` with the triangles of every polygon, in polygon order,
// each polygon's local indices replaced by its vertex indices.
void triangulatePolygons(const std::vector<Position> &vertices, const PolygonList &polygons,
                         std::vector<Triangle> &triangles);

} // namespace isoOctree

#endif
