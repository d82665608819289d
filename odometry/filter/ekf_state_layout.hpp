#ifndef VELMORA_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP

// Where each block of the filter state lives. The same indices address the
// state vector and the rows and columns of its covariance:
//
//   POS 0..2   VEL 3..5   ORI 6..9 (w, x, y, z)   BGA 10..12   BAA 13..15
//   BAT 16..18 (only when initialAccelerometerTransformStd > 0)
//   SFT 1 entry after BAA or BAT (only with estimateTimeShift)
//   CAM = N, the inertial size (16, 17, 19 or 20)
//   trail pose i (0 newest .. L-1 oldest): position at N + 7i, quaternion at N + 7i + 3
//   extra 3-vector j: at N + 7L + 3j
//
// A plain value computed once from the parameters; copies are equivalent.

#include "odometry/filter/ekf_variable.hpp"

#include <array>
#include <cstdint>

namespace odometry {

struct Parameters;

class EkfStateLayout {
public:
    // Reads initialAccelerometerTransformStd, estimateTimeShift,
    // cameraTrailLength and extraStateVectorCount. A negative trail length or
    // extra-vector count is fatal: no state can be laid out for it.
    explicit EkfStateLayout(const Parameters &parameters);

    // Start of block v, -1 when the block is absent. A value outside the
    // enumeration prints an error line and gives -1.
    int index(EkfVariable v) const;

    // N + 7L + 3E.
    std::int64_t size() const;

    // Start of the position (orientation) of trail pose i; -1 means the
    // current pose, the POS (ORI) block.
    int trailPositionIndex(int i) const;
    int trailOrientationIndex(int i) const;

    // i names a pose: -1 (the current pose) or a trail slot 0 .. L-1.
    bool isTrailIndex(int i) const { return i >= -1 && i < cameraTrailLength; }

    std::int64_t trailLength() const { return cameraTrailLength; }
    std::int64_t extraVectorCount() const { return extraStateVectorCount; }

private:
    // Block starts in EkfVariable order, POS to CAM; -1 for an absent block.
    std::array<std::int32_t, 8> starts{};
    std::int64_t cameraTrailLength = 0;
    std::int64_t extraStateVectorCount = 0;
};

} // namespace odometry

#endif
