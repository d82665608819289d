/*
 * Reads typed values out of parsed JSON and throws RecordingFormatError, with the place of the
 * fault in front, when a value is missing, of the wrong type or out of range. A Path is a chain of
 * links to parent paths that becomes text only in fail, so successful reads build no message; each
 * parent must outlive its children. The vector and matrix readers are built from element and
 * asDouble, so an error names the innermost value. Only the two optional lookups report absence by
 * a null pointer instead of throwing.
 */
#include "replay/recording_json.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace recording_json {

namespace {

// The library's type_name() says "number" for all numeric kinds, so they are told apart here.
const char *typeName(const Json &value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating-point number";
    default: return value.type_name();
    }
}

[[noreturn]] void wrongType(const Json &value, const Path &path, const char *expected) {
    fail(path, std::string("expected ") + expected + ", got " + typeName(value));
}

// Every integer a JSON value can hold, or a finite floating-point number.
double numberValue(const Json &value) {
    // Callers check is_number() first. Integers beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get_ref<const Json::number_integer_t &>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get_ref<const Json::number_unsigned_t &>());
    default: return value.get_ref<const Json::number_float_t &>();
    }
}

} // namespace

// Builds the text from the root down. A root without a key, then the key "pose", then index 2
// gives "pose[2]"; the unnamed root appears as "the line" only when it is itself the place of the
// fault.
std::string Path::text() const {
    if (!parent) return key ? key : "the line";
    std::string head = parent->parent || parent->key ? parent->text() : std::string();
    if (key) return head.empty() ? std::string(key) : head + "." + key;
    return head + "[" + std::to_string(index) + "]";
}

void fail(const Path &path, const std::string &problem) {
    throw RecordingFormatError(path.text() + ": " + problem);
}

void requireObject(const Json &value, const Path &path) {
    if (!value.is_object()) wrongType(value, path, "an object");
}

// A missing key is reported under the member's path, a non-object under the object's own. A null
// value counts as present.
const Json &required(const Json &object, const Path &objectPath, const char *key) {
    requireObject(object, objectPath);
    const auto found = object.find(key);
    if (found == object.end()) fail(objectPath.member(key), "missing");
    return *found;
}

// A value that is no object gives null as well, not an error.
const Json *optional(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json *optionalNonNull(const Json &object, const char *key) {
    const Json *value = optional(object, key);
    return value && !value->is_null() ? value : nullptr;
}

const Json::array_t &array(const Json &value, const Path &path) {
    if (!value.is_array()) wrongType(value, path, "an array");
    return value.get_ref<const Json::array_t &>();
}

// Longer arrays pass, so asVector3 ignores a fourth element. Index 2 in an array of two fails with
// "expected at least 3 elements, got 2".
const Json &element(const Json &arrayValue, const Path &arrayPath, std::size_t i) {
    const Json::array_t &elements = array(arrayValue, arrayPath);
    if (i >= elements.size()) {
        fail(arrayPath, "expected at least " + std::to_string(i + 1) + " elements, got " +
            std::to_string(elements.size()));
    }
    return elements[i];
}

// Booleans are refused here, while asInt and asFloat take them as 1 and 0.
double asDouble(const Json &value, const Path &path) {
    if (!value.is_number()) wrongType(value, path, "a number");
    return numberValue(value);
}

int asInt(const Json &value, const Path &path) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (!value.is_number()) wrongType(value, path, "an integer");
    // is_number_integer() is also true for unsigned values, which need their own branch to be
    // compared without a sign change. A value out of range in any branch falls through to the fail
    // at the end.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get_ref<const Json::number_integer_t &>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
    } else if (value.is_number_unsigned()) {
        const auto v = value.get_ref<const Json::number_unsigned_t &>();
        if (v <= static_cast<Json::number_unsigned_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
    } else {
        // Truncation toward zero; the range test comes first because
        // converting a double outside the int range is undefined.
        const double v = std::trunc(numberValue(value));
        // The fraction is already gone: 2147483647.9 is accepted as 2147483647, while 2147483648.0
        // is refused.
        if (v >= -2147483648.0 && v <= 2147483647.0) return static_cast<int>(v);
    }
    fail(path, "integer " + value.dump() + " out of range");
}

float asFloat(const Json &value, const Path &path) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (!value.is_number()) wrongType(value, path, "a number");
    const double v = numberValue(value);
    // Tested before the cast, because converting a double beyond the float range is undefined;
    // 1e39 is refused. Lost precision is not reported.
    if (std::fabs(v) > static_cast<double>(FLT_MAX)) fail(path, "number " + value.dump() + " out of range");
    return static_cast<float>(v);
}

// Strict: the numbers 0 and 1 are not taken as booleans.
bool asBool(const Json &value, const Path &path) {
    if (!value.is_boolean()) wrongType(value, path, "a boolean");
    return value.get<bool>();
}

// The reference points into the JSON value and lives no longer than it does.
const std::string &asString(const Json &value, const Path &path) {
    if (!value.is_string()) wrongType(value, path, "a string");
    return value.get_ref<const std::string &>();
}

velmora::Vector3d asVector3(const Json &value, const Path &path) {
    velmora::Vector3d v;
    const Path p0 = path.element(0);
    const Path p1 = path.element(1);
    const Path p2 = path.element(2);
    // The length is checked before the type: a short array is reported under its own path, a wrong
    // element under the element's, so [1, "a", 3] fails at index 1.
    v.x = asDouble(element(value, path, 0), p0);
    v.y = asDouble(element(value, path, 1), p1);
    v.z = asDouble(element(value, path, 2), p2);
    return v;
}

velmora::Matrix3d asMatrix3(const Json &value, const Path &path) {
    velmora::Matrix3d m{};
    for (std::size_t row = 0; row < 3; ++row) {
        // A named local, because the element paths made in asVector3 link back to it.
        const Path rowPath = path.element(row);
        const velmora::Vector3d r = asVector3(element(value, path, row), rowPath);
        // Rows stay rows: [[1,2,3],[4,5,6],[7,8,9]] puts {4, 5, 6} in m[1].
        m[row] = {r.x, r.y, r.z};
    }
    return m;
}

} // namespace recording_json
