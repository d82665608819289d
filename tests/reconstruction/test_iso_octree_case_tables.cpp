// The cube numbering and the case tables, checked against the documented
// entries and against an independent geometric construction written here.

#include "reconstruction/iso_octree_case_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_iso_octree_case_tables {

namespace {

using isoOctree::caseTables;
using Loops = std::vector<std::vector<int>>;
using Vec = std::array<double, 3>;

Loops loopsOf(int fullCase) {
    const isoOctree::LoopList &list = caseTables().loops(fullCase);
    Loops result;
    for (int l = 0; l < list.count; ++l) {
        result.emplace_back(list.loops[l].edges.begin(), list.loops[l].edges.begin() + list.loops[l].size);
    }
    return result;
}

Vec cornerPosition(int c) {
    return {double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)};
}

// An edge as the two corners that differ in exactly one coordinate, found by
// geometry rather than by the numbering formula.
std::array<int, 2> edgeCorners(int e) {
    return {isoOctree::edgeLowerCorner(e), isoOctree::edgeUpperCorner(e)};
}

Vec edgeMidpoint(int e) {
    const Vec a = cornerPosition(edgeCorners(e)[0]);
    const Vec b = cornerPosition(edgeCorners(e)[1]);
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

int edgeWithMidpoint(const Vec &m) {
    for (int e = 0; e < 12; ++e) {
        if (edgeMidpoint(e) == m) return e;
    }
    return -1;
}

bool cornerOnFace(int c, int f) {
    return cornerPosition(c)[f >> 1] == (f & 1);
}

bool edgeOnFace(int e, int f) {
    return cornerOnFace(edgeCorners(e)[0], f) && cornerOnFace(edgeCorners(e)[1], f);
}

Vec outwardNormal(int f) {
    Vec n{0, 0, 0};
    n[f >> 1] = (f & 1) ? 1 : -1;
    return n;
}

Vec sub(const Vec &a, const Vec &b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec cross(const Vec &a, const Vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vec &a, const Vec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool inside(int cornerCase, int c) {
    return (cornerCase >> c) & 1;
}

TEST(IsoOctreeNumbering, EdgesFacesAndTheirRelationsMatchTheGeometry) {
    // Lower and upper corners as documented.
    const int expectedCorners[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                        {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (int e = 0; e < 12; ++e) {
        SCOPED_TRACE("edge " + std::to_string(e));
        EXPECT_EQ(isoOctree::edgeLowerCorner(e), expectedCorners[e][0]);
        EXPECT_EQ(isoOctree::edgeUpperCorner(e), expectedCorners[e][1]);

        // Its two faces are the faces containing it, in the documented order.
        std::vector<int> faces;
        for (int f = 0; f < 6; ++f) {
            if (edgeOnFace(e, f)) faces.push_back(f);
        }
        const std::array<int, 2> listed = isoOctree::facesOfEdge(e);
        EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), std::set<int>(faces.begin(), faces.end()));
        const int axis = e >> 2, i = e & 1, j = (e >> 1) & 1;
        const std::array<int, 2> order = axis == 0 ? std::array<int, 2>{2 + i, 4 + j}
                                         : axis == 1 ? std::array<int, 2>{0 + i, 4 + j}
                                                     : std::array<int, 2>{0 + i, 2 + j};
        EXPECT_EQ(listed, order);

        // Across a face: the midpoint mirrored across the face's plane, seen
        // from the neighbouring cube, which is the coordinate 1 - m on the
        // face's axis.
        for (int f = 0; f < 6; ++f) {
            Vec mirrored = edgeMidpoint(e);
            mirrored[f >> 1] = 1 - mirrored[f >> 1];
            EXPECT_EQ(isoOctree::reflectEdge(e, f), edgeWithMidpoint(mirrored)) << "face " << f;
        }
        // Across the edge: both transverse coordinates inverted.
        Vec opposite = edgeMidpoint(e);
        for (int a = 0; a < 3; ++a) {
            if (a != axis) opposite[a] = 1 - opposite[a];
        }
        EXPECT_EQ(isoOctree::oppositeEdge(e), edgeWithMidpoint(opposite));

        for (int other = 0; other < 12; ++other) {
            int common = -1;
            for (int f : listed) {
                if (edgeOnFace(other, f) && common < 0) common = f;
            }
            EXPECT_EQ(isoOctree::sharedFace(e, other), common) << "with edge " << other;
        }
    }
}

TEST(IsoOctreeNumbering, SquareFramesOfTheFaces) {
    const int corners[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1}, {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}};
    const int edges[6][4] = {{4, 10, 6, 8}, {5, 11, 7, 9}, {2, 9, 0, 8}, {3, 11, 1, 10}, {0, 5, 1, 4}, {2, 7, 3, 6}};
    for (int f = 0; f < 6; ++f) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(isoOctree::squareToCubeCorner(f, q), corners[f][q]) << "face " << f << " corner " << q;
            EXPECT_EQ(isoOctree::squareToCubeEdge(f, q), edges[f][q]) << "face " << f << " edge " << q;
        }
    }
}

TEST(IsoOctreeCaseTables, SquareTablesEntryByEntry) {
    using Segments = std::vector<std::array<int, 2>>;
    const std::map<int, Segments> expected = {
        {0, {}},       {1, {{3, 0}}},         {2, {{0, 1}}},  {3, {{3, 1}}},  {4, {{2, 3}}},          {5, {{2, 0}}},
        {6, {{0, 1}, {2, 3}}}, {7, {{2, 1}}}, {8, {{1, 2}}},  {9, {{1, 0}, {3, 2}}}, {10, {{0, 2}}}, {11, {{3, 2}}},
        {12, {{1, 3}}}, {13, {{1, 0}}},       {14, {{0, 3}}}, {15, {}}};
    auto segmentsOf = [](const isoOctree::SquareCase &entry) {
        return Segments(entry.segments.begin(), entry.segments.begin() + entry.count);
    };
    const isoOctree::CaseTables &tables = caseTables();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(segmentsOf(tables.squareCaseTable[i]), expected.at(i)) << "case " << i;

    std::map<int, Segments> full;
    for (int i = 0; i < 16; ++i) full[i] = full[16 + i] = expected.at(i);
    full[9] = {{1, 2}, {3, 0}};
    full[25] = {{1, 0}, {3, 2}};
    full[6] = {{0, 1}, {2, 3}};
    full[22] = {{0, 3}, {2, 1}};
    for (int i = 0; i < 32; ++i) EXPECT_EQ(segmentsOf(tables.squareFullCaseTable[i]), full.at(i)) << "entry " << i;
}

TEST(IsoOctreeCaseTables, DocumentedCubeCases) {
    struct Case {
        const char *name;
        int fullCase;
        Loops loops;
    };
    const std::vector<Case> cases = {
        {"corner 0 inside", 1, {{4, 8, 0}}},
        {"corner 0 inside, every face bit", 1 | (0x3F << 8), {{4, 8, 0}}},
        {"corners 0 and 1", 3, {{4, 8, 9, 5}}},
        {"all but corner 0", 254, {{8, 4, 0}}},
        {"corners 0 and 7", 129, {{4, 8, 0}, {7, 3, 11}}},
        {"corners 0 and 3, face 4 separates", 9, {{4, 8, 0}, {11, 1, 5}}},
        {"corners 0 and 3, face 4 joins", 9 | (1 << 12), {{4, 8, 0, 5, 11, 1}}},
        {"corners 0 and 3, faces other than 4 ignored", 9 | (0x2F << 8), {{4, 8, 0}, {11, 1, 5}}},
        {"every face ambiguous, none joined", 105, {{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}},
        {"every face ambiguous, all joined", 105 | (0x3F << 8), {{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}},
        {"all outside", 0, {}},
        {"all inside", 255, {}},
        {"all inside as a leaf case", 0x3FFF, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(loopsOf(c.fullCase), c.loops) << c.name;
}

// For every corner case and every choice on its ambiguous faces, the loops
// are compared with the segments each face must hold: on a face with two
// crossed edges one segment between them; on an ambiguous face two segments,
// each turning round an outside corner when the face joins its inside
// corners and round an inside corner when it separates them.
TEST(IsoOctreeCaseTables, EveryCaseAgainstAFaceByFaceConstruction) {
    // One list per corner case and choice on its ambiguous faces: 0 and 255
    // both have the empty list, so lists are told apart with their corner case.
    std::set<std::pair<int, Loops>> distinct;
    std::set<int> reached;
    for (int cornerCase = 0; cornerCase < 256; ++cornerCase) {
        for (int faceBits = 0; faceBits < 64; ++faceBits) {
            SCOPED_TRACE("corner case " + std::to_string(cornerCase) + ", face bits " + std::to_string(faceBits));
            const Loops loops = loopsOf(cornerCase | (faceBits << 8));
            distinct.insert({cornerCase, loops});
            reached.insert(caseTables().cubeFullCaseMap[cornerCase | (faceBits << 8)]);

            std::multiset<std::pair<int, std::set<int>>> expectedSegments;
            for (int f = 0; f < 6; ++f) {
                std::vector<int> crossed;
                for (int e = 0; e < 12; ++e) {
                    if (edgeOnFace(e, f) && inside(cornerCase, edgeCorners(e)[0]) != inside(cornerCase, edgeCorners(e)[1])) {
                        crossed.push_back(e);
                    }
                }
                if (crossed.size() == 2) {
                    expectedSegments.insert({f, {crossed[0], crossed[1]}});
                } else if (crossed.size() == 4) {
                    const bool joined = (faceBits >> f) & 1;
                    for (int c = 0; c < 8; ++c) {
                        if (!cornerOnFace(c, f) || inside(cornerCase, c) == joined) continue;
                        std::set<int> around;
                        for (int e : crossed) {
                            if (edgeCorners(e)[0] == c || edgeCorners(e)[1] == c) around.insert(e);
                        }
                        expectedSegments.insert({f, around});
                    }
                } else {
                    ASSERT_TRUE(crossed.empty());
                }
            }

            std::multiset<std::pair<int, std::set<int>>> segments;
            std::multiset<int> used;
            for (const std::vector<int> &loop : loops) {
                ASSERT_GE(loop.size(), 3u);
                for (std::size_t k = 0; k < loop.size(); ++k) {
                    const int from = loop[k];
                    const int to = loop[(k + 1) % loop.size()];
                    used.insert(from);
                    int face = -1;
                    for (int f = 0; f < 6; ++f) {
                        if (edgeOnFace(from, f) && edgeOnFace(to, f)) face = f;
                    }
                    ASSERT_GE(face, 0) << "edges " << from << " and " << to << " share no face: the loop is not closed";
                    segments.insert({face, {from, to}});

                    // The right-hand normal of the segment's piece of surface
                    // is (outward face normal) x (segment direction); it must
                    // point from the inside to the outside corner of both of
                    // the segment's edges.
                    const Vec normal = cross(outwardNormal(face), sub(edgeMidpoint(to), edgeMidpoint(from)));
                    for (int e : {from, to}) {
                        const int a = edgeCorners(e)[0];
                        const int b = edgeCorners(e)[1];
                        const Vec towardsOutside = inside(cornerCase, a) ? sub(cornerPosition(b), cornerPosition(a))
                                                                         : sub(cornerPosition(a), cornerPosition(b));
                        EXPECT_GT(dot(normal, towardsOutside), 0) << "segment " << from << " -> " << to << " on face " << face;
                    }
                }
            }
            EXPECT_EQ(segments, expectedSegments);
            std::multiset<int> crossedEdges;
            for (int e = 0; e < 12; ++e) {
                if (inside(cornerCase, edgeCorners(e)[0]) != inside(cornerCase, edgeCorners(e)[1])) crossedEdges.insert(e);
            }
            EXPECT_EQ(used, crossedEdges) << "every crossed edge lies in exactly one loop";
        }
    }
    EXPECT_EQ(distinct.size(), 656u);
    EXPECT_EQ(caseTables().cubeFullCaseTable.size(), 656u);
    EXPECT_EQ(reached.size(), 656u);
}

} // namespace

} // namespace test_iso_octree_case_tables
