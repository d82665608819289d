// Which switch combinations give SLAM key frames their point clouds, through
// the public interface: one short rendered clip is fed as stereo images and
// as colour plus depth-camera frames under each combination, the map the
// engine saves at shutdown is read back, and its key frames are counted with
// and without clouds and colours. Combinations that cannot give clouds are
// refused when the engine is built, with a message naming the switch at
// fault; one that builds but finds no depth at run time warns once. The
// configuration text the depth-camera plugin writes for SLAM builds one.

#include "codegen/parameter_parser.hpp"
#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "core/util/point_cloud.hpp"

#include "synthetic/rig_calibration.hpp"

#include "support/log_capture.hpp"
#include "support/test_data.hpp"
#include "support/vio_clip_run.hpp"

#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_key_frame_point_clouds {

namespace {

namespace fs = std::filesystem;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioInputRoute;

SyntheticClipOptions clipOptions() {
    return velmora_test::smallClipOptions(3.0);
}

// Rendered once for the whole table.
const SyntheticClip &clip() {
    static const SyntheticClip *instance = [] {
        auto *made = new SyntheticClip(clipOptions());
        made->renderAll(2);
        return made;
    }();
    return *instance;
}

// The clip's calibration.json text, without rendering the clip.
std::string calibrationJson() {
    const SyntheticClipOptions options = clipOptions();
    return velmora_test::rigCalibrationJson(
        velmora_test::makePinholeRig(options.width, options.height, options.focalLength, options.baseline));
}

enum class Clouds { COLOURED, UNCOLOURED, NONE };

struct CloudCase {
    const char *name;
    VioInputRoute route;
    std::string configuration;
    Clouds expected;
    // The warning, once, that key frames find no depth; none when null.
    const char *depthWarning = nullptr;
};

void PrintTo(const CloudCase &c, std::ostream *out) {
    *out << c.name;
}

const char *const kNoDepthWarning =
    "computeStereoPointCloud is set, but key frames have no depth to make their point clouds from (with stereo "
    "input, set keyframeStereoDepth)";
const char *const kNoDepthForTexturesWarning =
    "meshTextures is set, but key frames have no depth to make their point clouds from (with stereo input, set "
    "keyframeStereoDepth)";
const char *const kMeshing = "denseReconstruction: true\nmeshTextures: true\n";

struct KeyFrameCount {
    int keyFrames = 0;
    int withCloud = 0;
    int withColours = 0;
};

KeyFrameCount countKeyFrames(const std::string &mapPath) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, mapPath);
    KeyFrameCount count;
    for (const auto &[id, keyFrame] : map->keyFrames()) {
        ++count.keyFrames;
        const util::PointCloud *cloud = keyFrame.pointCloud.get();
        if (!cloud || cloud->positions.empty()) continue;
        ++count.withCloud;
        if (cloud->colors.size() == cloud->positions.size()) ++count.withColours;
    }
    return count;
}

class KeyFramePointClouds : public testing::TestWithParam<CloudCase> {};

TEST_P(KeyFramePointClouds, FollowTheSwitches) {
    const CloudCase &c = GetParam();
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "key_frame_clouds";
    fs::create_directories(folder);
    const fs::path mapPath = folder / (std::string(c.name) + ".bin");
    fs::remove(mapPath);
    velmora_test::VioRunOptions options;
    options.route = c.route;
    options.extraConfiguration = std::string("useSlam: true\nblockingSlamResults: true\nmapSavePath: ") +
                                 mapPath.string() + "\n" + c.configuration;
    const velmora_test::CapturedOutput log =
        velmora_test::captureOutput([&] { velmora_test::runThroughVio(clip(), options); });
    for (const char *warning : {kNoDepthWarning, kNoDepthForTexturesWarning}) {
        EXPECT_EQ(velmora_test::countOccurrences(log.err, warning), c.depthWarning == warning ? 1u : 0u) << log.err;
    }

    const KeyFrameCount count = countKeyFrames(mapPath.string());
    ASSERT_GE(count.keyFrames, 3);
    switch (c.expected) {
    case Clouds::COLOURED:
        EXPECT_EQ(count.withCloud, count.keyFrames);
        EXPECT_EQ(count.withColours, count.keyFrames);
        break;
    case Clouds::UNCOLOURED:
        EXPECT_EQ(count.withCloud, count.keyFrames);
        EXPECT_EQ(count.withColours, 0);
        break;
    case Clouds::NONE:
        EXPECT_EQ(count.withCloud, 0);
        break;
    }
    fs::remove(mapPath);
}

INSTANTIATE_TEST_SUITE_P(Switches, KeyFramePointClouds,
    testing::Values(
        CloudCase{"StereoDepthColoured", VioInputRoute::IMAGES,
            "keyframeStereoDepth: true\nuseRectification: true\ncomputeStereoPointCloud: true\n", Clouds::COLOURED},
        CloudCase{"StereoDepthOfRectifiedInputColouredBySecondSpelling", VioInputRoute::IMAGES,
            "keyframeStereoDepth: true\ninputsRectified: true\ncolorDepthPointClouds: true\n", Clouds::COLOURED},
        CloudCase{"StereoDepthUncoloured", VioInputRoute::IMAGES,
            "keyframeStereoDepth: true\nuseRectification: true\n", Clouds::UNCOLOURED},
        // No depth is computed for stereo input: the step has nothing to
        // colour.
        CloudCase{"StereoWithoutDepth", VioInputRoute::IMAGES, "computeStereoPointCloud: true\n", Clouds::NONE,
            kNoDepthWarning},
        CloudCase{"DepthCameraColoured", VioInputRoute::RGBD, "computeStereoPointCloud: true\n", Clouds::COLOURED},
        CloudCase{"DepthCameraUncoloured", VioInputRoute::RGBD, "", Clouds::UNCOLOURED},
        // Texturing finds a face's views through coloured points: the
        // clouds that feed the mesh are coloured without being asked.
        CloudCase{"StereoDepthForATexturedMesh", VioInputRoute::IMAGES,
            std::string("keyframeStereoDepth: true\nuseRectification: true\n") + kMeshing, Clouds::COLOURED},
        CloudCase{"DepthCameraForATexturedMesh", VioInputRoute::RGBD, kMeshing, Clouds::COLOURED},
        CloudCase{"TexturedMeshWithoutStereoDepth", VioInputRoute::IMAGES, kMeshing, Clouds::NONE,
            kNoDepthForTexturesWarning}),
    [](const testing::TestParamInfo<CloudCase> &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    const char *configuration;
    const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *out) {
    *out << c.name;
}

class RefusedPointCloudSwitches : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPointCloudSwitches, AtBuild) {
    const RefusedCase &c = GetParam();
    const velmora::Vio::Builder builder = velmora::Vio::builder()
                                              .setCalibrationJSON(calibrationJson())
                                              .setConfigurationYAML(c.configuration);
    try {
        builder.build();
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, RefusedPointCloudSwitches,
    testing::Values(
        RefusedCase{"StereoDepthWithoutRectification", "useSlam: true\nkeyframeStereoDepth: true\n",
            "keyframeStereoDepth needs rectified images: set useRectification (or inputsRectified for images that "
            "come rectified)"},
        RefusedCase{"TrackDepthWithoutRectification", "stereoDepthForTracks: true\n",
            "stereoDepthForTracks needs rectified images: set useRectification (or inputsRectified for images that "
            "come rectified)"},
        RefusedCase{"StereoDepthWithoutStereo",
            "useStereo: false\nuseSlam: true\nkeyframeStereoDepth: true\nuseRectification: true\n",
            "keyframeStereoDepth needs a stereo pair: set useStereo"},
        RefusedCase{"StereoDepthWithoutSlam", "keyframeStereoDepth: true\nuseRectification: true\n",
            "keyframeStereoDepth computes depth for SLAM key frames: set useSlam"},
        RefusedCase{"PointCloudWithoutSlam", "computeStereoPointCloud: true\n",
            "computeStereoPointCloud makes the point clouds of SLAM key frames: set useSlam"},
        RefusedCase{"PointCloudBySecondSpellingWithoutSlam", "colorDepthPointClouds: true\n",
            "computeStereoPointCloud makes the point clouds of SLAM key frames: set useSlam"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// The configuration text the depth-camera plugin writes for SLAM with a map
// to save, as it writes it (with its default key-frame interval).
std::string pluginSlamConfiguration(const std::string &mapSavePath) {
    return "useSlam: True\n"
           "keyframeCandidateInterval: 6\n"
           "mapSavePath: " + mapSavePath + "\n"
           "computeStereoPointCloud: True\n"
           "stereoPointCloudMaxDepth: 3.0\n"
           "parameterSets: [wrapper-base,oak-d,live]\n";
}

TEST(PluginSlamConfiguration, BuildsAnEngineThatMakesPointClouds) {
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "plugin_configuration";
    fs::create_directories(folder);
    const std::string text = pluginSlamConfiguration((folder / "map.bin").string());
    std::istringstream in(text);
    ParameterParser parser;
    parser.parseYaml(in);
    odometry::Parameters parameters;
    parameters.parse(parser);
    EXPECT_NO_THROW(parser.checkUnused());
    EXPECT_TRUE(parameters.tracker.computeStereoPointCloud);
    EXPECT_TRUE(parameters.slam.useSlam);
    EXPECT_FLOAT_EQ(parameters.tracker.stereoPointCloudMaxDepth, 3.0f);

    std::unique_ptr<velmora::Vio> vio;
    EXPECT_NO_THROW(vio = velmora::Vio::builder()
                              .setCalibrationJSON(calibrationJson())
                              .setConfigurationYAML(text)
                              .build());
    EXPECT_TRUE(vio);
}

TEST(RefusedPointCloudSwitches, NotInARecordingOnlyEngine) {
    // It runs no odometry: its configuration is kept for a later replay.
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "cloud_switches_recording";
    fs::remove_all(folder);
    EXPECT_NO_THROW(velmora::Vio::builder()
                        .setCalibrationJSON(calibrationJson())
                        .setConfigurationYAML("computeStereoPointCloud: true\nkeyframeStereoDepth: true\n")
                        .setRecordingFolder(folder.string())
                        .setRecordingOnly(true)
                        .build());
    fs::remove_all(folder);
}

} // namespace

} // namespace test_key_frame_point_clouds
