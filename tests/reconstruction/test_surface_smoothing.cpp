// Smoothing, vertex attributes and face scores of a reconstructed surface.

#include "reconstruction/sample_octree.hpp"
#include "reconstruction/support/plane_samples.hpp"
#include "reconstruction/surface_smoothing.hpp"
#include "reconstruction/vertex_attributes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace test_surface_smoothing {

namespace {

using reconstruction::Surface;
using reconstruction::VertexAttributes;

TEST(SurfaceSmoothing, AdjacencyEqualsBruteForce) {
    std::mt19937 random(2);
    Surface surface;
    surface.vertices.resize(40);
    for (int t = 0; t < 60; ++t) {
        // Vertex 0 and 39 stay out of every triangle.
        std::array<std::int64_t, 3> triangle;
        do {
            for (auto &v : triangle) v = 1 + static_cast<std::int64_t>(random() % 38);
        } while (triangle[0] == triangle[1] || triangle[1] == triangle[2] || triangle[0] == triangle[2]);
        surface.triangles.push_back(triangle);
    }
    reconstruction::VertexAdjacency adjacency;
    buildAdjacency(surface, adjacency);
    ASSERT_EQ(adjacency.ranges.size(), surface.vertices.size());
    for (std::int64_t v = 0; v < 40; ++v) {
        std::set<std::uint64_t> expected;
        for (const auto &t : surface.triangles) {
            for (int k = 0; k < 3; ++k) {
                if (t[k] == v) {
                    expected.insert(static_cast<std::uint64_t>(t[(k + 1) % 3]));
                    expected.insert(static_cast<std::uint64_t>(t[(k + 2) % 3]));
                }
            }
        }
        const auto [begin, end] = adjacency.ranges[static_cast<std::size_t>(v)];
        const std::vector<std::uint64_t> listed(adjacency.neighbours.begin() + static_cast<std::ptrdiff_t>(begin),
            adjacency.neighbours.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_EQ(listed, std::vector<std::uint64_t>(expected.begin(), expected.end())) << "vertex " << v;
        if (expected.empty()) {
            EXPECT_EQ(adjacency.ranges[static_cast<std::size_t>(v)], std::make_pair(std::uint64_t(0), std::uint64_t(0)));
        }
    }
}

TEST(SurfaceSmoothing, ProjectionMovesAtMostOneAndAHalfSteps) {
    std::mt19937 random(3);
    std::normal_distribution<float> gaussian;
    const auto vector = [&](float scale) {
        Eigen::Vector3f v;
        for (int k = 0; k < 3; ++k) v[k] = gaussian(random) * scale;
        return v;
    };
    int clipped = 0;
    for (int i = 0; i < 2000; ++i) {
        const Eigen::Vector3f p = vector(1);
        const Eigen::Vector3f q = p + vector(i % 2 ? 0.001f : 0.05f);
        const Eigen::Vector3f normal = vector(1).normalized();
        const Eigen::Vector3f surfacePoint = p + vector(0.1f);
        const Eigen::Vector3f moved = reconstruction::projectTowardsSurface(q, p, normal, surfacePoint);
        const float step = (q - p).norm();
        EXPECT_LE((moved - q).norm(), 1.5f * step * (1 + 1e-5f) + 1e-7f);
        // Along the normal only; unclipped, halfway (damped by 0.75) onto the plane.
        EXPECT_LT((moved - q).cross(normal).norm(), 1e-5f);
        const double offset = normal.cast<double>().dot((q - surfacePoint).cast<double>());
        if (std::abs(offset) * 0.5 <= 2 * step * (1 - 1e-4)) {
            EXPECT_NEAR(normal.dot(moved - q), -0.375 * offset, 1e-5);
        } else {
            ++clipped;
        }
    }
    EXPECT_GT(clipped, 100);
}

// An octree over a regular grid of samples on the plane z = 0.3, the
// cameras below it (the samples' normals point up, into the surface).
struct SampledPlane {
    explicit SampledPlane(const Eigen::Vector3f &color = Eigen::Vector3f::Zero())
        : plane(velmora_test::makePlaneSamples(Eigen::Vector3d(0, 0, 0.3), Eigen::Vector3d(0, 0, 1), 121, 0.01, color)) {
        octree.rebuild(plane.samples);
    }
    // The octree keeps a pointer to the samples.
    SampledPlane(const SampledPlane &) = delete;
    SampledPlane &operator=(const SampledPlane &) = delete;

    odometry::SlamParameters parameters;
    velmora_test::PlaneSamples plane;
    reconstruction::SampleOctree octree{parameters};
};

// A grid of quads on the plane z = 0.3 whose vertices are lifted by seeded
// noise, vertex 0 alone in no triangle.
Surface noisyGrid(int count, double spacing, float noise, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gaussian(0, noise);
    Surface surface;
    surface.vertices.push_back({0.02f, 0.03f, 0.4f});
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            const float lift = gaussian(random);
            surface.vertices.push_back({static_cast<float>((i - count / 2) * spacing),
                static_cast<float>((j - count / 2) * spacing), 0.3f + lift});
        }
    }
    const auto at = [count](int i, int j) { return static_cast<std::int64_t>(1 + i * count + j); };
    for (int i = 0; i + 1 < count; ++i) {
        for (int j = 0; j + 1 < count; ++j) {
            surface.triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            surface.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return surface;
}

TEST(SurfaceSmoothing, SmoothingPullsNoisyVerticesOntoTheSampledPlaneAndLeavesLoneVertices) {
    const SampledPlane sampled;
    Surface surface = noisyGrid(30, 0.02, 0.01f, 4);
    const Surface before = surface;
    reconstruction::SurfaceSmoother smoother;
    smoother.smooth(sampled.octree, surface);

    EXPECT_EQ(surface.vertices[0], before.vertices[0]);
    double squaredBefore = 0;
    double squaredAfter = 0;
    double drift = 0;
    for (std::size_t v = 1; v < surface.vertices.size(); ++v) {
        squaredBefore += std::pow(before.vertices[v][2] - 0.3, 2);
        squaredAfter += std::pow(surface.vertices[v][2] - 0.3, 2);
        const int i = static_cast<int>(v - 1) / 30;
        const int j = static_cast<int>(v - 1) % 30;
        if (std::min({i, j, 29 - i, 29 - j}) < 3) continue;
        drift = std::max(drift, static_cast<double>(std::hypot(surface.vertices[v][0] - before.vertices[v][0],
                                    surface.vertices[v][1] - before.vertices[v][1])));
    }
    EXPECT_LT(std::sqrt(squaredAfter), 0.25 * std::sqrt(squaredBefore));
    // Away from the border (which shrinks inwards) the vertices keep their
    // place in the plane: the regular grid's neighbours are symmetric.
    EXPECT_LT(drift, 0.002);
}

TEST(SurfaceSmoothing, BackFacesAndTheirOwnVerticesAreRemoved) {
    // Seen from below: the outward normal is -z. The plane's finest cells
    // are 0.075 wide.
    const SampledPlane sampled;
    Surface surface;
    // A triangle on the plane facing the cameras; one behind it facing away
    // (sharing a vertex with the first); one far behind it facing the
    // cameras, as the sides of the layer behind a surface do; one a little
    // behind it (within half a cell) facing the cameras; one facing away
    // with a vertex on the plane; one facing the cameras with two vertices
    // on the plane and one far behind it, as the triangles that lead around
    // the end of the layer at an open surface's rim do.
    surface.vertices = {{0, 0, 0.3f}, {0, 0.1f, 0.3f}, {0.1f, 0, 0.3f}, {0.1f, 0.1f, 0.42f}, {0.2f, 0.1f, 0.42f},
        {0.2f, 0.2f, 0.42f}, {0.3f, 0.2f, 0.42f}, {0.3f, 0.3f, 0.42f}, {-0.2f, 0, 0.32f}, {-0.2f, 0.1f, 0.32f},
        {-0.1f, 0, 0.32f}, {0.4f, -0.2f, 0.3f}, {0.4f, -0.1f, 0.3f}, {0.5f, -0.2f, 0.42f}};
    surface.triangles = {{0, 1, 2}, {2, 4, 3}, {5, 7, 6}, {8, 9, 10}, {0, 4, 3}, {11, 12, 13}};
    const Surface before = surface;
    reconstruction::removeBackFaces(sampled.octree, surface);
    // Kept: the first and the fourth; vertices 3 to 7 and 11 to 13 belonged
    // to removed triangles only.
    ASSERT_EQ(surface.triangles.size(), 2u);
    ASSERT_EQ(surface.vertices.size(), 6u);
    const auto positionsOf = [](const Surface &s, const std::array<std::int64_t, 3> &t) {
        return std::array<std::array<float, 3>, 3>{s.vertices[static_cast<std::size_t>(t[0])],
            s.vertices[static_cast<std::size_t>(t[1])], s.vertices[static_cast<std::size_t>(t[2])]};
    };
    EXPECT_EQ(positionsOf(surface, surface.triangles[0]), positionsOf(before, before.triangles[0]));
    EXPECT_EQ(positionsOf(surface, surface.triangles[1]), positionsOf(before, before.triangles[3]));
}

TEST(SurfaceSmoothing, EstimatesOfTheRemovalSmoothAsTheOctreeDoes) {
    const SampledPlane sampled;
    // A noisy grid on the plane and a triangle far behind it, which the
    // removal takes with its vertices.
    Surface surface = noisyGrid(20, 0.03, 0.01f, 5);
    // Facing the cameras below the plane.
    for (auto &triangle : surface.triangles) std::swap(triangle[1], triangle[2]);
    const auto first = static_cast<std::int64_t>(surface.vertices.size());
    surface.vertices.insert(surface.vertices.end(), {{0.1f, 0.1f, 0.5f}, {0.2f, 0.2f, 0.5f}, {0.2f, 0.1f, 0.5f}});
    surface.triangles.push_back({first, first + 1, first + 2});
    reconstruction::SurfaceEstimates estimates;
    reconstruction::removeBackFaces(sampled.octree, surface, &estimates);
    // The grid alone stays (the lone vertex goes too).
    ASSERT_EQ(surface.vertices.size(), 400u);
    ASSERT_EQ(estimates.size(), surface.vertices.size());
    Surface plain = surface;
    reconstruction::SurfaceSmoother smoother;
    smoother.smooth(sampled.octree, surface, &estimates);
    smoother.smooth(sampled.octree, plain);
    EXPECT_EQ(surface.vertices, plain.vertices);
    EXPECT_EQ(surface.triangles, plain.triangles);
}

// A triangle stays only when each of its vertices has a sample within
// reach (inclusive); vertices of removed triangles go, and the estimates
// are thinned with the vertices. Samples far apart on both sides of the
// origin and a vertex between cells check that the search reaches the
// neighbouring cells of the octree.
TEST(SurfaceSmoothing, FacesWithAVertexBeyondReachOfEverySampleAreRemoved) {
    reconstruction::Samples samples(3);
    samples[0].position = Eigen::Vector3f(0, 0, 0);
    samples[1].position = Eigen::Vector3f(-1.02f, 0.5f, 0);
    samples[2].position = Eigen::Vector3f(1000, 1000, 1000);
    odometry::SlamParameters parameters;
    reconstruction::SampleOctree octree(parameters);
    octree.rebuild(samples);
    const float reach = 0.05f;
    struct Case {
        const char *name;
        std::array<float, 3> far;
        bool kept;
    };
    const Case cases[] = {
        {"within reach", {0.03f, 0.03f, 0.0f}, true},
        {"just beyond reach", {0.036f, 0.036f, 0.0f}, false},
        {"across a bin boundary, within reach", {-0.99f, 0.5f, 0.035f}, true},
        {"far from every sample", {0.3f, 0.0f, 0.0f}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Surface surface;
        // Two triangles: one whose vertices all lie on samples, one that
        // also uses the vertex of the case.
        surface.vertices = {{0, 0, 0}, {-1.02f, 0.5f, 0}, {1000, 1000, 1000}, c.far};
        surface.triangles = {{0, 1, 2}, {0, 3, 1}};
        reconstruction::SurfaceEstimates estimates(4);
        for (std::size_t v = 0; v < 4; ++v) estimates[v].position = Eigen::Vector3f(static_cast<float>(v), 0, 0);
        reconstruction::removeUnsupportedFaces(octree, reach, surface, &estimates);
        ASSERT_EQ(surface.triangles.size(), c.kept ? 2u : 1u);
        ASSERT_EQ(surface.vertices.size(), c.kept ? 4u : 3u);
        ASSERT_EQ(estimates.size(), surface.vertices.size());
        for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
            EXPECT_EQ(estimates[v].position.x(), static_cast<float>(v));
        }
        EXPECT_EQ(surface.triangles[0], (std::array<std::int64_t, 3>{0, 1, 2}));
    }
}

// Whether a vertex keeps its triangle depends on the samples as a set:
// an octree over any order of the same samples (as gathered, reversed,
// shuffled) keeps exactly the vertices that a sample within reach
// (inclusive) supports, checked against every sample. The samples lie on a
// noisy plane, in a loose cloud and in a cluster far out; the vertices lie
// among them, exactly at reach from a sample along an axis, far out and
// outside the octree's cube.
TEST(SurfaceSmoothing, SupportEqualsBruteForceInAnySampleOrder) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float reach = 0.05f;
    reconstruction::Samples gathered;
    const auto addSample = [&gathered](const Eigen::Vector3f &position) {
        reconstruction::Sample sample;
        sample.position = position;
        gathered.push_back(sample);
    };
    for (int i = 0; i < 1500; ++i) addSample(Eigen::Vector3f(unit(random), unit(random), 0.3f + 0.01f * unit(random)));
    for (int i = 0; i < 300; ++i) addSample(Eigen::Vector3f(unit(random), unit(random), unit(random)));
    for (int i = 0; i < 20; ++i) addSample(Eigen::Vector3f(40.0f + unit(random), -40.0f, 40.0f));

    Surface surface;
    for (int i = 0; i < 3000; ++i) surface.vertices.push_back({1.2f * unit(random), 1.2f * unit(random), 0.3f + 0.1f * unit(random)});
    for (int i = 0; i < 200; ++i) {
        const Eigen::Vector3f &p = gathered[static_cast<std::size_t>(i) * 9].position;
        const int axis = i % 3;
        std::array<float, 3> vertex = {p.x(), p.y(), p.z()};
        vertex[static_cast<std::size_t>(axis)] += i % 2 ? reach : -reach;
        surface.vertices.push_back(vertex);
    }
    surface.vertices.push_back({80.0f, -40.0f, 40.0f});
    surface.vertices.push_back({40.0f, -40.0f, 40.0f});
    // Outside the octree's cube, within reach of its outermost sample.
    const auto lowest = std::min_element(gathered.begin(), gathered.end(),
        [](const reconstruction::Sample &a, const reconstruction::Sample &b) { return a.position.x() < b.position.x(); });
    surface.vertices.push_back({lowest->position.x() - 0.04f, lowest->position.y(), lowest->position.z()});
    // One triangle per vertex, so that a triangle goes exactly when its
    // vertex has no support; the estimates tell the kept vertices apart.
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        const auto index = static_cast<std::int64_t>(v);
        surface.triangles.push_back({index, index, index});
    }
    std::vector<float> expected;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        const Eigen::Vector3f x(surface.vertices[v][0], surface.vertices[v][1], surface.vertices[v][2]);
        const bool supported = std::any_of(gathered.begin(), gathered.end(), [&](const reconstruction::Sample &sample) {
            return (sample.position - x).squaredNorm() <= reach * reach;
        });
        if (supported) expected.push_back(static_cast<float>(v));
    }
    ASSERT_GT(expected.size(), 500u);
    ASSERT_LT(expected.size(), surface.vertices.size() - 500);

    reconstruction::Samples reversed(gathered.rbegin(), gathered.rend());
    reconstruction::Samples shuffled = gathered;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const struct {
        const char *name;
        const reconstruction::Samples &samples;
    } orders[] = {
        {"as gathered", gathered},
        {"reversed", reversed},
        {"shuffled", shuffled},
    };
    odometry::SlamParameters parameters;
    reconstruction::SampleOctree octree(parameters);
    for (const auto &order : orders) {
        SCOPED_TRACE(order.name);
        octree.rebuild(order.samples);
        Surface thinned = surface;
        reconstruction::SurfaceEstimates estimates(surface.vertices.size());
        for (std::size_t v = 0; v < estimates.size(); ++v) estimates[v].position.x() = static_cast<float>(v);
        reconstruction::removeUnsupportedFaces(octree, reach, thinned, &estimates);
        std::vector<float> kept;
        for (const auto &estimate : estimates) kept.push_back(estimate.position.x());
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(thinned.triangles.size(), expected.size());
    }
}

TEST(VertexAttributes, ColourNormalAndQualityFromSampledPlane) {
    SampledPlane sampled(Eigen::Vector3f(0.2f, 0.6f, 0.4f));
    const odometry::SlamParameters &parameters = sampled.parameters;
    reconstruction::SampleOctree &octree = sampled.octree;
    const VertexAttributes onPlane =
        reconstruction::computeVertexAttributes(octree, Eigen::Vector3f(0.013f, -0.021f, 0.3f), parameters.meshVoxelSize);
    // The weighted mean of equal colours, truncated to bytes: within one.
    const std::array<int, 3> expected = {51, 153, 102};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(onPlane.color[k], expected[k], 1);
    // Outward: towards the cameras, against the samples' normals.
    EXPECT_TRUE(onPlane.normal.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f));
    const double edge = octree.rootCube().size / std::ldexp(1.0, octree.maxLevel());
    EXPECT_NEAR(onPlane.quality, std::min(1.0, 0.05 / edge * 2.5), 1e-6);

    // Without colours there is no colour, no quality.
    const velmora_test::PlaneSamples grey =
        velmora_test::makePlaneSamples(Eigen::Vector3d(0, 0, 0.3), Eigen::Vector3d(0, 0, 1), 121, 0.01);
    octree.rebuild(grey.samples);
    const VertexAttributes uncoloured =
        reconstruction::computeVertexAttributes(octree, Eigen::Vector3f(0.013f, -0.021f, 0.3f), parameters.meshVoxelSize);
    EXPECT_EQ(uncoloured.color, (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(uncoloured.quality, 0.0f);
    EXPECT_TRUE(uncoloured.normal.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f));
}

// The surface estimate and the vertex attributes as plain walks over the
// corner and cell maps, every level looked up afresh: the octree's queries
// share their lookups and drop far samples early, and must answer the same
// to the bit.
// The level's nearest corner to x, when the corner map has it with that
// level or a deeper one.
bool registeredCorner(const reconstruction::SampleOctree &octree, const Eigen::Vector3f &x, std::int32_t level,
    std::uint64_t &corner) {
    corner = reconstruction::cornerKeyAt(octree.rootCube(), x, level);
    const auto entry = octree.cornerLevels().find(corner);
    return entry != octree.cornerLevels().end() && entry->second >= level;
}

bool plainSurfaceEstimate(const reconstruction::SampleOctree &octree, const Eigen::Vector3f &x, Eigen::Vector3f &normal,
    Eigen::Vector3f &position) {
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    float weightSum = 0;
    bool found = false;
    for (std::int32_t level = octree.maxLevel(); level >= 0 && !found; --level) {
        std::uint64_t corner = 0;
        if (!registeredCorner(octree, x, level, corner)) continue;
        normalSum.setZero();
        positionSum.setZero();
        const auto around = reconstruction::cellsAtCorner(corner, level);
        if (around.empty()) continue;
        weightSum = 0;
        const float edge = octree.cellSize(level);
        for (const reconstruction::CellKey &key : around) {
            const auto cell = octree.cells().find(key);
            if (cell == octree.cells().end() || cell->second.sparse) continue;
            const Eigen::Vector3f centre = reconstruction::cellPosition(octree.rootCube(), key, 0.5f);
            float d = 1.0f - (x - centre).cwiseAbs().maxCoeff() / edge;
            if (!(d > 0.0f)) continue;
            d *= static_cast<float>(cell->second.sampleCount());
            normalSum -= cell->second.normal * d;
            positionSum += cell->second.position * d;
            weightSum += d;
        }
        found = weightSum > 0.0f;
    }
    if (!found) {
        normal.setZero();
        position.setZero();
        return false;
    }
    position = positionSum / weightSum;
    const float length = normalSum.norm();
    normal = length > 0.0f ? Eigen::Vector3f(normalSum / length) : normalSum;
    return true;
}

VertexAttributes plainVertexAttributes(const reconstruction::SampleOctree &octree, const Eigen::Vector3f &v, float colorCellSize) {
    VertexAttributes attributes;
    Eigen::Vector3f normal;
    Eigen::Vector3f surfacePoint;
    if (plainSurfaceEstimate(octree, v, normal, surfacePoint)) attributes.normal = normal;
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    float weightSum = 0;
    float edge = 0;
    bool found = false;
    for (std::int32_t level = octree.maxLevel(); level >= 0 && !found; --level) {
        std::uint64_t corner = 0;
        if (!registeredCorner(octree, v, level, corner)) continue;
        edge = octree.cellSize(level);
        const bool fine = static_cast<double>(colorCellSize) > static_cast<double>(edge) * 0.5;
        colorSum.setZero();
        const auto around = reconstruction::cellsAtCorner(corner, level);
        if (around.empty()) continue;
        weightSum = 0;
        for (const reconstruction::CellKey &key : around) {
            const auto cell = octree.cells().find(key);
            if (cell == octree.cells().end()) continue;
            if (fine) {
                for (std::size_t i = cell->second.first; i < cell->second.last; ++i) {
                    const reconstruction::Sample &sample = octree.orderedSample(i);
                    if (!(sample.color.squaredNorm() > 0.0f)) continue;
                    float w = 1.0f - (v - sample.position).cwiseAbs().maxCoeff() / (edge * 0.5f);
                    if (!(w > 0.0f)) continue;
                    w /= sample.distance;
                    colorSum += sample.color * w;
                    weightSum += w;
                }
            } else {
                const std::array<std::uint8_t, 3> &bytes = cell->second.color;
                const Eigen::Vector3f color = Eigen::Vector3f(bytes[0], bytes[1], bytes[2]) / 255.0f;
                if (!(color.squaredNorm() > 0.0f)) continue;
                const Eigen::Vector3f centre = reconstruction::cellPosition(octree.rootCube(), key, 0.5f);
                float w = 1.0f - (v - centre).cwiseAbs().maxCoeff() / edge;
                if (!(w > 0.0f)) continue;
                w *= cell->second.weight;
                colorSum += color * w;
                weightSum += w;
            }
        }
        found = weightSum > 0.0f;
    }
    if (!found) return attributes;
    attributes.color = reconstruction::colorToBytes(colorSum / weightSum);
    attributes.quality = std::min(1.0f, colorCellSize / edge * 2.5f);
    return attributes;
}

TEST(SurfaceQueries, SharedLookupsAnswerAsThePlainWalks) {
    // A wavy, partly coloured cloud: cells of several levels, sparse and
    // well-sampled ones, samples without colour.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    reconstruction::Samples samples;
    for (int i = 0; i < 6000; ++i) {
        reconstruction::Sample sample;
        const float x = uniform(random) * 1.6f - 0.8f;
        const float y = uniform(random) * 1.2f - 0.6f;
        sample.position = Eigen::Vector3f(x, y, 1.0f + 0.15f * std::sin(4.0f * x) * std::cos(3.0f * y));
        sample.rayDirection = sample.position.normalized();
        sample.normal = uniform(random) < 0.9f ? Eigen::Vector3f(0, 0, 1) : sample.rayDirection;
        if (uniform(random) < 0.7f) sample.color = Eigen::Vector3f(uniform(random), uniform(random), uniform(random));
        sample.distance = sample.position.norm();
        samples.push_back(sample);
    }
    odometry::SlamParameters parameters;
    parameters.meshVoxelSize = 0.06f;
    reconstruction::SampleOctree octree(parameters);
    octree.rebuild(samples);
    ASSERT_GT(octree.maxLevel(), 3);

    // Near and on the samples, on the boundary of a sample's box at the
    // finest level (where a sample's weight just vanishes), and beyond the
    // cube.
    std::vector<Eigen::Vector3f> positions;
    const float half = octree.cellSize(octree.maxLevel()) * 0.5f;
    for (std::size_t i = 0; i < samples.size(); i += 37) {
        const Eigen::Vector3f &p = samples[i].position;
        positions.push_back(p);
        positions.push_back(p + Eigen::Vector3f(uniform(random) - 0.5f, uniform(random) - 0.5f, uniform(random) - 0.5f) * 0.06f);
        positions.push_back(p + Eigen::Vector3f(half, 0, 0));
        positions.push_back(p - Eigen::Vector3f(0, half, 0));
        positions.push_back(p + Eigen::Vector3f(0, 0, std::nextafter(half, 1.0f)));
    }
    // Anywhere in the cube: also where the tree is coarse, and next to
    // finer cells that do not contain the position.
    const reconstruction::Cube &cube = octree.rootCube();
    for (int i = 0; i < 400; ++i) {
        positions.push_back(cube.center + Eigen::Vector3f(uniform(random) - 0.5f, uniform(random) - 0.5f, uniform(random) - 0.5f) * cube.size);
    }
    positions.push_back(Eigen::Vector3f(5, -5, 5));
    positions.push_back(cube.center - Eigen::Vector3f::Constant(cube.size / 2));

    const auto bits = [](const Eigen::Vector3f &v) { return std::array<float, 3>{v.x(), v.y(), v.z()}; };
    int found = 0;
    for (const Eigen::Vector3f &x : positions) {
        SCOPED_TRACE(::testing::Message() << x.transpose());
        Eigen::Vector3f normal, position, plainNormal, plainPosition;
        const bool estimated = octree.estimateSurface(x, normal, position);
        ASSERT_EQ(estimated, plainSurfaceEstimate(octree, x, plainNormal, plainPosition));
        found += estimated;
        reconstruction::CornerCellQuery query(octree, x);
        EXPECT_EQ(query.deepestCellLevel(), octree.deepestCellLevel(x));
        EXPECT_EQ(bits(normal), bits(plainNormal));
        EXPECT_EQ(bits(position), bits(plainPosition));
        // The voxel size takes the finest levels' colours from the samples;
        // a tiny one takes every level's from the cells.
        for (const float colorCellSize : {parameters.meshVoxelSize, 1e-6f}) {
            const VertexAttributes shared = reconstruction::computeVertexAttributes(octree, x, colorCellSize);
            const VertexAttributes plain = plainVertexAttributes(octree, x, colorCellSize);
            EXPECT_EQ(shared.color, plain.color);
            EXPECT_EQ(shared.quality, plain.quality);
            EXPECT_EQ(bits(shared.normal), bits(plain.normal));
        }
    }
    EXPECT_GT(found, static_cast<int>(positions.size()) / 3);
}

VertexAttributes attributes(const Eigen::Vector3f &normal, float quality) {
    VertexAttributes a;
    a.normal = normal;
    a.quality = quality;
    return a;
}

TEST(FaceScores, ScoreTableAndRetention) {
    const Eigen::Vector3f up(0, 0, 1);
    const Eigen::Vector3f tilted = Eigen::Vector3f(std::sqrt(1 - 0.0625f), 0, 0.25f);
    struct Case {
        const char *name;
        std::array<Eigen::Vector3f, 3> corners;
        std::array<Eigen::Vector3f, 3> normals;
        std::array<float, 3> qualities;
        float score;
    };
    const Eigen::Vector3f a(0, 0, 0);
    const Eigen::Vector3f b(1, 0, 0);
    const Eigen::Vector3f c(0, 1, 0);
    const Case cases[] = {
        {"agreeing normals", {a, b, c}, {up, up, up}, {1, 1, 1}, 1.0f},
        {"opposed normals", {a, b, c}, {-up, -up, -up}, {1, 1, 1}, 0.0f},
        {"one agreeing vertex is enough", {a, b, c}, {-up, up, -up}, {1, 1, 1}, 1.0f},
        {"half agreement", {a, b, c}, {tilted, -up, -up}, {1, 1, 1}, 0.5f},
        {"mean quality", {a, b, c}, {up, up, up}, {1, 0.5f, 0}, 0.5f},
        {"degenerate face", {a, b, Eigen::Vector3f(2, 0, 0)}, {up, up, up}, {1, 1, 1}, 0.0f},
        {"reversed winding", {a, c, b}, {up, up, up}, {1, 1, 1}, 0.0f},
    };
    for (const Case &k : cases) {
        reconstruction::Mesh mesh;
        reconstruction::VertexAttributesList list;
        for (int i = 0; i < 3; ++i) {
            mesh.vertices.push_back({k.corners[i].x(), k.corners[i].y(), k.corners[i].z()});
            list.push_back(attributes(k.normals[i], k.qualities[i]));
        }
        const Eigen::Vector3f normal = reconstruction::faceNormal(k.corners[0], k.corners[1], k.corners[2]);
        EXPECT_NEAR(reconstruction::faceScore(normal, {&list[0], &list[1], &list[2]}), k.score, 1e-6f) << k.name;
        // The default threshold keeps every face, a threshold of 0 drops
        // the faces that score 0.
        for (const float threshold : {-1.0f, 0.0f}) {
            reconstruction::Mesh written = mesh;
            reconstruction::appendFaces({{0, 1, 2}}, list, threshold, written);
            const bool kept = k.score > threshold;
            ASSERT_EQ(written.faces.size(), kept ? 1u : 0u) << k.name;
            EXPECT_EQ(written.vertices.size(), 3u);
            if (!kept) continue;
            EXPECT_EQ(written.faces[0], (reconstruction::Mesh::IndexTriple{0, 1, 2}));
            EXPECT_EQ(written.colorIndices[0], written.faces[0]);
            EXPECT_EQ(written.normalIndices[0], (reconstruction::Mesh::IndexTriple{0, 0, 0}));
            EXPECT_NEAR(written.faceScores[0], k.score, 1e-6f);
            EXPECT_EQ(written.normals[0].x, normal.x());
            EXPECT_EQ(written.normals[0].z, normal.z());
        }
    }

    // Faces' normals are numbered in the order the faces are kept.
    reconstruction::Mesh mesh;
    reconstruction::VertexAttributesList list;
    for (const Eigen::Vector3f &v : {a, b, c, Eigen::Vector3f(1, 1, 0)}) {
        mesh.vertices.push_back({v.x(), v.y(), v.z()});
        list.push_back(attributes(up, 1));
    }
    reconstruction::appendFaces({{0, 1, 2}, {0, 2, 1}, {1, 3, 2}}, list, 0.0f, mesh);
    ASSERT_EQ(mesh.faces.size(), 2u);
    EXPECT_EQ(mesh.faces[1], (reconstruction::Mesh::IndexTriple{1, 3, 2}));
    EXPECT_EQ(mesh.normalIndices[1], (reconstruction::Mesh::IndexTriple{1, 1, 1}));
    EXPECT_EQ(mesh.normals.size(), 2u);
}

} // namespace

} // namespace test_surface_smoothing
