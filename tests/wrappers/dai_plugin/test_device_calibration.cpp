// The device calibration conversion: every mode as one table over a
// calibration handler made by hand (calibration_devices.py), its transforms
// against products written with numpy, its text checked for key order and
// whitespace and built into an engine; the rendered capture's device
// calibration against the capture's true cameras (Eigen); device answers of
// the wrong shape or value; numbers of the caller that are not finite.

#include "device_calibration.hpp"

#include "sample/device_capture.hpp"
#include "support/embedded_python.hpp"
#include "support/log_capture.hpp"
#include "synthetic/rig_calibration.hpp"

#include <velmora/vio.hpp>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_device_calibration {

namespace py = pybind11;

namespace {

using velmora::daiPlugin::Configuration;
using velmora::daiPlugin::DeviceCalibration;
using velmora::daiPlugin::ImageSize;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Needs a running interpreter. Repeated calls are cheap because Python's import returns the module
// it has already loaded, so no Python object has to be kept in a C++ static that would outlive the
// interpreter.
py::module_ devices() { return py::module_::import("calibration_devices"); }

// Reads a nested Python sequence by way of vectors. The bounds-checked at() turns a missing row or
// column into an exception, while anything beyond N rows or columns is ignored, so the result is
// no proof of the shape.
template <int N>
Eigen::Matrix<double, N, N> eigenOf(py::handle nested) {
    const auto rows = nested.cast<std::vector<std::vector<double>>>();
    Eigen::Matrix<double, N, N> matrix;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) matrix(r, c) = rows.at(r).at(c);
    return matrix;
}

// The same for parsed text: at() throws on a missing entry and get<double>() throws on an entry
// that is no number. Whole numbers such as 0 and 1 are converted to double.
template <int N>
Eigen::Matrix<double, N, N> eigenOf(const Json &nested) {
    Eigen::Matrix<double, N, N> matrix;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) matrix(r, c) = nested.at(r).at(c).get<double>();
    return matrix;
}

// The expected transforms are computed on the Python side from an expression such as "R_L @
// A_TO_L", so the C++ conversion is never compared with its own arithmetic.
Eigen::Matrix4d reference(const std::string &expression) {
    return eigenOf<4>(devices().attr("reference")(expression));
}

// Turns an expected matrix into the row-major nested array that convertDeviceCalibration takes
// from its caller.
velmora::Matrix4d arrayOf(const Eigen::Matrix4d &m) {
    velmora::Matrix4d result{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) result[r][c] = m(r, c);
    return result;
}

// Six significant digits, as the text writes numbers; entries of a
// transform or of an intrinsic matrix are measured against a scale of 1.
void expectSixDigits(double written, double expected, const std::string &what) {
    // Rounding to six significant digits moves a number by at most 5e-6 of its size: 457.123456 is
    // written as 457.123, which is 0.000456 off where 0.0023 is allowed. Below 1 the bound stays
    // at 5e-6 absolute, so an entry that should be 0 may carry rounding noise.
    EXPECT_NEAR(written, expected, 5e-6 * std::max(1.0, std::fabs(expected))) << what;
}

void expectMatrix(const Json &written, const Eigen::Matrix4d &expected, double tolerance, const std::string &what) {
    // A wrong shape ends this function before at() could throw. The assertion returns from this
    // function only, so the caller goes on with its remaining checks.
    ASSERT_TRUE(written.is_array() && written.size() == 4) << what;
    for (int r = 0; r < 4; ++r) {
        ASSERT_TRUE(written.at(r).is_array() && written.at(r).size() == 4) << what;
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(written.at(r).at(c).get<double>(), expected(r, c), tolerance)
                << what << " (" << r << ", " << c << ")";
        }
    }
}

// Gives the keys in the order of the text, which works because Json is the ordered variant. The
// default nlohmann object sorts its keys, and a comparison of key order would then say nothing.
Lines keysOf(const Json &object) {
    Lines keys;
    for (auto item = object.begin(); item != object.end(); ++item) keys.push_back(item.key());
    return keys;
}

// An engine takes the text without a word.
void expectAnEngineWithoutWarnings(const std::string &text, const Configuration &configuration, ImageSize tracking) {
    // Declared outside the lambda so that the engine outlives the capture. The captured text is
    // complete once the lambda has returned, so it holds what building the engine writes and
    // nothing from its destruction.
    std::unique_ptr<velmora::Vio> vio;
    const std::string err = velmora_test::captureOutput([&] {
        try {
            vio = velmora::Vio::builder()
                      .setCalibrationJSONScaled(text, tracking.width, tracking.height)
                      .setConfigurationYAML(configuration.generateVioConfigurationYaml())
                      .build();
        } catch (const std::exception &error) {
            // The exception is turned into a test failure inside the lambda, so it doesn't pass
            // through the capture helper. The pointer then stays null and the check below fails
            // too.
            ADD_FAILURE() << "no engine: " << error.what() << "\n" << text;
        }
    }).err;
    EXPECT_NE(vio, nullptr);
    vio.reset();
    EXPECT_EQ(err, "") << text;
}

// ---------------------------------------------------------------------------
// The hand-made calibration

struct CameraExpectation {
    // The socket whose intrinsics the entry has (at the colour size for
    // CAM_A, else at the mono size).
    const char *intrinsics;
    // numpy expression of the entry's transform (calibration_devices.reference).
    const char *transform;
    // The socket whose coefficients a "brown-conrady" entry has; none for
    // "pinhole".
    const char *coefficients;
};

// One row gives a configuration and a device, and then everything the conversion must produce from
// them. A row with an error is compared on warnings, error and calls only; its cameras, sizes and
// transforms are not read.
struct ConversionCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    // Board name on the device; none: eepromToJson has no "boardName".
    const char *board;
    // Coefficient kinds by socket, over the handler's defaults (CAM_A and
    // CAM_C 14 ending in six zeros, the others 8).
    std::map<std::string, std::string> kinds;
    // True passes the module's USER matrix as imuToCameraLeft. False passes an all-zero matrix,
    // which the conversion takes as not given and then goes by the board name.
    bool userImuToLeft;
    // In the order of the text. The first entry is the primary camera, the one that colorToPrimary
    // and the auxiliary camera's transform refer to.
    std::vector<CameraExpectation> cameras;
    std::optional<CameraExpectation> auxiliary;
    // Expression for the matrix in the result, which exists in all modes. It equals the auxiliary
    // entry's transform when there is one, and is the identity "I" when the colour camera is
    // itself the primary.
    const char *colorToPrimary;
    ImageSize monoSize;
    // The size at which the colour camera is described: the full sensor when it is only auxiliary,
    // the preview when it tracks.
    ImageSize colorSize;
    std::string warnings;
    // Empty when converted.
    std::string error;
    // The handler's calls in order; not checked when empty.
    Lines calls;
    // The end of the text; not checked when empty.
    std::string textEnd;
};

// The previews keep the sensor's 16:9 shape at the width of the mono image: 1920 x 1080 divided by
// 3 is 640 x 360, and divided by 1.5 it is 1280 x 720. They are therefore less high than the mono
// images of 400 and 800 rows.
const ImageSize k400{640, 400};
const ImageSize k800{1280, 800};
const ImageSize kColorSensor{1920, 1080};
const ImageSize kPreview400{640, 360};
const ImageSize kPreview800{1280, 720};

// The end of the warning, after the board name. It has to stay above the table, since the rows
// append it while the table is initialized and objects of one source file are initialized in the
// order of their definitions.
const std::string kUnknownBoard =
    "\nyou may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)\n";

// The products apply from right to left: "R_R @ L_TO_R @ OAK" goes from the IMU to CAM_B, on to
// CAM_C, and then applies the right rectification. Rectified entries take CAM_C's intrinsics
// whichever side they describe and have no coefficients; unrectified ones keep the values of their
// own socket. Where calls are listed, repeated queries count as well, so a conversion that saved
// one of the two equal CAM_C queries would fail the row.
const std::vector<ConversionCase> kConversionCases = {
    {"stereo defaults on an OAK-D-S2: rectified pinholes with the right camera's intrinsics",
        [](Configuration &) {}, "OAK-D-S2", {}, false,
        {{"CAM_C", "R_L @ OAK", nullptr}, {"CAM_C", "R_R @ L_TO_R @ OAK", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor, "", "",
        {"getCameraExtrinsics(CAM_B, CAM_C)", "eepromToJson()", "getStereoLeftRectificationRotation()",
            "getStereoRightRectificationRotation()", "getCameraExtrinsics(CAM_A, CAM_B)",
            "getDistortionCoefficients(CAM_A)", "getCameraIntrinsics(CAM_A, 1920, 1080)",
            "getCameraIntrinsics(CAM_C, 640, 400)", "getCameraIntrinsics(CAM_C, 640, 400)"},
        ""},
    {"mono: the right camera first, both with their own intrinsics and coefficients",
        [](Configuration &c) { c.useStereo = false; }, "DM9098", {}, false,
        {{"CAM_C", "L_TO_R @ OAK", "CAM_C"}, {"CAM_B", "OAK", "CAM_B"}}, CameraExpectation{"CAM_A", "A_TO_R", "CAM_A"},
        "A_TO_R", k400, kColorSensor, "", "", {}, ""},
    {"mono rectified: the right camera's rotation for the primary and the colour camera",
        [](Configuration &c) {
            // With rectification the frame of the primary camera is turned by R_R, so the colour
            // camera's transform needs the same R_R in front of A_TO_R. Without it the two would
            // refer to different frames of the same camera.
            c.useStereo = false;
            c.forceRectified = true;
        },
        "BW1098OBC", {}, false, {{"CAM_C", "R_R @ L_TO_R @ BW", nullptr}, {"CAM_C", "R_L @ BW", nullptr}},
        CameraExpectation{"CAM_A", "R_R @ A_TO_R", "CAM_A"}, "R_R @ A_TO_R", k400, kColorSensor, "", "", {}, ""},
    {"stereo forced unrectified",
        [](Configuration &c) {
            // Without rectification no rotation appears in any transform, and CAM_B returns to its
            // own intrinsics and coefficients instead of borrowing CAM_C's.
            c.useFeatureTracker = false;
            c.forceUnrectified = true;
        },
        "OAK-D-S2", {}, false, {{"CAM_B", "OAK", "CAM_B"}, {"CAM_C", "L_TO_R @ OAK", "CAM_C"}},
        CameraExpectation{"CAM_A", "A_TO_L", "CAM_A"}, "A_TO_L", k400, kColorSensor, "", "", {}, ""},
    {"imuToCameraLeft beats any board, known or not", [](Configuration &) {}, "NO-SUCH-BOARD", {}, true,
        {{"CAM_C", "R_L @ USER", nullptr}, {"CAM_C", "R_R @ L_TO_R @ USER", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor, "", "",
        {"getCameraExtrinsics(CAM_B, CAM_C)", "getStereoLeftRectificationRotation()",
            "getStereoRightRectificationRotation()", "getCameraExtrinsics(CAM_A, CAM_B)",
            "getDistortionCoefficients(CAM_A)", "getCameraIntrinsics(CAM_A, 1920, 1080)",
            "getCameraIntrinsics(CAM_C, 640, 400)", "getCameraIntrinsics(CAM_C, 640, 400)"},
        ""},
    {"5 coefficients are warned about and padded, 14 ending in zeros cut silently",
        [](Configuration &c) { c.useStereo = false; }, "OAK-D-S2", {{"CAM_B", "5"}, {"CAM_C", "14"}}, false,
        {{"CAM_C", "L_TO_R @ OAK", "CAM_C"}, {"CAM_B", "OAK", "CAM_B"}}, CameraExpectation{"CAM_A", "A_TO_R", "CAM_A"},
        "A_TO_R", k400, kColorSensor,
        "Velmora SDK: WARN: Expected 8 distortion coefficients, but got 5. Appending 0s...\n", "", {}, ""},
    {"14 coefficients not ending in zeros are cut with a warning",
        [](Configuration &c) {
            // "14+" stands for 14 coefficients that don't end in zeros, so cutting them to eight
            // loses terms and has to be reported. Here the long list belongs to the auxiliary
            // camera, so its coefficients are shown to be checked as those of the tracking cameras
            // are.
            c.forceUnrectified = true;
            c.useFeatureTracker = false;
        },
        "OAK-D-S2",
        {{"CAM_A", "14+"}}, false, {{"CAM_B", "OAK", "CAM_B"}, {"CAM_C", "L_TO_R @ OAK", "CAM_C"}},
        CameraExpectation{"CAM_A", "A_TO_L", "CAM_A"}, "A_TO_L", k400, kColorSensor,
        "Velmora SDK: WARN: Unsupported number of distortion coefficients (14), tracking quality is impaired!\n", "",
        {}, ""},
    {"the colour camera tracks beside one mono camera: no auxiliary, colour-to-primary the identity",
        [](Configuration &c) {
            // The colour camera's pose comes by way of the left one: OAK leads from the IMU to
            // CAM_B, and inv(A_TO_L) leads from there back to CAM_A. CAM_C follows as the second
            // camera although stereo is off.
            c.useStereo = false;
            c.useColor = true;
        },
        "OAK-D-S2", {}, false, {{"CAM_A", "inv(A_TO_L) @ OAK", "CAM_A"}, {"CAM_C", "L_TO_R @ OAK", "CAM_C"}},
        std::nullopt, "I", k400, kPreview400, "", "", {}, ""},
    {"RGB-D: the colour camera before the rectified left one",
        [](Configuration &c) { c.useColor = true; }, "OAK-D-S2", {}, false,
        {{"CAM_A", "inv(A_TO_L) @ OAK", "CAM_A"}, {"CAM_C", "R_L @ OAK", nullptr}}, std::nullopt, "I", k400,
        kPreview400, "", "", {}, ""},
    {"800p with the colour camera tracking",
        [](Configuration &c) {
            // Both sizes double against the 400p rows, 640 x 400 to 1280 x 800 and 640 x 360 to
            // 1280 x 720. The intrinsics have to follow, while the transforms stay the same.
            c.useStereo = false;
            c.useColor = true;
            c.inputResolution = "800p";
        },
        "OAK-D-S2", {}, false, {{"CAM_A", "inv(A_TO_L) @ OAK", "CAM_A"}, {"CAM_C", "L_TO_R @ OAK", "CAM_C"}},
        std::nullopt, "I", k800, kPreview800, "", "", {}, ""},
    {"imuToGnss ends the text",
        [](Configuration &c) { c.imuToGnss = std::make_shared<velmora::Vector3d>(velmora::Vector3d{0.1, 0, -0.2}); },
        "OAK-D-S2", {}, false, {{"CAM_C", "R_L @ OAK", nullptr}, {"CAM_C", "R_R @ L_TO_R @ OAK", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor, "", "", {},
        "]}],\"imuToGnss\":[0.1,0,-0.2]}"},
    {"an unknown board is warned about and gets the BW matrix", [](Configuration &) {}, "OAK-1-W", {}, false,
        {{"CAM_C", "R_L @ BW", nullptr}, {"CAM_C", "R_R @ L_TO_R @ BW", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor,
        "Velmora SDK: WARN: unrecoginzed OAK board name 'OAK-1-W'" + kUnknownBoard, "", {}, ""},
    {"no board name at all", [](Configuration &) {}, nullptr, {}, false,
        {{"CAM_C", "R_L @ BW", nullptr}, {"CAM_C", "R_R @ L_TO_R @ BW", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor,
        "Velmora SDK: WARN: unrecoginzed OAK board name ''" + kUnknownBoard, "", {}, ""},
    {"a RAE board without isRae", [](Configuration &) {}, "RAE-V1", {}, false,
        {{"CAM_C", "R_L @ RAE", nullptr}, {"CAM_C", "R_R @ L_TO_R @ RAE", nullptr}},
        CameraExpectation{"CAM_A", "R_L @ A_TO_L", "CAM_A"}, "R_L @ A_TO_L", k400, kColorSensor, "", "", {}, ""},
    {"isRae: its colour resolution 720p is refused",
        [](Configuration &c) { c.internalParameters["isRae"] = "true"; }, "RAE-V1", {}, false, {}, std::nullopt, "",
        {}, {}, "Velmora SDK: WARN: Setting color->primary calibration to identity matrix!\n",
        "Velmora SDK:  error: invalid or unsupported color input resolution 720p",
        {"getCameraExtrinsics(CAM_B, CAM_C)", "eepromToJson()", "getStereoLeftRectificationRotation()",
            "getStereoRightRectificationRotation()"},
        ""},
    {"isRae with the back cameras",
        [](Configuration &c) {
            // Written with a capital here and in lower case in the row above; both spellings have
            // to switch the mode on. The back cameras show in the first call, which asks for CAM_D
            // and CAM_E instead of CAM_B and CAM_C.
            c.internalParameters["isRae"] = "True";
            c.internalParameters["useRaeBackCameras"] = "true";
        },
        "RAE-V1", {}, false, {}, std::nullopt, "", {}, {},
        "Velmora SDK: WARN: Setting color->primary calibration to identity matrix!\n",
        "Velmora SDK:  error: invalid or unsupported color input resolution 720p",
        {"getCameraExtrinsics(CAM_D, CAM_E)", "eepromToJson()", "getStereoLeftRectificationRotation()",
            "getStereoRightRectificationRotation()"},
        ""},
    {"an unknown mono resolution", [](Configuration &c) { c.inputResolution = "720p"; }, "OAK-D-S2", {}, false, {},
        std::nullopt, "", {}, {}, "", "Velmora SDK:  error: invalid or unsupported mono input resolution 720p", {},
        ""},
};

// Checks one entry of "cameras" or "auxiliary". The two kinds differ only in the name of their
// transform, imuToCamera or rgbToPrimary, which the caller passes along with the size that the
// intrinsics must be scaled to.
void checkCamera(const Json &written, const CameraExpectation &expected, ImageSize size, const char *transformKey,
    const py::object &handler, const std::string &what) {
    Lines keys = {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY", "imageWidth", "imageHeight",
        transformKey, "model"};
    if (expected.coefficients) keys.push_back("distortionCoefficients");
    // Compares the whole list, so a missing key, an extra one or a changed order fails, and so do
    // coefficients on a pinhole.
    EXPECT_EQ(keysOf(written), keys) << what;

    const Eigen::Matrix3d k =
        eigenOf<3>(devices().attr("intrinsics")(expected.intrinsics, size.width, size.height));
    expectSixDigits(written.at("focalLengthX").get<double>(), k(0, 0), what + " fx");
    expectSixDigits(written.at("focalLengthY").get<double>(), k(1, 1), what + " fy");
    expectSixDigits(written.at("principalPointX").get<double>(), k(0, 2), what + " ppx");
    expectSixDigits(written.at("principalPointY").get<double>(), k(1, 2), what + " ppy");
    // The parser keeps 640 and 640.0 apart as integer and floating point, so this holds the text
    // to writing the width without a fraction.
    EXPECT_TRUE(written.at("imageWidth").is_number_integer()) << what;
    EXPECT_EQ(written.at("imageWidth").get<double>(), size.width) << what;
    EXPECT_EQ(written.at("imageHeight").get<double>(), size.height) << what;
    expectMatrix(written.at(transformKey), reference(expected.transform), 5e-6, what + " " + transformKey);

    // A pinhole has nothing further to compare: the key list above has already shown that it
    // carries no coefficients.
    if (!expected.coefficients) {
        EXPECT_EQ(written.at("model"), "pinhole") << what;
        return;
    }
    EXPECT_EQ(written.at("model"), "brown-conrady") << what;
    // Asked of the handler, not of the row, because the row names only the sockets that differ
    // from the defaults.
    const py::object kind = handler.attr("kinds")[py::str(expected.coefficients)];
    const auto coefficients =
        devices().attr("written_coefficients")(expected.coefficients, kind).cast<std::vector<double>>();
    const Json &list = written.at("distortionCoefficients");
    // The text has eight coefficients whatever the device gave: five are filled up with three
    // zeros, fourteen are cut. The assertion also keeps the loop within the list; the reference
    // list is indexed unchecked and must hold at least eight.
    ASSERT_EQ(list.size(), 8u) << what;
    for (std::size_t i = 0; i < 8; ++i) expectSixDigits(list.at(i).get<double>(), coefficients[i], what + " k");
}

// Runs one row: builds the device, converts, compares the warnings, error and calls, and then
// takes the text apart and checks the other fields of the result. The last step feeds the text to
// a real engine.
void checkConversion(const ConversionCase &row) {
    py::dict kinds;
    for (const auto &[socket, kind] : row.kinds) kinds[py::str(socket)] = kind;
    // A null board becomes None, which makes the device answer without a "boardName". The inner
    // cast to py::object gives both branches of the conditional a common type.
    py::object device = devices().attr("device")(row.board ? py::object(py::str(row.board)) : py::none(), kinds);
    const py::object handler = device.attr("handler");
    Configuration configuration;
    row.configure(configuration);
    // Value-initialized to zeros, which stands for no matrix from the caller.
    velmora::Matrix4d imuToLeft{};
    if (row.userImuToLeft) imuToLeft = arrayOf(eigenOf<4>(devices().attr("USER").attr("tolist")()));

    // Only the conversion runs between here and GetCapturedStderr, so the text compared below is
    // exactly what it wrote, including what came before an exception.
    testing::internal::CaptureStderr();
    std::string error;
    DeviceCalibration result;
    try {
        result = velmora::daiPlugin::convertDeviceCalibration(configuration, imuToLeft, device);
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    // Compared before the return for failed rows, because a conversion can warn first and then
    // fail, as the isRae rows do.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warnings);
    EXPECT_EQ(error, row.error);
    if (!row.calls.empty()) {
        // Read before the checks below put questions of their own to the module, so the list shows
        // what the conversion asked, in its order.
        const Lines calls = devices().attr("calls")(device).cast<Lines>();
        EXPECT_EQ(calls, row.calls);
    }
    // After an error the result is still the empty one made above, and its text could not be
    // parsed.
    if (!row.error.empty()) return;

    const std::string &text = result.calibrationJson;
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    if (!row.textEnd.empty()) {
        // The sizes are unsigned: for a text shorter than textEnd the difference below would wrap
        // round and substr would throw.
        ASSERT_GE(text.size(), row.textEnd.size());
        EXPECT_EQ(text.substr(text.size() - row.textEnd.size()), row.textEnd);
    }
    const Json document = Json::parse(text);
    // The auxiliary camera and imuToGnss appear only when there is something to write, in this
    // order; an empty or null entry would count as an extra key.
    Lines rootKeys = {"cameras"};
    if (row.auxiliary) rootKeys.push_back("auxiliary");
    if (configuration.imuToGnss) rootKeys.push_back("imuToGnss");
    EXPECT_EQ(keysOf(document), rootKeys);

    const Json &cameras = document.at("cameras");
    // Guards the indexing of row.cameras in the loop, which has no bounds check of its own.
    ASSERT_EQ(cameras.size(), row.cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraExpectation &expected = row.cameras[i];
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address.
        const ImageSize size = std::string(expected.intrinsics) == "CAM_A" ? row.colorSize : row.monoSize;
        checkCamera(cameras[i], expected, size, "imuToCamera", handler, "camera " + std::to_string(i));
    }
    if (row.auxiliary) {
        ASSERT_EQ(document.at("auxiliary").size(), 1u);
        checkCamera(document.at("auxiliary")[0], *row.auxiliary, row.colorSize, "rgbToPrimary", handler, "auxiliary");
    }
    if (configuration.imuToGnss) {
        // The numbers are fixed here, so any row that sets imuToGnss has to use 0.1, 0 and -0.2.
        EXPECT_EQ(document.at("imuToGnss"), Json::parse("[0.1,0,-0.2]"));
    }

    // What the session keeps besides the text.
    EXPECT_LT((result.colorToPrimary - reference(row.colorToPrimary)).cwiseAbs().maxCoeff(), 1e-6);
    // Also scaled to the colour size of the mode, so for a tracking colour camera these are the
    // intrinsics of the preview. The tolerance of 1e-4 is above the step between neighbouring
    // 32-bit floats near 1000, about 6.1e-5.
    const Eigen::Matrix3d colorIntrinsics =
        eigenOf<3>(devices().attr("intrinsics")("CAM_A", row.colorSize.width, row.colorSize.height));
    EXPECT_LT((result.colorIntrinsics - colorIntrinsics).cwiseAbs().maxCoeff(), 1e-4);
    std::vector<float> colorDistortion;
    const py::object colorKind = handler.attr("kinds")["CAM_A"];
    // These are the coefficients as the device gave them, not the eight of the text: a camera with
    // 14 keeps all 14 here. Exact equality is possible because both sides are the same numbers
    // narrowed to float.
    for (double c : devices().attr("coefficients")("CAM_A", colorKind).cast<std::vector<double>>()) {
        colorDistortion.push_back(static_cast<float>(c));
    }
    EXPECT_EQ(result.colorDistortion, colorDistortion);
    EXPECT_EQ(result.monoSize.width, row.monoSize.width);
    EXPECT_EQ(result.monoSize.height, row.monoSize.height);
    EXPECT_EQ(result.colorSize.width, row.colorSize.width);
    EXPECT_EQ(result.colorSize.height, row.colorSize.height);
    // The sensor's size stays at 1920 x 1080 in every mode, also where colorSize is only the
    // preview.
    EXPECT_EQ(result.colorSensorSize.width, 1920);
    EXPECT_EQ(result.colorSensorSize.height, 1080);
    // The mono resolution is kept as the dotted name of a Python enum value. The table uses
    // heights of 400 and 800 only, so anything but 400 means 800 here.
    EXPECT_EQ(result.monoResolution, "MonoCameraProperties.SensorResolution.THE_" +
            std::string(row.monoSize.height == 400 ? "400" : "800") + "_P");
    EXPECT_EQ(result.colorResolution, "ColorCameraProperties.SensorResolution.THE_1080_P");
    EXPECT_EQ(result.depthScale, 0.001);

    // The engine is given the image size of the primary camera, which is the colour camera
    // whenever useColor is set.
    expectAnEngineWithoutWarnings(text, configuration, configuration.useColor ? row.colorSize : row.monoSize);
}

// One test for the table: the rows share the interpreter's imports.
TEST(DeviceCalibration, EveryModeGivesTheCamerasTheReferencesGive) {
    // A fatal assertion leaves only checkConversion, so the remaining rows still run, and the
    // trace names the row in each failure.
    for (const ConversionCase &row : kConversionCases) {
        SCOPED_TRACE(row.name);
        checkConversion(row);
    }
}

// ---------------------------------------------------------------------------
// The rendered capture

TEST(DeviceCalibration, TheRenderedCapturesDeviceCalibrationGivesItsTrueCameras) {
    const sample::DeviceRig rig = sample::makeDeviceRig("400p");
    // The order given here sets the indices used in the rest of this test: 0 is left, 1 is right
    // and 2 is colour.
    const Json truth = Json::parse(velmora_test::rigCalibrationJson({rig.left, rig.right, rig.color}));
    const Json &trueCameras = truth.at("cameras");
    ASSERT_EQ(trueCameras.size(), 3u);
    // The two tuples are the image sizes of the mono cameras and of the colour preview.
    py::object device = devices().attr("stored_calibration_device")(
        sample::deviceCalibrationJson(rig), py::make_tuple(640, 400), py::make_tuple(640, 360));
    // The board name decides which IMU transform the conversion uses, so the comparison with the
    // true poses depends on it. The std::string makes the check compare text instead of addresses.
    ASSERT_EQ(sample::kDeviceBoardName, std::string("OAK-D-S2"));

    const auto imuToCamera = [&](std::size_t camera) { return eigenOf<4>(trueCameras.at(camera).at("imuToCamera")); };
    // The scale applies to everything measured in pixels: with 3, a 640 x 360 image becomes 1920 x
    // 1080, and focal lengths and principal point grow by the same factor, with no half-pixel
    // shift. The distortion coefficients are compared unscaled, since they act on normalized image
    // coordinates.
    const auto expectTrueCamera = [&](const Json &written, std::size_t camera, double scale, const std::string &what) {
        const Json &expected = trueCameras.at(camera);
        for (const char *key : {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"}) {
            expectSixDigits(written.at(key).get<double>(), scale * expected.at(key).get<double>(), what + " " + key);
        }
        EXPECT_EQ(written.at("imageWidth").get<double>(), scale * expected.at("imageWidth").get<double>()) << what;
        EXPECT_EQ(written.at("imageHeight").get<double>(), scale * expected.at("imageHeight").get<double>()) << what;
        EXPECT_EQ(written.at("model"), "brown-conrady") << what;
        EXPECT_EQ(expected.at("model"), "brown-conrady") << what;
        const Json &coefficients = written.at("distortionCoefficients");
        // Inside the lambda this returns from the lambda alone; it keeps the loop from reading
        // past the shorter list.
        ASSERT_EQ(coefficients.size(), expected.at("distortionCoefficients").size()) << what;
        for (std::size_t i = 0; i < coefficients.size(); ++i) {
            expectSixDigits(coefficients[i].get<double>(), expected.at("distortionCoefficients")[i].get<double>(),
                what + " coefficient " + std::to_string(i));
        }
    };

    // Only modes without rectification are listed. Rectified entries are pinholes with turned
    // frames and borrowed intrinsics, which could not match the true cameras one to one.
    const struct {
        const char *name;
        std::function<void(Configuration &)> configure;
        // The true cameras in the order of the text; the colour camera's
        // pose relative to the primary one when an auxiliary camera follows.
        std::vector<std::size_t> cameras;
        bool auxiliary;
    } modes[] = {
        {"stereo",
            [](Configuration &c) {
                // Stereo is rectified by default, so it has to be forced to keep the cameras as
                // they were rendered.
                c.forceUnrectified = true;
                c.useFeatureTracker = false;
            },
            {0, 1}, true},
        {"mono", [](Configuration &c) { c.useStereo = false; }, {1, 0}, true},
        {"colour",
            [](Configuration &c) {
                c.useStereo = false;
                c.useColor = true;
            },
            {2, 1}, false},
    };
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.name);
        Configuration configuration;
        mode.configure(configuration);
        DeviceCalibration converted;
        // The zero matrix leaves the IMU transform to the board name. The same device serves all
        // three modes, so a conversion must not leave anything behind that changes the next one.
        const std::string err = velmora_test::captureOutput([&] {
            converted = velmora::daiPlugin::convertDeviceCalibration(configuration, velmora::Matrix4d{}, device);
        }).err;
        EXPECT_EQ(err, "");
        const Json document = Json::parse(converted.calibrationJson);
        const Json &cameras = document.at("cameras");
        ASSERT_EQ(cameras.size(), mode.cameras.size());
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const std::string what = "camera " + std::to_string(i);
            expectTrueCamera(cameras[i], mode.cameras[i], 1.0, what);
            expectMatrix(cameras[i].at("imuToCamera"), imuToCamera(mode.cameras[i]), 1e-5, what);
        }
        // Compared in both directions: an auxiliary entry in the colour mode is as wrong as a
        // missing one in the others. After this the access to "auxiliary" below cannot fail for
        // want of the key.
        ASSERT_EQ(document.contains("auxiliary"), mode.auxiliary);
        if (mode.auxiliary) {
            // At the colour sensor's full size, three times the preview's.
            const Json &color = document.at("auxiliary")[0];
            expectTrueCamera(color, 2, 3.0, "auxiliary");
            const Eigen::Matrix4d imuToColor = imuToCamera(2);
            // The inverse of a rigid transform without a general matrix inversion: the rotation is
            // transposed and the translation becomes -R^T t. With no rotation and t = (0.1, 0, 0)
            // the inverse moves by (-0.1, 0, 0).
            Eigen::Matrix4d colorToImu = Eigen::Matrix4d::Identity();
            colorToImu.topLeftCorner<3, 3>() = imuToColor.topLeftCorner<3, 3>().transpose();
            colorToImu.topRightCorner<3, 1>() =
                -imuToColor.topLeftCorner<3, 3>().transpose() * imuToColor.topRightCorner<3, 1>();
            // From the colour camera to the IMU, then from the IMU to the primary camera, which is
            // the first one in the text: left for stereo, right for mono.
            const Eigen::Matrix4d colorToPrimary = imuToCamera(mode.cameras[0]) * colorToImu;
            expectMatrix(color.at("rgbToPrimary"), colorToPrimary, 1e-5, "rgbToPrimary");
            EXPECT_LT((converted.colorToPrimary - colorToPrimary).cwiseAbs().maxCoeff(), 1e-5);
        } else {
            // Exactly the identity, not merely close to it: a product of the camera's pose with
            // its own inverse could be off in the last digits.
            EXPECT_EQ(converted.colorToPrimary, Eigen::Matrix4d::Identity());
        }
        const ImageSize tracking = configuration.useColor ? converted.colorSize : converted.monoSize;
        expectAnEngineWithoutWarnings(converted.calibrationJson, configuration, tracking);
    }
    // Closed only after the last mode, since all of them read from this one device.
    device.attr("close")();
}

// ---------------------------------------------------------------------------
// Bad answers

enum class Failure { SDK, CAST, PYTHON };

// One answer that replaces the good one of a single method, and the exception that has to come out
// of the conversion. Everything else about the device stays at its defaults.
struct BadAnswer {
    const char *name;
    const char *method;
    // A Python expression of what the method returns (an exception is
    // raised instead).
    const char *value;
    // Which exception type must arrive: SDK for a plain std::runtime_error, CAST for pybind11's
    // cast_error, PYTHON for an exception raised in the interpreter.
    Failure kind;
    // The whole text for SDK and CAST, but only the beginning for PYTHON.
    std::string message;
};

// The messages name the call with its arguments, so these depend on the default configuration: it
// asks for CAM_B to CAM_C first among the extrinsics and for CAM_A at 1920 x 1080 first among the
// intrinsics. A shape is told as "3 x 4" when all rows are equally long and by the row lengths
// otherwise. 1e300 is finite as a double but far above the largest 32-bit float, about 3.4e38, so
// it needs a check of its own beside NaN and infinity.
const std::vector<BadAnswer> kBadAnswers = {
    {"extrinsics of three rows", "getCameraExtrinsics", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]", Failure::SDK,
        "Velmora SDK:  error: getCameraExtrinsics(CAM_B, CAM_C) returned a 3 x 4 matrix; expected a 4 x 4 matrix of "
        "numbers"},
    {"a short row", "getStereoLeftRectificationRotation", "[[1,0,0],[0,1,0],[0,1]]", Failure::SDK,
        "Velmora SDK:  error: getStereoLeftRectificationRotation() returned 3 rows of lengths 3, 3, 2; expected a 3 x "
        "3 matrix of numbers"},
    {"a row that is a number", "getStereoRightRectificationRotation", "[[1,0,0],0.5,[0,0,1]]", Failure::SDK,
        "Velmora SDK:  error: getStereoRightRectificationRotation() returned a sequence whose row 1 is a value of "
        "type 'float'; expected a 3 x 3 matrix of numbers"},
    {"no matrix", "getCameraIntrinsics", "None", Failure::SDK,
        "Velmora SDK:  error: getCameraIntrinsics(CAM_A, 1920, 1080) returned a value of type 'NoneType'; expected a 3 "
        "x 3 matrix of numbers"},
    {"a text is no matrix", "getCameraIntrinsics", "'1,0,0;0,1,0;0,0,1'", Failure::SDK,
        "Velmora SDK:  error: getCameraIntrinsics(CAM_A, 1920, 1080) returned a value of type 'str'; expected a 3 x 3 "
        "matrix of numbers"},
    {"an empty list", "getCameraExtrinsics", "[]", Failure::SDK,
        "Velmora SDK:  error: getCameraExtrinsics(CAM_B, CAM_C) returned an empty sequence; expected a 4 x 4 matrix "
        "of numbers"},
    {"a text element", "getCameraIntrinsics", "[[800,0,'320'],[0,800,200],[0,0,1]]", Failure::CAST,
        "getCameraIntrinsics(CAM_A, 1920, 1080) returned an element of type 'str' where a number was expected"},
    {"NaN", "getCameraExtrinsics", "[[1,0,0,float('nan')],[0,1,0,0],[0,0,1,0],[0,0,0,1]]", Failure::SDK,
        "Velmora SDK:  error: getCameraExtrinsics(CAM_B, CAM_C) returned a number that is not finite: nan"},
    {"beyond a float", "getCameraExtrinsics", "[[1e300,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]", Failure::SDK,
        "Velmora SDK:  error: getCameraExtrinsics(CAM_B, CAM_C) returned a number beyond the range of a 32-bit "
        "float: 1e+300"},
    {"coefficients that are a number", "getDistortionCoefficients", "0.5", Failure::SDK,
        "Velmora SDK:  error: getDistortionCoefficients(CAM_A) returned a value of type 'float'; expected a sequence "
        "of numbers"},
    {"an infinite coefficient", "getDistortionCoefficients", "[0.1, float('-inf')]", Failure::SDK,
        "Velmora SDK:  error: getDistortionCoefficients(CAM_A) returned a number that is not finite: -inf"},
    {"a board name that is a number", "eepromToJson", "{'boardName': 5}", Failure::CAST,
        "eepromToJson() returned a boardName of type 'int'"},
    {"an EEPROM that is no dictionary", "eepromToJson", "5", Failure::PYTHON, "TypeError"},
    {"a raising call", "getCameraExtrinsics", "DeviceFailure('no such socket')", Failure::PYTHON,
        "DeviceFailure: no such socket"},
};

TEST(DeviceCalibration, BadDeviceAnswersAreClearErrorsNamingTheCall) {
    // This refers to the interpreter's own globals and is no copy, so DeviceFailure becomes a
    // global name there, where the expressions in the table can use it.
    py::dict names = py::globals();
    names["DeviceFailure"] = devices().attr("DeviceFailure");
    for (const BadAnswer &row : kBadAnswers) {
        SCOPED_TRACE(row.name);
        // A new device for each row, so that the answer spoiled in one row doesn't reach the next.
        py::object device = devices().attr("device")();
        devices().attr("spoil")(device, row.method, py::eval(row.value, names));
        // The starting values describe a conversion that threw nothing: "converted" matches no
        // expected message, so a bad answer that is accepted fails the row.
        Failure kind = Failure::SDK;
        std::string message = "converted";
        try {
            velmora::daiPlugin::convertDeviceCalibration(Configuration(), velmora::Matrix4d{}, device);
        } catch (const py::error_already_set &e) {
            kind = Failure::PYTHON;
            message = e.what();
        } catch (const py::cast_error &e) {
            // This handler has to stand before the one for std::runtime_error, from which
            // cast_error derives; the other way round each CAST row would be reported as SDK.
            kind = Failure::CAST;
            message = e.what();
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        EXPECT_EQ(kind, row.kind) << message;
        if (row.kind == Failure::PYTHON) {
            // pybind11 may add the place of the error to the text, and the words after "TypeError"
            // are Python's own, so only the start is compared.
            EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, row.message);
        }
        // The interpreter lives on, with no error left pending.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // Evaluating something harmless shows that the interpreter still works after the exception
        // has passed through C++.
        EXPECT_EQ(py::eval("6 * 7").cast<int>(), 42);
    }

    // Here the whole device is one made to fail, and the exception must still be recognizable as
    // the Python type it was raised with, not only by its text.
    bool raised = false;
    try {
        velmora::daiPlugin::convertDeviceCalibration(Configuration(), velmora::Matrix4d{},
            devices().attr("failing_device")());
    } catch (py::error_already_set &e) {
        raised = e.matches(devices().attr("DeviceFailure"));
    }
    EXPECT_TRUE(raised);
}

TEST(DeviceCalibration, NumbersOfTheCallerThatAreNotFiniteAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    velmora::Matrix4d imuToLeft = arrayOf(Eigen::Matrix4d::Identity());
    // One bad entry in an otherwise valid matrix, off the diagonal in the translation column, so a
    // check of the corner or the diagonal alone would miss it.
    imuToLeft[1][3] = nan;
    // Everything but the corner is zero. NaN is unequal to zero, so the matrix counts as given and
    // has to be refused, not passed over as if the caller had set nothing.
    velmora::Matrix4d nanCorner{};
    nanCorner[3][3] = nan; // set, as any corner but zero
    for (const velmora::Matrix4d &matrix : {imuToLeft, nanCorner}) {
        try {
            velmora::daiPlugin::convertDeviceCalibration(Configuration(), matrix, devices().attr("device")());
            // Reached only when nothing was thrown; without it a conversion that accepts the
            // matrix would pass the test unnoticed.
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Velmora SDK:  error: imuToCameraLeft holds a number that is not finite");
        }
    }
    // JSON has no way to write an infinity. The message differs from the one above because it
    // names the entry of the text, not the caller's argument. The bad number stands between two
    // good ones, so all three have to be looked at.
    Configuration configuration;
    configuration.imuToGnss =
        std::make_shared<velmora::Vector3d>(velmora::Vector3d{0, std::numeric_limits<double>::infinity(), 0});
    try {
        velmora::daiPlugin::convertDeviceCalibration(configuration, velmora::Matrix4d{}, devices().attr("device")());
        ADD_FAILURE() << "converted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
            "Velmora SDK:  error: the calibration's \"imuToGnss\" would hold a number that is not finite");
    }
}

} // namespace

} // namespace test_device_calibration
