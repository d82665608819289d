#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_HPP

// Adaptive iso-surface extraction on an octree. The caller describes a cube,
// a scalar function on it and where to subdivide through a Traverser;
// extractSurface builds an octree through it, and meshes the function's zero
// level into world-space triangles without cracks between leaves of
// different depths.
//
// Geometry: everything inside is computed in the unit cube [0, 1]^3; a unit
// coordinate u maps to the world coordinate (u - 0.5) * size + center, axis by
// axis. A node at depth d has edge length size / 2^d; the root has depth 0.
//
// Sign convention: a point is inside when its value is below 0. A value of
// exactly 0, and a value that is not a number, count as outside. Triangles
// run so that their right-hand normals point from the inside towards the
// outside.
//
// Diagnostics go to standard error as "IsoOctree ERROR: ..." or
// "IsoOctree WARNING: ..."; the extraction goes on with what it has. A failed
// allocation of the tree throws std::bad_alloc out of extractSurface.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

// A node handed to the caller: its offsets at its depth (0 <= offset <
// 2^depth) and its depth.
struct NodeCoordinates {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int32_t depth = 0;
};

template <class Real>
class Octree;

template <>
class Octree<float> {
public:
    using NodeCoordinates = isoOctree::NodeCoordinates;

    struct Settings {
        // World position of the cube's centre.
        std::array<float, 3> center{{0, 0, 0}};
        // Edge length of the cube, world units.
        float size = 1;
        // Deepest level of the tree. Values above 13 (beyond the 15 bits per
        // axis of the corner keys) are taken as 13 with a warning, values
        // below 0 as 0.
        std::int32_t maxDepth = 0;
    };

    // Corner values in corner order: corner c at offsets (c & 1, (c >> 1) & 1,
    // (c >> 2) & 1) within the node.
    using CornerValues = std::array<float, 8>;

    // The caller's side. All three operations are called synchronously from
    // the thread running extractSurface.
    class Traverser {
    public:
        // Read at the start, at every visited node and before the world
        // conversion; must answer the same within one extraction.
        virtual const Settings &getSettings() = 0;
        // Asked once per visited node above maxDepth, after its corner values
        // are known; true splits the node into eight children.
        virtual bool shouldRefine(const NodeCoordinates &node, const CornerValues &values) = 0;
        // Asked once per distinct lattice corner, with its world position.
        virtual float getValue(const std::array<float, 3> &position) = 0;

    protected:
        // Not owned through this interface.
        ~Traverser() = default;
    };

    struct Surface {
        // Indices into vertices, three per triangle.
        std::vector<std::array<std::int64_t, 3>> triangles;
        // World positions.
        std::vector<std::array<float, 3>> vertices;
    };

    // Replaces both lists of `out`. Vertices come in creation order (leaves
    // depth first, children 0 to 7, within a leaf its edges 0 to 11; a vertex
    // is shared by every polygon that meets its edge crossing), triangles
    // polygon by polygon. Both lists are empty when no leaf edge crosses 0.
    // The lists keep their storage where it suffices, so a surface extracted
    // into again and again takes no fresh memory; the large working memory
    // of an extraction is kept for the next one (up to 768 MiB in the
    // process, which the system may take back when it runs short).
    static void extractSurface(Traverser &traverser, Surface &out);
};

} // namespace isoOctree

#endif
