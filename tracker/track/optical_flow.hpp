#ifndef VELMORA_TRACKER_TRACK_OPTICAL_FLOW_HPP
#define VELMORA_TRACKER_TRACK_OPTICAL_FLOW_HPP

// Pyramidal Lucas-Kanade flow between two prebuilt image pyramids, with the
// result of every point given as a track status code (1 valid, 3 lost,
// 5 left the image).

#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "codegen/parameters.hpp"

namespace tracker {

class ImagePyramid;

class OpticalFlow {
public:
    virtual ~OpticalFlow();

    // Moves `sourcePoints` from `source` into `target`. On return
    // `targetPoints` and `status` hold one entry per source point. With
    // `initialFlow` the target list must already hold one estimate per source
    // point. An `iterationOverride` of 1 or more replaces the iteration limit
    // for this call (and stays in the private copy for later overrides).
    virtual void compute(
        const ImagePyramid &source,
        const ImagePyramid &target,
        const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints,
        std::vector<int> &status,
        bool initialFlow,
        int iterationOverride = -1) = 0;

    // `parameters` must outlive the flow object.
    static std::unique_ptr<OpticalFlow> create(const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
