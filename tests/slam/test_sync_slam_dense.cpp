// Dense reconstruction inside the SLAM pipeline, on rendered stereo frames of
// the synthetic room with the true camera trail as odometry and each
// candidate's point cloud taken from the rendered depth (the lidar route of
// key-frame clouds): every mesh a result carries is the one its mapping
// output carries, the final output carries the final map's mesh, which is
// the file written at destruction and lies on the room's surfaces; a mesh
// file that cannot be written ends nothing and costs the map nothing.

#include "slam/pipeline/sync_slam.hpp"

#include "reconstruction/mesh.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/support/mapper_scene.hpp"
#include "slam/support/room_clip.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_sync_slam_dense {

namespace {

namespace fs = std::filesystem;
using velmora::mapping::MapperOutput;

// The candidate's points: every 4th pixel of camera 0's rendered depth, in
// camera 0's coordinates.
void addRenderedCloud(const velmora_test::RoomClip &clip, slam::Slam::Input &input) {
    const int frame = input.frameNumber;
    const cv::Mat depth = clip.renderer.renderDepth(clip.rig[0], clip.trajectory.at(frame).imuToWorld, 0.001);
    const double cx = 0.5 * (clip.kWidth - 1), cy = 0.5 * (clip.kHeight - 1);
    for (int v = 0; v < depth.rows; v += 4) {
        for (int u = 0; u < depth.cols; u += 4) {
            const std::uint16_t units = depth.at<std::uint16_t>(v, u);
            if (units == 0) continue;
            const double z = 0.001 * units;
            input.pointCloud.positions.emplace_back(
                static_cast<float>((u - cx) / clip.kFocal * z), static_cast<float>((v - cy) / clip.kFocal * z),
                static_cast<float>(z));
        }
    }
}

std::vector<Eigen::Vector3d> objVertices(const fs::path &path) {
    std::vector<Eigen::Vector3d> vertices;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("v ", 0) != 0) continue;
        std::istringstream row(line.substr(2));
        Eigen::Vector3d v;
        row >> v.x() >> v.y() >> v.z();
        vertices.push_back(v);
    }
    return vertices;
}

struct DenseRun {
    std::vector<slam::Slam::Result> results;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
    std::string log;
};

// The clip through a pipeline with dense reconstruction, then its
// destruction (shutdown included).
DenseRun runDense(const velmora_test::RoomClip &clip) {
    DenseRun made;
    velmora_test::RecordingSink sink(true);
    std::vector<std::shared_ptr<slam::Slam::Input>> candidates = clip.candidates();
    for (const auto &input : candidates) addRenderedCloud(clip, *input);
    made.log = velmora_test::captureOutput([&] {
        auto pipeline = slam::SyncSlam::create(clip.parameters, *candidates.front(), &sink, nullptr);
        for (const auto &input : candidates) pipeline->process(*input, made.results.emplace_back());
        pipeline.reset();
    }).err;
    made.outputs = sink.outputs;
    return made;
}

velmora_test::RoomClip denseClip(const fs::path &meshPath, const fs::path &mapPath) {
    return velmora_test::RoomClip(true, [&](odometry::Parameters &p) {
        p.slam.denseReconstruction = true;
        // The room's walls stand up to 6 m from its middle.
        p.slam.meshMaxDistance = 8;
        p.odometry.useLidar = true;
        p.slam.meshOutputPath = meshPath.string();
        p.slam.mapSavePath = mapPath.string();
    }, 40);
}

TEST(SyncSlamDense, MeshesRideOnResultsAndOutputsAndTheFinalOneIsWritten) {
    const fs::path folder = velmora_test::scratchFolder();
    const velmora_test::RoomClip clip = denseClip(folder / "mesh.obj", folder / "map.bin");
    const DenseRun made = runDense(clip);
    ASSERT_EQ(made.outputs.size(), made.results.size() + 1);
    for (std::size_t i = 0; i < made.results.size(); ++i) {
        const auto *wrapper = dynamic_cast<const slam::MeshWrapper *>(made.outputs[i]->mesh.get());
        if (!made.results[i].mesh) {
            EXPECT_EQ(wrapper, nullptr) << i;
            continue;
        }
        ASSERT_NE(wrapper, nullptr) << i;
        EXPECT_EQ(wrapper->mesh.get(), made.results[i].mesh.get()) << i;
    }

    const MapperOutput &last = *made.outputs.back();
    ASSERT_TRUE(last.finalMap);
    ASSERT_NE(last.mesh, nullptr);
    const std::vector<Eigen::Vector3d> written = objVertices(folder / "mesh.obj");
    ASSERT_EQ(written.size(), last.mesh->vertexCount());
    ASSERT_GT(written.size(), 1000u);
    const float *positions = last.mesh->getPositionData();
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Written as %g: six significant digits.
        ASSERT_LT((written[i] - Eigen::Vector3d(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2])).norm(),
            1e-4) << i;
    }

    // On the room's surfaces: the map is in odometry's z-up world. The six
    // key frames the pipeline keeps see the far walls from few places, so
    // the surface's rims there stray more than with a key frame every
    // half second.
    const Eigen::Matrix3d zUpToRoom = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    std::size_t near = 0;
    for (const Eigen::Vector3d &v : written) near += clip.renderer.surfaceDistance(zUpToRoom * v) <= 0.05;
    EXPECT_GE(static_cast<double>(near) / static_cast<double>(written.size()), 0.85);
    EXPECT_TRUE(fs::exists(folder / "map.bin"));
}

TEST(SyncSlamDense, AMeshFileThatCannotBeWrittenEndsNothingAndTheMapIsSaved) {
    const fs::path folder = velmora_test::scratchFolder();
    // A regular file where the mesh's folder should be.
    std::ofstream(folder / "taken") << "a file";
    const velmora_test::RoomClip clip = denseClip(folder / "taken" / "mesh.obj", folder / "map.bin");
    const DenseRun made = runDense(clip);
    EXPECT_EQ(velmora_test::countOccurrences(made.log, "Velmora WARN: Dense reconstruction"), 1u) << made.log;
    EXPECT_NE(made.log.find((folder / "taken").string()), std::string::npos) << made.log;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, (folder / "map.bin").string());
    EXPECT_GE(map->keyFrameCount(), 3u);
}

} // namespace

} // namespace test_sync_slam_dense
