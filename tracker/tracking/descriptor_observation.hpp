#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_OBSERVATION_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_OBSERVATION_HPP

// The SLAM map's record of one described key point, in the form the
// descriptor tracker hands it over so that odometry and the map receive
// descriptors without a conversion. It lives here, below the SLAM layer,
// because the tracker fills it; the map stores these types as its own
// (copying the bytes of any other implementation, such as a view of bytes
// held elsewhere, into a DescriptorObservationImpl of the map's width).

#include <array>
#include <cstddef>
#include <cstdint>

namespace slam {

struct DescriptorObservationBase {
    // Unit vector from the observing camera's centre towards the point, in
    // map coordinates; the zero vector when the two coincide. The tracker,
    // which knows no point yet, leaves it zero for SLAM to fill.
    std::array<float, 3> viewDirection = {0.0f, 0.0f, 0.0f};
    // The key point's scale as its detector reports it; 0 when the writer
    // records none (map-point creation and triangulation, which store the
    // pyramid level in logDistance instead).
    float scale = 0.0f;
    // Natural logarithm of the camera-to-point distance measured in the key
    // point's scale: ln(distance / (focal length x scale)), or with a pyramid
    // level ln(scale factor^level x distance / focal length); -1 when the
    // distance is unknown.
    float logDistance = -1.0f;

    // The five floats in the order the tracker output carries them.
    std::array<float, 5> header() const {
        return {viewDirection[0], viewDirection[1], viewDirection[2], scale, logDistance};
    }
};

class DescriptorObservation : public DescriptorObservationBase {
public:
    // The descriptor bytes. The width is not stored here: the map records it
    // for all its descriptors.
    virtual const std::uint8_t *data() const = 0;
    virtual ~DescriptorObservation() = default;

protected:
    DescriptorObservation() = default;
    DescriptorObservation(const DescriptorObservation &) = default;
    DescriptorObservation &operator=(const DescriptorObservation &) = default;
};

// N = 32 (ORB, 256 bits) or 64 (FREAK, 512 bits) bytes, stored inline.
template <std::size_t N>
class DescriptorObservationImpl final : public DescriptorObservation {
public:
    static_assert(N == 32 || N == 64, "descriptors are 32 or 64 bytes");

    const std::uint8_t *data() const override { return descriptor.data(); }

    std::array<std::uint8_t, N> descriptor = {};
};

} // namespace slam

#endif
