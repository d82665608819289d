#ifndef VELMORA_VIO_OUTPUT_HPP
#define VELMORA_VIO_OUTPUT_HPP

// The engine's tracking output and its GNSS part.

#include <velmora/camera.hpp>
#include <velmora/export.hpp>
#include <velmora/types.hpp>

#include <memory>
#include <string>
#include <vector>

namespace util {
class GnssConverter;
}
namespace odometry {
struct EnuVioOutput;
}

namespace velmora {

class VioOutput;

// One of the back end's current feature points.
struct PointFeature {
    int id = -1;
    Vector3d position;
    int kind = 0;
};

// Global pose of an output, in a local east-north-up (ENU) frame anchored at
// the first GNSS fix the engine accepted.
class VELMORA_API GnssVioOutput {
public:
    WgsCoordinates coordinates;
    // Local-to-ENU rotation.
    Quaternion orientation;
    // Velocity in the ENU frame (m/s).
    Vector3d velocity;
    // Covariances in the ENU frame, row-major, in physical units: of the
    // position in m^2, of the velocity in (m/s)^2.
    Matrix3d enuPositionCovariance{};
    Matrix3d velocityCovariance{};

    // Pose of the camera with the given index in an ENU frame whose origin is
    // at `origin`. Needs the output that produced this object to be alive
    // (std::runtime_error otherwise); a bad index throws std::out_of_range.
    virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const = 0;
    virtual ~GnssVioOutput();

    // Made by the engine for each output whose back end result carries a
    // global pose. `enuPose` is that pose already in the output frame; the
    // owner is kept weakly.
    VELMORA_HIDDEN static std::unique_ptr<GnssVioOutput> create(std::shared_ptr<const VioOutput> owner,
        const Pose &enuPose, const odometry::EnuVioOutput &enuOutput, const util::GnssConverter &converter);
};

// One output of the engine. Handed out as std::shared_ptr<const VioOutput>;
// never changed once handed out, so it may be read from any thread.
class VELMORA_API VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    // Time of the output and the output frame's local-to-world pose.
    Pose pose;
    Vector3d velocity;        // world frame, m/s
    Vector3d angularVelocity; // rad/s
    Vector3d acceleration;    // m/s^2
    // Uncertainty of the estimate's position (of the IMU) and velocity in the
    // world frame, row-major, in physical units: m^2 and (m/s)^2. A
    // consistent estimate's position error e has e^T C^-1 e of about 3 on
    // average. Without absolute inputs the world is the estimate's own, fixed
    // by its first pose, and the uncertainty grows from zero there.
    Matrix3d positionCovariance{};
    Matrix3d velocityCovariance{};
    // Recent smoothed poses, in the order the back end gives them.
    std::vector<Pose> poseTrail;
    std::vector<PointFeature> pointFeatures;
    // Tag of the trigger that requested this output; 0 for other outputs.
    int tag = 0;
    // Empty unless GNSS fixes were given.
    std::shared_ptr<const GnssVioOutput> globalPose;

    // Pose of the camera with the given index (0 primary, 1 secondary) at the
    // output's time; std::out_of_range for an index without a camera.
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    // One line of compact JSON with keys sorted; empty in this base class.
    virtual std::string asJson() const;
    virtual ~VioOutput();
};

} // namespace velmora

#endif
