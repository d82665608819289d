/*
 * Turns a user-supplied JSON list of markers into definitions, checking each value before it is
 * converted. The whole text is parsed first; each element then passes through the id, matrix,
 * duplicate, rigidity, size and family steps in that order. The first fault throws, so a caller
 * gets the complete list or nothing. The matrix reader can also be used alone: it knows no file,
 * and readAprilTagFile puts the path in front of its messages.
 */
#include "slam/april_tag/april_tag_file.hpp"

#include "core/util/file_utils.hpp"

#include <nlohmann/json.hpp>

#include <Eigen/LU>

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace slam {
namespace {

// Tolerances of the rigidity test of "tagToWorld".
constexpr double DETERMINANT_TOLERANCE = 0.001;
constexpr double ORTHOGONALITY_TOLERANCE = 0.001;

using Json = nlohmann::json;

// A value as JSON text for messages, cut to a readable length; bytes that
// are not UTF-8 are replaced rather than thrown about.
std::string describe(const Json &value) {
    constexpr std::size_t SHOWN = 80;
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The cut counts bytes: a dump of 100 becomes its first 80 plus three dots, while one of
    // exactly 80 stays whole.
    if (text.size() > SHOWN) text = text.substr(0, SHOWN) + "...";
    return text;
}

// A member the reader cannot do without; the message has the form of the
// matrix reader's own.
const Json &requireMember(const Json &object, const char *name, const std::string &path) {
    auto member = object.find(name);
    // std::out_of_range is not a std::runtime_error, so a handler for the latter does not catch a
    // missing member. The reference returned below points into `object`, which must outlive its
    // use.
    if (member == object.end()) throw std::out_of_range(path + ": Json has no key: " + name);
    return *member;
}

// "id": an integer, a boolean as 0 or 1, or a number truncated towards zero,
// within the int32 range.
int readId(const Json &value, const std::string &path) {
    constexpr std::int64_t MIN_ID = std::numeric_limits<int>::min();
    constexpr std::int64_t MAX_ID = std::numeric_limits<int>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
    // beyond the int64 range would be misread as signed. 3000000000 fails the limit here and falls
    // through to the throw.
    if (value.is_number_unsigned()) {
        const std::uint64_t id = value.get<std::uint64_t>();
        if (id <= std::uint64_t(MAX_ID)) return static_cast<int>(id);
    } else if (value.is_number_integer()) {
        const std::int64_t id = value.get<std::int64_t>();
        if (id >= MIN_ID && id <= MAX_ID) return static_cast<int>(id);
    } else if (value.is_number_float()) {
        // Truncation comes before the range test, so -0.5 gives 0 and 2147483647.9 still fits as
        // 2147483647.
        const double id = std::trunc(value.get<double>());
        if (id >= double(MIN_ID) && id <= double(MAX_ID)) return static_cast<int>(id);
    }
    throw std::runtime_error(path + ": a marker's \"id\" must be an integer in the int32 range, not " + describe(value));
}

float readSize(const Json &value, int id, const std::string &path) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (value.is_number()) return static_cast<float>(value.get<double>());
    throw std::runtime_error(path + ": AprilTag with id=" + std::to_string(id) + ": \"size\" must be a number");
}

// Both tests are needed: a reflection is orthogonal but has determinant -1, and diag(2, 0.5, 1)
// has determinant 1 but is not orthogonal. They are written as negated "within tolerance" so that
// a NaN fails them. The translation column is not examined.
bool isRigid(const Eigen::Matrix4d &matrix) {
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    if (!(std::abs(1.0 - rotation.determinant()) <= DETERMINANT_TOLERANCE)) return false;
    if (!((Eigen::Matrix3d::Identity() - rotation * rotation.transpose()).norm() <= ORTHOGONALITY_TOLERANCE)) return false;
    return matrix(3, 0) == 0.0 && matrix(3, 1) == 0.0 && matrix(3, 2) == 0.0 && matrix(3, 3) == 1.0;
}

} // namespace

Eigen::Matrix4d readJsonMatrix4(const Json &object, const std::string &name) {
    if (!object.is_object() || !object.contains(name)) throw std::runtime_error("Json has no key: " + name);
    // The const operator[] has no defined result for an absent key, so the contains test above
    // must stay ahead of it.
    const Json &rows = object[name];
    const std::string shape = "\"" + name + "\" must be an array of 4 rows of 4 numbers";
    // The two shape tests of the format, by their assertion codes.
    if (!rows.is_array() || rows.size() != 4) throw std::runtime_error(shape + " (x:792)");
    // Uninitialised until the loops have written all 16 entries; every early exit throws, so a
    // partly filled matrix never leaves.
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
        const Json &row = rows[r];
        if (!row.is_array() || row.size() != 4) throw std::runtime_error(shape + " (x:797)");
        for (int c = 0; c < 4; ++c) {
            const Json &entry = row[c];
            // is_number excludes booleans.
            if (!entry.is_number()) throw std::runtime_error(shape + "; found " + describe(entry));
            matrix(r, c) = entry.get<double>();
        }
    }
    return matrix;
}

std::vector<AprilTagDefinition> readAprilTagFile(const std::string &path) {
    if (!util::fileExists(path)) throw std::runtime_error("Cannot open file: " + path);
    Json document;
    try {
        document = Json::parse(util::readFile(path));
    } catch (const Json::exception &error) {
        // Syntax errors, and numbers too large for a double.
        throw std::runtime_error(path + ": not a valid JSON document: " + error.what());
    }
    if (!document.is_array()) throw std::runtime_error(path + ": the markers must be a JSON array of objects");

    std::vector<AprilTagDefinition> definitions;
    absl::flat_hash_set<int> ids;
    for (const Json &element : document) {
        if (!element.is_object()) throw std::runtime_error(path + ": every marker must be a JSON object, not " + describe(element));
        const int id = readId(requireMember(element, "id", path), path);
        Eigen::Matrix4d tagToWorld;
        try {
            tagToWorld = readJsonMatrix4(element, "tagToWorld");
        } catch (const std::runtime_error &error) {
            throw std::runtime_error(path + ": " + error.what());
        }
        const std::string tag = "AprilTag with id=" + std::to_string(id);
        // Compared after conversion, so ids 7 and 7.5 collide, as do true and 1. This runs before
        // the rigidity test, so a repeated marker with a bad matrix is reported as a repeat.
        if (ids.contains(id)) throw std::runtime_error(tag + " is defined multiple times in " + path);
        if (!isRigid(tagToWorld)) {
            throw std::runtime_error(path + ": " + tag + " has invalid invalid tagToWorld transformation matrix!");
        }
        AprilTagDefinition definition;
        definition.id = id;
        definition.size = readSize(requireMember(element, "size", path), id, path);
        const Json &family = requireMember(element, "family", path);
        if (!family.is_string()) {
            throw std::runtime_error(path + ": " + tag + ": \"family\" must be a string");
        }
        definition.family = family.get<std::string>();
        definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
        // `definition` is moved from here, so the set below takes the local `id`.
        definitions.push_back(std::move(definition));
        ids.insert(id);
    }
    return definitions;
}

} // namespace slam
