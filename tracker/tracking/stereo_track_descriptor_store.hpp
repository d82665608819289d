#ifndef VELMORA_TRACKER_TRACKING_STEREO_TRACK_DESCRIPTOR_STORE_HPP
#define VELMORA_TRACKER_TRACKING_STEREO_TRACK_DESCRIPTOR_STORE_HPP

// The descriptors the descriptor tracker made for one frame set's feature
// tracks, in the layout SLAM reads them: a flat list of described key points
// (five header floats each), their descriptor bytes back to back, and one view
// record per feature of the tracker's list, in the same order, telling which
// of the feature's two views (cameras) has a described key point and where.
//
// It lives with the tracker, which fills it; odometry copies it into the SLAM
// input unchanged.

#include "tracker/tracking/descriptor_observation.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

struct StereoTrackDescriptorStore {
    // One view of a feature: whether it has a described key point, and its
    // index into keyPoints (and, times descriptorSize, into descriptors).
    struct ViewIndex {
        bool valid = false;
        std::uint64_t index = 0;
    };
    // View 0 and view 1 of one feature.
    using ViewRecord = std::array<ViewIndex, 2>;

    // A descriptor observation whose bytes stay in the store: the map copies
    // them when it adds the observation, so a view never outlives the store
    // it came from in any map.
    class DescriptorObservationView final : public DescriptorObservation {
    public:
        const std::uint8_t *data() const override { return bytes; }

        const std::uint8_t *bytes = nullptr;
    };

    struct View {
        bool valid = false;
        DescriptorObservationView view;
    };

    // 0 while empty; 32 (ORB) or 64 (FREAK) bytes per descriptor.
    std::uint64_t descriptorSize = 0;
    // viewDirection x, y, z, scale, logDistance of each described key point.
    std::vector<std::array<float, 5>> keyPoints;
    // descriptorSize bytes per entry of keyPoints.
    std::vector<std::uint8_t> descriptors;
    // One per feature of the frame's feature list.
    std::vector<ViewRecord> views;

    // Empties the lists and forgets the descriptor size.
    void clear();

    // Appends a described key point (its header and descriptorSize bytes,
    // setting descriptorSize to the given width) and returns its index.
    std::uint64_t addKeyPoint(const std::array<float, 5> &header, const std::uint8_t *bytes, std::size_t width);

    // Both views of feature featureIndex: a valid element carries the key
    // point's header fields and points at its bytes in this store. Throws
    // std::out_of_range for a feature index past views, and for a view whose
    // key-point index lies past keyPoints or past the descriptor bytes.
    std::array<View, 2> getViews(std::uint64_t featureIndex) const;
};

} // namespace slam

#endif
