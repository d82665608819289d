#ifndef VELMORA_TRACKER_TRACK_SUB_PIXEL_ADJUSTER_HPP
#define VELMORA_TRACKER_TRACK_SUB_PIXEL_ADJUSTER_HPP

// Refines freshly detected corners to sub-pixel accuracy.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "codegen/parameters.hpp"

namespace cv {
class Mat;
}

namespace tracker {

class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster();

    // `image` is the grey image the points were detected in. A corner the
    // refinement moves outside the image keeps its detected position.
    virtual void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) = 0;

    // `parameters` must outlive the adjuster.
    static std::unique_ptr<SubPixelAdjuster> create(const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
