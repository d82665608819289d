// Key-frame point clouds end to end, as a user gets them: a generated stereo
// sample and a generated RGB-D sample are replayed with SLAM and the
// point-cloud step, the map the engine saves at shutdown is read back, and
// every key frame's cloud, moved into the renderer's world with the key
// frame's true camera pose, is compared with the rendered room along each
// point's viewing ray (the surface the renderer finds there). The map's PLY
// export carries the clouds.
//
// Depth-camera depth is the renderer's own, rounded to millimetres: its
// points lie on the surfaces within a millimetre. Stereo depth comes from
// block matching on the rectified pair, whose error is a fraction of a pixel
// of disparity; in metres that grows with the square of the range (about
// 8 cm per tenth of a pixel at 5 m for this quarter-size rig), so it is
// checked as disparity: each point's range error turned into the disparity
// error it stands for, d = f b / z.

#include "sample/sample_recording.hpp"

#include "core/util/point_cloud.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "synthetic/scene_renderer.hpp"

#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "tools/small_samples.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_key_frame_clouds_replay {

namespace {

namespace fs = std::filesystem;

enum class Kind { STEREO, RGBD };

// The quarter-size rig of the other sample tests, 3.5 s: at rest for 1 s,
// then moving, which makes four or more key frames.
sample::SampleOptions sampleOptions(Kind kind) {
    sample::SampleOptions options = velmora_test::quarterSizeSample(3.5);
    options.rgbd = kind == Kind::RGBD;
    return options;
}

// The point-cloud switches a user gives each kind of recording.
std::string configuration(Kind kind, const std::string &mapPath) {
    std::string yaml = "useSlam: true\ncomputeStereoPointCloud: true\nmapSavePath: " + mapPath + "\n";
    if (kind == Kind::STEREO) yaml += "keyframeStereoDepth: true\nuseRectification: true\n";
    return yaml;
}

struct SampleRun {
    sample::SampleOptions options;
    fs::path folder;
    // Null when no map was saved.
    std::unique_ptr<slam::Map> map;
};

SampleRun recordAndReplay(Kind kind) {
    SampleRun run;
    run.options = sampleOptions(kind);
    run.folder = fs::path(velmora_test::scratchFolder());
    const fs::path recording = run.folder / "sample";
    const fs::path mapPath = run.folder / "map.bin";
    if (!sample::writeSampleRecording(recording.string(), run.options)) return run;
    {
        std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(recording.string(),
            velmora::Vio::builder().setConfigurationYAML(configuration(kind, mapPath.string())))
                                                      .build();
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
    }
    if (!fs::exists(mapPath)) return run;
    run.map = slam::Map::create();
    slam::loadMap(*run.map, mapPath.string());
    return run;
}

// For every cloud point of every key frame: the range error along its
// viewing ray (measured minus rendered, metres), and the point's depth along
// the camera axis as measured and as rendered on the same ray. A ray that
// meets no surface gives infinite errors.
struct PointError {
    double range;
    double measuredDepth;
    double renderedDepth;
};

std::vector<PointError> surfaceErrors(const SampleRun &run) {
    const velmora_test::Trajectory trajectory = sample::sampleTrajectory(run.options);
    const velmora_test::RigCamera camera = sample::sampleRig(run.options).at(0);
    const velmora_test::SceneRenderer room(sample::sampleScene(run.options));
    std::vector<PointError> errors;
    for (const auto &[id, keyFrame] : run.map->keyFrames()) {
        // The key frame's time is the filter's at its frame, which the
        // estimated camera-to-IMU time shift may move by a little: the frame
        // is the nearest one.
        const double frameTime = std::round(keyFrame.time * run.options.frameRate) / run.options.frameRate;
        const Eigen::Matrix4d cameraToWorld =
            velmora_test::cameraToWorld(camera, trajectory.pose(frameTime).imuToWorld);
        const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
        for (const Eigen::Vector3f &p : keyFrame.pointCloud->positions) {
            const Eigen::Vector3d inCamera = p.cast<double>();
            const Eigen::Vector3d ray = (cameraToWorld * inCamera.homogeneous()).head<3>() - centre;
            double surface = 0;
            if (!room.intersect(centre, ray.normalized(), surface)) {
                errors.push_back({std::numeric_limits<double>::infinity(), inCamera.z(), 0.0});
                continue;
            }
            errors.push_back({ray.norm() - surface, inCamera.z(), inCamera.z() * surface / ray.norm()});
        }
    }
    return errors;
}

double quantile(std::vector<double> values, double q) {
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

void expectEveryKeyFrameHasAColouredCloud(const SampleRun &run) {
    ASSERT_GE(run.map->keyFrameCount(), 3u);
    // Every fifth pixel in both directions (stereoPointCloudStride); the
    // room fills the picture, but block matching finds no match near the
    // left edge and on some texture.
    const std::size_t samples = static_cast<std::size_t>((run.options.width / 5) * (run.options.height / 5));
    for (const auto &[id, keyFrame] : run.map->keyFrames()) {
        ASSERT_TRUE(keyFrame.pointCloud) << "key frame " << id;
        EXPECT_GT(keyFrame.pointCloud->positions.size(), samples / 2) << "key frame " << id;
        EXPECT_EQ(keyFrame.pointCloud->colors.size(), keyFrame.pointCloud->positions.size()) << "key frame " << id;
    }
}

// The PLY export of the map holds every key frame's cloud, in map
// coordinates, with its colours, key frames in id order.
void expectPlyHoldsTheClouds(const slam::Map &map, const fs::path &ply) {
    slam::saveMap(map, ply.string());
    std::ifstream in(ply);
    std::string line;
    std::size_t vertices = 0;
    std::vector<std::string> header;
    while (std::getline(in, line) && line != "end_header") {
        header.push_back(line);
        if (line.rfind("element vertex ", 0) == 0) vertices = std::stoul(line.substr(15));
    }
    EXPECT_NE(std::find(header.begin(), header.end(), "property uint8 red"), header.end());
    std::size_t points = 0;
    for (const auto &[id, keyFrame] : map.keyFrames()) points += keyFrame.pointCloud->positions.size();
    EXPECT_EQ(vertices, points);
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        const util::PointCloud &cloud = *keyFrame.pointCloud;
        for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
            ASSERT_TRUE(std::getline(in, line));
            std::istringstream row(line);
            Eigen::Vector3d written;
            int red = -1, green = -1, blue = -1;
            row >> written.x() >> written.y() >> written.z() >> red >> green >> blue;
            const Eigen::Vector3d expected = keyFrame.pose.q * cloud.positions[i].cast<double>() + keyFrame.pose.t;
            // Written with four decimals.
            ASSERT_LT((written - expected).cwiseAbs().maxCoeff(), 6e-5) << "key frame " << id << " point " << i;
            std::uint8_t rgb[3];
            cloud.colors.getRgb(rgb, i);
            ASSERT_EQ(red, rgb[0]);
            ASSERT_EQ(green, rgb[1]);
            ASSERT_EQ(blue, rgb[2]);
        }
    }
    EXPECT_FALSE(std::getline(in, line) && !line.empty()) << "rows beyond the clouds";
}

TEST(KeyFrameCloudsReplay, StereoDepthLiesOnTheRenderedSurfaces) {
    VELMORA_REQUIRE_FFMPEG();
    const SampleRun run = recordAndReplay(Kind::STEREO);
    ASSERT_TRUE(run.map) << "no map was saved";
    expectEveryKeyFrameHasAColouredCloud(run);
    if (HasFatalFailure()) return;

    // Pixels of disparity, d = f b / z.
    const double focalTimesBaseline = run.options.focalLength * run.options.baseline;
    std::vector<double> disparityErrors;
    for (const PointError &e : surfaceErrors(run)) {
        disparityErrors.push_back(e.renderedDepth > 0
                ? std::abs(focalTimesBaseline / e.measuredDepth - focalTimesBaseline / e.renderedDepth)
                : std::numeric_limits<double>::infinity());
    }
    ASSERT_FALSE(disparityErrors.empty());
    // Block matching's sub-pixel step is a sixteenth of a pixel.
    EXPECT_LT(quantile(disparityErrors, 0.5), 0.1);
    EXPECT_LT(quantile(disparityErrors, 0.9), 0.25);
    expectPlyHoldsTheClouds(*run.map, run.folder / "map.ply");
}

TEST(KeyFrameCloudsReplay, DepthCameraDepthLiesOnTheRenderedSurfaces) {
    VELMORA_REQUIRE_FFMPEG();
    const SampleRun run = recordAndReplay(Kind::RGBD);
    ASSERT_TRUE(run.map) << "no map was saved";
    expectEveryKeyFrameHasAColouredCloud(run);
    if (HasFatalFailure()) return;
    std::vector<double> distances;
    for (const PointError &e : surfaceErrors(run)) distances.push_back(std::abs(e.range));
    ASSERT_FALSE(distances.empty());
    EXPECT_LT(quantile(distances, 0.5), 0.01);
    EXPECT_LT(quantile(distances, 0.9), 0.01);
}

} // namespace

} // namespace test_key_frame_clouds_replay
