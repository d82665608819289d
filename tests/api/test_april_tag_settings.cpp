// AprilTag and landmark settings as a caller gives them: every setting or
// marker file that could never detect a tag, and landmarks without tags, is
// an exception from building the engine, with its text, before anything is
// written; good settings build.

#include <velmora/vio.hpp>

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_april_tag_settings {

namespace {

namespace fs = std::filesystem;

const std::string kRig = R"({"cameras":[
    {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":240,"imageWidth":640}]})";

const std::string kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

std::string tag(int id, const std::string &family) {
    return R"({"id":)" + std::to_string(id) + R"(,"size":0.2,"family":")" + family + R"(","tagToWorld":)" +
           kIdentity + "}";
}

TEST(AprilTagSettings, BadSettingsAndMarkerFilesAreRefusedBeforeAnythingIsWritten) {
    const fs::path files = velmora_test::scratchFolder();
    struct Case {
        const char *name;
        // The marker file's text, written as markers.json; null for none.
        const char *file;
        std::string markers;
        // Configuration beside "useSlam: true" (the marker file's path is
        // added when there is one).
        std::string yaml;
        // Empty: builds.
        std::string error;
    };
    const Case cases[] = {
        {"size -1 without a file", nullptr, "", "aprilTagEnabled: true\naprilTagSize: -1\n",
            "Invalid aprilTagSize: -1.000000"},
        {"empty marker file", "markers.json", "[]", "aprilTagEnabled: true\n", "AprilTag: 0 markers defined in "},
        {"unreadable marker file", "absent.json", "", "aprilTagEnabled: true\n", "Cannot open file: "},
        {"mixed families", "markers.json", "[" + tag(1, "tag36h11") + "," + tag(2, "tag25h9") + "]",
            "aprilTagEnabled: true\n", "All AprilTags must have the same family!"},
        {"unknown family", nullptr, "", "aprilTagEnabled: true\naprilTagSize: 0.2\naprilTagFamily: tagBig\n",
            "Unrecognized tag family name: tagBig."},
        {"landmarks alone", nullptr, "", "useLandmarks: true\n", "useLandmarks requires: -aprilTagEnabled"},
        {"the april-tags set with a marker file", "markers.json", "[" + tag(1, "tag36h11") + "]",
            "parameterSets: [april-tags]\n", ""},
        {"tags of a size without a file", nullptr, "", "aprilTagEnabled: true\naprilTagSize: 0.16\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string yaml = "useSlam: true\n" + c.yaml;
        if (c.file) {
            const fs::path path = files / c.file;
            fs::remove(path);
            if (std::string(c.file) != "absent.json") std::ofstream(path) << c.markers;
            yaml += "aprilTagPath: " + path.string() + "\n";
        }
        const fs::path folder = files / "recording";
        fs::remove_all(folder);
        const velmora::Vio::Builder builder =
            velmora::Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(yaml).setRecordingFolder(folder.string());
        if (c.error.empty()) {
            EXPECT_NE(builder.build(), nullptr);
            continue;
        }
        try {
            builder.build();
            ADD_FAILURE() << "built";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}

} // namespace

} // namespace test_april_tag_settings
