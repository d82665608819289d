#ifndef VELMORA_REPLAY_RECORDING_JSON_HPP
#define VELMORA_REPLAY_RECORDING_JSON_HPP

// Checked access to the JSON values of a recording's lines. Recordings come
// from outside: a required key that is missing, a value of another JSON type
// or an array that is too short is a RecordingFormatError naming the value's
// place in the line ("frames[0].cameraInd: expected an integer, got string"),
// never undefined behaviour or a crash.
//
// Conversions, as the recording format reads numbers:
//   double: JSON integers and floating-point numbers;
//   int:    integers, floating-point numbers (truncated toward zero) and
//           booleans (0, 1); values outside the int range are refused;
//   float:  as int, converted to single precision; values beyond the float
//           range are refused.

#include <velmora/types.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

// Content of a recording that cannot be read. The reader adds the file and
// the line number to the message.
class RecordingFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace recording_json {

using Json = nlohmann::json;

// Where a value sits in its line: a chain of member names and array indices
// on the caller's stack, turned into text only for an error message.
struct Path {
    const Path *parent = nullptr;
    const char *key = nullptr; // a member name; null for an array element (or the root)
    std::size_t index = 0;

    Path member(const char *name) const { return Path{this, name, 0}; }
    Path element(std::size_t i) const { return Path{this, nullptr, i}; }
    // "frames[0].cameraInd"; "the line" for the root.
    std::string text() const;
};

[[noreturn]] void fail(const Path &path, const std::string &problem);

// The member, which must exist in an object.
const Json &required(const Json &object, const Path &objectPath, const char *key);
// The member, or null when the value is not an object or lacks it.
const Json *optional(const Json &object, const char *key);
// As optional, also null when the member is JSON null.
const Json *optionalNonNull(const Json &object, const char *key);
// Element i of an array that must have more than i elements.
const Json &element(const Json &array, const Path &arrayPath, std::size_t i);
// The value must be an object.
void requireObject(const Json &value, const Path &path);
// The value must be an array; its elements.
const Json::array_t &array(const Json &value, const Path &path);

double asDouble(const Json &value, const Path &path);
int asInt(const Json &value, const Path &path);
float asFloat(const Json &value, const Path &path);
bool asBool(const Json &value, const Path &path);
const std::string &asString(const Json &value, const Path &path);

// Elements 0, 1 and 2 of an array of numbers.
velmora::Vector3d asVector3(const Json &value, const Path &path);
// Three rows of at least three numbers.
velmora::Matrix3d asMatrix3(const Json &value, const Path &path);

} // namespace recording_json

#endif
