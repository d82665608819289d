#ifndef VELMORA_API_EXTENDED_OUTPUT_HPP
#define VELMORA_API_EXTENDED_OUTPUT_HPP

// The extended output JSON: the filter's biases and their variances, the
// covariances, focal length, travelled distances, stationarity flags and
// optionally the pose trail, as one compact JSON object per output.
//
// One object lives as long as the engine and is updated in place for every
// output, so a member keeps the last value written. Members are written in
// ascending byte order of their names, numbers in their shortest exact
// decimal form with ".0" after integral values, NaN and infinities as null.
// The text holds no time: VioOutput::asJson adds it with the pose.
// Covariances and variances are in physical units (m^2, (m/s)^2, ...).
// Once the back end has applied or refused an absolute input (external
// pose, GNSS fix, VPS sample), "absoluteInputs" holds the counts per kind:
// {"externalPose"|"gnss"|"vps": {"accepted", "rejected", "realigned"}};
// before that the member is absent.

#include <velmora/types.hpp>

#include "odometry/odometry_output.hpp"

#include <memory>
#include <string>
#include <vector>

namespace api {

class ExtendedOutput {
public:
    ExtendedOutput();
    ~ExtendedOutput();
    ExtendedOutput(const ExtendedOutput &) = delete;
    ExtendedOutput &operator=(const ExtendedOutput &) = delete;

    // Writes this output's values into the object and returns its text.
    // `poseTrail` is the output's trail already in the output frame; when it
    // is given, "poseTrail" is replaced by it (empty when the trail is),
    // otherwise "poseTrail" keeps what it held.
    std::string update(const odometry::Output &output, double travelledDistance, double travelledDistanceXY,
        const std::vector<velmora::Pose> *poseTrail);

private:
    struct Object;
    std::unique_ptr<Object> object;
};

} // namespace api

#endif
