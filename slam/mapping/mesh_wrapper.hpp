#ifndef VELMORA_SLAM_MAPPING_MESH_WRAPPER_HPP
#define VELMORA_SLAM_MAPPING_MESH_WRAPPER_HPP

// The public mesh of a mapping output (velmora::mapping::Mesh) over a
// published reconstruction mesh, which nobody changes any more.

#include <velmora/mapping.hpp>

#include "reconstruction/mesh.hpp"

#include <memory>

namespace slam {

class MeshWrapper : public velmora::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Triangle getTriangle(std::size_t faceIndex) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    void writeObj(const std::string &path) const override;

    const std::shared_ptr<const reconstruction::Mesh> mesh;
};

} // namespace slam

#endif
