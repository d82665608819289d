/*
 * Turns the calibration a device reports into one JSON text plus the poses, sizes and resolutions
 * kept beside it. convertDeviceCalibration picks the camera sockets and reads through Handler,
 * whose matrices and coefficients pass the checks in deviceMatrix, deviceNumbers and deviceNumber.
 * It then composes the transforms and has CompactJsonWriter write the cameras in order. A
 * transform named aToB multiplies column vectors, so a chain reads from right to left. The order
 * of steps matters: imuToRight is derived before rectification changes imuToLeft, and
 * colorToPrimary is reset only after its last use.
 */
#include "device_calibration.hpp"

#include "depthai_calls.hpp"
#include "sdk_error.hpp"
#include "sensor_resolution.hpp"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace velmora {
namespace daiPlugin {

namespace {

namespace py = pybind11;

// IMU to left camera of the known boards, metres. The first prefix of the
// board name that matches wins; an unknown board gets the first matrix.
struct Board {
    const char *prefix;
    Eigen::Matrix4d imuToLeft;
};

// Fills row by row, so the fourth value of each row is the translation and the closing 0, 0, 0, 1
// is the bottom row. The count is not checked here: a caller must pass at least 16 values, or the
// iterator runs past the end.
Eigen::Matrix4d rows(std::initializer_list<double> values) {
    Eigen::Matrix4d matrix;
    auto value = values.begin();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix(r, c) = *value++;
    return matrix;
}

// The returned reference points into a static table, built on the first call and kept until the
// program ends, so callers may hold on to it.
const Board &board(const std::string &name) {
    static const Board boards[] = {
        {"BW", rows({0, -1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, 1, 0.0025, 0, 0, 0, 1})},
        {"DM", rows({0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025, 0, 0, 0, 1})},
        {"OAK-D-S2", rows({0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025, 0, 0, 0, 1})},
        {"RAE", rows({-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087,
                    0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833,
                    0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886, 0, 0, 0,
                    1})},
    };
    for (const Board &entry : boards) {
        // rfind with position 0 can match only at index 0, which makes this a starts-with test. An
        // empty name matches no entry and falls through to the warning.
        if (name.rfind(entry.prefix, 0) == 0) return entry;
    }
    sdkWarning("unrecoginzed OAK board name '%s'\n"
               "you may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)",
        name.c_str());
    return boards[0];
}

// Keys and texts are the program's own: nothing needs escaping. Numbers are
// written as a standard stream writes them by default (%g with 6
// significant digits), whatever the process's locale.
class CompactJsonWriter {
public:
    CompactJsonWriter() { out.imbue(std::locale::classic()); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // A key is an item of its object, so it may need a comma before it; setting fresh afterwards
    // keeps its value from getting one. After beginObject(), key("a"), integer(1), key("b") the
    // text is {"a":1,"b": with a comma before the second key alone.
    void key(const char *name) {
        separate();
        out << '"' << name << "\":";
        lastKey = name;
        fresh = true;
    }
    void text(const char *value) {
        separate();
        out << '"' << value << '"';
    }
    void integer(int value) {
        separate();
        out << value;
    }
    // The engine's reader refuses "nan" and "inf" as text that is not JSON,
    // far from the cause: such a number is refused here, by its key.
    void number(double value) {
        if (!std::isfinite(value)) {
            throw sdkError("the calibration's \"%s\" would hold a number that is not finite", lastKey.c_str());
        }
        separate();
        out << value;
    }
    template <int Rows, int Columns>
    void matrix(const Eigen::Matrix<double, Rows, Columns> &m) {
        beginArray();
        for (int r = 0; r < Rows; ++r) {
            beginArray();
            for (int c = 0; c < Columns; ++c) number(m(r, c));
            endArray();
        }
        endArray();
    }

    std::string str() const { return out.str(); }

private:
    void open(char bracket) {
        separate();
        out << bracket;
        fresh = true;
    }
    // A closed array or object is itself a finished item, so fresh goes false even when nothing
    // was written inside, and the next sibling gets its comma.
    void close(char bracket) {
        out << bracket;
        fresh = false;
    }
    void separate() {
        if (!fresh) out << ',';
        fresh = false;
    }

    std::ostringstream out;
    // True when the next item needs no comma: at the start, right after an opening bracket and
    // right after a key.
    bool fresh = true;
    // Kept for the error in number(): array elements have no key of their own, so a bad matrix
    // element is reported under the key of the whole matrix.
    std::string lastKey;
};

// ---------------------------------------------------------------------------
// What the device returns

bool isSequence(py::handle value) {
    // A text is a sequence of characters to Python, never of numbers.
    PyObject *object = value.ptr();
    return PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object) &&
        !PyByteArray_Check(object);
}

std::string typeName(py::handle value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

// The shape of what a matrix call returned, for its error message.
std::string describeShape(py::handle value) {
    if (!isSequence(value)) return "a value of type '" + typeName(value) + "'";
    const py::sequence outer = py::reinterpret_borrow<py::sequence>(value);
    const std::size_t count = outer.size();
    if (count == 0) return "an empty sequence";
    std::string lengths;
    // Stays true while each row is as long as row 0. Three rows of 4 give "a 3 x 4 matrix";
    // lengths 3, 3 and 2 give "3 rows of lengths 3, 3, 2".
    bool even = true;
    std::size_t first = 0;
    for (std::size_t r = 0; r < count; ++r) {
        const py::object row = outer[r];
        if (!isSequence(row)) {
            return "a sequence whose row " + std::to_string(r) + " is a value of type '" + typeName(row) + "'";
        }
        const std::size_t length = py::reinterpret_borrow<py::sequence>(row).size();
        if (r == 0) first = length;
        even = even && length == first;
        lengths += (r ? ", " : "") + std::to_string(length);
    }
    if (even) return "a " + std::to_string(count) + " x " + std::to_string(first) + " matrix";
    return std::to_string(count) + " rows of lengths " + lengths;
}

// One number from the device, through a 32-bit float as the device holds
// it, widened again.
double deviceNumber(py::handle element, const std::string &call) {
    double value = 0;
    try {
        value = py::cast<double>(element);
    } catch (const py::cast_error &) {
        throw py::cast_error(call + " returned an element of type '" + typeName(element) + "' where a number "
            "was expected");
    }
    if (!std::isfinite(value)) {
        throw sdkError("%s returned a number that is not finite: %s", call.c_str(),
            py::repr(element).cast<std::string>().c_str());
    }
    // Tested before the narrowing below, since a finite double such as 1e39 is too large for a
    // float.
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
        throw sdkError("%s returned a number beyond the range of a 32-bit float: %s", call.c_str(),
            py::repr(element).cast<std::string>().c_str());
    }
    // Rounds to float precision: 0.1 comes back as about 0.1000000015.
    return static_cast<double>(static_cast<float>(value));
}

template <int N>
Eigen::Matrix<double, N, N> deviceMatrix(const py::object &value, const std::string &call) {
    constexpr std::size_t n = static_cast<std::size_t>(N);
    // The tests short-circuit: size() is asked only of a sequence, and the loop stops at the first
    // bad row. The whole shape is settled before any element is converted, so a wrong shape is
    // reported in preference to a bad element.
    bool shaped = isSequence(value) && py::reinterpret_borrow<py::sequence>(value).size() == n;
    for (std::size_t r = 0; shaped && r < n; ++r) {
        const py::object row = py::reinterpret_borrow<py::sequence>(value)[r];
        shaped = isSequence(row) && py::reinterpret_borrow<py::sequence>(row).size() == n;
    }
    if (!shaped) {
        throw sdkError("%s returned %s; expected a %d x %d matrix of numbers", call.c_str(),
            describeShape(value).c_str(), N, N);
    }
    Eigen::Matrix<double, N, N> matrix;
    const py::sequence outer = py::reinterpret_borrow<py::sequence>(value);
    for (int r = 0; r < N; ++r) {
        const py::sequence row = py::reinterpret_borrow<py::sequence>(outer[static_cast<std::size_t>(r)]);
        for (int c = 0; c < N; ++c) matrix(r, c) = deviceNumber(row[static_cast<std::size_t>(c)], call);
    }
    return matrix;
}

// Takes any length, including none; fitting the count to the model is left to writeDistortion.
// deviceNumber has already rounded each value to float, so the narrowing cast loses nothing.
std::vector<float> deviceNumbers(const py::object &value, const std::string &call) {
    if (!isSequence(value)) {
        throw sdkError("%s returned a value of type '%s'; expected a sequence of numbers", call.c_str(),
            typeName(value).c_str());
    }
    const py::sequence sequence = py::reinterpret_borrow<py::sequence>(value);
    std::vector<float> numbers;
    const std::size_t count = sequence.size();
    numbers.reserve(count);
    for (std::size_t k = 0; k < count; ++k) numbers.push_back(static_cast<float>(deviceNumber(sequence[k], call)));
    return numbers;
}

Eigen::Matrix4d embed(const Eigen::Matrix3d &rotation) {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = rotation;
    return matrix;
}

// Uses the closed form for a rotation R and translation t: the inverse has R transposed as its
// rotation and minus R transposed times t as its translation. This holds only if the 3 x 3 block
// is a pure rotation. With R the identity and t = (0.05, 0, 0), the translation becomes (-0.05, 0,
// 0).
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &aToB) {
    Eigen::Matrix4d bToA = Eigen::Matrix4d::Identity();
    bToA.topLeftCorner<3, 3>() = aToB.topLeftCorner<3, 3>().transpose();
    bToA.topRightCorner<3, 1>() = -aToB.topLeftCorner<3, 3>().transpose() * aToB.topRightCorner<3, 1>();
    return bToA;
}

// The device's calibration handler, its calls named in errors with their
// arguments.
class Handler {
public:
    explicit Handler(py::object handler) : handler(std::move(handler)) {}

    std::string boardName() const {
        const py::dict json(depthaiCall(handler, "eepromToJson"));
        // A missing boardName yields the empty default, which board() treats as an unknown board;
        // a value that cannot be cast to text ends in the error below.
        const py::object name = json.attr("get")("boardName", "");
        try {
            return name.cast<std::string>();
        } catch (const py::cast_error &) {
            throw py::cast_error("eepromToJson() returned a boardName of type '" + typeName(name) + "'");
        }
    }

    // Source to destination camera, translation turned from the device's
    // centimetres into metres (in single precision, as the device's
    // numbers are).
    Eigen::Matrix4d extrinsics(const char *source, const char *destination) const {
        const std::string call = std::string("getCameraExtrinsics(") + source + ", " + destination + ")";
        Eigen::Matrix4d matrix =
            deviceMatrix<4>(depthaiCall(handler, "getCameraExtrinsics", socket(source), socket(destination)), call);
        // Scales only the fourth column of the top three rows: 7.5 becomes about 0.075, and the
        // rotation stays as it was.
        for (int r = 0; r < 3; ++r) matrix(r, 3) = static_cast<double>(static_cast<float>(matrix(r, 3)) * 0.01f);
        return matrix;
    }

    Eigen::Matrix4d rectification(const char *method) const {
        return embed(deviceMatrix<3>(depthaiCall(handler, method), std::string(method) + "()"));
    }

    // Focal lengths and principal point are in pixels, so the matrix fits only pictures of the
    // size passed here; callers must store the same size beside it.
    Eigen::Matrix3d intrinsics(const char *source, ImageSize size) const {
        const std::string call = std::string("getCameraIntrinsics(") + source + ", " + std::to_string(size.width) +
            ", " + std::to_string(size.height) + ")";
        return deviceMatrix<3>(
            depthaiCall(handler, "getCameraIntrinsics", socket(source), size.width, size.height), call);
    }

    std::vector<float> distortion(const char *source) const {
        const std::string call = std::string("getDistortionCoefficients(") + source + ")";
        return deviceNumbers(depthaiCall(handler, "getDistortionCoefficients", socket(source)), call);
    }

private:
    static py::object socket(const char *name) { return depthaiValue(std::string("CameraBoardSocket.") + name); }

    py::object handler;
};

// One camera object of the text. Without coefficients the model is
// "pinhole".
struct CameraEntry {
    Eigen::Matrix3d intrinsics;
    ImageSize size;
    const char *transformKey;
    Eigen::Matrix4d transform;
    // An empty vector differs from no value: it still selects "brown-conrady", written as eight
    // zeros with a warning.
    std::optional<std::vector<float>> coefficients;
};

// The engine's "brown-conrady" takes exactly 8 coefficients (k1, k2, p1, p2,
// k3, k4, k5, k6); devices store 14 (the thin-prism and tilt terms after
// them), which are zero on a device the model fits.
void writeDistortion(CompactJsonWriter &writer, const std::vector<float> &coefficients) {
    constexpr std::size_t kCount = 8;
    const long count = static_cast<long>(coefficients.size());
    if (coefficients.size() < kCount) {
        sdkWarning("Expected 8 distortion coefficients, but got %ld. Appending 0s...", count);
    } else {
        // Looks only at the values that will be cut off. Fourteen coefficients with zeros from
        // index 8 on pass silently; a non-zero one there warns, and the break keeps the warning
        // from repeating.
        for (std::size_t k = kCount; k < coefficients.size(); ++k) {
            if (coefficients[k] != 0.0f) {
                sdkWarning("Unsupported number of distortion coefficients (%ld), tracking quality is impaired!",
                    count);
                break;
            }
        }
    }
    writer.key("model");
    writer.text("brown-conrady");
    writer.key("distortionCoefficients");
    writer.beginArray();
    for (std::size_t k = 0; k < kCount; ++k) {
        // Eight numbers are written whatever the input: five coefficients are followed by three
        // zeros, and of 14 the first eight are taken.
        writer.number(k < coefficients.size() ? static_cast<double>(coefficients[k]) : 0.0);
    }
    writer.endArray();
}

void writeCamera(CompactJsonWriter &writer, const CameraEntry &entry) {
    writer.beginObject();
    writer.key("focalLengthX");
    writer.number(entry.intrinsics(0, 0));
    writer.key("focalLengthY");
    writer.number(entry.intrinsics(1, 1));
    writer.key("principalPointX");
    writer.number(entry.intrinsics(0, 2));
    writer.key("principalPointY");
    writer.number(entry.intrinsics(1, 2));
    writer.key("imageWidth");
    writer.integer(entry.size.width);
    writer.key("imageHeight");
    writer.integer(entry.size.height);
    writer.key(entry.transformKey);
    writer.matrix(entry.transform);
    if (entry.coefficients) {
        writeDistortion(writer, *entry.coefficients);
    } else {
        writer.key("model");
        writer.text("pinhole");
    }
    writer.endObject();
}

Eigen::Matrix4d toEigen(const Matrix4d &m) {
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix(r, c) = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    return matrix;
}

} // namespace

DeviceCalibration convertDeviceCalibration(const Configuration &configuration, const Matrix4d &imuToCameraLeft,
    const pybind11::object &device) {
    const Configuration &c = configuration;
    const bool rae = c.isRae();
    const char *left = "CAM_B";
    const char *right = "CAM_C";
    if (rae && c.useRaeBackCameras()) {
        left = "CAM_D";
        right = "CAM_E";
    }
    // A rae device has the left camera as primary whatever useStereo says; on others the right
    // camera is primary unless stereo is on.
    const bool leftPrimary = rae || c.useStereo;
    const char *const colorSocket = "CAM_A";
    const std::string colorResolutionText = rae ? "720p" : "1080p";

    const Handler handler(depthaiCall(device, "readCalibration"));
    const Eigen::Matrix4d leftToRight = handler.extrinsics(left, right);

    Eigen::Matrix4d imuToLeft;
    // A zero corner means "not set"; anything else, NaN included, is the
    // caller's transform.
    if (imuToCameraLeft[3][3] != 0.0) {
        imuToLeft = toEigen(imuToCameraLeft);
        if (!imuToLeft.allFinite()) throw sdkError("imuToCameraLeft holds a number that is not finite");
    } else {
        imuToLeft = board(handler.boardName()).imuToLeft;
    }
    // Goes from IMU to left, then from left to right. It needs the unrectified imuToLeft, because
    // leftToRight relates the cameras before rectification; computed after the block below, it
    // would mix the two frames.
    Eigen::Matrix4d imuToRight = leftToRight * imuToLeft;

    const bool rectified = c.rectified();
    Eigen::Matrix4d leftRectification = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d rightRectification = Eigen::Matrix4d::Identity();
    if (rectified) {
        leftRectification = handler.rectification("getStereoLeftRectificationRotation");
        rightRectification = handler.rectification("getStereoRightRectificationRotation");
        imuToLeft = leftRectification * imuToLeft;
        imuToRight = rightRectification * imuToRight;
    }

    const char *primary = leftPrimary ? left : right;
    const char *secondary = leftPrimary ? right : left;
    const Eigen::Matrix4d &imuToPrimary = leftPrimary ? imuToLeft : imuToRight;
    const Eigen::Matrix4d &imuToSecondary = leftPrimary ? imuToRight : imuToLeft;

    DeviceCalibration result;
    if (rae) {
        sdkWarning("Setting color->primary calibration to identity matrix!");
        result.colorToPrimary = Eigen::Matrix4d::Identity();
    } else {
        result.colorToPrimary = handler.extrinsics(colorSocket, primary);
    }
    if (rectified) {
        // The colour pose must end in the same rectified frame as imuToPrimary. On a rae device
        // the identity set above thus becomes the left rectification rotation.
        result.colorToPrimary = (leftPrimary ? leftRectification : rightRectification) * result.colorToPrimary;
    }

    const MonoResolution mono = monoResolution(c.inputResolution);
    const ColorResolution color = colorResolution(colorResolutionText, mono.height);
    result.monoSize = {mono.width, mono.height};
    result.monoResolution = mono.value;
    result.colorSensorSize = {color.sensorWidth, color.sensorHeight};
    result.colorResolution = color.value;
    // The colour intrinsics below are requested for this size, so it has to be settled before
    // them.
    result.colorSize = c.useColor ? ImageSize{color.previewWidth, color.previewHeight} : result.colorSensorSize;
    result.depthScale = 0.001;

    result.colorDistortion = handler.distortion(colorSocket);
    if (rae) {
        sdkWarning("Setting color camera intrinsics to identity matrix!");
        result.colorIntrinsics = Eigen::Matrix3d::Identity();
    } else {
        const Eigen::Matrix3d k = handler.intrinsics(colorSocket, result.colorSize);
        // Takes over the focal lengths and principal point and fixes the other elements, so a skew
        // term from the device does not carry over.
        result.colorIntrinsics << k(0, 0), 0, k(0, 2), 0, k(1, 1), k(1, 2), 0, 0, 1;
    }

    // Rectified pictures share the right camera's intrinsics and have no
    // distortion left.
    const auto monoEntry = [&](const char *socket, const Eigen::Matrix4d &imuToCamera) {
        CameraEntry entry{handler.intrinsics(rectified ? right : socket, result.monoSize), result.monoSize,
            "imuToCamera", imuToCamera, std::nullopt};
        if (!rectified) entry.coefficients = handler.distortion(socket);
        return entry;
    };

    CompactJsonWriter writer;
    writer.beginObject();
    writer.key("cameras");
    writer.beginArray();
    if (c.useColor) {
        // Chains IMU to primary with primary to colour. With rectification on, both factors
        // contain the same rotation R, which cancels: inverse(R * C) * R * P equals inverse(C) *
        // P. The colour pose is therefore that of the unrectified colour camera.
        const Eigen::Matrix4d imuToColor = rigidInverse(result.colorToPrimary) * imuToPrimary;
        writeCamera(writer, CameraEntry{handler.intrinsics(colorSocket, result.colorSize), result.colorSize,
                                "imuToCamera", imuToColor, handler.distortion(colorSocket)});
        writeCamera(writer, monoEntry(primary, imuToPrimary));
        // The colour camera is first in the list and so is the primary now. The reset has to wait
        // until imuToColor has been computed from the old value.
        result.colorToPrimary = Eigen::Matrix4d::Identity();
        writer.endArray();
    } else {
        writeCamera(writer, monoEntry(primary, imuToPrimary));
        writeCamera(writer, monoEntry(secondary, imuToSecondary));
        writer.endArray();
        writer.key("auxiliary");
        writer.beginArray();
        // This pose is relative to the primary camera, not the IMU, hence the different transform
        // key.
        writeCamera(writer, CameraEntry{result.colorIntrinsics, result.colorSize, "rgbToPrimary",
                                result.colorToPrimary, result.colorDistortion});
        writer.endArray();
    }
    // The key is left out altogether when no position is configured; a coordinate that is not
    // finite makes number() throw under this key.
    if (c.imuToGnss) {
        writer.key("imuToGnss");
        writer.beginArray();
        writer.number(c.imuToGnss->x);
        writer.number(c.imuToGnss->y);
        writer.number(c.imuToGnss->z);
        writer.endArray();
    }
    writer.endObject();
    result.calibrationJson = writer.str();
    return result;
}

} // namespace daiPlugin
} // namespace velmora
