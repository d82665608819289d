#ifndef VELMORA_TESTS_SUPPORT_EUROC_ORB_CLIP_HPP
#define VELMORA_TESTS_SUPPORT_EUROC_ORB_CLIP_HPP

// The EuRoC clip as configured frame sets whose frames carry ORB features
// computed by OpenCV, as an input side with ORB descriptors attaches them.
// For the descriptor tracker's tests and benchmarks; free of GoogleTest.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "codegen/parameters.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"

namespace velmora_test {

struct EurocOrbClip {
    // Defaults with ORB descriptor tracking selected; the configuration the
    // frame sets were made with.
    odometry::Parameters parameters;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    // Every overlap record of the tracking frames, as tracker control hands
    // them to the descriptor tracker.
    std::vector<tracker::OverlapRect> overlaps;
    // ORB features over all frames.
    std::size_t featureCount = 0;
};

// The first frameCount frame sets (0: all) of cameras 0 .. cameraCount-1
// (1 or 2) of the clip below mav0, with up to featuresPerCamera features per
// frame; no frame sets when the clip is missing or unreadable.
std::unique_ptr<EurocOrbClip> loadEurocOrbClip(
    const std::string &mav0, int cameraCount, int featuresPerCamera, std::size_t frameCount = 0);

} // namespace velmora_test

#endif
