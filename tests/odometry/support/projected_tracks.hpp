#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_PROJECTED_TRACKS_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_PROJECTED_TRACKS_HPP

// Feature tracks of a synthetic clip as a perfect tracker with white pixel
// noise would report them: points on the room's surfaces, each observed at
// its true projection plus fresh zero-mean Gaussian noise in every frame and
// camera. They reach odometry through pre-tracked images (the input route of
// callers that track features themselves), so the tracker's bookkeeping and
// the whole back end run as with pixels.
//
// With the noise equal to the pixel noise the filter assumes, its
// measurement model holds exactly; what the filter then gets wrong is its
// own doing, not the tracker's.

#include "support/rendered_frame_sets.hpp"
#include "synthetic_control_run.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace velmora_test {

struct ProjectedTrackOptions {
    // Standard deviation of the noise on each pixel coordinate.
    double noiseStd = 0.5;
    // Tracks kept in view: new ones start wherever the view has room.
    int trackCount = 150;
    // Seed of the track placement and of the noise.
    std::uint32_t seed = 1;
};

class ProjectedTracks {
public:
    // The clip and the parameters must outlive this.
    ProjectedTracks(
        const SyntheticClip &clip, const odometry::Parameters &parameters, const ProjectedTrackOptions &options);
    ~ProjectedTracks();

    // The frame set of frame k, made through frameSets; frames in order from
    // 0, each once.
    std::shared_ptr<tracker::FrameSet> makeFrameSet(int k, RigFrameSets &frameSets);

private:
    class Implementation;
    std::unique_ptr<Implementation> implementation;
};

} // namespace velmora_test

#endif
