#include "reconstruction/surface_smoothing.hpp"

#include "core/util/logging.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

Eigen::Vector3f toEigen(const std::array<float, 3> &v) {
    return Eigen::Vector3f(v[0], v[1], v[2]);
}

std::array<float, 3> toArray(const Eigen::Vector3f &v) {
    return {v.x(), v.y(), v.z()};
}

// Euclidean length with the largest component factored out, so that tiny
// and huge vectors keep their length in single precision.
float robustLength(const Eigen::Vector3f &v) {
    const float largest = v.cwiseAbs().maxCoeff();
    if (!(largest > 0.0f)) return 0.0f;
    return largest * (v / largest).norm();
}

// Keeps the triangles `keep` accepts and the vertices they use (with their
// estimates), in their order.
template <typename Keep> void keepTriangles(Surface &surface, SurfaceEstimates &estimates, const Keep &keep) {
    std::vector<std::int64_t> remap(surface.vertices.size(), -1);
    std::size_t kept = 0;
    for (const auto &triangle : surface.triangles) {
        if (!keep(triangle)) continue;
        for (const std::int64_t v : triangle) remap[static_cast<std::size_t>(v)] = 0;
        surface.triangles[kept++] = triangle;
    }
    surface.triangles.resize(kept);
    std::size_t used = 0;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        if (remap[v] < 0) continue;
        remap[v] = static_cast<std::int64_t>(used);
        estimates[used] = estimates[v];
        surface.vertices[used++] = surface.vertices[v];
    }
    surface.vertices.resize(used);
    estimates.resize(used);
    for (auto &triangle : surface.triangles) {
        for (std::int64_t &v : triangle) v = remap[static_cast<std::size_t>(v)];
    }
}

} // namespace

void buildAdjacency(const Surface &surface, VertexAdjacency &adjacency) {
    // The ordered set of both directions of every edge, walked in order,
    // gives every vertex its distinct neighbours in ascending order. Each
    // vertex's candidates are gathered and sorted on their own instead: the
    // same lists, without sorting all 6 entries of every triangle together.
    const std::size_t vertexCount = surface.vertices.size();
    std::vector<std::uint64_t> &starts = adjacency.starts;
    starts.assign(vertexCount + 1, 0);
    for (const auto &triangle : surface.triangles) {
        for (const std::int64_t v : triangle) starts[static_cast<std::size_t>(v) + 1] += 2;
    }
    for (std::size_t v = 0; v < vertexCount; ++v) starts[v + 1] += starts[v];
    std::vector<std::uint64_t> &candidates = adjacency.candidates;
    candidates.resize(starts[vertexCount]);
    std::vector<std::uint64_t> &fill = adjacency.fill;
    fill.assign(starts.begin(), starts.end() - 1);
    for (const auto &triangle : surface.triangles) {
        for (int i = 0; i < 3; ++i) {
            const auto a = static_cast<std::uint64_t>(triangle[static_cast<std::size_t>(i)]);
            const auto b = static_cast<std::uint64_t>(triangle[static_cast<std::size_t>((i + 1) % 3)]);
            candidates[fill[a]++] = b;
            candidates[fill[b]++] = a;
        }
    }

    adjacency.ranges.assign(vertexCount, {0, 0});
    adjacency.neighbours.clear();
    adjacency.neighbours.reserve(candidates.size());
    for (std::size_t a = 0; a < vertexCount; ++a) {
        const auto begin = candidates.begin() + static_cast<std::ptrdiff_t>(starts[a]);
        const auto end = candidates.begin() + static_cast<std::ptrdiff_t>(starts[a + 1]);
        if (begin == end) continue;
        std::sort(begin, end);
        auto &range = adjacency.ranges[a];
        range.first = adjacency.neighbours.size();
        adjacency.neighbours.insert(adjacency.neighbours.end(), begin, std::unique(begin, end));
        range.second = adjacency.neighbours.size();
    }
}

Eigen::Vector3f projectTowardsSurface(const Eigen::Vector3f &q, const Eigen::Vector3f &p,
    const Eigen::Vector3f &normal, const Eigen::Vector3f &surfacePoint) {
    const float offset = normal.dot(q - surfacePoint);
    Eigen::Vector3f correction = normal * offset * 0.5f;
    const Eigen::Vector3f step = q - p;
    if (correction.squaredNorm() > 4.0f * step.squaredNorm()) {
        const float length = robustLength(correction);
        if (length > 0.0f) correction *= 2.0f * robustLength(step) / length;
    }
    return q - 0.75f * correction;
}

void removeBackFaces(const SampleOctree &octree, Surface &surface, SurfaceEstimates *estimates) {
    // The outward normal of the samples around every vertex, zero where
    // there is no estimate, and whether the vertex lies behind the samples'
    // local plane by more than half the edge of the cell it lies in: a
    // vertex of the surface lies on an edge of the leaf it was extracted in,
    // within the samples' noise and that cell's discretisation of the plane.
    SurfaceEstimates local;
    SurfaceEstimates &estimate = estimates ? *estimates : local;
    estimate.resize(surface.vertices.size());
    std::vector<Eigen::Vector3f> outward(surface.vertices.size(), Eigen::Vector3f::Zero());
    std::vector<char> behind(surface.vertices.size(), 0);
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        const Eigen::Vector3f x = toEigen(surface.vertices[v]);
        SurfaceEstimate &e = estimate[v];
        // The cell the vertex lies in is found among the estimate's lookups.
        CornerCellQuery query(octree, x);
        e.found = octree.estimateSurface(query, e.normal, e.position);
        outward[v] = e.normal;
        if (e.found) {
            const float edge = octree.cellSize(std::max(query.deepestCellLevel(), 0));
            behind[v] = e.normal.dot(x - e.position) < -0.5f * edge;
        }
    }
    keepTriangles(surface, estimate, [&](const std::array<std::int64_t, 3> &triangle) {
        std::array<Eigen::Vector3f, 3> corners;
        for (std::size_t k = 0; k < 3; ++k) corners[k] = toEigen(surface.vertices[static_cast<std::size_t>(triangle[k])]);
        const Eigen::Vector3f normal = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
        int estimated = 0;
        int opposed = 0;
        bool anyBehind = false;
        for (const std::int64_t v : triangle) {
            const Eigen::Vector3f &n = outward[static_cast<std::size_t>(v)];
            if (!(n.squaredNorm() > 0.0f)) continue;
            ++estimated;
            if (normal.dot(n) < 0.0f) ++opposed;
            anyBehind = anyBehind || behind[static_cast<std::size_t>(v)];
        }
        // One vertex that deep behind is enough: no vertex of the surface
        // lies there, so the triangle at best joins the surface to the shell.
        return !(estimated > 0 && (opposed == estimated || anyBehind));
    });
}

void removeUnsupportedFaces(const SampleOctree &octree, float reach, Surface &surface, SurfaceEstimates *estimates) {
    // Every sample within reach of a vertex lies in the box of half edge
    // `half` around it (the margin covers the rounding of the distances,
    // and rounding keeps a sample's coordinate between the box's rounded
    // bounds), so in the octree lattice's cells that the box overlaps, whose
    // samples the octree's index keeps side by side. At the deepest level
    // whose cells are at least as wide as the box, it overlaps at most two
    // a side; the vertex's own cell, where a sample within reach mostly
    // lies, is searched first.
    const Cube &cube = octree.rootCube();
    const SampleIndex &index = octree.index();
    const Samples &ordered = octree.orderedSampleList();
    const float half = 1.01f * reach;
    std::int32_t level = 0;
    while (level < kFinestLevel && octree.cellSize(level + 1) >= 2.0f * half) ++level;
    const std::uint32_t step = std::uint32_t(1) << (kFinestLevel - level);
    const float reachSquared = reach * reach;
    std::vector<char> supported(surface.vertices.size(), 0);
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        const Eigen::Vector3f x = toEigen(surface.vertices[v]);
        const auto withinReach = [&](const LatticePoint &lower) {
            const auto [first, last] = index.range(CellKey{mortonKey(lower), level});
            for (std::size_t i = first; i < last; ++i) {
                if ((ordered[i].position - x).squaredNorm() <= reachSquared) return true;
            }
            return false;
        };
        const LatticePoint own = quantize(cube, x, level, false);
        if (withinReach(own)) {
            supported[v] = 1;
            continue;
        }
        const LatticePoint low = quantize(cube, x - Eigen::Vector3f::Constant(half), level, false);
        const LatticePoint high = quantize(cube, x + Eigen::Vector3f::Constant(half), level, false);
        for (std::uint32_t i = low[0]; i <= high[0] && !supported[v]; i += step) {
            for (std::uint32_t j = low[1]; j <= high[1] && !supported[v]; j += step) {
                for (std::uint32_t k = low[2]; k <= high[2] && !supported[v]; k += step) {
                    const LatticePoint lower = {i, j, k};
                    if (lower != own && withinReach(lower)) supported[v] = 1;
                }
            }
        }
    }
    SurfaceEstimates local;
    SurfaceEstimates &estimate = estimates ? *estimates : local;
    estimate.resize(surface.vertices.size());
    keepTriangles(surface, estimate, [&supported](const std::array<std::int64_t, 3> &triangle) {
        return supported[static_cast<std::size_t>(triangle[0])] && supported[static_cast<std::size_t>(triangle[1])] &&
               supported[static_cast<std::size_t>(triangle[2])];
    });
}

void SurfaceSmoother::smooth(const SampleOctree &octree, Surface &surface, const SurfaceEstimates *estimates) {
    VELMORA_ASSERT(!estimates || estimates->size() == surface.vertices.size());
    buildAdjacency(surface, vertexAdjacency);
    extracted = surface.vertices;
    for (int round = 0; round < kIterations; ++round) iterate(octree, surface, round, round == 0 ? estimates : nullptr);
}

void SurfaceSmoother::iterate(const SampleOctree &octree, Surface &surface, int round, const SurfaceEstimates *estimates) {
    const float step = static_cast<float>(0.5 / (round + 1));
    const bool project = round < kIterations - 1;
    next.resize(surface.vertices.size());
    for (std::size_t j = 0; j < surface.vertices.size(); ++j) {
        const Eigen::Vector3f p = toEigen(surface.vertices[j]);
        const auto [begin, end] = vertexAdjacency.ranges[j];
        if (begin == end) {
            next[j] = surface.vertices[j];
            continue;
        }
        const float count = static_cast<float>(end - begin);
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (std::uint64_t k = begin; k < end; ++k) mean += toEigen(surface.vertices[vertexAdjacency.neighbours[k]]) / count;
        Eigen::Vector3f q = p + step * (mean - p);
        if (project) {
            q = 0.05f * toEigen(extracted[j]) + 0.95f * q;
            Eigen::Vector3f normal;
            Eigen::Vector3f surfacePoint;
            if (estimates) {
                const SurfaceEstimate &e = (*estimates)[j];
                if (e.found) q = projectTowardsSurface(q, p, e.normal, e.position);
            } else if (octree.estimateSurface(p, normal, surfacePoint)) {
                q = projectTowardsSurface(q, p, normal, surfacePoint);
            }
        }
        next[j] = toArray(q);
    }
    surface.vertices.swap(next);
}

} // namespace reconstruction
