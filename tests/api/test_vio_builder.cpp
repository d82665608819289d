// The engine builder's shared settings and what the build settles before
// the engine exists.

#include <velmora/vio.hpp>

#include "api/builder_data.hpp"
#include "api/engine_setup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_vio_builder {

namespace {

// These tests drive the setters of velmora::Vio::Builder and then read the api::BuilderData record
// behind it, which this cast reaches; a record of another type would make the reference cast throw
// std::bad_cast. The VioBuilder tests check what the setters store, share, replace or destroy. The
// VioBuild tests hand the same record to api::prepareEngineSetup and examine the EngineSetup it
// returns or the exception it throws, so they see the settled parameters and cameras without
// calling build(). The returned reference points into the builder's record, so a builder has to
// stay alive while its settings are read.
api::BuilderData &settingsOf(const velmora::Vio::Builder &builder) {
    return dynamic_cast<api::BuilderData &>(*builder.getData());
}

// A frontend that tracks nothing and only leaves traces outside itself: its destructor raises the
// caller's counter, and configure() copies its text into the caller's string. Both outlive the
// object by design of the tests, which declare them before any builder, because the counter is
// held by reference and the string by pointer.
class CountingFrontend : public velmora::Frontend {
public:
    explicit CountingFrontend(int &destroyed, std::string *configuration = nullptr)
        : destroyed(destroyed), configuration(configuration) {}
    ~CountingFrontend() override { ++destroyed; }
    void detectFeatures(int, int, const std::uint8_t *, std::vector<velmora::PixelCoordinates> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<velmora::PixelCoordinates> &,
        std::vector<velmora::PixelCoordinates> &, std::vector<bool> &, bool) override {}
    void configure(const std::string &yaml) override {
        // The string is optional; tests that only count destructions pass none, and the text is
        // then dropped.
        if (configuration) *configuration = yaml;
    }

private:
    int &destroyed;
    std::string *configuration;
};

TEST(VioBuilder, StartsWithoutSettings) {
    const velmora::Vio::Builder builder = velmora::Vio::builder();
    const api::BuilderData &settings = settingsOf(builder);
    EXPECT_TRUE(settings.configurationYaml.empty());
    EXPECT_TRUE(settings.configurationJson.empty());
    EXPECT_TRUE(settings.calibrationJson.empty());
    EXPECT_TRUE(settings.recordingFolder.empty());
    EXPECT_FALSE(settings.frontend);
    EXPECT_FALSE(settings.parameters);
    // -1 stands for no scaled width; only setCalibrationJSONScaled gives a width in these tests.
    EXPECT_EQ(settings.scaledImageWidth, -1);
    EXPECT_TRUE(settings.scaleFactors.empty());
    EXPECT_TRUE(settings.imageWidths.empty());
    EXPECT_FALSE(settings.recordingOnly);
    EXPECT_FALSE(settings.mapperCallback);
    EXPECT_FALSE(settings.autoExposureCallback);
}

TEST(VioBuilder, BuildersShareTheirSettings) {
    const velmora::Vio::Builder first = velmora::Vio::builder();
    const velmora::Vio::Builder copy = first;
    // Setters can be called on a const builder because they change the shared record, not the
    // handle. One text is set through `first` and the other through `copy`, so the loop below
    // finds all four values in each handle only if copying and chaining keep the same record.
    const velmora::Vio::Builder chained = first.setConfigurationYAML("maxTracks: 100\n").setRecordingFolder("out/rec");
    copy.setConfigurationJSON(R"({"maxTracks": 100})").setRecordingOnly(true);
    for (const velmora::Vio::Builder *builder : {&first, &copy, &chained}) {
        const api::BuilderData &settings = settingsOf(*builder);
        EXPECT_EQ(settings.configurationYaml, "maxTracks: 100\n");
        EXPECT_EQ(settings.configurationJson, R"({"maxTracks": 100})");
        EXPECT_EQ(settings.recordingFolder, "out/rec");
        EXPECT_TRUE(settings.recordingOnly);
    }
    // A fresh builder has settings of its own.
    EXPECT_TRUE(settingsOf(velmora::Vio::builder()).configurationYaml.empty());
}

TEST(VioBuilder, ScaledCalibrationKeepsItsWidthWhenTheTextIsReplaced) {
    const velmora::Vio::Builder builder = velmora::Vio::builder().setCalibrationJSONScaled("{\"cameras\":[]}", 640, 480);
    EXPECT_EQ(settingsOf(builder).calibrationJson, "{\"cameras\":[]}");
    EXPECT_EQ(settingsOf(builder).scaledImageWidth, 640);
    // The plain setter replaces the text alone. The 640 from the scaled call stays in the record,
    // so a build after this would still see it.
    builder.setCalibrationJSON("{}");
    EXPECT_EQ(settingsOf(builder).calibrationJson, "{}");
    EXPECT_EQ(settingsOf(builder).scaledImageWidth, 640);
}

TEST(VioBuilder, FrontendIsTakenOverAndAnEarlierOneDestroyed) {
    int destroyed = 0;
    const velmora::Vio::Builder builder = velmora::Vio::builder();
    auto first = std::make_unique<CountingFrontend>(destroyed);
    // The address is noted before the move, since `first` is null afterwards. Comparing it later
    // shows that the builder holds this very object.
    const velmora::Frontend *firstAddress = first.get();
    builder.setFrontend(std::move(first));
    EXPECT_EQ(settingsOf(builder).frontend.get(), firstAddress);
    // Setting a second frontend destroys the first at once, so the counter is already 1 while the
    // builder still lives.
    builder.setFrontend(std::make_unique<CountingFrontend>(destroyed));
    EXPECT_EQ(destroyed, 1);
    // Null is accepted and empties the slot, which destroys the second frontend and brings the
    // counter to 2.
    builder.setFrontend(nullptr);
    EXPECT_EQ(destroyed, 2);
}

TEST(VioBuilder, CallbacksAreStoredAsCopies) {
    int calls = 0;
    std::function<void(const velmora::AutoExposureOutput &)> exposure = [&](const velmora::AutoExposureOutput &) { ++calls; };
    const velmora::Vio::Builder builder = velmora::Vio::builder()
        .setAutoExposureCallback(exposure)
        .setMapperCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput>) { calls += 10; });
    // Emptying the caller's function leaves the stored one callable. A builder that kept a
    // reference would call an empty std::function below, which throws std::bad_function_call.
    exposure = nullptr;
    settingsOf(builder).autoExposureCallback(velmora::AutoExposureOutput());
    settingsOf(builder).mapperCallback(nullptr);
    // The exposure callback adds 1 and the mapper callback adds 10, so 11 means that each ran
    // exactly once.
    EXPECT_EQ(calls, 11);
}

TEST(VioBuilderDeathTest, ABuilderWithoutSettingsIsAUsageError) {
    // A default-constructed builder has no record, unlike one from Vio::builder(), so each call
    // below must end the process instead of storing anything.
    const velmora::Vio::Builder empty;
    const std::vector<std::function<void()>> setters = {
        [&] { empty.setConfigurationYAML(""); },
        [&] { empty.setConfigurationJSON(""); },
        [&] { empty.setCalibrationJSON(""); },
        [&] { empty.setCalibrationJSONScaled("", 1, 1); },
        [&] { empty.setRecordingFolder(""); },
        [&] { empty.setRecordingOnly(true); },
        [&] { empty.setFrontend(nullptr); },
        [&] { empty.setMapperCallback(nullptr); },
        [&] { empty.setAutoExposureCallback(nullptr); },
        [&] { empty.build(); },
    };
    // EXPECT_DEATH runs its statement in a child process, so the loop goes on to the next call
    // after each death.
    for (const auto &setter : setters) {
        // The pattern is a regular expression, hence the escaped parentheses and dots. Anchoring
        // it at both ends means that any further output on stderr fails the test too.
        EXPECT_DEATH(setter(), "^Velmora ERROR: This Vio::Builder holds no settings: make builders with Vio::builder\\(\\)\\.\n$");
    }
}

// A two-camera rig: camera 0 is 1280 pixels wide, camera 1 gives no width.
const std::string kRig = R"({"cameras":[
    {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":800,"focalLengthY":800,"principalPointX":640,"principalPointY":400,"imageWidth":1280},
    {"model":"pinhole","imuToCamera":[[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":800,"focalLengthY":800}],
    "imuToGnss":[0.25,0,0]})";

// One row of the table below: `configure` fills a fresh builder, and `error` and `check` describe
// the outcome. Rows expecting a refusal leave `check` null, as there is no setup to examine.
struct BuildCase {
    const char *name;
    std::function<void(const velmora::Vio::Builder &)> configure;
    // Empty when the build succeeds; otherwise the start of its message.
    std::string error;
    std::function<void(const api::EngineSetup &)> check;
};

TEST(VioBuild, SettlesConfigurationAndCalibrationOrRefusesThem) {
    // The rows capture these two by reference, so the counter adds up over the whole table and is
    // compared once, after the loop.
    int destroyed = 0;
    std::string frontendConfiguration;
    const BuildCase cases[] = {
        {"calibration only", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON(kRig); }, "",
            [](const api::EngineSetup &setup) {
                // Comparing with a default-constructed record keeps the test valid when a default
                // changes.
                const odometry::Parameters defaults;
                EXPECT_EQ(setup.debugParameters.parameters.tracker.maxTracks, defaults.tracker.maxTracks);
                EXPECT_EQ(setup.debugParameters.parameters.imuToGnss, Eigen::Vector3d(0.25, 0, 0));
                // The assertion guards the index below. On failure it leaves only this lambda, so
                // the remaining rows still run.
                ASSERT_EQ(setup.cameras.size(), 2u);
                // Row 0, column 3 is the x translation of camera 1. Reading the JSON rows as
                // columns would put -0.1 at (3, 0) instead.
                EXPECT_EQ(setup.cameras[1].imuToCamera(0, 3), -0.1);
                // There is one factor for each camera, and without a scaled width both are 1.0,
                // even for camera 1, which gives no width.
                EXPECT_EQ(setup.debugParameters.intrinsicScaleFactors, (std::vector<double>{1.0, 1.0}));
                EXPECT_TRUE(setup.debugParameters.recordInputs);
                EXPECT_FALSE(setup.debugParameters.parameters.slam.useSlam);
                EXPECT_TRUE(setup.debugParameters.parameters.odometry.resetWhenLost);
            }},
        {"YAML", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON(kRig).setConfigurationYAML("maxTracks: 123\n"); },
            "", [](const api::EngineSetup &setup) {
                EXPECT_EQ(setup.debugParameters.parameters.tracker.maxTracks, 123);
                EXPECT_EQ(setup.configurationYaml, "maxTracks: 123\n");
            }},
        {"JSON", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON(kRig).setConfigurationJSON(R"({"maxTracks": "77"})"); },
            "", [](const api::EngineSetup &setup) { EXPECT_EQ(setup.debugParameters.parameters.tracker.maxTracks, 77); }},
        {"both texts", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setConfigurationYAML("maxTracks: 123\n").setConfigurationJSON(R"({"maxTracks": "77"})");
         }, "must have either calibration YAML or JSON", nullptr},
        {"both texts, YAML error first", [](const velmora::Vio::Builder &b) {
             // Both texts are set here as well, but the YAML is read before the clash is reported,
             // so the unknown key decides the message.
             b.setCalibrationJSON(kRig).setConfigurationYAML("noSuchKey: 1\n").setConfigurationJSON(R"({"maxTracks": "77"})");
         }, "invalid parameter(s): noSuchKey", nullptr},
        {"YAML value that does not convert", [](const velmora::Vio::Builder &b) {
             // The column is that of the value: `maxTracks:` takes ten characters and the space
             // one, so `many` starts at column 12.
             b.setCalibrationJSON(kRig).setConfigurationYAML("maxTracks: many\n");
         }, "yaml-cpp: error at line 1, column 12: bad conversion", nullptr},
        {"YAML syntax error", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setConfigurationYAML("maxTracks: [1,\n");
         }, "yaml-cpp: error", nullptr},
        {"frontend with YAML", [&](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setConfigurationYAML("maxTracks: 50\n")
                 .setFrontend(std::make_unique<CountingFrontend>(destroyed, &frontendConfiguration));
         }, "", [&](const api::EngineSetup &setup) {
                EXPECT_TRUE(setup.frontend);
                // The frontend gets the YAML text unchanged through configure(), not the parsed
                // parameters.
                EXPECT_EQ(frontendConfiguration, "maxTracks: 50\n");
            }},
        {"frontend without YAML", [&](const velmora::Vio::Builder &b) {
             // This JSON builds without a frontend, so it is the pairing that is refused: a
             // frontend is configured from YAML text.
             b.setCalibrationJSON(kRig).setConfigurationJSON(R"({"maxTracks": "77"})")
                 .setFrontend(std::make_unique<CountingFrontend>(destroyed));
         }, "must use YAML config with frontend", nullptr},
        {"no calibration", [](const velmora::Vio::Builder &b) { b.setConfigurationYAML("maxTracks: 123\n"); },
            "no calibration JSON data", nullptr},
        {"malformed calibration", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON("{\"cameras\":["); },
            "Malformed calibration.json file.", nullptr},
        {"no cameras", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON(R"({"cameras":[]})"); },
            "No cameras defined in calibration file.", nullptr},
        {"root without cameras", [](const velmora::Vio::Builder &b) { b.setCalibrationJSON(R"({"imuToGnss":[0,0,1]})"); },
            "No cameras defined in calibration file.", nullptr},
        {"brown-conrady with the four radial-tangential coefficients", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(R"({"cameras":[{"model":"brown-conrady","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "focalLengthX":400,"focalLengthY":400,"distortionCoefficients":[-0.28,0.07,0.0002,0.00002]}]})");
         }, "calibration.json: `distortionCoefficients` of camera 0 must be 8 (k1, k2, p1, p2, k3, k4, k5, k6) for its "
            "model; got 4.", nullptr},
        {"second camera's coefficients checked too", [](const velmora::Vio::Builder &b) {
             // Camera 0 has the eight coefficients its model needs, so the refusal has to come
             // from camera 1, a pinhole with two.
             b.setCalibrationJSON(R"({"cameras":[{"model":"brown-conrady","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "focalLengthX":400,"focalLengthY":400,"distortionCoefficients":[0,0,0,0,0,0,0,0]},
                 {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"focalLengthX":400,
                 "focalLengthY":400,"distortionCoefficients":[0.1,0.2]}]})");
         }, "calibration.json: `distortionCoefficients` of camera 1 must be none, 3", nullptr},
        {"omnidir with xi beyond 1", [](const velmora::Vio::Builder &b) {
             // The count of six is right here; the fourth value, 1.5, is what gets the row
             // refused, with a message that starts like the one for a wrong count.
             b.setCalibrationJSON(R"({"cameras":[{"model":"omnidir","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "focalLengthX":400,"focalLengthY":400,"distortionCoefficients":[0,0,0,1.5,0,0]}]})");
         }, "calibration.json: `distortionCoefficients` of camera 0 must be 6", nullptr},
        {"a camera without focal lengths", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "principalPointX":320,"principalPointY":240}]})");
         }, "calibration.json: camera 0 has no positive `focalLengthX`; give both focal lengths in pixels.", nullptr},
        {"an all-zero imuToOutput", [](const velmora::Vio::Builder &b) {
             // A matrix that is given must be invertible, while leaving it out is allowed: kRig
             // has no `imuToOutput` and builds.
             b.setCalibrationJSON(R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "focalLengthX":400,"focalLengthY":400}],"imuToOutput":[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]})");
         }, "calibration.json: `imuToOutput` is not invertible; it must be a rigid transform.", nullptr},
        {"scaled 640 of 1280, the height unused", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSONScaled(kRig, 640, 12345);
         }, "", [](const api::EngineSetup &setup) {
                // 640 / 1280 = 0.5. Camera 1 has no width of its own and still gets the same
                // factor, and the odd height changes nothing.
                EXPECT_EQ(setup.debugParameters.intrinsicScaleFactors, (std::vector<double>{0.5, 0.5}));
            }},
        {"replay width equal to the calibrated one", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSONScaled(kRig, 640, 480);
             // The widths are written straight into the record. The single entry belongs to camera
             // 0, giving 1280 / 1280 = 1.0; camera 1 has no entry and keeps 640 / 1280 = 0.5.
             settingsOf(b).imageWidths = {1280};
         }, "", [](const api::EngineSetup &setup) {
                EXPECT_EQ(setup.debugParameters.intrinsicScaleFactors, (std::vector<double>{1.0, 0.5}));
            }},
        {"scaled width without a calibrated width", [](const velmora::Vio::Builder &b) {
             // With no `imageWidth` on any camera there is nothing to divide 640 by, so the build
             // refuses rather than assume a factor.
             b.setCalibrationJSONScaled(R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "focalLengthX":400,"focalLengthY":400}]})", 640, 480);
         }, "setCalibrationJSONScaled() requires image dimensions", nullptr},
        {"mapper callback switches SLAM on", [](const velmora::Vio::Builder &b) {
             // The YAML asks for the opposite of all three values checked below, so they can only
             // come from the callback overriding the configuration.
             b.setCalibrationJSON(kRig).setConfigurationYAML("useSlam: false\nretainInputImages: false\nresetWhenLost: true\n")
                 .setMapperCallback([](std::shared_ptr<const velmora::mapping::MapperOutput>) {});
         }, "", [](const api::EngineSetup &setup) {
                const odometry::Parameters &p = setup.debugParameters.parameters;
                EXPECT_TRUE(p.slam.useSlam);
                EXPECT_TRUE(p.slam.retainInputImages);
                EXPECT_FALSE(p.odometry.resetWhenLost);
                EXPECT_TRUE(setup.debugParameters.mapperCallback);
            }},
        {"meshTextures keeps the key frames' colour pictures", [](const velmora::Vio::Builder &b) {
             // No mapper callback is set, so it is `meshTextures` that overrides the explicit
             // `retainInputImages: false`.
             b.setCalibrationJSON(kRig).setConfigurationYAML(
                 "useSlam: true\ndenseReconstruction: true\nmeshTextures: true\nretainInputImages: false\n");
         }, "", [](const api::EngineSetup &setup) {
                EXPECT_TRUE(setup.debugParameters.parameters.slam.retainInputImages);
                EXPECT_FALSE(setup.debugParameters.mapperCallback);
            }},
        // A face finds its views through coloured cloud points only.
        {"meshTextures colours the key frames' point clouds", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setConfigurationYAML(
                 "useSlam: true\ndenseReconstruction: true\nmeshTextures: true\ncomputeStereoPointCloud: false\n");
         }, "", [](const api::EngineSetup &setup) {
                EXPECT_TRUE(setup.debugParameters.parameters.tracker.computeStereoPointCloud);
            }},
        // Refused later, naming the switch that is missing for texturing.
        {"meshTextures without denseReconstruction leaves the clouds", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setConfigurationYAML("useSlam: true\nmeshTextures: true\n");
         }, "", [](const api::EngineSetup &setup) {
                EXPECT_FALSE(setup.debugParameters.parameters.tracker.computeStereoPointCloud);
            }},
        {"recording settings and auto-exposure callback", [](const velmora::Vio::Builder &b) {
             b.setCalibrationJSON(kRig).setRecordingFolder("rec/one").setRecordingOnly(true)
                 .setAutoExposureCallback([](const velmora::AutoExposureOutput &) {});
         }, "", [](const api::EngineSetup &setup) {
                EXPECT_EQ(setup.debugParameters.recordingFolder, "rec/one");
                EXPECT_TRUE(setup.debugParameters.recordingOnly);
                EXPECT_TRUE(setup.debugParameters.autoExposureCallback);
                // The setup carries the calibration text as it was given, besides the cameras read
                // from it.
                EXPECT_EQ(setup.calibrationJson, kRig);
            }},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a builder from Vio::builder(), because copies of one builder would carry
        // settings over to the next row.
        const velmora::Vio::Builder builder = velmora::Vio::builder();
        c.configure(builder);
        try {
            const api::EngineSetup setup = api::prepareEngineSetup(settingsOf(builder));
            // Reached only when nothing was thrown, so a row that expected a refusal fails here.
            EXPECT_EQ(c.error, "") << "built";
            if (c.check) c.check(setup);
        } catch (const std::exception &e) {
            // An empty prefix matches any message, so the comparison below cannot notice an
            // unexpected exception; this line does.
            EXPECT_NE(c.error, "") << e.what();
            // rfind with position 0 can match only at the start, so it returns 0 for a prefix and
            // npos otherwise. The rows can therefore leave out the tail of a message.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        // The build consumes the frontend whether or not it succeeds.
        EXPECT_FALSE(settingsOf(builder).frontend);
    }
    // Two rows hand over a frontend. One is destroyed with its setup at the end of the try block
    // and the other by the refused build, which makes 1 + 1 = 2.
    EXPECT_EQ(destroyed, 2);
}

TEST(VioBuild, AFinishedRecordIsUsedWithoutReadingTheConfiguration) {
    auto shared = std::make_shared<odometry::Parameters>();
    shared->tracker.maxTracks = 42;
    const velmora::Vio::Builder builder = velmora::Vio::builder()
        .setCalibrationJSON(kRig)
        .setConfigurationYAML("noSuchKey: 1\n")
        .setConfigurationJSON("not even JSON");
    // A finished parameter record takes the place of both texts. The unknown key, the invalid JSON
    // and the presence of both would each make prepareEngineSetup throw if the texts were read.
    settingsOf(builder).parameters = shared;
    const api::EngineSetup setup = api::prepareEngineSetup(settingsOf(builder));
    EXPECT_EQ(setup.debugParameters.parameters.tracker.maxTracks, 42);
    // calibration.json went into the shared record too; the engine's copy is
    // its own.
    EXPECT_EQ(shared->imuToGnss, Eigen::Vector3d(0.25, 0, 0));
    // Changed after the build on purpose: a setup still referring to the shared record would now
    // show 1 instead of 42.
    shared->tracker.maxTracks = 1;
    EXPECT_EQ(setup.debugParameters.parameters.tracker.maxTracks, 42);
}

} // namespace

} // namespace test_vio_builder
