/*
 * Keeps one JSON object alive across outputs and returns its text after each update. The object
 * starts from the template, and an update overwrites members in place without erasing any, so
 * whatever an update does not write carries over from the one before. That makes the text depend
 * on the sequence of updates, and one object should serve a single run.
 */
#include "api/extended_output.hpp"

#include <nlohmann/json.hpp>

namespace api {
namespace {

using Json = nlohmann::json;

// Every member a text can hold, at its value before the first output. The
// IMU stationarity flag is not here: the first output adds it.
const char *const kTemplate = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "biasCovarianceDiagonal": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "stationary": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

// Pairs that start with a string make the library build an object from the braces; the plain
// numbers in matrixJson's rows make an array instead.
Json vectorJson(const Eigen::Vector3d &v) {
    return Json{{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
}

Json matrixJson(const Eigen::Matrix3d &m) {
    Json rows = Json::array();
    for (int r = 0; r < 3; ++r) rows.push_back(Json{m(r, 0), m(r, 1), m(r, 2)});
    return rows;
}

bool anyCounted(const odometry::AbsoluteInputCount &count) {
    return count.accepted > 0 || count.rejected > 0 || count.realigned > 0;
}

Json countJson(const odometry::AbsoluteInputCount &count) {
    return Json{{"accepted", count.accepted}, {"rejected", count.rejected}, {"realigned", count.realigned}};
}

} // namespace

// Each object parses its own copy of the template, so updates of one do not show in another.
struct ExtendedOutput::Object {
    Json json = Json::parse(kTemplate);
};

ExtendedOutput::ExtendedOutput() : object(std::make_unique<Object>()) {}

ExtendedOutput::~ExtendedOutput() = default;

std::string ExtendedOutput::update(const odometry::Output &output, double travelledDistance,
    double travelledDistanceXY, const std::vector<velmora::Pose> *poseTrail) {
    Json &json = object->json;
    json["positionCovariance"] = matrixJson(output.positionCovariance);
    json["velocityCovariance"] = matrixJson(output.velocityCovariance);
    // Stored as floating point like the template's 0.0, so a focal length of 500 prints as 500.0.
    json["focalLength"] = static_cast<double>(output.focalLength);
    json["travelledDistance"] = travelledDistance;
    json["travelledDistanceXY"] = travelledDistanceXY;
    Json &mean = json["biasMean"];
    mean["gyroscopeAdditive"] = vectorJson(output.gyroscopeAdditiveBias);
    mean["accelerometerAdditive"] = vectorJson(output.accelerometerAdditiveBias);
    mean["accelerometerTransform"] = vectorJson(output.accelerometerTransform);
    Json &variance = json["biasCovarianceDiagonal"];
    variance["gyroscopeAdditive"] = vectorJson(output.gyroscopeAdditiveBiasVariance);
    variance["accelerometerAdditive"] = vectorJson(output.accelerometerAdditiveBiasVariance);
    variance["accelerometerTransform"] = vectorJson(output.accelerometerTransformVariance);
    // The counts appear once an absolute input has been applied or refused:
    // the text of a run without such inputs keeps exactly its members.
    const odometry::AbsoluteInputCounts &inputs = output.absoluteInputs;
    // One non-zero count brings in all three groups: a single accepted gnss input also writes
    // zeros for externalPose and vps. Once added, the member stays in later texts.
    if (anyCounted(inputs.externalPose) || anyCounted(inputs.gnss) || anyCounted(inputs.vps)) {
        json["absoluteInputs"] = Json{{"externalPose", countJson(inputs.externalPose)}, {"gnss", countJson(inputs.gnss)},
            {"vps", countJson(inputs.vps)}};
    }
    json["stationaryImu"] = output.stationaryImu;
    json["stationaryVisual"] = output.stationaryVisual;
    // A null pointer keeps the trail of the last update that had one, or the template's empty
    // array. A trail without poses is different: it replaces the old one with [].
    if (poseTrail) {
        Json trail = Json::array();
        for (const velmora::Pose &pose : *poseTrail) {
            const velmora::Quaternion &q = pose.orientation;
            trail.push_back(Json{
                {"time", pose.time},
                {"position", Json{{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}}},
                {"orientation", Json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}},
            });
        }
        json["poseTrail"] = std::move(trail);
    }
    // Without an indent argument the text is a single line. Keys come out in alphabetical order,
    // whatever the order of the assignments above, and a NaN or infinite number is written as
    // null.
    return json.dump();
}

} // namespace api
