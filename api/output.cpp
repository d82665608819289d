/*
 * Turns one engine output into the two forms a caller can ask for: a camera's pose in world
 * coordinates and a JSON text. Both are computed on request from the output's fields and change
 * none of them. The camera path multiplies matrices, while the JSON path starts from the extended
 * text, if there is one, and writes the standard members over it.
 */
#include "api/output.hpp"

#include "api/conversions.hpp"
#include "core/util/logging.hpp"

#include <nlohmann/json.hpp>

namespace api {
namespace {

using Json = nlohmann::json;

Json vectorJson(const velmora::Vector3d &v) {
    return Json{{"x", v.x}, {"y", v.y}, {"z", v.z}};
}

Json quaternionJson(const velmora::Quaternion &q) {
    return Json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

Json matrixJson(const velmora::Matrix3d &m) {
    Json rows = Json::array();
    for (const auto &row : m) rows.push_back(Json{row[0], row[1], row[2]});
    return rows;
}

// The switch has no default, so a value outside the enumerators falls through to the fatal call.
const char *statusName(velmora::TrackingStatus status) {
    switch (status) {
    case velmora::TrackingStatus::INIT: return "INIT";
    case velmora::TrackingStatus::TRACKING: return "TRACKING";
    case velmora::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    util::fatal("invalid tracking status");
}

} // namespace

velmora::CameraPose InternalAPI::Output::cameraPoseFor(const velmora::Pose &outputPose, int cameraIndex) const {
    // The negative test comes first because the cast would turn -1 into a huge index. With two
    // transforms but one camera, index 1 is refused.
    if (cameraIndex < 0 || static_cast<size_t>(cameraIndex) >= cameraToOutput.size()
        || static_cast<size_t>(cameraIndex) >= cameras.size()) {
        util::throwInvalidSubscript();
    }
    // Applied right to left: camera to output, then output to world; swapping the factors gives a
    // wrong pose.
    const Eigen::Matrix4d cameraToWorld = arrayToMatrix4(outputPose.asMatrix()) * arrayToMatrix4(cameraToOutput[cameraIndex]);
    return velmora::CameraPose{velmora::Pose::fromMatrix(outputPose.time, matrixToArray4(cameraToWorld)), cameras[cameraIndex]};
}

velmora::CameraPose InternalAPI::Output::getCameraPose(int cameraIndex) const {
    return cameraPoseFor(pose, cameraIndex);
}

std::string InternalAPI::Output::asJson() const {
    // nlohmann's default object keeps members sorted by key, which fixes the
    // member order of the text whatever the insertion order.
    Json json = Json::object();
    if (!extendedJson.empty()) {
        // With exceptions off, malformed text yields a discarded value, which the object check
        // below also catches.
        json = Json::parse(extendedJson, nullptr, false);
        // The API layer writes this text itself; anything else is a broken
        // invariant, not input.
        if (!json.is_object()) util::fatal("invalid extended output JSON");
    }
    // Assigned after the parse, so these values replace extended members with the same key.
    json["time"] = pose.time;
    json["position"] = vectorJson(pose.position);
    json["orientation"] = quaternionJson(pose.orientation);
    json["velocity"] = vectorJson(velocity);
    json["angularVelocity"] = vectorJson(angularVelocity);
    json["acceleration"] = vectorJson(acceleration);
    json["status"] = statusName(status);
    if (globalPose) {
        const velmora::GnssVioOutput &global = *globalPose;
        json["globalPose"] = Json{
            {"coordinates", Json{{"latitude", global.coordinates.latitude},
                                {"longitude", global.coordinates.longitude},
                                {"altitude", global.coordinates.altitude}}},
            {"orientation", quaternionJson(global.orientation)},
            {"velocity", vectorJson(global.velocity)},
            {"enuPositionCovariance", matrixJson(global.enuPositionCovariance)},
            {"velocityCovariance", matrixJson(global.velocityCovariance)},
        };
    }
    // Without an indent argument the text is a single line; NaN and infinite numbers are written
    // as null.
    return json.dump();
}

} // namespace api
