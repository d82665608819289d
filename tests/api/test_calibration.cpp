// calibration.json reading, the intrinsic scale factors and the engine's
// calibration object.

#include "api/calibration.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_calibration {

namespace {

using api::CameraCalibration;

// The identity as JSON text: four rows of four, with the translation in the last column of each
// row. Tests that are not about transforms use it, because the reader needs a transform of this
// shape and the later check also needs it to be invertible.
const char *const kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Builds one camera object holding the two members the reader insists on, imuToCamera and model.
// The text in extra is pasted in unchanged before the closing brace, so it must be empty or begin
// with a comma, as in camera("pinhole", R"(,"focalLengthX":0)"). Nothing is escaped, which lets a
// test write a wrong type or a misspelt key.
std::string camera(const std::string &model, const std::string &extra = "") {
    return std::string(R"({"imuToCamera":)") + kIdentity + R"(,"model":")" + model + "\"" + extra + "}";
}

// Takes the camera objects already joined by commas and without brackets. The extra text lands
// after the array, at the top level of the document, so it too must begin with a comma.
std::string document(const std::string &cameras, const std::string &extra = "") {
    return "{\"cameras\":[" + cameras + "]" + extra + "}";
}

// The "auxiliary" member with one camera, for document's extra.
std::string auxiliary(const std::string &rgbToPrimary, const std::string &extra, const std::string &model = "pinhole") {
    // The result begins with the comma that document needs in front of its extra text. The matrix
    // is pasted as raw JSON, so callers can pass wrong shapes as well as valid ones. A model is
    // always written, so a test of an entry without one has to build its own text.
    return ",\"auxiliary\":[{\"rgbToPrimary\":" + rgbToPrimary + ",\"model\":\"" + model + "\"" + extra + "}]";
}

// Holds both outputs of parseCalibrationJson, so that a test can preset them, or run a second
// parse over the results of the first.
struct Parsed {
    odometry::Parameters parameters;
    std::vector<CameraCalibration> cameras;
};

// Starts from default parameters and an empty camera list, so whatever the result holds comes from
// the text or from a default. Exceptions from the reader pass through to the test.
Parsed parse(const std::string &text) {
    Parsed parsed;
    api::parseCalibrationJson(text, parsed.parameters, parsed.cameras);
    return parsed;
}

// One camera with nearly every member set, to catch a member read into the wrong field. The four
// coefficients are fine here because the reader does not judge their count; that is left to
// checkCalibrationDocument.
TEST(CalibrationJson, ReadsEveryCameraMember) {
    const std::string text = R"({"cameras":[{
        "imuToCamera": [[0,-1,0,0.1],[1,0,0,-0.02],[0,0,1,0.005],[0,0,0,1]],
        "model": "brown-conrady",
        "focalLengthX": 458.654, "focalLengthY": 457.296,
        "principalPointX": 367.215, "principalPointY": 248.375,
        "distortionCoefficients": [-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05],
        "imageWidth": 752.9, "imageHeight": 480,
        "shutterRollTimeSeconds": 0.01, "rollingShutterLeftToRight": true
    }], "imuToGnss": [0.5, -0.25, 2]})";
    const Parsed parsed = parse(text);
    ASSERT_EQ(parsed.cameras.size(), 1u);
    const CameraCalibration &c = parsed.cameras[0];
    Eigen::Matrix4d expected;
    // The comma initializer fills row by row, the same order as the rows of the JSON text. Exact
    // comparison works because both sides come from the same decimal literals.
    expected << 0, -1, 0, 0.1, 1, 0, 0, -0.02, 0, 0, 1, 0.005, 0, 0, 0, 1;
    EXPECT_EQ(c.imuToCamera, expected);
    EXPECT_EQ(c.modelParameters.model, 2);
    EXPECT_EQ(c.modelParameters.focalLengthX, 458.654);
    EXPECT_EQ(c.modelParameters.focalLengthY, 457.296);
    EXPECT_EQ(c.modelParameters.principalPointX, 367.215);
    EXPECT_EQ(c.modelParameters.principalPointY, 248.375);
    EXPECT_EQ(c.modelParameters.distortionCoefficients,
        (std::vector<double>{-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05}));
    // The text says nothing about a field of view, so this is the default of the model parameters.
    EXPECT_EQ(c.modelParameters.fieldOfView, 180.0f);
    // The fraction is cut off, not rounded: 752.9 gives 752 and not 753.
    EXPECT_EQ(c.imageWidth, 752);
    EXPECT_EQ(c.shutterRollTime, 0.01);
    EXPECT_TRUE(c.rollingShutterLeftToRight);
    // The text has no imuToOutput, and its absence means the identity.
    EXPECT_EQ(parsed.parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_EQ(parsed.parameters.imuToGnss, Eigen::Vector3d(0.5, -0.25, 2));
    EXPECT_FALSE(parsed.parameters.tracker.useFisheyeModel);
}

// The reader accepts a camera without intrinsics and leaves -1 as the mark for "not given" in the
// focal lengths, principal point and image width. The roll time has no such mark; its default is
// 0. Refusing a camera without focal lengths is the job of checkCalibrationDocument.
TEST(CalibrationJson, CameraWithoutIntrinsicsKeepsTheirDefaults) {
    const Parsed parsed = parse(document(camera("pinhole")));
    ASSERT_EQ(parsed.cameras.size(), 1u);
    const CameraCalibration &c = parsed.cameras[0];
    EXPECT_EQ(c.modelParameters.focalLengthX, -1.0);
    EXPECT_EQ(c.modelParameters.principalPointY, -1.0);
    EXPECT_TRUE(c.modelParameters.distortionCoefficients.empty());
    EXPECT_EQ(c.imageWidth, -1);
    EXPECT_EQ(c.shutterRollTime, 0.0);
    EXPECT_FALSE(c.rollingShutterLeftToRight);
}

// Two spellings of the coefficient member exist, and when both are present the singular one
// decides by its presence, not by its content. Here its empty list replaces the four values of the
// plural member.
TEST(CalibrationJson, SingularCoefficientMemberWinsEvenWhenEmpty) {
    const Parsed parsed = parse(document(camera("kannala-brandt4",
        R"(,"distortionCoefficients":[0.1,0.2,0.3,0.4],"distortionCoefficient":[])")));
    EXPECT_TRUE(parsed.cameras[0].modelParameters.distortionCoefficients.empty());
}

// Pins the number stored for each model name and the one switch shared by the whole rig. The
// switch follows the first two cameras only: kannala-brandt4 as the third camera leaves it off
// (second row), while the same model as the second camera turns it on (third row). Brown-Conrady
// does not turn it on.
TEST(CalibrationJson, ModelNamesAndTheWideAngleSwitch) {
    const struct {
        const char *models[3];
        // In these rows pinhole is 0, both Kannala-Brandt names are 1, brown-conrady is 2 and
        // omnidir is 4. The stored number therefore does not tell kannala-brandt4 from
        // kannala-brandt18.
        int expectedModels[3];
        bool wideAngle;
    } cases[] = {
        {{"pinhole", "brown-conrady", "pinhole"}, {0, 2, 0}, false},
        {{"pinhole", "pinhole", "kannala-brandt4"}, {0, 0, 1}, false},
        {{"pinhole", "kannala-brandt4", "pinhole"}, {0, 1, 0}, true},
        {{"kannala-brandt18", "pinhole", "pinhole"}, {1, 0, 0}, true},
        {{"omnidir", "omnidir", "pinhole"}, {4, 4, 0}, true},
    };
    for (const auto &c : cases) {
        const Parsed parsed = parse(document(camera(c.models[0]) + "," + camera(c.models[1]) + "," + camera(c.models[2])));
        // A fatal assertion, because the loop below indexes three cameras and would read past the
        // end of a shorter list.
        ASSERT_EQ(parsed.cameras.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(parsed.cameras[i].modelParameters.model, c.expectedModels[i]);
        EXPECT_EQ(parsed.parameters.tracker.useFisheyeModel, c.wideAngle)
            << c.models[0] << " " << c.models[1] << " " << c.models[2];
    }
}

// The reader can turn the switch on but does not turn it off, so a value the caller set beforehand
// survives a file with pinhole cameras only. Code that reuses one parameters object for several
// files has to reset the switch itself.
TEST(CalibrationJson, ParsingNeverClearsTheWideAngleSwitch) {
    Parsed parsed;
    parsed.parameters.tracker.useFisheyeModel = true;
    api::parseCalibrationJson(document(camera("pinhole")), parsed.parameters, parsed.cameras);
    EXPECT_TRUE(parsed.parameters.tracker.useFisheyeModel);
}

// The list keeps the order of the file, not that of the model numbers: the Ouster (1) comes before
// the Livox (0). A later parse replaces the list instead of adding to it, so a text without lidars
// leaves none behind.
TEST(CalibrationJson, LidarsKeepFileOrderAndAreReplacedByEveryParse) {
    const std::string lidars = std::string(R"(,"lidars":[{"model":"Ouster OS0-64","imuToLidar":)") + kIdentity
        + R"(},{"model":"Livox MID-70","imuToLidar":[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}])";
    Parsed parsed = parse(document(camera("pinhole"), lidars));
    ASSERT_EQ(parsed.parameters.lidars.size(), 2u);
    EXPECT_EQ(parsed.parameters.lidars[0].model, 1);
    EXPECT_EQ(parsed.parameters.lidars[1].model, 0);
    EXPECT_EQ(parsed.parameters.lidars[1].imuToLidar(0, 3), 0.5);

    // Reuses the object that already holds two lidars; a fresh one would be empty anyway and prove
    // nothing.
    api::parseCalibrationJson(document(camera("pinhole")), parsed.parameters, parsed.cameras);
    EXPECT_TRUE(parsed.parameters.lidars.empty());
}

// The two optional members treat absence differently. A missing imuToOutput resets the transform
// to the identity, whereas a missing imuToGnss leaves the caller's value alone.
TEST(CalibrationJson, OptionalTopLevelMembers) {
    Parsed parsed;
    // Both values are preset to something other than their default, so that a reset can be told
    // from a value left untouched.
    parsed.parameters.imuToGnss = Eigen::Vector3d(1, 2, 3);
    parsed.parameters.imuToOutput(0, 3) = 7;
    api::parseCalibrationJson(document(camera("pinhole")), parsed.parameters, parsed.cameras);
    // Absent: identity output transform, IMU-to-GNSS untouched.
    EXPECT_EQ(parsed.parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_EQ(parsed.parameters.imuToGnss, Eigen::Vector3d(1, 2, 3));

    // The same parameters go through a second parse, now with the member present, which overwrites
    // the identity left by the first.
    api::parseCalibrationJson(document(camera("pinhole"), R"(,"imuToOutput":[[0,1,0,1],[1,0,0,2],[0,0,-1,3],[0,0,0,1]])"),
        parsed.parameters, parsed.cameras);
    Eigen::Matrix4d expected;
    // The rotation part is symmetric, so it is the translation 1, 2, 3 in the last column that
    // would reveal a transposed reading.
    expected << 0, 1, 0, 1, 1, 0, 0, 2, 0, 0, -1, 3, 0, 0, 0, 1;
    EXPECT_EQ(parsed.parameters.imuToOutput, expected);
}

// For the reader a missing camera list is an empty one and no error. A list of the wrong type is
// refused, as the case "cameras is an object" shows.
TEST(CalibrationJson, RootWithoutCamerasGivesNoCameras) {
    Parsed parsed = parse(R"({"imuToGnss":[0,0,1]})");
    EXPECT_TRUE(parsed.cameras.empty());
}

// RUNTIME stands for std::runtime_error, used for bad content, and TYPE for the JSON library's
// type_error, used for a value of the wrong JSON type. The library's class does not derive from
// std::runtime_error, so a caller that catches only one of them misses the other.
enum class Error { RUNTIME, TYPE };

// Every refused text, with the error kind and the start of its message (a
// type error's text follows the JSON library's prefix).
struct RefusedText {
    // Shown in the failure trace, since many cases share one set of assertions.
    const char *name;
    std::string text;
    Error kind;
    std::string message;
};

// Builds the table on each call, since its texts are put together at run time from the helpers
// above. Camera, lidar and row numbers in the messages count from zero, so "camera 1" is the
// second one.
std::vector<RefusedText> refusedTexts() {
    // One complete lidar entry; the duplicate-model case lists it twice, so that the repeated
    // model is the only thing wrong there.
    const std::string lidar = std::string(R"({"model":"Livox MID-70","imuToLidar":)") + kIdentity + "}";
    // Some neighbouring cases fail at different stages. The focal length 1e400 does not fit a
    // double, so the JSON library itself rejects it and the text counts as malformed; the image
    // width 1e12 is a valid double and is refused only when it has to fit an int. Likewise a
    // matrix row of the wrong length is a RUNTIME error, while a row that is no array is a TYPE
    // error. Several messages here are only the beginning of the full one.
    return {
        {"not JSON", "{\"cameras\": [", Error::RUNTIME, "Malformed calibration.json file."},
        {"comments are not JSON", "/* rig */ " + document(camera("pinhole")), Error::RUNTIME,
            "Malformed calibration.json file."},
        {"empty text", "", Error::RUNTIME, "Malformed calibration.json file."},
        {"number beyond the double range", document(camera("pinhole", R"(,"focalLengthX":1e400)")), Error::RUNTIME,
            "Malformed calibration.json file."},
        {"missing imuToCamera", R"({"cameras":[)" + camera("pinhole") + R"(,{"model":"pinhole"}]})", Error::RUNTIME,
            "calibration.json: Field `imuToCamera` is missing for camera 1."},
        {"missing model", document(std::string(R"({"imuToCamera":)") + kIdentity + "}"), Error::RUNTIME,
            "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, `kannala-brandt4` or "
            "`brown-conrady`."},
        {"unknown camera model", document(camera("pinhole") + "," + camera("fisheye624",
            R"(,"distortionCoefficients":[0.1])")), Error::RUNTIME,
            "calibration.json: Unknown `model` \"fisheye624\" for camera 1. Expected `pinhole`, `brown-conrady`, "
            "`kannala-brandt4`, `kannala-brandt18` or `omnidir`."},
        {"model names are case sensitive", document(camera("Pinhole")), Error::RUNTIME,
            "calibration.json: Unknown `model` \"Pinhole\" for camera 0."},
        {"lidar without imuToLidar", document(camera("pinhole"), R"(,"lidars":[{"model":"Livox MID-70"}])"),
            Error::RUNTIME, "Json has no key: imuToLidar"},
        {"lidar without model", document(camera("pinhole"), std::string(R"(,"lidars":[{"imuToLidar":)") + kIdentity
            + "}]"), Error::RUNTIME, "Json has no key: model"},
        {"unknown lidar model", document(camera("pinhole"), std::string(R"(,"lidars":[{"model":"Velodyne","imuToLidar":)")
            + kIdentity + "}]"), Error::RUNTIME, "Unknown lidar model `Velodyne`."},
        {"two lidars of one model", document(camera("pinhole"), ",\"lidars\":[" + lidar + "," + lidar + "]"),
            Error::RUNTIME, "Multiple lidars with the same model are not supported."},
        {"matrix of three rows", document(R"({"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0]]})"),
            Error::RUNTIME, "calibration.json: `imuToCamera` of camera 0 must be an array of 4 rows of 4 numbers."},
        {"matrix row of three", document(camera("pinhole"), R"(,"imuToOutput":[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]])"),
            Error::RUNTIME, "calibration.json: `imuToOutput` must be an array of 4 rows of 4 numbers."},
        {"imuToGnss of two", document(camera("pinhole"), R"(,"imuToGnss":[1,2])"), Error::RUNTIME,
            "calibration.json: `imuToGnss` must be an array of 3 numbers."},
        {"imuToGnss not an array", document(camera("pinhole"), R"(,"imuToGnss":{"x":1})"), Error::RUNTIME,
            "calibration.json: `imuToGnss` must be an array of 3 numbers."},
        {"image width beyond int", document(camera("pinhole", R"(,"imageWidth":1e12)")), Error::RUNTIME,
            "calibration.json: `imageWidth` of camera 0 is out of range."},
        {"boolean in a matrix row", document(R"({"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,true,0],[0,0,0,1]]})"),
            Error::TYPE, "calibration.json: `imuToCamera` of camera 0 row 2: type must be number, but is boolean"},
        {"matrix row not an array", document(R"({"model":"pinhole","imuToCamera":[[1,0,0,0],1,[0,0,1,0],[0,0,0,1]]})"),
            Error::TYPE, "calibration.json: `imuToCamera` of camera 0 row 1: type must be array, but is number"},
        {"text focal length", document(camera("pinhole", R"(,"focalLengthX":"400")")), Error::TYPE,
            "calibration.json: `focalLengthX` of camera 0: type must be number, but is string"},
        {"numeric rolling-shutter direction", document(camera("pinhole", R"(,"rollingShutterLeftToRight":1)")),
            Error::TYPE, "calibration.json: `rollingShutterLeftToRight` of camera 0: type must be boolean, but is number"},
        {"numeric model", document(std::string(R"({"model":3,"imuToCamera":)") + kIdentity + "}"), Error::TYPE,
            "calibration.json: `model` of camera 0: type must be string, but is number"},
        {"coefficients not an array", document(camera("pinhole", R"(,"distortionCoefficients":0.1)")), Error::TYPE,
            "calibration.json: `distortionCoefficients` of camera 0: type must be array, but is number"},
        {"cameras is an object", R"({"cameras":{"0":{}}})", Error::TYPE,
            "calibration.json: `cameras`: type must be array, but is object"},
        {"lidars is a number", document(camera("pinhole"), R"(,"lidars":1)"), Error::TYPE,
            "calibration.json: `lidars`: type must be array, but is number"},
        {"camera is not an object", R"({"cameras":[[1,2]]})", Error::TYPE,
            "calibration.json: camera 0: type must be object, but is array"},
        {"root is an array", "[]", Error::TYPE, "calibration.json: the document: type must be object, but is array"},
        {"auxiliary camera without rgbToPrimary", document(camera("pinhole"), R"(,"auxiliary":[{"model":"pinhole"}])"),
            Error::RUNTIME, "calibration.json: Field `rgbToPrimary` is missing for auxiliary camera 0."},
        {"unknown auxiliary camera model",
            document(camera("pinhole"), std::string(R"(,"auxiliary":[{"model":"fisheye","rgbToPrimary":)") + kIdentity
                + "}]"),
            Error::RUNTIME, "calibration.json: Unknown `model` \"fisheye\" for auxiliary camera 0."},
        {"auxiliary is an object", document(camera("pinhole"), R"(,"auxiliary":{})"), Error::TYPE,
            "calibration.json: `auxiliary`: type must be array, but is object"},
        {"auxiliary rgbToPrimary of three rows",
            document(camera("pinhole"), auxiliary("[[1,0,0,0],[0,1,0,0],[0,0,1,0]]", "")), Error::RUNTIME,
            "calibration.json: `rgbToPrimary` of auxiliary camera 0 must be an array of 3 rows of 3 numbers or of 4 "
            "rows of 4 numbers."},
        {"text focal length of an auxiliary camera",
            document(camera("pinhole"), auxiliary(kIdentity, R"(,"focalLengthY":"1")")),
            Error::TYPE, "calibration.json: `focalLengthY` of auxiliary camera 0: type must be number, but is string"},
    };
}

// Runs each text through the reader and checks three things: that it throws, that the exception is
// of the expected kind with the expected words, and that the outputs are as they were before the
// call.
TEST(CalibrationJson, RefusedTextsAreExceptionsThatNameTheProblem) {
    for (const RefusedText &c : refusedTexts()) {
        SCOPED_TRACE(c.name);
        Parsed parsed;
        // A marker value, so that the check after the call can see whether a failed parse wrote to
        // the parameters.
        parsed.parameters.imuToGnss = Eigen::Vector3d(9, 9, 9);
        try {
            api::parseCalibrationJson(c.text, parsed.parameters, parsed.cameras);
            // Records a failure without leaving the loop, so one accepted text does not hide the
            // results of the others.
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::type_error &e) {
            EXPECT_EQ(c.kind, Error::TYPE) << e.what();
            // Searches the whole text because the library puts its own prefix before the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(c.kind, Error::RUNTIME) << e.what();
            // With start position 0, rfind can match only at the beginning, so this is a prefix
            // test. It yields 0 on a match and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // Nothing is half-applied.
        EXPECT_TRUE(parsed.cameras.empty());
        // A refused text must leave the caller's earlier setting in place, even when the faulty
        // member is imuToGnss itself.
        EXPECT_EQ(parsed.parameters.imuToGnss, Eigen::Vector3d(9, 9, 9));
    }
}

// What Vio::Builder::build refuses beyond the reading: each of these would
// pass the reader and then end the process at the first frame or output.
TEST(CalibrationCheck, RefusesWhatWouldFailAtTheFirstFrameOrOutput) {
    // Two usable focal lengths with the leading comma that camera and auxiliary expect. A case can
    // append further members to it, so that only the appended part is under test.
    const std::string focal = R"(,"focalLengthX":400,"focalLengthY":410)";
    // It has the right shape, so the reader accepts it, and only the invertibility check can
    // refuse it.
    const std::string zeroMatrix = "[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]";
    // Each text is readable, and each refused one has a single fault. A misspelt focal length is
    // skipped by the reader, so it shows up as a missing one. In the rank 3 matrix the last two
    // rows are equal. The omnidir case has the right count of six coefficients, but its fourth
    // value, 1.5, is above the limit of 1; the message is the same one that states the count.
    const struct {
        const char *name;
        std::string text;
        std::string message; // empty: accepted
    } cases[] = {
        {"a usable camera", document(camera("pinhole", focal)), ""},
        {"principal point left out, or negative for the image centre",
            document(camera("pinhole", focal + R"(,"principalPointX":-1)")), ""},
        {"no focal lengths", document(camera("pinhole")),
            "calibration.json: camera 0 has no positive `focalLengthX`; give both focal lengths in pixels."},
        {"a misspelt focal length", document(camera("pinhole", R"(,"focalLenghtX":400,"focalLengthY":410)")),
            "calibration.json: camera 0 has no positive `focalLengthX`"},
        {"only the second camera lacks one",
            document(camera("pinhole", focal) + "," + camera("pinhole", R"(,"focalLengthX":400)")),
            "calibration.json: camera 1 has no positive `focalLengthY`"},
        {"focal length 0", document(camera("pinhole", R"(,"focalLengthX":0,"focalLengthY":410)")),
            "calibration.json: camera 0 has no positive `focalLengthX`"},
        {"all-zero imuToOutput", document(camera("pinhole", focal), ",\"imuToOutput\":" + zeroMatrix),
            "calibration.json: `imuToOutput` is not invertible; it must be a rigid transform."},
        {"imuToCamera of rank 3",
            document(std::string(R"({"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,0,1],[0,0,0,1]])")
                + focal + "}"),
            "calibration.json: `imuToCamera` of camera 0 is not invertible"},
        {"imuToLidar not invertible",
            document(camera("pinhole", focal), R"(,"lidars":[{"model":"Livox MID-70","imuToLidar":)" + zeroMatrix + "}]"),
            "calibration.json: `imuToLidar` of lidar 0 is not invertible"},
        {"two coefficients for a pinhole camera",
            document(camera("pinhole", focal + R"(,"distortionCoefficients":[0.1,0.2])")),
            "calibration.json: `distortionCoefficients` of camera 0 must be none, 3 (k1, k2, k3) or the 8 of "
            "`brown-conrady` for its model; got 2."},
        {"omnidirectional xi above 1",
            document(camera("omnidir", focal + R"(,"distortionCoefficients":[0,0,0,1.5,0,0])")),
            "calibration.json: `distortionCoefficients` of camera 0 must be 6"},
        {"a usable auxiliary camera", document(camera("pinhole", focal), auxiliary(kIdentity, focal)), ""},
        {"an auxiliary camera without focal lengths", document(camera("pinhole", focal), auxiliary(kIdentity, "")),
            "calibration.json: auxiliary camera 0 has no positive `focalLengthX`"},
        {"an auxiliary rgbToPrimary that is not invertible",
            document(camera("pinhole", focal), auxiliary(zeroMatrix, focal)),
            "calibration.json: `rgbToPrimary` of auxiliary camera 0 is not invertible"},
        {"five coefficients for an auxiliary Brown-Conrady camera",
            document(camera("pinhole", focal),
                auxiliary(kIdentity, focal + R"(,"distortionCoefficients":[0.1,0.2,0,0,0.01])", "brown-conrady")),
            "calibration.json: `distortionCoefficients` of auxiliary camera 0 must be 8"},
    };
    // Shared by both tables below. It catches only std::runtime_error, so any other exception type
    // leaves the lambda and fails the test. The message is compared as a prefix, which lets cases
    // give just its beginning.
    const auto expectRefused = [](const api::CalibrationDocument &document, const std::string &message) {
        try {
            api::checkCalibrationDocument(document);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This local hides the helper function of the same name for the rest of the loop body,
        // which is why the texts are already built in the table.
        api::CalibrationDocument document;
        // Reading is done inside the capture because some texts, such as the misspelt focal
        // length, make the reader print a warning. The captured output is not examined here. A
        // reader that threw would fail the test, since these texts must get as far as the check.
        velmora_test::captureOutput([&] { document = api::parseCalibrationDocument(c.text); });
        if (c.message.empty()) {
            EXPECT_NO_THROW(api::checkCalibrationDocument(document));
        } else {
            expectRefused(document, c.message);
        }
    }

    // JSON has no number beyond the double range (such a text is refused as
    // malformed), but a document made in code may hold one.
    const double infinity = std::numeric_limits<double>::infinity();
    // A document that passes the check, used as the starting point for the cases below. Each one
    // spoils a single member, so the refusal can only come from that member.
    api::CalibrationDocument usable;
    velmora_test::captureOutput([&] { usable = api::parseCalibrationDocument(document(camera("pinhole", focal))); });
    // Infinity and NaN need a test of their own: an infinite focal length is still positive, and
    // comparisons such as "NaN <= 0" are false, so a plain range test can let both through. The
    // coefficient case sets three values, a count that suits a pinhole camera, so that only the
    // infinite one is at fault.
    const struct {
        const char *name;
        std::function<void(api::CalibrationDocument &)> spoil;
        std::string message;
    } spoiled[] = {
        {"focal length", [&](api::CalibrationDocument &d) { d.cameras[0].modelParameters.focalLengthY = infinity; },
            "calibration.json: `focalLengthY` of camera 0 is not finite."},
        {"principal point",
            [&](api::CalibrationDocument &d) { d.cameras[0].modelParameters.principalPointX = std::nan(""); },
            "calibration.json: `principalPointX` of camera 0 is not finite."},
        {"transform", [&](api::CalibrationDocument &d) { d.cameras[0].imuToCamera(1, 3) = -infinity; },
            "calibration.json: `imuToCamera` of camera 0 holds a number that is not finite."},
        {"coefficient",
            [&](api::CalibrationDocument &d) { d.cameras[0].modelParameters.distortionCoefficients = {0, infinity, 0}; },
            "calibration.json: `distortionCoefficients` of camera 0 hold a number that is not finite."},
        {"readout time", [&](api::CalibrationDocument &d) { d.cameras[0].shutterRollTime = std::nan(""); },
            "calibration.json: `shutterRollTimeSeconds` of camera 0 is not finite."},
        {"GNSS lever arm", [&](api::CalibrationDocument &d) { d.imuToGnss = Eigen::Vector3d(0, infinity, 0); },
            "calibration.json: `imuToGnss` holds a number that is not finite."},
    };
    for (const auto &c : spoiled) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that the faults do not pile up and mask one another.
        api::CalibrationDocument document = usable;
        c.spoil(document);
        expectRefused(document, c.message);
    }
}

// Members the format does not have are ignored, each key named once with
// the nearest member the format does have; `imageHeight` belongs to it.
TEST(CalibrationJson, UnknownKeysAreNamedOnceWithTheNearestKnownKey) {
    // Camera 0 misspells two keys and camera 1 repeats one of them, which must not be reported
    // again, while its own principalPoint is new and must be. The lidar has both members it needs
    // plus an unknown third, so the parse succeeds and only warns.
    const std::string text = document(camera("pinhole", R"(,"focalLenghtX":400,"FocalLengthY":410,"imageHeight":480)")
            + "," + camera("pinhole", R"(,"focalLenghtX":400,"principalPoint":[3,4])"),
        R"(,"imuToOuput":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"lidars":[{"model":"Livox MID-70","imuToLidar":)"
            + std::string(kIdentity) + R"(,"imuToLider":1}])");
    api::CalibrationDocument parsed;
    const std::string err = velmora_test::captureOutput([&] { parsed = api::parseCalibrationDocument(text); }).err;
    // The order is part of the expectation: first the top level, then the cameras in turn, then
    // the lidars. Within camera 0, FocalLengthY comes before focalLenghtX although the file has
    // them the other way round, because the JSON library keeps object keys sorted and capitals
    // sort before small letters.
    const std::vector<std::string> expected = {
        "Velmora WARN: calibration.json: unknown key `imuToOuput` in the document is ignored; the nearest known key "
        "is `imuToOutput`.\n",
        "Velmora WARN: calibration.json: unknown key `FocalLengthY` in camera 0 is ignored; the nearest known key is "
        "`focalLengthY`.\n",
        "Velmora WARN: calibration.json: unknown key `focalLenghtX` in camera 0 is ignored; the nearest known key is "
        "`focalLengthX`.\n",
        "Velmora WARN: calibration.json: unknown key `principalPoint` in camera 1 is ignored; the nearest known key "
        "is `principalPointX`.\n",
        "Velmora WARN: calibration.json: unknown key `imuToLider` in lidar 0 is ignored; the nearest known key is "
        "`imuToLidar`.\n",
    };
    std::string all;
    for (const std::string &line : expected) all += line;
    // Comparing the whole output as one string also catches a repeated warning, an extra one or a
    // changed order.
    EXPECT_EQ(err, all);
    // The misspelt members were not read.
    ASSERT_EQ(parsed.cameras.size(), 2u);
    // Still the mark for "not given": the suggested key appears in the warning only, and the value
    // 400 is not taken over.
    EXPECT_EQ(parsed.cameras[0].modelParameters.focalLengthX, -1);
    EXPECT_EQ(parsed.imuToOutput, Eigen::Matrix4d::Identity());
}

// The colour camera of a depth camera, described relative to the primary
// camera as the depth-camera plugin writes it: known to the format, checked
// and read, but no camera of the engine.
TEST(CalibrationJson, AuxiliaryCamerasAreKnownCheckedAndNotUsed) {
    const std::string primary = camera("pinhole", R"(,"focalLengthX":400,"focalLengthY":410,"imageWidth":640)");
    // A complete colour camera, with the eight coefficients that brown-conrady requires. It is
    // followed by imuToGnss, so the test also shows that members after the auxiliary list are
    // still read.
    const std::string text = document(primary,
        R"(,"auxiliary":[{"focalLengthX":1510.5,"focalLengthY":1508.75,"principalPointX":962.25,"principalPointY":541.5,)"
        R"("imageWidth":1920,"imageHeight":1080,"rgbToPrimary":[[1,0,0,-0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]],)"
        R"("model":"brown-conrady","distortionCoefficients":[0.1,-0.2,0,0,0.01,0,0,0]}],"imuToGnss":[0.1,0,-0.2])");
    api::CalibrationDocument parsed;
    const std::string err = velmora_test::captureOutput([&] { parsed = api::parseCalibrationDocument(text); }).err;
    // No warning at all, so each key used in the auxiliary entry counts as known, including
    // imageHeight.
    EXPECT_EQ(err, "");
    EXPECT_NO_THROW(api::checkCalibrationDocument(parsed));
    // The auxiliary camera goes into a list of its own; the main list still holds just the primary
    // one.
    ASSERT_EQ(parsed.cameras.size(), 1u);
    ASSERT_EQ(parsed.auxiliaryCameras.size(), 1u);
    const api::AuxiliaryCamera &color = parsed.auxiliaryCameras[0];
    EXPECT_EQ(color.rgbToPrimary(0, 3), -0.0375);
    EXPECT_EQ(color.modelParameters.model, 2);
    EXPECT_EQ(color.modelParameters.focalLengthY, 1508.75);
    EXPECT_EQ(color.modelParameters.principalPointX, 962.25);
    EXPECT_EQ(color.modelParameters.distortionCoefficients.size(), 8u);
    EXPECT_EQ(color.imageWidth, 1920);

    // The engine's cameras are those of the same text without it.
    const Parsed with = parse(text);
    // The same document without the auxiliary list. Both texts go through parseCalibrationJson,
    // whose outputs have to agree in the members compared below.
    const Parsed without = parse(document(primary, R"(,"imuToGnss":[0.1,0,-0.2])"));
    ASSERT_EQ(with.cameras.size(), 1u);
    EXPECT_EQ(with.cameras[0].imuToCamera, without.cameras[0].imuToCamera);
    EXPECT_EQ(with.cameras[0].modelParameters.focalLengthX, without.cameras[0].modelParameters.focalLengthX);
    EXPECT_EQ(with.cameras[0].imageWidth, without.cameras[0].imageWidth);
    EXPECT_EQ(with.parameters.imuToGnss, without.parameters.imuToGnss);

    // Its members are known keys like a camera's: a misspelt one is named.
    const std::string misspelt =
        document(primary, auxiliary(kIdentity, R"(,"focalLengthX":1,"focalLengthY":1,"rgbToPrimry":1)"));
    // The misspelt key stands beside the correct rgbToPrimary, so the required member is present
    // and the text is still accepted. The warning names the place as an auxiliary camera, not as a
    // camera.
    EXPECT_EQ(velmora_test::captureOutput([&] { api::parseCalibrationDocument(misspelt); }).err,
        "Velmora WARN: calibration.json: unknown key `rgbToPrimry` in auxiliary camera 0 is ignored; the nearest "
        "known key is `rgbToPrimary`.\n");
}

// Recordings store their colour camera without a model name and may give
// only the rotation to the primary camera: read as the replay reads it.
TEST(CalibrationJson, AuxiliaryCamerasInTheRecordingsForm) {
    const std::string primary = camera("pinhole", R"(,"focalLengthX":400,"focalLengthY":410,"imageWidth":640)");
    // Written by hand because the auxiliary helper always adds a model, and the missing model is
    // the point here. The rotation, a quarter turn about z, is not symmetric, so a transposed
    // reading would show.
    const std::string intrinsics = R"("focalLengthX":300,"focalLengthY":301,"principalPointX":160,"principalPointY":100,)"
                                   R"("imageWidth":320,"imageHeight":200,"rgbToPrimary":[[0,-1,0],[1,0,0],[0,0,1]])";
    // Without a model name the presence of coefficients decides: none gives pinhole (0), and these
    // eight give brown-conrady (2). This applies to auxiliary cameras; a main camera without a
    // model is refused.
    const struct {
        const char *name;
        std::string extra;
        int model;
    } cases[] = {
        {"no coefficients: pinhole", "", 0},
        {"coefficients: brown-conrady", R"(,"distortionCoefficients":[0.1,-0.2,0,0,0.01,0,0,0])", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = document(primary, ",\"auxiliary\":[{" + intrinsics + c.extra + "}]");
        api::CalibrationDocument parsed;
        // Fatal on purpose: after a failed parse the document would still be empty, and the checks
        // below would only add noise.
        ASSERT_NO_THROW(parsed = api::parseCalibrationDocument(text));
        EXPECT_NO_THROW(api::checkCalibrationDocument(parsed));
        ASSERT_EQ(parsed.auxiliaryCameras.size(), 1u);
        const api::AuxiliaryCamera &color = parsed.auxiliaryCameras[0];
        EXPECT_EQ(color.modelParameters.model, c.model);
        // A 3 by 3 rotation is completed to a 4 by 4 transform with zero translation and the last
        // row 0, 0, 0, 1.
        Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
        expected.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
        EXPECT_EQ(color.rgbToPrimary, expected);
    }
    // Any other shape is refused.
    EXPECT_THROW(api::parseCalibrationDocument(document(primary, auxiliary("[[1,0],[0,1]]", ""))), std::runtime_error);
    // All rows must have the same length. Two rows of three followed by one of four match neither
    // accepted shape, so the length of the first row alone does not settle it.
    EXPECT_THROW(api::parseCalibrationDocument(document(primary, auxiliary("[[1,0,0],[0,1,0],[0,0,1,0]]", ""))),
        std::runtime_error);
}

// For each camera the first rule that applies wins: replay width over calibrated width when both
// are known, then a replay factor that is not negative, then the scaled width over the first
// camera's calibrated width, and finally 1. In "replay width beats a replay factor", camera 0 gets
// 640 / 1280 = 0.5 despite its factor of 3, and camera 1, with no replay width, gets 3.
TEST(IntrinsicScaleFactors, FollowTheMostSpecificRule) {
    // Makes cameras that differ only in their image width; -1 stands for a width the calibration
    // does not give.
    auto cameras = [](std::vector<int> widths) {
        std::vector<CameraCalibration> list(widths.size());
        for (size_t i = 0; i < widths.size(); ++i) list[i].imageWidth = widths[i];
        return list;
    };
    const struct {
        const char *name;
        std::vector<int> calibratedWidths;
        // A value of -1 means that no scaled width was asked for.
        int scaledWidth;
        // This list and the one of image widths may be shorter than the camera list. A camera
        // without an entry moves on to the next rule: {0.0} gives camera 0 the factor 0 and leaves
        // camera 1 with 640 / 1280 = 0.5.
        std::vector<double> scaleFactors;
        std::vector<int> imageWidths;
        std::vector<double> expected;
    } cases[] = {
        {"no rule", {1280, 1280}, -1, {}, {}, {1.0, 1.0}},
        {"scaled 640 of 1280", {1280, 1280}, 640, {}, {}, {0.5, 0.5}},
        {"scaled width, second camera without width", {1280, -1}, 640, {}, {}, {0.5, 0.5}},
        {"replay width equal to the calibrated one", {1280, 1280}, 640, {}, {1280, 640}, {1.0, 0.5}},
        {"replay width beats a replay factor", {1280, 1280}, -1, {3.0, 3.0}, {640, -1}, {0.5, 3.0}},
        {"replay factor zero counts", {1280, 1280}, 640, {0.0}, {}, {0.0, 0.5}},
        {"negative replay factor falls back", {1280, 1280}, 640, {-1.0, 2.0}, {}, {0.5, 2.0}},
        {"replay width without calibrated width", {-1, -1}, -1, {}, {640, 640}, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        // Exact comparison is fine because the expected factors, such as 0.5 and 3, have exact
        // binary values.
        EXPECT_EQ(api::computeIntrinsicScaleFactors(cameras(c.calibratedWidths), c.scaledWidth, c.scaleFactors,
                      c.imageWidths),
            c.expected)
            << c.name;
    }
}

// The scaled width is always divided by the width of camera 0, so the 1280 of the second camera
// does not help. Compare the case above where only the second width is missing and both cameras
// get 0.5.
TEST(IntrinsicScaleFactors, ScaledWidthNeedsTheFirstCamerasWidth) {
    std::vector<CameraCalibration> list(2);
    list[1].imageWidth = 1280;
    try {
        api::computeIntrinsicScaleFactors(list, 640, {}, {});
        FAIL() << "accepted";
    } catch (const std::runtime_error &e) {
        // The full text is compared here, not just its beginning, since it also tells the user
        // which members to add.
        EXPECT_STREQ(e.what(),
            "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration JSON.\n"
            "  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
    }
}

// Sets just the intrinsics and the roll time; the model, transform and image width keep their
// defaults. A principal point or focal length of -1 means "not given".
CameraCalibration cameraWith(double fx, double fy, double ppx, double ppy, double rollTime = 0) {
    CameraCalibration c;
    c.modelParameters.focalLengthX = fx;
    c.modelParameters.focalLengthY = fy;
    c.modelParameters.principalPointX = ppx;
    c.modelParameters.principalPointY = ppy;
    c.shutterRollTime = rollTime;
    return c;
}

// Scaling applies to intrinsics that were given, each on its own. Camera 0 with factor 0.5 goes
// from 400 to 200, and camera 1 with factor 2 has its principalPointX go from 300 to 600 while its
// other values stay as they are.
TEST(CalibrationObject, ScalesGivenIntrinsicsAndKeepsTheRest) {
    odometry::Parameters parameters;
    std::vector<CameraCalibration> cameras = {cameraWith(400, 402, 320, 240, 0.02), cameraWith(-1, 0, 300, -1)};
    cameras[0].imuToCamera(0, 3) = 0.1;
    cameras[1].rollingShutterLeftToRight = true;
    // There is one factor per camera, in camera order. The parameters are passed as a variable
    // because create may also change them, which later tests rely on.
    const auto calibration = api::Calibration::create(cameras, {0.5, 2.0}, parameters);

    const CameraCalibration first = calibration->getCameraCalibration(0);
    EXPECT_EQ(first.modelParameters.focalLengthX, 200.0);
    EXPECT_EQ(first.modelParameters.focalLengthY, 201.0);
    EXPECT_EQ(first.modelParameters.principalPointX, 160.0);
    EXPECT_EQ(first.modelParameters.principalPointY, 120.0);
    const CameraCalibration second = calibration->getCameraCalibration(1);
    // Multiplying would give -2, so the mark for "not given" must be left out of the scaling.
    EXPECT_EQ(second.modelParameters.focalLengthX, -1.0);
    EXPECT_EQ(second.modelParameters.focalLengthY, 0.0);
    EXPECT_EQ(second.modelParameters.principalPointX, 600.0);
    EXPECT_EQ(second.modelParameters.principalPointY, -1.0);

    ASSERT_EQ(calibration->getImuToCameraMatrices().size(), 2u);
    // The factor of camera 0 is 0.5, yet its translation stays 0.1: the scale concerns pixel
    // quantities, not the transform.
    EXPECT_EQ(calibration->getImuToCamera(0)(0, 3), 0.1);
    const std::vector<tracker::RollingShutter> shutters = calibration->getRollingShutters();
    ASSERT_EQ(shutters.size(), 2u);
    // The readout time is not scaled either; a resized image takes as long to read out.
    EXPECT_EQ(shutters[0].rollTime, 0.02);
    EXPECT_FALSE(shutters[0].leftToRight);
    EXPECT_TRUE(shutters[1].leftToRight);

    // An index equal to the count is the first invalid one, and a negative index is refused in the
    // same way by the next call.
    EXPECT_THROW(calibration->getCameraCalibration(2), std::out_of_range);
    EXPECT_THROW(calibration->getImuToCamera(-1), std::out_of_range);
}

TEST(CalibrationObject, UpsideDownSecondCameraTurnsItsTransform) {
    odometry::Parameters parameters;
    parameters.tracker.secondCameraUpsideDown = true;
    // The third camera is there to show that the turn affects index 1 and not every camera after
    // the first.
    std::vector<CameraCalibration> cameras(3);
    Eigen::Matrix4d T;
    T << 0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1;
    for (CameraCalibration &c : cameras) c.imuToCamera = T;
    const auto calibration = api::Calibration::create(cameras, {1.0, 1.0, 1.0}, parameters);
    Eigen::Matrix4d turned;
    // Negating the zeros of T can give -0.0, which compares equal to 0.0, so exact comparison
    // still holds.
    turned << 0, 1, 0, -0.1, -1, 0, 0, -0.2, 0, 0, 1, 0.3, 0, 0, 0, 1;
    EXPECT_EQ(calibration->getImuToCamera(0), T);
    EXPECT_EQ(calibration->getImuToCamera(1), turned);
    // The turned matrix must be the same through all three ways of reading it, or users of the
    // calibration would disagree about where the camera is.
    EXPECT_EQ(calibration->getCameraCalibration(1).imuToCamera, turned);
    EXPECT_EQ(calibration->getImuToCameraMatrices()[1], turned);
    EXPECT_EQ(calibration->getImuToCamera(2), T);
}

// Calibration::create writes to the parameters it is given: with outputInCameraFrame set,
// imuToOutput becomes the imuToCamera of camera 0 and the file's value is lost. Without the option
// the file's value stays.
TEST(CalibrationObject, OutputInCameraFrameReplacesTheFilesOutputTransform) {
    // The second camera has the identity as its transform, so taking the wrong camera would be
    // noticed, and the file's output transform differs from both.
    const std::string text = document(
        std::string(R"({"model":"pinhole","imuToCamera":[[0,-1,0,0.1],[1,0,0,-0.02],[0,0,1,0.005],[0,0,0,1]]},)")
            + camera("pinhole"),
        R"(,"imuToOutput":[[1,0,0,5],[0,1,0,6],[0,0,1,7],[0,0,0,1]])");
    Eigen::Matrix4d cameraZero;
    cameraZero << 0, -1, 0, 0.1, 1, 0, 0, -0.02, 0, 0, 1, 0.005, 0, 0, 0, 1;
    Eigen::Matrix4d fromFile = Eigen::Matrix4d::Identity();
    fromFile.topRightCorner<3, 1>() = Eigen::Vector3d(5, 6, 7);
    for (const bool inCameraFrame : {false, true}) {
        // Parsed anew in each round, because create may have overwritten imuToOutput in the round
        // before.
        Parsed parsed = parse(text);
        parsed.parameters.odometry.outputInCameraFrame = inCameraFrame;
        // The returned calibration is dropped; only the effect on the parameters matters here.
        api::Calibration::create(parsed.cameras, {1.0, 1.0}, parsed.parameters);
        EXPECT_EQ(parsed.parameters.imuToOutput, inCameraFrame ? cameraZero : fromFile) << inCameraFrame;
    }
}

TEST(CalibrationObject, SecondCameraTimeShiftIsAveragedIn) {
    const struct {
        double shift, secondShift, expected;
        bool warns;
    } cases[] = {
        {0.0, 0.02, 0.01, true},
        {0.004, 0.02, 0.012, false},
        {0.004, 0.0, 0.004, false},
    };
    for (const auto &c : cases) {
        // New parameters for each case, since create changes the very offset under test and a
        // second call would average it again.
        odometry::Parameters parameters;
        parameters.odometry.timeShiftOffset = c.shift;
        parameters.odometry.secondCameraTimeShift = c.secondShift;
        const auto captured = velmora_test::captureOutput(
            [&] { api::Calibration::create({CameraCalibration()}, {1.0}, parameters); });
        // Sums of decimal fractions are not exact in binary, so this comparison allows for
        // rounding in the last places.
        EXPECT_DOUBLE_EQ(parameters.odometry.timeShiftOffset, c.expected);
        // The whole error output is compared, so the cases without a warning also require that
        // nothing else is printed.
        EXPECT_EQ(captured.err, c.warns ? "Velmora WARN: Time shift provided only for second camera.\n" : "");
    }
}

} // namespace

} // namespace test_calibration
