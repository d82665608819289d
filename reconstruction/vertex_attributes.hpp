#ifndef VELMORA_RECONSTRUCTION_VERTEX_ATTRIBUTES_HPP
#define VELMORA_RECONSTRUCTION_VERTEX_ATTRIBUTES_HPP

// Per-vertex normal, colour and quality of a reconstructed surface, taken
// from the sample octree around each vertex, and the scoring of faces by how
// well their orientation agrees with their vertices' normals.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sample_octree.hpp"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace reconstruction {

struct VertexAttributes {
    // Outward unit normal (towards the cameras); zero without an estimate.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // In [0, 1]: falls as the cells that gave the colour grow beyond the
    // colour resolution; 0 without coloured data around the vertex.
    float quality = 0;
    // Red, green, blue.
    std::array<std::uint8_t, 3> color{{0, 0, 0}};
};

// 16-byte aligned storage, for the vector arithmetic on the attributes.
using VertexAttributesList = std::vector<VertexAttributes, Eigen::aligned_allocator<VertexAttributes>>;

// The normal of SampleOctree::estimateSurface, and the colour of the
// deepest level whose corner nearest to v has coloured data within reach:
// at levels finer than twice colorCellSize the coloured samples within half
// a cell edge (per axis) of v, weighted by closeness over their camera
// distance; at coarser ones the cells' mean colours within one edge,
// weighted by closeness and integration weight. quality =
// min(1, 2.5 colorCellSize / edge) of that level.
VertexAttributes computeVertexAttributes(const SampleOctree &octree, const Eigen::Vector3f &v, float colorCellSize);

// (v1 - v0) x (v2 - v0), normalised unless it is zero.
Eigen::Vector3f faceNormal(const Eigen::Vector3f &v0, const Eigen::Vector3f &v1, const Eigen::Vector3f &v2);

// H Q with Q the mean quality of the three vertices and H the largest of 0
// and min(1, 2 faceNormal . vertex normal) over the vertices: 0 for a face
// that every vertex normal opposes, or a degenerate one.
float faceScore(const Eigen::Vector3f &normal, const std::array<const VertexAttributes *, 3> &vertices);

// Asked for every triangle in order (its index, whether its score retains
// it); answers whether the face stays, after writing what else the mesh
// holds of it (the texturing's coordinates).
using FaceHook = std::function<bool(std::uint64_t faceIndex, bool retained, Mesh &mesh)>;

// For every triangle in order whose score is above minFaceScore (and that
// the hook, when given, keeps), appends its normal to the mesh's normals,
// and the triangle, its normal indices (the new normal's index three
// times), its colour indices (the vertex indices) and its score. Reads the
// mesh's vertices, which must hold every triangle's vertices, with their
// attributes at the same indices.
void appendFaces(const std::vector<std::array<std::int64_t, 3>> &triangles, const VertexAttributesList &attributes,
    float minFaceScore, Mesh &mesh, const FaceHook &hook = FaceHook());

} // namespace reconstruction

#endif
