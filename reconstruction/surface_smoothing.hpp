#ifndef VELMORA_RECONSTRUCTION_SURFACE_SMOOTHING_HPP
#define VELMORA_RECONSTRUCTION_SURFACE_SMOOTHING_HPP

// Smoothing of an extracted iso-surface: five rounds of neighbour averaging
// with shrinking steps, the first four pulled back towards the extracted
// positions and projected halfway onto the local surface estimate of the
// sample octree (SampleOctree::estimateSurface).

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/sample_octree.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <utility>
#include <vector>

namespace reconstruction {

using Surface = isoOctree::Octree<float>::Surface;

// Per vertex, the distinct vertices that share a triangle edge with it, in
// ascending index order: neighbours[ranges[v].first .. ranges[v].second).
// A vertex without neighbours has the range (0, 0).
struct VertexAdjacency {
    std::vector<std::uint64_t> neighbours;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Scratch of buildAdjacency, kept so that a repeated build takes no
    // fresh memory.
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> candidates;
    std::vector<std::uint64_t> fill;
};

void buildAdjacency(const Surface &surface, VertexAdjacency &adjacency);

// The projection of a smoothed position q (moved there from p in this
// round) halfway onto the plane through surfacePoint with the unit normal,
// damped: the correction D = normal (normal . (q - surfacePoint)) / 2 is cut
// to the length 2 |q - p| and q - 0.75 D returned. The result is thus never
// farther than 1.5 |q - p| from q.
Eigen::Vector3f projectTowardsSurface(const Eigen::Vector3f &q, const Eigen::Vector3f &p,
    const Eigen::Vector3f &normal, const Eigen::Vector3f &surfacePoint);

// Removes the triangles that face away from the samples' outward normal at
// each of their vertices that has one (SampleOctree::estimateSurface), and
// those with a vertex that lies behind the samples' local plane by more
// than half the edge of the cell it lies in; and the vertices that only
// they used. The distances are negative in a thin layer behind every
// observed surface and positive wherever nothing was observed, so besides
// the surface itself the extractor meshes the far side of that layer: a
// shell facing into the unobserved space, a cell or two behind the surface
// (inside a closed object, behind a room's walls). Most of its triangles
// face against the samples' normals; where the layer's depth steps (at a
// change of cell size) and where it wraps around an edge its triangles
// stand across the surface, but they lie as far behind it as the layer is
// deep (truncationFactor cell edges). At the rim of an open surface the
// triangles that lead from the surface around the layer's end to the shell
// have their outer vertices that deep behind too, while their inner ones
// lie on the surface. The surface's own vertices lie on edges of the leaves
// they were extracted in, within the samples' noise and the cell's
// discretisation of the plane, and its triangles agree with the samples'
// normals.
// With `estimates`, also the local surface estimate at every remaining
// vertex (at its extracted position), in the remaining vertices' order.
struct SurfaceEstimate {
    bool found = false;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
};
using SurfaceEstimates = std::vector<SurfaceEstimate, Eigen::aligned_allocator<SurfaceEstimate>>;
void removeBackFaces(const SampleOctree &octree, Surface &surface, SurfaceEstimates *estimates = nullptr);

// Removes the triangles with a vertex farther than `reach` (the mesh's
// resolution, meshVoxelSize) from every sample of the octree's last
// rebuild, and the vertices that only they used; `estimates`, when given,
// must hold one entry per vertex and is thinned alike. Where the samples
// end, the field goes on: corner values blend the cells' integrated values
// with the empty cells' start in front of the surface and, behind it, the
// layer of inside observations, so the extracted surface runs on past the
// last samples and bends round the end of that layer. Those vertices stray
// from the surface the samples show, though the samples nearest to them lie
// close to it; the vertices the samples do show lie within their spacing of
// one.
void removeUnsupportedFaces(const SampleOctree &octree, float reach, Surface &surface, SurfaceEstimates *estimates = nullptr);

// Keeps its lists between calls, so repeated smoothing takes no fresh memory
// once they have grown.
class SurfaceSmoother {
public:
    static constexpr int kIterations = 5;

    // All five rounds on the surface's vertices, in place. `estimates`, the
    // surface estimates at the vertices' positions as they are (from
    // removeBackFaces), spare the first round asking for them again.
    void smooth(const SampleOctree &octree, Surface &surface, const SurfaceEstimates *estimates = nullptr);

    // The adjacency of the last smooth().
    const VertexAdjacency &adjacency() const { return vertexAdjacency; }

private:
    void iterate(const SampleOctree &octree, Surface &surface, int round, const SurfaceEstimates *estimates);

    VertexAdjacency vertexAdjacency;
    std::vector<std::array<float, 3>> extracted;
    std::vector<std::array<float, 3>> next;
};

} // namespace reconstruction

#endif
