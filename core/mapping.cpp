#include <velmora/mapping.hpp>

// The interfaces' destructors are the library's (exported with the classes),
// so that the classes' type information and tables live in libvelmora.so.
namespace velmora {
namespace mapping {

FrameSet::~FrameSet() = default;
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;

} // namespace mapping
} // namespace velmora
