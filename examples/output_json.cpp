// Builds a camera, a pose and a tracking output the way the engine's API
// layer does for each step (pose, motion, the camera placement, a
// GNSS-anchored global pose) and prints the output's JSON form, one compact
// line with sorted keys, on standard output. Where the camera sees a point is
// printed on standard error.

#include <velmora/camera.hpp>

#include "api/conversions.hpp"
#include "api/output.hpp"
#include "core/util/gnss_converter.hpp"
#include "core/util/rotation.hpp"
#include "odometry/enu_vio_output.hpp"

#include <Eigen/Geometry>

#include <cstdio>
#include <memory>

int main() {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->status = velmora::TrackingStatus::TRACKING;

    // The back end keeps world-to-IMU orientations; the public pose is the
    // inverse rotation. Here: the device turned 30 degrees to the left.
    const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(0.5235987755982988, Eigen::Vector3d::UnitZ()));
    const Eigen::Quaterniond worldToImu = imuToWorld.conjugate();
    output->pose =
        api::poseFromInverseRotation(12.5, Eigen::Vector3d(1.0, 2.0, 0.5), util::fromEigenQuaternion(worldToImu));
    output->velocity = {0.5, 0.25, 0.0};
    output->angularVelocity = {0.0, 0.0, 0.1};

    // A 640 x 480 pinhole camera looking forward along the device's x axis:
    // camera z (optical axis) = device x, camera x = device -y, camera y =
    // device -z, 10 cm ahead of the output frame's origin.
    const velmora::Matrix3d intrinsics = {{{450.0, 0.0, 319.5}, {0.0, 450.0, 239.5}, {0.0, 0.0, 1.0}}};
    std::shared_ptr<const velmora::Camera> camera = velmora::Camera::buildPinhole(intrinsics, 640, 480);
    const velmora::Matrix4d cameraToOutput = {{
        {0.0, 0.0, 1.0, 0.1},
        {-1.0, 0.0, 0.0, 0.0},
        {0.0, -1.0, 0.0, 0.0},
        {0.0, 0.0, 0.0, 1.0},
    }};
    output->cameras = {camera};
    output->cameraToOutput = {cameraToOutput};

    // GNSS: the first fix anchors the local east-north-up frame.
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
    converter->toLocal({60.1699, 24.9384, 15.0}, 1.0, -1);
    const velmora::Vector3d local = converter->toLocal({60.17, 24.939, 15.5}, 1.0, -1);
    odometry::EnuVioOutput enu;
    enu.position = Eigen::Vector3d(local.x, local.y, local.z);
    enu.velocity = Eigen::Vector3d(0.5, 0.25, 0.0);
    enu.positionCovariance = 0.04 * Eigen::Matrix3d::Identity();
    velmora::Pose enuPose = output->pose;
    enuPose.position = {enu.position.x(), enu.position.y(), enu.position.z()};
    output->globalPose = velmora::GnssVioOutput::create(output, enuPose, enu, *converter);

    std::printf("%s\n", output->asJson().c_str());

    const velmora::CameraPose cameraPose = output->getCameraPose(0);
    const velmora::Vector3d cameraPosition = cameraPose.getPosition();
    velmora::Vector3d origin, ray;
    cameraPose.pixelToWorld({319.5f, 239.5f}, origin, ray);
    const velmora::Vector3d ahead = {origin.x + 3 * ray.x, origin.y + 3 * ray.y, origin.z + 3 * ray.z};
    velmora::PixelCoordinates pixel;
    if (cameraPose.worldToPixel({ahead.x, ahead.y, ahead.z - 0.5}, pixel)) {
        std::fprintf(stderr, "camera 0 at (%.3f, %.3f, %.3f); a point 3 m ahead and 0.5 m lower is seen at pixel (%.1f, %.1f)\n",
            cameraPosition.x, cameraPosition.y, cameraPosition.z, pixel.x, pixel.y);
    }
    return 0;
}
