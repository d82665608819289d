// Builds a tracking output the way the engine's API layer does for each
// step (pose, motion, a GNSS-anchored global pose) and prints its JSON
// form, one compact line with sorted keys.

#include "api/conversions.hpp"
#include "api/output.hpp"
#include "core/util/gnss_converter.hpp"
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
    output->pose = api::poseFromInverseRotation(12.5, Eigen::Vector3d(1.0, 2.0, 0.5),
        Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z()));
    output->velocity = {0.5, 0.25, 0.0};
    output->angularVelocity = {0.0, 0.0, 0.1};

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
    return 0;
}
