#ifndef VELMORA_ODOMETRY_SESSION_DUPLICATE_FRAME_CHECK_HPP
#define VELMORA_ODOMETRY_SESSION_DUPLICATE_FRAME_CHECK_HPP

// Recognises frame sets whose images repeat those of the previous frame set,
// as a camera driver delivering the same picture twice produces. The back
// end asks once per frame set, after propagation and before tracking; a
// rejected frame set makes no output and does not enter tracking or the
// filter's trail.
//
// A frame set is a duplicate when any compared image pair is equal (one
// repeated camera is enough): images are compared through their pyramids,
// the coarsest level within 2 grey levels per pixel and the full resolution
// within duplicateFrameThreshold. The comparison is always against the
// immediately previous frame set, also when that one was rejected. A
// duplicate arriving more than 0.1 s after the last accepted frame set is
// let through all the same, so that a static scene cannot starve the
// odometry.
//
// Used on the back end's thread only.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

class DuplicateFrameCheck {
public:
    virtual ~DuplicateFrameCheck();

    // True lets the frame set through, false flags it as a duplicate. The
    // check keeps the frame set (one reference) until the next call.
    virtual bool check(std::shared_ptr<tracker::FrameSet> frameSet) = 0;

    // The parameters are referenced and must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> create(const Parameters &parameters);
};

} // namespace odometry

#endif
