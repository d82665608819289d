#include "reconstruction/iso_octree.hpp"

#include "reconstruction/iso_octree_case_tables.hpp"
#include "reconstruction/iso_octree_polygons.hpp"
#include "reconstruction/iso_octree_triangulation.hpp"
#include "reconstruction/iso_octree_tree.hpp"

#include <utility>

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

    // Filled aside and moved in at the end: a failure on the way leaves the
    // caller's surface as it was. The unit-cube positions become world
    // positions in place.
    Surface result;
    result.triangles = std::move(extractor.triangles());
    result.vertices = std::move(extractor.vertices());
    const Settings &settings = traverser.getSettings();
    for (std::array<float, 3> &position : result.vertices) {
        for (int axis = 0; axis < 3; ++axis) position[axis] = unitToWorld(position[axis], settings.size, settings.center[axis]);
    }
    out = std::move(result);
}

} // namespace isoOctree
