#include "reconstruction/iso_octree.hpp"

#include "reconstruction/iso_octree_case_tables.hpp"
#include "reconstruction/iso_octree_polygons.hpp"
#include "reconstruction/iso_octree_triangulation.hpp"
#include "reconstruction/iso_octree_tree.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

void Octree<float>::extractSurface(Traverser &traverser, Surface &out) {
    caseTables();

    Tree tree(traverser);
    tree.refine();

    PolygonExtractor extractor(tree);
    // A crossing on a finest edge is shared by the four finest leaves around
    // it; one on a coarse leaf may be its own. Polygons of coarse leaves
    // gather the crossings of their finer neighbours too: two triangles per
    // coarse crossing is a guess; the lists grow when it falls short.
    const Tree::LeafCounts &counts = tree.leafCounts();
    extractor.reserve(counts.finestEdgeCrossings / 4 + counts.coarseEdgeCrossings,
                      counts.finestTriangles + 2 * counts.coarseEdgeCrossings);
    // Vertices are numbered leaf by leaf over all leaves before any polygon
    // is made, for a coarse leaf may use the crossings of finer leaves that
    // come after it. Up to the first such leaf both passes run leaf by leaf
    // (in a tree refined to maxDepth around its surface, that is all of
    // them), sparing a second walk over the tree and a second lookup of
    // each crossing; from there on the polygons wait for a second walk.
    const OctNode *waiting = nullptr;
    tree.forEachLeaf([&](const OctNode &leaf, const NodeIndex &index) {
        if (waiting) {
            extractor.collectRoots(leaf, index);
        } else if (!extractor.extractLeafInOnePass(leaf, index)) {
            waiting = &leaf;
        }
    });
    if (waiting) {
        bool reached = false;
        tree.forEachLeaf([&](const OctNode &leaf, const NodeIndex &index) {
            reached = reached || &leaf == waiting;
            if (reached) extractor.extractPolygons(leaf, index);
        });
    }

    // Built aside and copied in at the end, into the caller's lists where
    // their storage suffices (a surface that is extracted into again and
    // again takes no fresh memory), else into new ones: storage first, so
    // that a failure on the way leaves the caller's surface as it was. The
    // unit-cube positions become world positions on the way.
    const Settings &settings = traverser.getSettings();
    const PolygonExtractor::VertexList &vertices = extractor.vertices();
    const PolygonExtractor::TriangleList &triangles = extractor.triangles();
    std::vector<std::array<float, 3>> newVertices;
    std::vector<std::array<std::int64_t, 3>> newTriangles;
    if (out.vertices.capacity() < vertices.size()) newVertices.reserve(vertices.size());
    if (out.triangles.capacity() < triangles.size()) newTriangles.reserve(triangles.size());
    if (newVertices.capacity() > 0) out.vertices.swap(newVertices);
    if (newTriangles.capacity() > 0) out.triangles.swap(newTriangles);
    out.vertices.clear();
    out.triangles.clear();
    adviseLargePages(out.vertices.data(), vertices.size() * sizeof(std::array<float, 3>));
    adviseLargePages(out.triangles.data(), triangles.size() * sizeof(std::array<std::int64_t, 3>));
    for (const Position &unit : vertices) {
        out.vertices.push_back({unitToWorld(unit[0], settings.size, settings.center[0]),
                                unitToWorld(unit[1], settings.size, settings.center[1]),
                                unitToWorld(unit[2], settings.size, settings.center[2])});
    }
    for (const std::array<std::int32_t, 3> &t : triangles) out.triangles.push_back({t[0], t[1], t[2]});
}

} // namespace isoOctree
