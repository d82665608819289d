/*
 * Appends key-point headers and descriptor bytes at matching positions, and later turns a
 * feature's two view records into bounds-checked observations that point into those same lists.
 */
#include "tracker/tracking/stereo_track_descriptor_store.hpp"

#include "core/util/logging.hpp"

#include <cstring>

namespace slam {

void StereoTrackDescriptorStore::clear() {
    descriptorSize = 0;
    keyPoints.clear();
    descriptors.clear();
    views.clear();
}

std::uint64_t StereoTrackDescriptorStore::addKeyPoint(
    const std::array<float, 5> &header, const std::uint8_t *bytes, std::size_t width) {
    // One width applies to the whole store, so calls between two clears must pass the same value;
    // at 32, entry 3 starts at byte 96.
    descriptorSize = width;
    const std::uint64_t index = keyPoints.size();
    keyPoints.push_back(header);
    descriptors.resize(keyPoints.size() * width);
    std::memcpy(descriptors.data() + index * width, bytes, width);
    return index;
}

std::array<StereoTrackDescriptorStore::View, 2> StereoTrackDescriptorStore::getViews(std::uint64_t featureIndex) const {
    const ViewRecord &record = views.at(featureIndex);
    std::array<View, 2> out;
    for (std::size_t v = 0; v < 2; ++v) {
        // A view without a key point keeps its defaults, with null bytes.
        if (!record[v].valid) continue;
        const std::uint64_t x = record[v].index;
        const std::array<float, 5> &header = keyPoints.at(x);
        // The whole descriptor must lie inside the byte list.
        if (descriptorSize == 0 || (x + 1) * descriptorSize > descriptors.size()) util::throwInvalidSubscript();
        View &view = out[v];
        view.valid = true;
        view.view.viewDirection = {header[0], header[1], header[2]};
        view.view.scale = header[3];
        view.view.logDistance = header[4];
        // Borrowed pointer: a later addKeyPoint may reallocate descriptors and leave it dangling.
        view.view.bytes = descriptors.data() + x * descriptorSize;
    }
    return out;
}

} // namespace slam
