#ifndef VELMORA_SLAM_MAPPING_POINT_CLOUD_WRAPPER_HPP
#define VELMORA_SLAM_MAPPING_POINT_CLOUD_WRAPPER_HPP

// The public point cloud of a key frame (velmora::mapping::PointCloud) over
// the key frame's own cloud, which nobody changes once the key frame exists.

#include <velmora/mapping.hpp>

#include "core/util/point_cloud.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace slam {

class PointCloudWrapper : public velmora::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> pointCloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    velmora::Vector3f getPosition(std::size_t index) const override;
    velmora::Vector3f getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    // Built on the first call (from any thread) and kept.
    const std::uint8_t *getRGB24Data() const override;

    const std::shared_ptr<const util::PointCloud> pointCloud;

private:
    mutable std::once_flag rgb24Once;
    // Red, green, blue per point; empty until getRGB24Data is first called.
    mutable std::vector<std::uint8_t> rgb24Cache;
};

} // namespace slam

#endif
