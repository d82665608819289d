#ifndef VELMORA_SLAM_PIPELINE_MULTIWAY_REGISTRATION_HPP
#define VELMORA_SLAM_PIPELINE_MULTIWAY_REGISTRATION_HPP

// Tightens a finished map by aligning distant parts of it with each other.
// The key frames are cut, in id order, into segments of multiwayGroupSize
// (the last one takes the rest, up to twice that); each segment's clouds are
// merged into one in the coordinates of its first key frame, carried along
// the odometry links. Every pair of segments that are not neighbours and
// whose cloud centroids lie within multiwayMaxDistance metres is aligned by
// ICP (multiwayMinOverlap, multiwayMinEigenRatio, six degrees of freedom);
// each accepted alignment becomes a loop-closure link between the two
// segments' first key frames, with the uncertainty of an odometry link
// scaled by linkInformationScale. The whole map is then optimised as a pose
// graph in a scratch copy (cameras constant, no key frame tied to its
// odometry pose, the first key frame constant unless useAbsolutePosePrior)
// and the optimised poses are written back; map points move rigidly with
// the first key frame that sees them.
//
// Segment clouds are merged afresh on every run: the members of a segment
// change between runs (the growing last segment, culled key frames), so
// nothing is cached across runs; within a run each segment's cloud is
// prepared for ICP once.
//
// One thread (the SLAM pipeline's, or the one shutting it down).

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

class MultiwayRegistration {
public:
    virtual ~MultiwayRegistration();

    // True when the map was changed by an optimisation; false when there
    // were fewer than two segments, no alignment was accepted or the
    // optimisation failed (the map is then unchanged). The accepted links
    // are added to the map as loop-closure links (replacing earlier ones
    // between the same key frames). A pair whose segments' first key frames
    // both lack an odometry link to take the uncertainty from is skipped
    // with a warning.
    virtual bool run(Map &map) = 0;

    // The record must outlive the object.
    static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
