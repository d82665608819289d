#include <velmora/vio_output.hpp>

#include "api/conversions.hpp"
#include "api/output.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/enu_vio_output.hpp"

#include <stdexcept>

namespace api {
namespace {

class GnssVioOutputImpl : public velmora::GnssVioOutput {
public:
    velmora::CameraPose getEnuCameraPose(int cameraIndex, const velmora::WgsCoordinates &origin) const override {
        const std::shared_ptr<const InternalAPI::Output> output = owner.lock();
        if (!output) {
            throw std::runtime_error("getEnuCameraPose: the output that holds this global pose no longer exists");
        }
        // The scales are those of the converter's own origin, not recomputed
        // for the given one: fine for origins within a few kilometres.
        velmora::Pose enuPose;
        enuPose.time = output->pose.time;
        enuPose.position = {
            (coordinates.longitude - origin.longitude) * metersPerDegreeLongitude,
            (coordinates.latitude - origin.latitude) * metersPerDegreeLatitude,
            coordinates.altitude - origin.altitude,
        };
        enuPose.orientation = orientation;
        return output->cameraPoseFor(enuPose, cameraIndex);
    }

    // Weak: the output owns this object through its globalPose.
    std::weak_ptr<const InternalAPI::Output> owner;
    double metersPerDegreeLatitude = 0;
    double metersPerDegreeLongitude = 0;
};

} // namespace
} // namespace api

namespace velmora {

std::unique_ptr<GnssVioOutput> GnssVioOutput::create(std::shared_ptr<const VioOutput> owner,
    const Pose &enuPose, const odometry::EnuVioOutput &enuOutput, const util::GnssConverter &converter) {
    auto global = std::make_unique<api::GnssVioOutputImpl>();
    // Only engine outputs carry the camera list the camera query needs; any
    // other owner behaves like one that is gone.
    global->owner = std::dynamic_pointer_cast<const api::InternalAPI::Output>(owner);
    global->coordinates = converter.toGlobal(enuPose.position);
    global->orientation = enuPose.orientation;
    global->velocity = {enuOutput.velocity(0), enuOutput.velocity(1), enuOutput.velocity(2)};
    global->enuPositionCovariance = api::matrixToArray3(enuOutput.positionCovariance);
    global->velocityCovariance = api::matrixToArray3(enuOutput.velocityCovariance);
    global->metersPerDegreeLatitude = converter.getMetersPerDegreeLatitude();
    global->metersPerDegreeLongitude = converter.getMetersPerDegreeLongitude();
    return global;
}

} // namespace velmora
