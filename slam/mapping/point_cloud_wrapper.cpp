/*
 * Gives the public interface read access to a key frame's point cloud. Positions and normals are
 * exposed in place, so their pointers last as long as the shared cloud does. Colours are read
 * point by point through their own accessor, so the flat RGB array is built once on demand and
 * belongs to this wrapper.
 */
#include "slam/mapping/point_cloud_wrapper.hpp"

#include "core/util/logging.hpp"

namespace slam {
namespace {

// Eigen's fixed 3-vectors of floats are three packed floats, so a vector of
// them is a plain float array.
static_assert(sizeof(Eigen::Vector3f) == 3 * sizeof(float), "positions are packed float triples");

// The bound is that of the array being read: a cloud with positions but no normals refuses every
// normal index.
velmora::Vector3f at(const std::vector<Eigen::Vector3f> &points, std::size_t index) {
    if (index >= points.size()) util::throwInvalidSubscript();
    const Eigen::Vector3f &p = points[index];
    return {p.x(), p.y(), p.z()};
}

} // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> pointCloud)
    : pointCloud(std::move(pointCloud)) {
    VELMORA_ASSERT(this->pointCloud);
}

std::size_t PointCloudWrapper::size() const {
    return pointCloud->positions.size();
}

bool PointCloudWrapper::empty() const {
    return pointCloud->positions.empty();
}

bool PointCloudWrapper::hasNormals() const {
    return !pointCloud->normals.empty();
}

bool PointCloudWrapper::hasColors() const {
    return !pointCloud->colors.empty();
}

velmora::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    return at(pointCloud->positions, index);
}

velmora::Vector3f PointCloudWrapper::getNormal(std::size_t index) const {
    return at(pointCloud->normals, index);
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    if (index >= size()) util::throwInvalidSubscript();
    std::array<std::uint8_t, 3> rgb = {0, 0, 0};
    pointCloud->colors.getRgb(rgb.data(), index);
    return rgb;
}

const float *PointCloudWrapper::getPositionData() const {
    return empty() ? nullptr : pointCloud->positions.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
    return hasNormals() ? pointCloud->normals.front().data() : nullptr;
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    // Clouds without points or colours return before call_once, which leaves the cache unbuilt.
    if (!hasColors() || empty()) return nullptr;
    // Competing first callers wait here until the array is full. Later calls return the same
    // pointer, as the cache is not resized again.
    std::call_once(rgb24Once, [this] {
        const util::Colors &colors = pointCloud->colors;
        // Points past the stored colours (a cloud filled inconsistently) stay
        // black rather than failing the whole array.
        const std::size_t coloured = std::min(size(), colors.size());
        // For 5 points with 3 colours this makes 15 bytes, of which the loop overwrites the first
        // 9.
        rgb24Cache.assign(3 * size(), 0);
        for (std::size_t i = 0; i < coloured; ++i) colors.getRgb(rgb24Cache.data() + 3 * i, i);
    });
    return rgb24Cache.data();
}

} // namespace slam
