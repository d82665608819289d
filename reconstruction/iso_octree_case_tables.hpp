#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_CASE_TABLES_HPP

// Numbering of a cube's corners, edges and faces, and the case tables that
// turn a leaf's inside/outside pattern into closed loops of cube edges.
//
// Numbering, in a node's local frame:
//  - corner c lies at (c & 1, (c >> 1) & 1, (c >> 2) & 1);
//  - edge e = 4 o + i + 2 j runs along axis o; (i, j) are its coordinates on
//    the two other axes in increasing axis order; its lower corner has
//    coordinate 0 along o, its upper corner 1;
//  - face f = 2 a + s has its normal along axis a and lies at coordinate s.
// A face seen as a square has corners q = u + 2 v and counter-clockwise edges
// 0 (q0 -> q1), 1 (q1 -> q3), 2 (q3 -> q2), 3 (q2 -> q0), with the frames
// u = y, v = z on x-faces, u = x, v = 1 - z on y-faces and u = x, v = y on
// z-faces.
//
// Case indices: a square case has bit q set when square corner q is inside;
// a cube case has bit c set when corner c is inside (below the iso value) and
// bit 8 + f set when the centre of face f is inside. Inside corners of an
// ambiguous face (two diagonal inside corners) are joined through the face
// when its bit is set and separated otherwise.
//
// The tables are derived from these definitions the first time caseTables()
// is called (thread-safe, once per process) and never change afterwards.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

constexpr int kCubeCorners = 8;
constexpr int kCubeEdges = 12;
constexpr int kCubeFaces = 6;
constexpr int kFullCaseCount = 1 << 14;

constexpr int edgeAxis(int edge) {
    return edge >> 2;
}

constexpr int edgeLowerCorner(int edge) {
    const int i = edge & 1;
    const int j = (edge >> 1) & 1;
    switch (edgeAxis(edge)) {
    case 0: return 2 * i + 4 * j;
    case 1: return i + 4 * j;
    default: return i + 2 * j;
    }
}

constexpr int edgeUpperCorner(int edge) {
    return edgeLowerCorner(edge) + (1 << edgeAxis(edge));
}

// True when the corner bits of the edge's two ends differ: the edge crosses
// the iso level.
constexpr bool hasEdgeRoot(int caseIndex, int edge) {
    return ((caseIndex >> edgeLowerCorner(edge)) & 1) != ((caseIndex >> edgeUpperCorner(edge)) & 1);
}

// The two faces an edge lies in: x-edge (i, j) on faces 2 + i and 4 + j,
// y-edge on 0 + i and 4 + j, z-edge on 0 + i and 2 + j.
constexpr std::array<int, 2> facesOfEdge(int edge) {
    const int i = edge & 1;
    const int j = (edge >> 1) & 1;
    switch (edgeAxis(edge)) {
    case 0: return {2 + i, 4 + j};
    case 1: return {0 + i, 4 + j};
    default: return {0 + i, 2 + j};
    }
}

// The face two edges have in common, -1 when they share none.
constexpr int sharedFace(int edge1, int edge2) {
    const std::array<int, 2> first = facesOfEdge(edge1);
    const std::array<int, 2> second = facesOfEdge(edge2);
    if (first[0] == second[0] || first[0] == second[1]) return first[0];
    if (first[1] == second[0] || first[1] == second[1]) return first[1];
    return -1;
}

// The edge's mirror image across the plane of the face, named in the cube on
// the other side: the edge's coordinate on the face's axis is inverted unless
// the edge runs along that axis.
constexpr int reflectEdge(int edge, int face) {
    const int faceAxis = face >> 1;
    const int axis = edgeAxis(edge);
    if (axis == faceAxis) return edge;
    // The transverse axes of an edge in increasing order; i belongs to the
    // lower one.
    const int lowerTransverse = axis == 0 ? 1 : 0;
    return faceAxis == lowerTransverse ? (edge ^ 1) : (edge ^ 2);
}

// The diagonally opposite edge of the same orientation (i and j inverted).
constexpr int oppositeEdge(int edge) {
    return 4 * edgeAxis(edge) + (3 - (edge & 3));
}

// Cube corner of square corner q on the face.
int squareToCubeCorner(int face, int squareCorner);
// Cube edge of square edge k on the face.
int squareToCubeEdge(int face, int squareEdge);

// A square case's segments: ordered pairs (entry edge, exit edge) of square
// edges.
struct SquareCase {
    int count = 0;
    std::array<std::array<int, 2>, 2> segments{};
};

struct EdgeLoop {
    int size = 0;
    std::array<std::int8_t, kCubeEdges> edges{};
};

// The loops of one full cube case. Seen by the right-hand rule, a loop's
// normal points from the inside corners towards the outside ones.
struct LoopList {
    int count = 0;
    std::array<EdgeLoop, 4> loops{};
    // Bit f: some step of a loop runs across face f (its two edges share
    // that face), so the face holds a segment of the surface.
    std::uint8_t segmentFaces = 0;
    // Bit e: edge e joins an inside and an outside corner; and how many do.
    std::uint16_t crossingEdges = 0;
    std::uint8_t crossingCount = 0;
    // Triangles of the loops, two fewer than its edges per loop.
    std::uint8_t triangleCount = 0;
};

struct CaseTables {
    std::array<SquareCase, 16> squareCaseTable;
    // Entry i and 16 + i: the two resolutions of square case i; they differ
    // for the ambiguous cases 6 and 9, where entry 16 + i joins the inside
    // corners through the face and entry i separates them.
    std::array<SquareCase, 32> squareFullCaseTable;
    // One list per corner case and choice on its ambiguous faces.
    std::vector<LoopList> cubeFullCaseTable;
    // Full 14-bit case -> index into cubeFullCaseTable; face bits of faces
    // that are not ambiguous for the corner case are ignored.
    std::array<std::uint16_t, kFullCaseCount> cubeFullCaseMap;

    const LoopList &loops(int fullCase) const { return cubeFullCaseTable[cubeFullCaseMap[fullCase & (kFullCaseCount - 1)]]; }
};

// Built on the first call in the process.
const CaseTables &caseTables();

} // namespace isoOctree

#endif
