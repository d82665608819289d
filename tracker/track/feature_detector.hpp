#ifndef VELMORA_TRACKER_TRACK_FEATURE_DETECTOR_HPP
#define VELMORA_TRACKER_TRACK_FEATURE_DETECTOR_HPP

// New point features in one camera image: an OpenCV corner detector (FAST or
// good-features-to-track) restricted by a fixed per-camera mask and by a
// square of side 2D blanked around every existing feature.

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "codegen/parameters.hpp"

namespace cv {
class Mat;
}
namespace util {
class Bitmap;
}
namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class CpuImage;

class FeatureDetector {
public:
    virtual ~FeatureDetector();

    // Detects in the bitmap's pixels. Existing points strictly inside the
    // image exclude a square of half-side `minDistance` around them; new
    // points keep at least `minDistance` between each other (FAST). The
    // visualization, when given, may receive this call's detection mask.
    virtual void detect(const util::Bitmap &bitmap,
        std::vector<Feature::Point> &output,
        const std::vector<Feature::Point> &existing,
        int minDistance,
        odometry::FrameVisualization *visualization) = 0;

    // The same on the image's grey matrix.
    virtual void detect(const CpuImage &image,
        std::vector<Feature::Point> &output,
        const std::vector<Feature::Point> &existing,
        int minDistance,
        odometry::FrameVisualization *visualization) = 0;

    // No detector here renders its mask on demand.
    virtual bool supportsMaskRendering() const = 0;
    virtual void renderMask(cv::Mat &output) = 0;

    // `mask` (8-bit, one channel, width x height; non-zero allows features)
    // may be null for "everywhere". `parameters` must outlive the detector.
    // Chosen by `featureDetector`: exactly "FAST" or "GFTT".
    static std::unique_ptr<FeatureDetector> create(int width, int height,
        const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex);
    static std::unique_ptr<FeatureDetector> createCustomFast(int width, int height,
        const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex);

protected:
    explicit FeatureDetector(const odometry::TrackerParameters &parameters) : parameters(parameters) {}

    // Detection on the prepared working mask.
    virtual void detectCore(const cv::Mat &image, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *visualization) = 0;

    const odometry::TrackerParameters &parameters;
};

} // namespace tracker

#endif
