#ifndef VELMORA_ODOMETRY_VISUAL_CHECKED_INDEX_HPP
#define VELMORA_ODOMETRY_VISUAL_CHECKED_INDEX_HPP

// Bounds-checked element access for indices that come from other components
// (window entries, tracking-frame indices, parallel lists): an index outside
// the container is the standard out-of-range error "invalid vector
// subscript", whatever the container.

#include "core/util/logging.hpp"

#include <cstddef>
#include <cstdint>

namespace odometry {

template <typename Container>
auto &checkedAt(Container &container, std::int64_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= container.size()) util::throwInvalidSubscript();
    return container[static_cast<std::size_t>(index)];
}

} // namespace odometry

#endif
