#ifndef VELMORA_API_VISUALIZATION_VISUALIZATION_OWNER_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZATION_OWNER_HPP

// What the views need of the engine that made them. The engine implements
// it; a view holds it by plain reference and must not outlive it.

namespace cv {
class Mat;
}
namespace util {
class GnssConverter;
}
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

class VisualizationOwner {
public:
    virtual ~VisualizationOwner();
    // The engine's helper, made on first use (320 x 200 when no frame has
    // made it yet, see VisualizationHelperSlot); never null.
    virtual api_visualization_helpers::VisualizationHelper *getVisualizationHelper() = 0;
    // The converter of the engine's global (GNSS) poses.
    virtual util::GnssConverter &getGnssConverter() = 0;
    // Renders the filter covariance (renderCovariance, with the engine's
    // parameters) into `target` from a copy taken on the filter's thread,
    // waiting for it. Fatal when the engine has no odometry control.
    virtual void visualizeCovariance(cv::Mat &target, bool correlation) = 0;
    // Called when a "VIDEO" view is made: from then on, for the rest of the
    // engine's life, input frames get frame visualisations and colour copies
    // of their images are kept.
    virtual void enableVideoVisualization() = 0;
};

} // namespace api

#endif
