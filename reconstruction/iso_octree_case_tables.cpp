/*
 * Derives, on first use, the tables that turn a cube's inside/outside pattern into closed loops of
 * crossed edges. Each face is treated as a square whose four corner bits select one or two
 * directed segments; the segments of all six faces are renamed to cube edges and chained into
 * loops. Square tables are filled first because the loop building reads them, and each corner case
 * then gets one loop list per combination of choices on its ambiguous faces. Callers share one
 * instance through caseTables().
 */
#include "reconstruction/iso_octree_case_tables.hpp"

#include "core/util/logging.hpp"

#include <mutex>
#include <utility>

namespace isoOctree {
namespace {

// The square's edges as walks between its corners, counter-clockwise.
constexpr std::array<std::array<int, 2>, 4> kSquareEdgeWalk = {{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};

int cornerAt(int x, int y, int z) {
    return x + 2 * y + 4 * z;
}

// Accepts the two corners in either order, so the direction of a walk is lost here. They must
// differ along exactly one axis: 0 and 4 give edge 8, while 0 and 3 lie on a face diagonal and
// match no edge.
int edgeBetween(int cornerA, int cornerB) {
    for (int e = 0; e < kCubeEdges; ++e) {
        const int lower = edgeLowerCorner(e);
        const int upper = edgeUpperCorner(e);
        if ((lower == cornerA && upper == cornerB) || (lower == cornerB && upper == cornerA)) return e;
    }
    VELMORA_ASSERT(false);
    return -1;
}

// For square case i: entry edges walk from an outside to an inside corner,
// exit edges from an inside to an outside one; the k-th entry pairs with the
// k-th exit.
SquareCase squareCase(int squareCaseIndex) {
    SquareCase result;
    std::array<int, 2> entries{};
    std::array<int, 2> exits{};
    int entryCount = 0;
    int exitCount = 0;
    for (int k = 0; k < 4; ++k) {
        const bool fromInside = (squareCaseIndex >> kSquareEdgeWalk[k][0]) & 1;
        const bool toInside = (squareCaseIndex >> kSquareEdgeWalk[k][1]) & 1;
        if (!fromInside && toInside) entries[entryCount++] = k;
        if (fromInside && !toInside) exits[exitCount++] = k;
    }
    // A closed walk goes in as often as it comes out, so the counts agree: 0 for cases 0 and 15, 2
    // for cases 6 and 9, 1 for the rest. Case 6 has entries 0 and 2 and exits 1 and 3, giving
    // segments (0, 1) and (2, 3).
    VELMORA_ASSERT(entryCount == exitCount);
    result.count = entryCount;
    for (int k = 0; k < entryCount; ++k) result.segments[k] = {entries[k], exits[k]};
    return result;
}

// The corner that two square edges have in common.
int sharedSquareCorner(int edgeA, int edgeB) {
    // The edges must be neighbours on the square: edges 0 and 1 meet at corner 1, whereas opposite
    // edges such as 0 and 2 have no corner in common.
    for (int a : kSquareEdgeWalk[edgeA]) {
        for (int b : kSquareEdgeWalk[edgeB]) {
            if (a == b) return a;
        }
    }
    VELMORA_ASSERT(false);
    return -1;
}

// Gathers the face's four corner bits out of the cube case. With corners 0 and 3 inside (cube case
// 9), face 4 yields square case 9, an ambiguous one.
int faceSquareCase(int cornerCase, int face) {
    int result = 0;
    for (int q = 0; q < 4; ++q) {
        if ((cornerCase >> squareToCubeCorner(face, q)) & 1) result |= 1 << q;
    }
    return result;
}

using EdgePair = std::array<int, 2>;

// Joins directed edge pairs into loops; a pair joins the loop by whichever of
// its ends equals the loop's tail.
LoopList joinTableLoops(std::vector<EdgePair> pairs) {
    LoopList result;
    while (!pairs.empty()) {
        // The first pair fixes the direction of the whole loop. Its head is stored now and its
        // tail only when a further pair continues from it.
        const EdgePair first = pairs.front();
        pairs.front() = pairs.back();
        pairs.pop_back();
        EdgeLoop loop;
        loop.edges[loop.size++] = static_cast<std::int8_t>(first[0]);
        int tail = first[1];
        bool matched = true;
        while (matched) {
            matched = false;
            // A crossed edge lies in two faces and so occurs in two pairs. Once the loop is back
            // at its first edge, both of that edge's pairs are used up, nothing matches and the
            // loop closes without storing that edge twice. For corner 0 alone, pairs (4, 8), (8,
            // 0) and (0, 4) become the loop 4, 8, 0.
            for (int k = static_cast<int>(pairs.size()) - 1; k >= 0; --k) {
                const EdgePair candidate = pairs[k];
                if (candidate[0] != tail && candidate[1] != tail) continue;
                VELMORA_ASSERT(loop.size < kCubeEdges);
                loop.edges[loop.size++] = static_cast<std::int8_t>(tail);
                tail = candidate[0] == tail ? candidate[1] : candidate[0];
                pairs[k] = pairs.back();
                pairs.pop_back();
                matched = true;
                break;
            }
        }
        VELMORA_ASSERT(result.count < static_cast<int>(result.loops.size()));
        result.loops[result.count++] = loop;
    }
    return result;
}

LoopList cubeLoops(const CaseTables &tables, int cornerCase, int faceBits) {
    std::vector<EdgePair> pairs;
    for (int f = 0; f < kCubeFaces; ++f) {
        const int squareCaseIndex = faceSquareCase(cornerCase, f);
        // Bit f of faceBits picks the upper half of the table, where ambiguous inside corners are
        // joined; for other square cases both halves hold the same segments.
        const SquareCase &entry = tables.squareFullCaseTable[squareCaseIndex + (((faceBits >> f) & 1) ? 16 : 0)];
        for (int k = 0; k < entry.count; ++k) {
            const int a = squareToCubeEdge(f, entry.segments[k][0]);
            const int b = squareToCubeEdge(f, entry.segments[k][1]);
            // The square frames of faces at coordinate 0 are seen from
            // inside the cube, mirrored: their walks run the other way round.
            if (f & 1) {
                pairs.push_back({a, b});
            } else {
                pairs.push_back({b, a});
            }
        }
    }
    return joinTableLoops(std::move(pairs));
}

// The square tables must be complete before the cube loop, since cubeLoops reads
// squareFullCaseTable.
void buildTables(CaseTables &tables) {
    for (int i = 0; i < 16; ++i) tables.squareCaseTable[i] = squareCase(i);

    for (int i = 0; i < 16; ++i) {
        const SquareCase &base = tables.squareCaseTable[i];
        tables.squareFullCaseTable[i] = base;
        tables.squareFullCaseTable[16 + i] = base;
        if (base.count != 2) continue;
        SquareCase other = base;
        // Swapping the exits gives the second way to connect the same four crossings: case 6 turns
        // from (0, 1), (2, 3) into (0, 3), (2, 1).
        other.segments[0] = {base.segments[0][0], base.segments[1][1]};
        other.segments[1] = {base.segments[1][0], base.segments[0][1]};
        // The other pairing turns round the corner shared by the first
        // segment's edges: when that corner is inside, the other pairing cuts
        // off the outside corners and so joins the inside ones.
        const int corner = sharedSquareCorner(base.segments[0][0], base.segments[0][1]);
        // Case 6 shares corner 1, which is inside, so its base pairing separates and the other one
        // goes to entry 22. Case 9 shares corner 1 too, but there it is outside, so the base stays
        // in entry 25 and the other goes to entry 9.
        if ((i >> corner) & 1) {
            tables.squareFullCaseTable[16 + i] = other;
        } else {
            tables.squareFullCaseTable[i] = other;
        }
    }

    // Starts from empty because std::call_once runs the build again if an earlier attempt threw,
    // for instance when the list could not grow.
    tables.cubeFullCaseTable.clear();
    for (int cornerCase = 0; cornerCase < 256; ++cornerCase) {
        int ambiguousFaces[kCubeFaces];
        int ambiguousCount = 0;
        for (int f = 0; f < kCubeFaces; ++f) {
            if (tables.squareCaseTable[faceSquareCase(cornerCase, f)].count == 2) ambiguousFaces[ambiguousCount++] = f;
        }
        const int first = static_cast<int>(tables.cubeFullCaseTable.size());
        for (int choice = 0; choice < (1 << ambiguousCount); ++choice) {
            // Spreads the compact choice number over the ambiguous faces. Bits of the other faces
            // stay 0, as they would not change the loops.
            int faceBits = 0;
            for (int k = 0; k < ambiguousCount; ++k) {
                if ((choice >> k) & 1) faceBits |= 1 << ambiguousFaces[k];
            }
            LoopList list = cubeLoops(tables, cornerCase, faceBits);
            for (int l = 0; l < list.count; ++l) {
                const EdgeLoop &loop = list.loops[l];
                for (int k = 0; k < loop.size; ++k) {
                    const int face = sharedFace(loop.edges[k], loop.edges[(k + 1) % loop.size]);
                    if (face >= 0) list.segmentFaces = static_cast<std::uint8_t>(list.segmentFaces | (1 << face));
                }
                list.triangleCount = static_cast<std::uint8_t>(list.triangleCount + loop.size - 2);
            }
            // Depends on the corner case alone, so the lists of all its choices carry the same
            // crossings.
            for (int edge = 0; edge < kCubeEdges; ++edge) {
                if (!hasEdgeRoot(cornerCase, edge)) continue;
                list.crossingEdges = static_cast<std::uint16_t>(list.crossingEdges | (1 << edge));
                ++list.crossingCount;
            }
            tables.cubeFullCaseTable.push_back(list);
        }
        // Covers all 64 face patterns by packing the bits of the ambiguous faces back into a
        // choice, in the order used above. Corner case 9 has only face 4 ambiguous, so any pattern
        // with bit 4 set maps to first + 1 and any other to first.
        for (int faceBits = 0; faceBits < 64; ++faceBits) {
            int choice = 0;
            for (int k = 0; k < ambiguousCount; ++k) {
                if ((faceBits >> ambiguousFaces[k]) & 1) choice |= 1 << k;
            }
            tables.cubeFullCaseMap[cornerCase | (faceBits << 8)] = static_cast<std::uint16_t>(first + choice);
        }
    }
}

} // namespace

// The flipped v on y-faces keeps u, v and the positive face axis right-handed, as they are on x-
// and z-faces. Without it the walks on y-faces would turn the other way, and the reversal by face
// side in cubeLoops would no longer give consistent loops.
int squareToCubeCorner(int face, int squareCorner) {
    VELMORA_ASSERT(face >= 0 && face < kCubeFaces && squareCorner >= 0 && squareCorner < 4);
    const int s = face & 1;
    const int u = squareCorner & 1;
    const int v = squareCorner >> 1;
    switch (face >> 1) {
    case 0: return cornerAt(s, u, v);
    case 1: return cornerAt(u, s, 1 - v);
    default: return cornerAt(u, v, s);
    }
}

int squareToCubeEdge(int face, int squareEdge) {
    VELMORA_ASSERT(squareEdge >= 0 && squareEdge < 4);
    return edgeBetween(squareToCubeCorner(face, kSquareEdgeWalk[squareEdge][0]),
                       squareToCubeCorner(face, kSquareEdgeWalk[squareEdge][1]));
}

const CaseTables &caseTables() {
    static std::once_flag once;
    static CaseTables tables;
    // Concurrent first callers wait here until the build has finished, so the returned reference
    // refers to complete tables.
    std::call_once(once, [] { buildTables(tables); });
    return tables;
}

} // namespace isoOctree
