/*
 * Presents a reconstruction mesh through the public mesh interface without copying its arrays. The
 * pointers handed out lead straight into the shared mesh, so they are good only while this wrapper
 * or another owner keeps that mesh alive. Single triangles are the exception: they are converted
 * corner by corner into a value of their own.
 */
#include "slam/mapping/mesh_wrapper.hpp"

#include "core/util/logging.hpp"

namespace slam {
namespace {

// The arrays are handed out as plain float and index arrays.
static_assert(sizeof(velmora::Vector3f) == 3 * sizeof(float), "vertices are packed float triples");
static_assert(sizeof(reconstruction::Mesh::IndexTriple) == 3 * sizeof(std::uint32_t), "faces are packed triples");

velmora::Vector3f toPublic(const Eigen::Vector3f &v) {
    return {v.x(), v.y(), v.z()};
}

} // namespace

// The methods dereference the mesh unchecked, so a null one is stopped here. The assertion needs
// `this->` because the parameter of the same name has been moved from.
MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh(std::move(mesh)) {
    VELMORA_ASSERT(this->mesh);
}

bool MeshWrapper::empty() const {
    return mesh->empty();
}

bool MeshWrapper::hasNormals() const {
    return !mesh->normals.empty();
}

std::size_t MeshWrapper::vertexCount() const {
    return mesh->vertices.size();
}

std::size_t MeshWrapper::normalCount() const {
    return mesh->normals.size();
}

std::size_t MeshWrapper::faceCount() const {
    return mesh->faces.size();
}

velmora::mapping::Mesh::Triangle MeshWrapper::getTriangle(std::size_t faceIndex) const {
    const reconstruction::Mesh::Triangle triangle = mesh->getTriangle(faceIndex, true);
    Triangle out;
    for (int corner = 0; corner < 3; ++corner) {
        out.positions[corner] = toPublic(triangle.positions[corner]);
        out.normals[corner] = toPublic(triangle.normals[corner]);
    }
    return out;
}

const float *MeshWrapper::getPositionData() const {
    // front() on an empty vector is undefined, hence the null; x is the first of the packed
    // floats, three per vertex.
    return mesh->vertices.empty() ? nullptr : &mesh->vertices.front().x;
}

const float *MeshWrapper::getNormalData() const {
    return mesh->normals.empty() ? nullptr : &mesh->normals.front().x;
}

const std::uint32_t *MeshWrapper::getFaceVertices() const {
    return mesh->empty() || mesh->faces.empty() ? nullptr : mesh->faces.front().data();
}

// Null also when normals exist but no face refers to them.
const std::uint32_t *MeshWrapper::getFaceNormals() const {
    return mesh->normals.empty() || mesh->normalIndices.empty() ? nullptr : mesh->normalIndices.front().data();
}

void MeshWrapper::writeObj(const std::string &path) const {
    // An empty mesh writes nothing, so a file already at that path stays as it was.
    if (mesh->empty()) return;
    mesh->writeObj(path);
}

} // namespace slam
