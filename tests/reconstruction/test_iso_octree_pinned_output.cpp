// Pins the extractor's exact output and its conversation with the traverser.
// The digests were taken from the straightforward implementation; any later
// rework for speed (tables, caches, traversal order inside) must reproduce
// the same vertices, triangles and call sequence bit for bit, because callers
// rely on vertex order, triangle order and on getValue being asked in
// visiting order.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/support/field_traverser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace test_iso_octree_pinned_output {

namespace {

using velmora_test::FieldTraverser;
using velmora_test::Point3;
using Surface = isoOctree::Octree<float>::Surface;

// 64-bit FNV-1a over raw bytes; float bits are hashed as they are, so any
// rounding difference shows.
class Digest {
public:
    void bytes(const void *data, std::size_t size) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= p[i];
            state *= 0x100000001B3ULL;
        }
    }
    template <class T>
    void value(const T &v) {
        bytes(&v, sizeof v);
    }
    std::uint64_t result() const { return state; }

private:
    std::uint64_t state = 0xCBF29CE484222325ULL;
};

// Deterministic from the node alone, so the tree does not depend on the
// order the nodes are asked in: splits two nodes in three from depth 2 on
// (all above), which leaves neighbours several depths apart.
bool hashedSplit(const isoOctree::NodeCoordinates &node, std::uint64_t seed) {
    if (node.depth < 2) return true;
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(node.depth) * 0x9E3779B97F4A7C15ULL);
    for (std::int64_t v : {node.x, node.y, node.z}) {
        h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    return h % 3 != 0;
}

// Records every traverser call into a digest.
class RecordingTraverser : public FieldTraverser {
public:
    RecordingTraverser(velmora_test::ScalarField field, Settings settings, Rule rule)
        : FieldTraverser(std::move(field), settings, std::move(rule)) {}

    bool shouldRefine(const isoOctree::NodeCoordinates &node, const CornerValues &values) override {
        const bool answer = FieldTraverser::shouldRefine(node, values);
        calls.value('r');
        calls.value(node.x);
        calls.value(node.y);
        calls.value(node.z);
        calls.value(node.depth);
        calls.bytes(values.data(), sizeof(float) * values.size());
        calls.value(answer);
        return answer;
    }

    float getValue(const std::array<float, 3> &position) override {
        const float value = FieldTraverser::getValue(position);
        calls.value('v');
        calls.bytes(position.data(), sizeof(float) * position.size());
        calls.value(value);
        return value;
    }

    Digest calls;
};

enum class Refinement { Everywhere, NearSurface, Hashed };

struct PinnedCase {
    const char *name;
    int field;  // 0 sphere, 1 torus, 2 plane with zeros on lattice points
    Refinement refinement;
    std::uint64_t vertexCount;
    std::uint64_t triangleCount;
    std::uint64_t surfaceDigest;
    std::uint64_t callDigest;
};

void PrintTo(const PinnedCase &c, std::ostream *os) {
    *os << c.name;
}

velmora_test::ScalarField field(int which) {
    switch (which) {
    case 0: return velmora_test::sphereField({0.05, -0.03, 0.02}, 0.6);
    case 1:
        return [](const Point3 &p) {
            const double x = p[0] - 0.01, y = p[1] + 0.02, z = p[2] - 0.03;
            const double ring = std::sqrt(x * x + y * y) - 0.55;
            return std::sqrt(ring * ring + z * z) - 0.25;
        };
    default:
        // x + y - 1/4 vanishes exactly on many lattice points of the cube
        // of edge 2: exact zeros count as outside.
        return [](const Point3 &p) { return p[0] + p[1] - 0.25; };
    }
}

class IsoOctreePinnedOutput : public testing::TestWithParam<PinnedCase> {};

TEST_P(IsoOctreePinnedOutput, SameVerticesTrianglesAndCallsAsBefore) {
    const PinnedCase &c = GetParam();
    FieldTraverser::Settings settings;
    settings.center = {0, 0, 0};
    settings.size = 2;
    settings.maxDepth = 6;
    FieldTraverser::Rule rule = c.refinement == Refinement::Everywhere ? FieldTraverser::Rule(velmora_test::refineEverywhere)
                                : c.refinement == Refinement::NearSurface
                                    ? FieldTraverser::Rule(velmora_test::refineNearSurface)
                                    : FieldTraverser::Rule([](const FieldTraverser &, const isoOctree::NodeCoordinates &node,
                                                              const FieldTraverser::CornerValues &) {
                                          return hashedSplit(node, 0x5EED);
                                      });
    RecordingTraverser traverser(field(c.field), settings, rule);
    Surface surface;
    isoOctree::Octree<float>::extractSurface(traverser, surface);

    Digest digest;
    for (const auto &v : surface.vertices) digest.bytes(v.data(), sizeof(float) * 3);
    for (const auto &t : surface.triangles) digest.bytes(t.data(), sizeof(std::int64_t) * 3);

    EXPECT_EQ(surface.vertices.size(), c.vertexCount);
    EXPECT_EQ(surface.triangles.size(), c.triangleCount);
    EXPECT_EQ(digest.result(), c.surfaceDigest) << std::hex << "surface digest 0x" << digest.result();
    EXPECT_EQ(traverser.calls.result(), c.callDigest) << std::hex << "call digest 0x" << traverser.calls.result();
}

const PinnedCase kPinnedCases[] = {
    {"SphereEverywhere", 0, Refinement::Everywhere, 6962, 13920, 0x3b02f00715be63f6ULL, 0xb06ae54560bd52d3ULL},
    {"SphereNearSurface", 0, Refinement::NearSurface, 6962, 13920, 0x3b02f00715be63f6ULL, 0xf3ae2f0cb4c6051cULL},
    {"SphereHashed", 0, Refinement::Hashed, 2052, 4100, 0xa3f7dda09b306af2ULL, 0xc9309e076e642226ULL},
    {"TorusHashed", 1, Refinement::Hashed, 2280, 4560, 0x7fbadfc0519cd70aULL, 0xbdacc6da4c849010ULL},
    {"PlaneWithZerosHashed", 2, Refinement::Hashed, 1777, 3445, 0x0e7b39cb85672c88ULL, 0x0ef68e28b91d6907ULL},
};

INSTANTIATE_TEST_SUITE_P(Depth6, IsoOctreePinnedOutput, testing::ValuesIn(kPinnedCases),
                         [](const testing::TestParamInfo<PinnedCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_iso_octree_pinned_output
