#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_POLYGONS_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_POLYGONS_HPP

// Iso-vertices and polygons over a refined Tree. One vertex is placed on
// every leaf edge whose ends straddle 0, at the linear zero crossing, and
// named by a key that every leaf seeing that edge segment agrees on. A leaf
// at maxDepth takes its polygons from the case table; a coarser leaf builds
// them from the segments on its six faces, taken from the finer leaves of a
// subdivided neighbour where there is one, so that leaves of different depths
// meet without cracks.

#include "reconstruction/iso_octree_tree.hpp"
#include "reconstruction/iso_octree_triangulation.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace isoOctree {

// A crossing on edge `edge` of the leaf `node` (numbered in that leaf's
// frame), which has index `index`.
struct EdgeRoot {
    const OctNode *node = nullptr;
    std::int32_t edge = -1;
    std::int64_t rootKey = -1;
    NodeIndex index;
};

// Key of an edge segment: bits 0-4 the edge's axis o; bits 5-24 and 25-44
// its two transverse lattice coordinates in increasing axis order; bits
// 45-63 its number among the segments of its line halved level by level
// (2^d - 1 + the node's offset along o). Equal for one segment seen from any
// node of its depth; a segment of another depth has another key.
std::int64_t rootKey(int edge, const NodeIndex &node, int maxDepth);

// Hash of root keys that keeps edges close in space close in the table (see
// latticeHash): the position bits are the Morton code of the segment's
// midpoint, which names the segment, and its axis.
struct RootKeyHash {
    int maxDepth = 0;
    std::size_t operator()(std::int64_t key) const;
};

class PolygonExtractor {
public:
    explicit PolygonExtractor(const Tree &tree);

    // The crossing on edge `edge` of `node`, resolved to the finest leaf
    // along that edge on whichever side of it the leaf lies. False when the
    // edge does not cross 0.
    bool getRootIndex(const OctNode *node, NodeIndex index, int edge, EdgeRoot &root) const;
    // Unit-cube position of the crossing, linearly interpolated.
    Position getRootPosition(const EdgeRoot &root) const;
    // The crossing paired with `root` along the coarser edge both halves of
    // which cross 0.
    bool getRootPair(const EdgeRoot &root, EdgeRoot &pair) const;

    // The vertex pass and the polygon pass over one leaf; the first runs over
    // all leaves before the second.
    void collectRoots(const OctNode &leaf, const NodeIndex &index);
    void extractPolygons(const OctNode &leaf, const NodeIndex &index);
    // Both passes over one leaf where its polygons use no vertex of a later
    // leaf: a leaf at maxDepth takes its polygons from its own edges, a
    // coarser leaf none when no segment lies on its faces (nor on the finer
    // leaves across them). False, after the vertex pass alone, for a leaf
    // whose polygons must wait for the polygon pass. Up to the first such
    // leaf, the vertices, triangles and messages are those of the two
    // passes, in the same order.
    bool extractLeafInOnePass(const OctNode &leaf, const NodeIndex &index);

    // Room for about this many vertices and triangles, so that the lists do
    // not move while they grow.
    void reserve(std::size_t vertexCount, std::size_t triangleCount);

    // Built in large regions, which are kept from one extraction to the next
    // (see iso_octree_memory.hpp); vertex indices fit 32 bits, as in the
    // root map.
    using VertexList = std::vector<Position, LargeRegionAllocator<Position>>;
    using TriangleList = std::vector<std::array<std::int32_t, 3>, LargeRegionAllocator<std::array<std::int32_t, 3>>>;

    // Unit-cube vertex positions in creation order, and the triangles of the
    // polygons extracted so far, polygon by polygon (each polygon is
    // triangulated as it is closed; the vertex pass is complete by then).
    const VertexList &vertices() const { return vertexList; }
    const TriangleList &triangles() const { return triangleList; }

private:
    using Segment = std::pair<EdgeRoot, EdgeRoot>;
    using KeyPair = std::pair<std::int64_t, std::int64_t>;
    struct OpenEnd {
        EdgeRoot root;
        std::int32_t count = 0;
    };
    struct OpenEndMessages {
        const char *noPair;          // printf format: the key, its count
        const char *partnerMissing;  // plain text
    };

    // The case table's polygons of a leaf at maxDepth; the vertices of its
    // crossings are looked up unless given (-1 for an edge without one).
    void extractTablePolygons(const OctNode &leaf, const NodeIndex &index,
                              const std::array<std::int32_t, kCubeEdges> *vertexOfEdge);
    // Where the segments on each face of a coarse leaf come from: the leaf
    // itself, or the subdivided neighbour across the face (its face seen
    // from there, segments reversed).
    struct FaceSource {
        const OctNode *node = nullptr;
        NodeIndex index;
        int face = 0;
        bool flip = false;
    };
    std::array<FaceSource, kCubeFaces> faceSources(const OctNode &leaf, const NodeIndex &index);
    // Vertex of the crossing on each edge of a leaf at maxDepth, created
    // where new; -1 for an edge without one.
    std::array<std::int32_t, kCubeEdges> collectFinestRoots(const OctNode &leaf, const NodeIndex &index);
    // Some segment would be gathered on a face of the coarse leaf.
    bool hasFaceSegments(const OctNode &leaf, const NodeIndex &index);
    bool hasSegmentsOnFace(const OctNode *node, int face) const;
    void extractFacePolygons(const OctNode &leaf, const NodeIndex &index);
    void collectFaceSegments(const OctNode *node, const NodeIndex &index, int face, bool flip);
    void closeOpenEnds();
    void closeOpenEnd(std::int64_t key, bool isStart, const OpenEndMessages &messages);
    void joinEdgeLoops();
    // Triangulates the polygon gathered in `polygon` and starts the next.
    void closePolygon();
    // The vertex of a root key; a key without a vertex reads as vertex 0.
    std::int32_t vertexOf(std::int64_t key) { return rootMap[key]; }

    const Tree &tree;
    const CaseTables &tables;
    const int maxDepth;
    FaceNeighbourCache neighbourCache;
    VertexList vertexList;
    absl::flat_hash_map<std::int64_t, std::int32_t, RootKeyHash, std::equal_to<std::int64_t>,
                        LargeRegionAllocator<std::pair<const std::int64_t, std::int32_t>>>
        rootMap;
    TriangleList triangleList;
    PolygonTriangulator triangulator;
    // Vertex indices of the polygon being gathered.
    std::vector<std::int32_t> polygon;

    // Scratch of one coarse leaf.
    std::vector<Segment> segments;
    std::vector<KeyPair> keyPairs;
    absl::flat_hash_map<std::int64_t, OpenEnd> endTable;
};

} // namespace isoOctree

#endif
