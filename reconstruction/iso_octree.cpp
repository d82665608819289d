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
    tree.forEachLeaf([&](const OctNode &leaf, const NodeIndex &index) { extractor.collectRoots(leaf, index); });
    tree.forEachLeaf([&](const OctNode &leaf, const NodeIndex &index) { extractor.extractPolygons(leaf, index); });

    // Filled aside and moved in at the end: a failure on the way leaves the
    // caller's surface as it was.
    Surface result;
    triangulatePolygons(extractor.vertices(), extractor.polygons(), result.triangles);
    const Settings &settings = traverser.getSettings();
    result.vertices.reserve(extractor.vertices().size());
    for (const Position &unit : extractor.vertices()) {
        std::array<float, 3> world;
        for (int axis = 0; axis < 3; ++axis) world[axis] = unitToWorld(unit[axis], settings.size, settings.center[axis]);
        result.vertices.push_back(world);
    }
    out = std::move(result);
}

} // namespace isoOctree
