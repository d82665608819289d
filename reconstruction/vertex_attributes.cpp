/*
 * Turns the octree's samples around a vertex into a normal, a colour and a quality, and uses these
 * to decide which triangles enter the mesh. computeVertexAttributes handles one vertex;
 * appendFaces takes a list of its results, indexed like the mesh's vertices. For each triangle it
 * derives the geometric normal with faceNormal, has faceScore weigh that against the three
 * corners, and appends the retained ones. The face arrays grow together, one entry per retained
 * triangle, so they must be extended in step.
 */
#include "reconstruction/vertex_attributes.hpp"

#include "core/util/logging.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

Eigen::Vector3f toEigen(const velmora::Vector3f &v) {
    return Eigen::Vector3f(v.x, v.y, v.z);
}

velmora::Vector3f toPublic(const Eigen::Vector3f &v) {
    return {v.x(), v.y(), v.z()};
}

} // namespace

VertexAttributes computeVertexAttributes(const SampleOctree &octree, const Eigen::Vector3f &v, float colorCellSize) {
    VertexAttributes attributes;
    Eigen::Vector3f surfacePoint;
    Eigen::Vector3f normal;
    // The colour walks the same corners and cells as the surface estimate.
    CornerCellQuery query(octree, v);
    // Without an estimate the normal stays zero and the colour is still looked up. Such a vertex
    // adds no agreement in faceScore, yet its quality counts.
    if (octree.estimateSurface(query, normal, surfacePoint)) attributes.normal = normal;

    const Cube &root = octree.rootCube();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    float weightSum = 0;
    float edge = 0;
    bool found = false;
    // Goes from the finest level to coarser ones and stops at the first whose weights sum above
    // zero. edge then still holds that level's cell size, which the quality below needs.
    for (std::int32_t level = octree.maxLevel(); level >= 0 && !found; --level) {
        const CornerCellQuery::Level &around = query.at(level);
        if (!around.registered) continue;
        edge = octree.cellSize(level);
        // With colorCellSize 0.01, levels with edges below 0.02 use single samples, the others the
        // cells' mean colours.
        const bool fine = static_cast<double>(colorCellSize) > static_cast<double>(edge) * 0.5;
        const float half = edge * 0.5f;
        colorSum.setZero();
        if (around.count == 0) continue;
        weightSum = 0;
        for (std::size_t c = 0; c < around.count; ++c) {
            const Cell *cell = around.cells[c];
            if (!cell) continue;
            if (fine) {
                if (!cell->colored) continue;
                for (std::size_t i = cell->first; i < cell->last; ++i) {
                    const Sample &sample = octree.orderedSample(i);
                    // 1 - m / half is above 0 exactly when m is below half
                    // (a quotient of floats below 1 never rounds up to 1):
                    // most samples of the cells lie farther, and are
                    // dropped without the division.
                    const float m = (v - sample.position).cwiseAbs().maxCoeff();
                    if (!(m < half)) continue;
                    // Pure black counts as having no colour, here and for the cell means below.
                    if (!(sample.color.squaredNorm() > 0.0f)) continue;
                    float w = 1.0f - m / half;
                    // For half = 0.02, m = 0.005 and a distance of 2 the weight is 0.75 / 2 =
                    // 0.375.
                    w /= sample.distance;
                    colorSum += sample.color * w;
                    weightSum += w;
                }
            } else {
                const std::array<std::uint8_t, 3> &bytes = cell->color;
                const Eigen::Vector3f color = Eigen::Vector3f(bytes[0], bytes[1], bytes[2]) / 255.0f;
                if (!(color.squaredNorm() > 0.0f)) continue;
                const Eigen::Vector3f centre = cellPosition(root, around.key(c, level), 0.5f);
                // With an edge of 0.04 and a largest axis offset of 0.01 this gives 0.75; a cell
                // weight of 8 makes it 6.
                float w = 1.0f - (v - centre).cwiseAbs().maxCoeff() / edge;
                if (!(w > 0.0f)) continue;
                w *= cell->weight;
                colorSum += color * w;
                weightSum += w;
            }
        }
        found = weightSum > 0.0f;
    }
    if (!found) return attributes;
    // found guarantees a weight sum above zero, so the division is defined.
    attributes.color = colorToBytes(colorSum / weightSum);
    // For colorCellSize 0.01, an edge of 0.02 gives 1.25, capped to 1, and an edge of 0.05 gives
    // 0.5.
    attributes.quality = std::min(1.0f, colorCellSize / edge * 2.5f);
    return attributes;
}

Eigen::Vector3f faceNormal(const Eigen::Vector3f &v0, const Eigen::Vector3f &v1, const Eigen::Vector3f &v2) {
    const Eigen::Vector3f normal = (v1 - v0).cross(v2 - v0);
    const float squared = normal.squaredNorm();
    return squared > 0.0f ? Eigen::Vector3f(normal / std::sqrt(squared)) : normal;
}

// One vertex normal within 60 degrees of the face normal gives full agreement, as 2 cos 60° = 1.
// Qualities 1, 0.5 and 0 with a best dot product of 0.3 score 0.6 * 0.5 = 0.3.
float faceScore(const Eigen::Vector3f &normal, const std::array<const VertexAttributes *, 3> &vertices) {
    float quality = 0;
    float agreement = 0;
    for (const VertexAttributes *vertex : vertices) {
        quality += vertex->quality / 3.0f;
        agreement = std::max(agreement, std::min(1.0f, 2.0f * normal.dot(vertex->normal)));
    }
    return agreement * quality;
}

void appendFaces(const std::vector<std::array<std::int64_t, 3>> &triangles, const VertexAttributesList &attributes,
    float minFaceScore, Mesh &mesh, const FaceHook &hook) {
    // Room for every face at once rather than growth face by face.
    mesh.normals.reserve(mesh.normals.size() + triangles.size());
    mesh.faces.reserve(mesh.faces.size() + triangles.size());
    mesh.normalIndices.reserve(mesh.normalIndices.size() + triangles.size());
    mesh.colorIndices.reserve(mesh.colorIndices.size() + triangles.size());
    mesh.faceScores.reserve(mesh.faceScores.size() + triangles.size());
    for (std::size_t faceIndex = 0; faceIndex < triangles.size(); ++faceIndex) {
        const auto &triangle = triangles[faceIndex];
        Mesh::IndexTriple indices;
        std::array<const VertexAttributes *, 3> corners;
        std::array<Eigen::Vector3f, 3> positions;
        for (std::size_t i = 0; i < 3; ++i) {
            // A negative index becomes a huge unsigned one, so the upper bound checked next covers
            // it too.
            const auto index = static_cast<std::size_t>(triangle[i]);
            VELMORA_ASSERT(index < mesh.vertices.size() && index < attributes.size());
            indices[i] = static_cast<std::uint32_t>(index);
            corners[i] = &attributes[index];
            positions[i] = toEigen(mesh.vertices[index]);
        }
        const Eigen::Vector3f normal = faceNormal(positions[0], positions[1], positions[2]);
        const float score = faceScore(normal, corners);
        // The comparison is strict: with a minimum of 0, a face scoring 0 is dropped.
        bool retained = score > minFaceScore;
        // The hook also sees rejected triangles, and its answer replaces the threshold's. It may
        // change the mesh, so the normal's index is taken only afterwards.
        if (hook) retained = hook(faceIndex, retained, mesh);
        if (!retained) continue;
        const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
        mesh.normals.push_back(toPublic(normal));
        mesh.faces.push_back(indices);
        mesh.normalIndices.push_back({normalIndex, normalIndex, normalIndex});
        mesh.colorIndices.push_back(indices);
        mesh.faceScores.push_back(score);
    }
}

} // namespace reconstruction
