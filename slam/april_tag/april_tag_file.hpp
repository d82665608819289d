#ifndef VELMORA_SLAM_APRIL_TAG_APRIL_TAG_FILE_HPP
#define VELMORA_SLAM_APRIL_TAG_APRIL_TAG_FILE_HPP

// The AprilTag marker file: a JSON array of the fiducial markers fixed in the
// world, each an object with "id" (an integer; a boolean counts as 0 or 1, a
// fraction is truncated towards zero), "size" (a number, or a boolean as 0 or
// 1), "family" (the tag family name, such as "tagStandard41h12") and
// "tagToWorld" (4 rows of 4 numbers: the rigid transform from marker to world
// coordinates, row by row). Other members are ignored.
//
// The file comes from the user: every fault in it is an exception naming the
// file, never the end of the process.

#include "core/util/se3.hpp"

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace slam {

struct AprilTagDefinition {
    int id = 0;
    // As the file gives it (the marker's side length).
    float size = 0.0f;
    std::string family;
    // Marker into world: the matrix's rotation block as a normalised
    // quaternion and its last column.
    util::SE3 tagToWorld;
};

// The markers in file order; an empty array gives an empty list. Throws
// std::runtime_error for a file that cannot be opened ("Cannot open file: %s"),
// text that is not JSON, values of the wrong JSON type or shape, a repeated id
// ("AprilTag with id=%d is defined multiple times in %s"), or a "tagToWorld"
// that is not rigid (|1 - det R| or |I - R R^T| (Frobenius) above 0.001, or a
// last row other than exactly 0, 0, 0, 1: "AprilTag with id=%d has invalid
// invalid tagToWorld transformation matrix!"); std::out_of_range for a missing
// "id", "size" or "family". Messages that do not contain the path start with
// it.
std::vector<AprilTagDefinition> readAprilTagFile(const std::string &path);

// The member `name` of a JSON object as 4 rows of 4 numbers (integers or
// floating point, not booleans), row r into row r. Throws std::runtime_error:
// "Json has no key: %s" when the value is not an object or lacks the member,
// and a message naming the member for any other shape or type.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &name);

} // namespace slam

#endif
