#ifndef VELMORA_API_OUTPUT_HPP
#define VELMORA_API_OUTPUT_HPP

#include <velmora/vio_output.hpp>

#include "api/internal_api.hpp"

#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct FrameVisualization;
}

namespace api {

// The filter's IMU bias means of an output, as the pose view draws them.
struct ImuBiasMeans {
    velmora::Vector3d gyroscopeAdditive;     // rad/s
    velmora::Vector3d accelerometerAdditive; // m/s^2
    // Per-axis scale; (1, 1, 1) is the neutral transform.
    velmora::Vector3d accelerometerTransform{1, 1, 1};
};

// The engine's VioOutput. A new object per output, so what a caller keeps is
// its own; once handed out it is not changed.
class InternalAPI::Output : public velmora::VioOutput {
public:
    // Extended output JSON object (compact text); empty when the extended
    // output is switched off. Its members come first in asJson.
    std::string extendedJson;
    // Per camera index: camera-to-output transform and camera.
    std::vector<velmora::Matrix4d> cameraToOutput;
    std::vector<std::shared_ptr<const velmora::Camera>> cameras;
    // What the trackers recorded about the frame set this output was made
    // at, for the video and track-statistics visualisations; may be empty.
    std::shared_ptr<odometry::FrameVisualization> frameVisualization;
    ImuBiasMeans biasMeans;

    velmora::CameraPose getCameraPose(int cameraIndex) const override;
    std::string asJson() const override;

    // Camera pose for an output-frame pose other than `pose` (the global pose
    // uses its ENU pose); std::out_of_range "invalid vector subscript" when
    // either per-camera list has no entry for the index.
    velmora::CameraPose cameraPoseFor(const velmora::Pose &outputPose, int cameraIndex) const;
};

} // namespace api

#endif
