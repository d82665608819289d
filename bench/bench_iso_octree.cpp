// Octree iso-surface extraction of a sphere's signed distance, refined only
// near the surface, at depth 8 (a 256^3-equivalent lattice) and depth 10
// (1024^3). One core. Reports the time per extraction, the getValue calls,
// the surface leaves, vertices and triangles; once through the shared test
// traverser and once through a direct one, which leaves out the test
// traverser's own cost, and once more through the direct one with nothing
// kept from earlier extractions (the first extraction of a process).

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_octree_memory.hpp"
#include "reconstruction/support/field_traverser.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using velmora_test::FieldTraverser;

// Finest leaves of the near-surface tree whose corners do not all have one
// sign, counted with a second traverser over the same field and rule.
long countSurfaceLeaves(const FieldTraverser &reference) {
    long count = 0;
    const FieldTraverser::Settings settings = reference.geometry();
    FieldTraverser::Rule rule = [&](const FieldTraverser &traverser, const isoOctree::NodeCoordinates &node,
                                    const FieldTraverser::CornerValues &values) {
        const bool refine = velmora_test::refineNearSurface(traverser, node, values);
        if (refine && node.depth + 1 == settings.maxDepth) {
            const double width = traverser.nodeSize(node.depth + 1);
            const velmora_test::Point3 centre = traverser.nodeCentre(node);
            for (int k = 0; k < 8; ++k) {
                int inside = 0;
                for (int c = 0; c < 8; ++c) {
                    velmora_test::Point3 corner;
                    for (int axis = 0; axis < 3; ++axis) {
                        corner[axis] = centre[axis] + width * (((k >> axis) & 1) + ((c >> axis) & 1) - 1);
                    }
                    if (static_cast<float>(traverser.value(corner)) < 0) ++inside;
                }
                if (inside != 0 && inside != 8) ++count;
            }
        }
        return refine;
    };
    FieldTraverser counter([&](const velmora_test::Point3 &p) { return reference.value(p); }, settings, rule);
    isoOctree::Octree<float>::Surface surface;
    isoOctree::Octree<float>::extractSurface(counter, surface);
    return count;
}

// Times extractSurface over the traverser and reports its value calls and
// output size.
template <class Traverser>
void timeExtraction(benchmark::State &state, Traverser &traverser) {
    isoOctree::Octree<float>::Surface surface;
    long valueCalls = 0;
    for (auto _ : state) {
        traverser.valueCalls = 0;
        isoOctree::Octree<float>::extractSurface(traverser, surface);
        benchmark::DoNotOptimize(surface.triangles.data());
        valueCalls = traverser.valueCalls;
    }
    state.counters["getValue"] = static_cast<double>(valueCalls);
    state.counters["vertices"] = static_cast<double>(surface.vertices.size());
    state.counters["triangles"] = static_cast<double>(surface.triangles.size());
}

void BM_IsoOctreeSphereNearSurface(benchmark::State &state) {
    FieldTraverser::Settings settings;
    settings.center = {0, 0, 0};
    settings.size = 2;
    settings.maxDepth = static_cast<std::int32_t>(state.range(0));
    // Radius 0.5 of a cube of edge 2: at depth 8 the surface passes about
    // 75,000 finest leaves.
    FieldTraverser traverser(velmora_test::sphereField({0, 0, 0}, 0.5), settings, velmora_test::refineNearSurface);
    const long surfaceLeaves = countSurfaceLeaves(traverser);
    timeExtraction(state, traverser);
    state.counters["surfaceLeaves"] = static_cast<double>(surfaceLeaves);
}

// At least three seconds each, so that the deep case is averaged over
// several extractions: one alone varies with what the system does with its
// memory at the time.
BENCHMARK(BM_IsoOctreeSphereNearSurface)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same sphere and refinement rule as above, computed in the same double
// arithmetic (so the same tree and surface), but called directly rather than
// through the test traverser's std::function members, as a caller with its
// own traverser would: the time is the extraction's.
class DirectSphereTraverser final : public isoOctree::Octree<float>::Traverser {
public:
    using Settings = isoOctree::Octree<float>::Settings;
    using CornerValues = isoOctree::Octree<float>::CornerValues;

    explicit DirectSphereTraverser(const Settings &settings) : settings(settings) {}

    const Settings &getSettings() override { return settings; }

    bool shouldRefine(const isoOctree::NodeCoordinates &node, const CornerValues &) override {
        const double width = settings.size / std::ldexp(1.0, node.depth);
        const std::array<std::int64_t, 3> offsets = {node.x, node.y, node.z};
        velmora_test::Point3 centre;
        for (int axis = 0; axis < 3; ++axis) {
            centre[axis] = settings.center[axis] - settings.size / 2 + (static_cast<double>(offsets[axis]) + 0.5) * width;
        }
        return std::abs(distance(centre)) < std::sqrt(3.0) * width;
    }

    float getValue(const std::array<float, 3> &position) override {
        ++valueCalls;
        return static_cast<float>(distance({position[0], position[1], position[2]}));
    }

    long valueCalls = 0;

private:
    // Signed distance to the sphere of radius 0.5 about the origin.
    static double distance(const velmora_test::Point3 &p) {
        return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 0.5;
    }

    Settings settings;
};

// The cube of edge 2 around the origin that the sphere benchmarks refine.
isoOctree::Octree<float>::Settings sphereCubeSettings(std::int64_t depth) {
    isoOctree::Octree<float>::Settings settings;
    settings.center = {0, 0, 0};
    settings.size = 2;
    settings.maxDepth = static_cast<std::int32_t>(depth);
    return settings;
}

void BM_IsoOctreeSphereNearSurfaceDirect(benchmark::State &state) {
    DirectSphereTraverser traverser(sphereCubeSettings(state.range(0)));
    timeExtraction(state, traverser);
}

BENCHMARK(BM_IsoOctreeSphereNearSurfaceDirect)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same, as the first extraction of a process would run: the regions kept
// from earlier extractions are returned to the system and the surface is a
// new one, so that every page the extraction uses is fresh.
void BM_IsoOctreeSphereNearSurfaceDirectCold(benchmark::State &state) {
    DirectSphereTraverser traverser(sphereCubeSettings(state.range(0)));
    std::size_t triangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        isoOctree::releaseRetainedRegions();
        auto surface = std::make_unique<isoOctree::Octree<float>::Surface>();
        state.ResumeTiming();
        isoOctree::Octree<float>::extractSurface(traverser, *surface);
        benchmark::DoNotOptimize(surface->triangles.data());
        state.PauseTiming();
        triangles = surface->triangles.size();
        surface.reset();
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}

BENCHMARK(BM_IsoOctreeSphereNearSurfaceDirectCold)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
