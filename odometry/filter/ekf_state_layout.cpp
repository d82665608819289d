/*
 * Turns the filter parameters into a table of block starts, once, in the constructor; the other
 * methods only read it. A running offset steps past the optional blocks, and where it stops
 * becomes the CAM start, from which trail positions, trail quaternions and the total size are
 * computed.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"

#include <cstdio>

namespace odometry {

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
    const VioParameters &p = parameters.odometry;
    if (p.cameraTrailLength < 0) {
        util::fatal("odometry.cameraTrailLength must not be negative (got %d)", p.cameraTrailLength);
    }
    if (p.extraStateVectorCount < 0) {
        util::fatal("odometry.extraStateVectorCount must not be negative (got %d)", p.extraStateVectorCount);
    }
    const bool hasTransform = p.initialAccelerometerTransformStd > 0;
    const bool hasTimeShift = p.estimateTimeShift;
    std::int32_t next = 16;
    // The five fixed blocks fill entries 0 to 15, so the running offset starts at 16. An optional
    // block that is off keeps its -1.
    starts = {0, 3, 6, 10, 13, -1, -1, 0};
    if (hasTransform) {
        starts[int(EkfVariable::BAT)] = next;
        next += 3;
    }
    if (hasTimeShift) {
        starts[int(EkfVariable::SFT)] = next;
        next += 1;
    }
    // With the time shift alone, SFT is 16 and CAM 17; with both optional blocks, SFT is 19 and
    // CAM 20.
    starts[int(EkfVariable::CAM)] = next;
    cameraTrailLength = p.cameraTrailLength;
    extraStateVectorCount = p.extraStateVectorCount;
}

int EkfStateLayout::index(EkfVariable v) const {
    const int i = int(v);
    if (i < 0 || i >= int(starts.size())) {
        // Not fatal: a caller asking for an unknown block gets "absent".
        std::fputs("Velmora ERROR: Invalid EkfVariable for index()\n", stderr);
        return -1;
    }
    return starts[std::size_t(i)];
}

std::int64_t EkfStateLayout::size() const {
    return 7 * cameraTrailLength + 3 * extraStateVectorCount + starts[int(EkfVariable::CAM)];
}

int EkfStateLayout::trailPositionIndex(int i) const {
    // Without this case -1 would give CAM - 7, an entry inside the inertial blocks.
    if (i == -1) return starts[int(EkfVariable::POS)];
    return starts[int(EkfVariable::CAM)] + 7 * i;
}

int EkfStateLayout::trailOrientationIndex(int i) const {
    if (i == -1) return starts[int(EkfVariable::ORI)];
    return starts[int(EkfVariable::CAM)] + 7 * i + 3;
}

} // namespace odometry
