// The UV mapper on hand-made meshes: the feathering rings from the edge of
// a key frame's view, the best-view support, and the pruning of key frames.
// Expected weights are worked out here from the meshes' lattice geometry.

#include "reconstruction/uv_mapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_uv_mapper {

namespace {

using reconstruction::UVMapper;
using Triangles = std::vector<std::array<std::int64_t, 3>>;

UVMapper::Candidate candidate(std::int32_t keyFrameId, float weight) {
    UVMapper::Candidate c;
    c.keyFrameId = keyFrameId;
    c.weight = weight;
    c.corners = {{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}};
    return c;
}

// A grid of squares x squares cells, vertex (i, j) at index j (squares + 1)
// + i, each cell split along its (i, j)-(i + 1, j + 1) diagonal: cell (i, j)
// gives faces 2 (j squares + i) and 2 (j squares + i) + 1. Vertices are
// neighbours along rows, columns and that diagonal only.
struct Grid {
    int squares = 0;
    Triangles triangles;

    explicit Grid(int n) : squares(n) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                triangles.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
                triangles.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
            }
        }
    }
    std::int64_t vertex(int i, int j) const { return j * (squares + 1) + i; }
    int column(std::int64_t v) const { return static_cast<int>(v % (squares + 1)); }
    int row(std::int64_t v) const { return static_cast<int>(v / (squares + 1)); }
    int face(int i, int j, int half) const { return 2 * (j * squares + i) + half; }
};

float meanOf(const Grid &grid, int face, const std::function<float(int, int)> &vertexWeight) {
    float sum = 0;
    for (const std::int64_t v : grid.triangles[static_cast<std::size_t>(face)]) sum += vertexWeight(grid.column(v), grid.row(v));
    return sum / 3.0f;
}

TEST(UVMapper, FeathersFiveRingsFromTheEdgeOfAView) {
    // Key frame 7 sees the cells 1 to 10 of a 12 x 12 grid: its vertices
    // span lattice columns and rows 1 to 11. With the grid's neighbours, a
    // vertex's ring is its lattice distance to the nearest side of that
    // square: 0 on the edge, 5 at the centre (6, 6).
    const Grid grid(12);
    const auto mapper = UVMapper::create();
    std::map<int, float> initial;
    for (int j = 1; j <= 10; ++j) {
        for (int i = 1; i <= 10; ++i) {
            for (int half = 0; half < 2; ++half) {
                const int face = grid.face(i, j, half);
                initial[face] = 0.5f + 0.001f * static_cast<float>(face);
                mapper->addCandidate(face, candidate(7, initial[face]));
            }
        }
    }
    mapper->refineWeights(grid.triangles);

    const auto ringWeight = [](int i, int j) {
        const int ring = std::min({i - 1, 11 - i, j - 1, 11 - j});
        return ring >= 5 ? 1.0f : static_cast<float>(ring) / 5.0f;
    };
    std::vector<UVMapper::Candidate> out;
    int removed = 0;
    for (const auto &[face, weight] : initial) {
        // The only key frame is every face's best view: the support keeps 1.
        const float expected = weight * meanOf(grid, face, ringWeight);
        mapper->getCandidates(face, out);
        if (expected == 0.0f) {
            EXPECT_TRUE(out.empty()) << "face " << face;
            ++removed;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << "face " << face;
        EXPECT_EQ(out[0].keyFrameId, 7);
        EXPECT_NEAR(out[0].weight, expected, 1e-6f) << "face " << face;
        EXPECT_EQ(out[0].corners[2][1], 0.6f);
    }
    // The two corner triangles (cells (10, 1) and (1, 10)) have all three
    // vertices on the edge.
    EXPECT_EQ(removed, 2);
    // The centre vertex reaches 1: a face around it averages 1, 0.8, 0.8.
    mapper->getCandidates(grid.face(5, 5, 0), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].weight, initial[grid.face(5, 5, 0)] * (0.8f + 0.8f + 1.0f) / 3.0f, 1e-6f);
    // Faces outside the view have no candidates.
    mapper->getCandidates(grid.face(0, 0, 0), out);
    EXPECT_TRUE(out.empty());
}

TEST(UVMapper, KeyFrameSeeingTheWholeMeshKeepsItsWeights) {
    const Grid grid(4);
    const auto mapper = UVMapper::create();
    for (int face = 0; face < static_cast<int>(grid.triangles.size()); ++face) {
        mapper->addCandidate(face, candidate(3, 0.25f + 0.01f * static_cast<float>(face)));
    }
    mapper->refineWeights(grid.triangles);
    std::vector<UVMapper::Candidate> out;
    for (int face = 0; face < static_cast<int>(grid.triangles.size()); ++face) {
        mapper->getCandidates(face, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].weight, 0.25f + 0.01f * static_cast<float>(face));
    }
}

TEST(UVMapper, FaceOnTheBorderOfEveryViewLosesAllCandidates) {
    // Two key frames see the same two cells of a 3 x 3 grid's middle row;
    // the triangle (1, 1), (2, 1), (2, 2) of cell (1, 1) has all three
    // vertices on the edge of both views.
    const Grid grid(3);
    const auto mapper = UVMapper::create();
    for (const int i : {0, 1}) {
        for (int half = 0; half < 2; ++half) {
            mapper->addCandidate(grid.face(i, 1, half), candidate(1, 0.9f));
            mapper->addCandidate(grid.face(i, 1, half), candidate(2, 0.4f));
        }
    }
    mapper->refineWeights(grid.triangles);
    std::vector<UVMapper::Candidate> out;
    mapper->getCandidates(grid.face(1, 1, 0), out);
    EXPECT_TRUE(out.empty());
    mapper->getCandidates(grid.face(9, 9, 0), out);
    EXPECT_TRUE(out.empty());
}

TEST(UVMapper, CandidateAwayFromWhereItsKeyFrameIsBestIsRemoved) {
    // A strip of 10 cells (one row of the grid). Key frame 1 is better on
    // cells 0 to 4, key frame 2 on cells 5 to 9; both see the whole strip,
    // so the feathering keeps 1. Key frame 1's support: vertices of columns
    // 0 to 5 (its best faces) 1, column 6 one ring away 0.5, the rest 0; key
    // frame 2's: columns 5 to 10 1, column 4 0.5, the rest 0.
    Grid grid(10);
    grid.triangles.resize(20);
    const auto mapper = UVMapper::create();
    const auto initialWeight = [](std::int32_t id, int cell) {
        const bool left = cell < 5;
        return (id == 1) == left ? 0.9f : 0.1f;
    };
    for (int cell = 0; cell < 10; ++cell) {
        for (int half = 0; half < 2; ++half) {
            mapper->addCandidate(grid.face(cell, 0, half), candidate(2, initialWeight(2, cell)));
            mapper->addCandidate(grid.face(cell, 0, half), candidate(1, initialWeight(1, cell)));
        }
    }
    mapper->refineWeights(grid.triangles);
    const auto support = [](std::int32_t id) {
        return [id](int i, int) {
            const bool inside = id == 1 ? i <= 5 : i >= 5;
            const bool ring = id == 1 ? i == 6 : i == 4;
            return inside ? 1.0f : ring ? 0.5f : 0.0f;
        };
    };
    std::vector<UVMapper::Candidate> out;
    for (int cell = 0; cell < 10; ++cell) {
        for (int half = 0; half < 2; ++half) {
            const int face = grid.face(cell, 0, half);
            std::vector<std::pair<std::int32_t, float>> expected;
            for (const std::int32_t id : {1, 2}) {
                const float w = initialWeight(id, cell) * meanOf(grid, face, support(id));
                if (w > 0.0f) expected.emplace_back(id, w);
            }
            std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
            mapper->getCandidates(face, out);
            ASSERT_EQ(out.size(), expected.size()) << "face " << face;
            for (std::size_t k = 0; k < out.size(); ++k) {
                EXPECT_EQ(out[k].keyFrameId, expected[k].first) << "face " << face;
                EXPECT_NEAR(out[k].weight, expected[k].second, 1e-6f) << "face " << face;
            }
        }
    }
    // Far from key frame 2's best faces only key frame 1 remains, and the
    // other way round.
    mapper->getCandidates(grid.face(1, 0, 0), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keyFrameId, 1);
    mapper->getCandidates(grid.face(8, 0, 1), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keyFrameId, 2);
}

struct OfferOrderCase {
    std::string name;
    // (face, key frame id) in the order offered.
    std::vector<std::pair<int, std::int32_t>> offers;
};

TEST(UVMapper, ListsHoldEachFacesOffersInOrder) {
    // Before refining, a face's list is what was offered for it, in order,
    // whatever the order of the faces and however they are numbered.
    const std::vector<OfferOrderCase> cases = {
        {"faces ascending", {{0, 1}, {0, 2}, {1, 2}, {3, 1}, {3, 3}, {3, 2}}},
        {"faces interleaved", {{4, 1}, {2, 2}, {4, 3}, {0, 1}, {2, 1}, {4, 2}, {0, 5}}},
        {"one face", {{7, 3}, {7, 1}, {7, 2}}},
        {"negative and far-apart faces", {{-3, 1}, {1 << 30, 2}, {5, 1}, {-3, 2}, {1 << 30, 1}, {-(1 << 30), 4}}},
        {"faces far beyond the others", {{0, 1}, {1 << 20, 2}, {1, 3}, {1 << 20, 1}}},
    };
    for (const OfferOrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto mapper = UVMapper::create();
        std::map<int, std::vector<std::int32_t>> expected;
        float weight = 0.5f;
        for (const auto &[face, id] : c.offers) {
            mapper->addCandidate(face, candidate(id, weight));
            expected[face].push_back(id);
            weight += 0.01f;
        }
        std::vector<UVMapper::Candidate> out;
        for (const auto &[face, ids] : expected) {
            mapper->getCandidates(face, out);
            std::vector<std::int32_t> got;
            for (const UVMapper::Candidate &k : out) got.push_back(k.keyFrameId);
            EXPECT_EQ(got, ids) << "face " << face;
        }
        for (const int face : {-1, 6, 1 << 21, std::numeric_limits<int>::max()}) {
            if (expected.count(face)) continue;
            mapper->getCandidates(face, out);
            EXPECT_TRUE(out.empty()) << "face " << face;
        }
    }
}

TEST(UVMapper, OfferAfterRefiningJoinsTheRefinedList) {
    // Two separate triangles seen whole by key frames 1 and 2: refining
    // keeps the best view of each face alone. A later offer is appended to
    // what the list holds then.
    const Triangles triangles = {{0, 1, 2}, {3, 4, 5}};
    const auto mapper = UVMapper::create();
    mapper->addCandidate(1, candidate(1, 0.3f));
    mapper->addCandidate(1, candidate(2, 0.6f));
    mapper->addCandidate(0, candidate(1, 0.7f));
    mapper->addCandidate(0, candidate(2, 0.2f));
    mapper->refineWeights(triangles);
    mapper->addCandidate(0, candidate(5, 0.1f));
    std::vector<UVMapper::Candidate> out;
    mapper->getCandidates(0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].keyFrameId, 1);
    EXPECT_EQ(out[0].weight, 0.7f);
    EXPECT_EQ(out[1].keyFrameId, 5);
    mapper->getCandidates(1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keyFrameId, 2);
    EXPECT_EQ(out[0].weight, 0.6f);
}

TEST(UVMapper, FaceIndexWithoutTriangleIsOutOfRange) {
    const Grid grid(1);
    const auto mapper = UVMapper::create();
    mapper->addCandidate(5, candidate(1, 1.0f));
    EXPECT_THROW(mapper->refineWeights(grid.triangles), std::out_of_range);
}

TEST(UVMapper, ClearForgetsEverything) {
    const Grid grid(1);
    const auto mapper = UVMapper::create();
    mapper->addCandidate(0, candidate(1, 1.0f));
    mapper->clear();
    std::vector<UVMapper::Candidate> out{candidate(9, 1.0f)};
    mapper->getCandidates(0, out);
    EXPECT_TRUE(out.empty());
    std::vector<int> removed{42};
    mapper->pruneKeyFrames(0, removed);
    EXPECT_TRUE(removed.empty());
}

struct PruneCase {
    std::string name;
    // Per key frame id, the number of faces of which it is the best view.
    std::map<std::int32_t, int> bestFaces;
    int maximum;
    std::vector<int> removed;
};

TEST(UVMapper, PrunesKeyFramesThatAreBestViewOfFewFaces) {
    const std::vector<PruneCase> cases = {
        {"maximum equal to the count", {{1, 1}, {2, 1}, {3, 2}}, 3, {}},
        {"maximum above the count", {{1, 1}, {2, 1}, {3, 2}}, 5, {}},
        {"two key frames are never pruned", {{1, 1}, {2, 4}}, 0, {}},
        {"first key frame weakest stops", {{1, 1}, {2, 3}, {3, 2}}, 1, {}},
        {"last key frame weakest stops", {{1, 3}, {2, 2}, {3, 1}}, 1, {}},
        {"weakest in the middle, then the next", {{1, 3}, {2, 1}, {3, 2}, {4, 3}}, 2, {2, 3}},
        {"stops once the weakest is the last", {{1, 3}, {2, 2}, {3, 3}, {4, 1}}, 1, {}},
        {"equal counts take the smaller id", {{1, 3}, {2, 1}, {3, 1}, {4, 3}}, 3, {2}},
        {"pruning goes on after a removal", {{1, 5}, {2, 1}, {3, 2}, {4, 3}, {5, 5}}, 2, {2, 3, 4}},
    };
    for (const PruneCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Separate triangles (no shared vertices): every key frame sees all
        // of each of its faces, so after refining a face keeps its best
        // candidate alone. Each face also has a weaker candidate of another
        // key frame, which is removed by the support.
        Triangles triangles;
        const auto mapper = UVMapper::create();
        std::map<int, std::int32_t> bestOf;
        const std::int32_t lastId = c.bestFaces.rbegin()->first;
        for (const auto &[id, count] : c.bestFaces) {
            for (int k = 0; k < count; ++k) {
                const int face = static_cast<int>(triangles.size());
                const std::int64_t v = 3 * face;
                triangles.push_back({v, v + 1, v + 2});
                mapper->addCandidate(face, candidate(id == lastId ? 1 : id + 1, 0.2f));
                mapper->addCandidate(face, candidate(id, 0.8f));
                bestOf[face] = id;
            }
        }
        mapper->refineWeights(triangles);
        std::vector<int> removed{99};
        mapper->pruneKeyFrames(c.maximum, removed);
        EXPECT_EQ(removed, c.removed);
        std::vector<UVMapper::Candidate> out;
        for (const auto &[face, id] : bestOf) {
            mapper->getCandidates(face, out);
            const bool gone = std::find(c.removed.begin(), c.removed.end(), id) != c.removed.end();
            ASSERT_EQ(out.size(), gone ? 0u : 1u) << "face " << face;
            if (!gone) {
                EXPECT_EQ(out[0].keyFrameId, id);
            }
        }
    }
}

TEST(UVMapper, PruningPassesAFaceToItsNextBestView) {
    // Faces 0 and 1 share an edge: key frame 2 is best on face 0 with key
    // frame 3 second, 3 best on face 1 with 2 second; both stay after the
    // support. Separate triangles make 1 and 5 best on 5 faces each, 3 on
    // one more and 4 on two. With at most 3 key frames, 2 goes first (1
    // face); face 0 then counts for 3 (3 faces), so 4 (2 faces) goes next.
    Triangles triangles = {{0, 1, 2}, {0, 2, 3}};
    const auto mapper = UVMapper::create();
    mapper->addCandidate(0, candidate(2, 0.9f));
    mapper->addCandidate(0, candidate(3, 0.5f));
    mapper->addCandidate(1, candidate(3, 0.9f));
    mapper->addCandidate(1, candidate(2, 0.5f));
    for (const auto &[id, count] : std::map<std::int32_t, int>{{1, 5}, {3, 1}, {4, 2}, {5, 5}}) {
        for (int k = 0; k < count; ++k) {
            const int face = static_cast<int>(triangles.size());
            const std::int64_t v = 3 * face;
            triangles.push_back({v, v + 1, v + 2});
            mapper->addCandidate(face, candidate(id, 0.8f));
        }
    }
    mapper->refineWeights(triangles);
    std::vector<UVMapper::Candidate> out;
    mapper->getCandidates(0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].keyFrameId, 3);
    std::vector<int> removed;
    mapper->pruneKeyFrames(3, removed);
    EXPECT_EQ(removed, (std::vector<int>{2, 4}));
    mapper->getCandidates(0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keyFrameId, 3);
}

TEST(UVMapper, KeyFrameIdsOnlyOrderTheKeyFrames) {
    // Four key frames with overlapping views of a 8 x 8 grid, the same
    // offers under ids close together, negative, far apart and at the ends
    // of the range: the weights, the orders and the pruning depend on the
    // ids' order alone.
    const Grid grid(8);
    struct Offer {
        int face;
        int rank;
        float weight;
    };
    std::vector<Offer> offers;
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
            for (int half = 0; half < 2; ++half) {
                const int face = grid.face(i, j, half);
                // Views: the left half, the top half, the centre, everything.
                if (i < 5) offers.push_back({face, 0, 0.4f + 0.002f * static_cast<float>(face)});
                if (j < 5) offers.push_back({face, 1, 0.7f - 0.003f * static_cast<float>(face)});
                if (i >= 2 && i < 7 && j >= 2 && j < 7) offers.push_back({face, 2, 0.6f});
                offers.push_back({face, 3, 0.3f + 0.001f * static_cast<float>(i + j)});
            }
        }
    }
    struct Result {
        std::vector<std::vector<std::pair<int, float>>> lists;
        std::vector<int> removedRanks;
    };
    const auto run = [&](const std::array<std::int32_t, 4> &ids) {
        const auto mapper = UVMapper::create();
        for (const Offer &offer : offers) {
            mapper->addCandidate(offer.face, candidate(ids[static_cast<std::size_t>(offer.rank)], offer.weight));
        }
        mapper->refineWeights(grid.triangles);
        Result result;
        std::vector<UVMapper::Candidate> out;
        for (std::size_t face = 0; face < grid.triangles.size(); ++face) {
            mapper->getCandidates(static_cast<int>(face), out);
            result.lists.emplace_back();
            for (const UVMapper::Candidate &c : out) {
                const auto rank = std::find(ids.begin(), ids.end(), c.keyFrameId) - ids.begin();
                result.lists.back().emplace_back(static_cast<int>(rank), c.weight);
            }
        }
        std::vector<int> removed;
        mapper->pruneKeyFrames(2, removed);
        for (const int id : removed) {
            result.removedRanks.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
        }
        return result;
    };
    const Result reference = run({1, 2, 3, 4});
    // The offers give every rank some best faces and weights below 1.
    EXPECT_FALSE(reference.removedRanks.empty());
    const std::vector<std::array<std::int32_t, 4>> idSets = {
        {10, 11, 12, 13},
        {-7, -3, 0, 5},
        {1, 1 << 12, 1 << 20, 1 << 30},
        {std::numeric_limits<std::int32_t>::min(), -1, 1, std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto &ids : idSets) {
        const Result result = run(ids);
        EXPECT_EQ(result.lists, reference.lists) << "ids from " << ids[0] << " to " << ids[3];
        EXPECT_EQ(result.removedRanks, reference.removedRanks) << "ids from " << ids[0] << " to " << ids[3];
    }
}

} // namespace

} // namespace test_uv_mapper
