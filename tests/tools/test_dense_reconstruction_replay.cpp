// Dense reconstruction end to end as a user runs it: velmora-make-sample
// writes the stereo room (PNG pictures, the same on every machine), then
// velmora-replay replays it with SLAM, stereo depth for key frames and dense
// reconstruction with textures, writing the final mesh. The program must
// succeed, the mesh lie on the room's true surfaces and cover what the
// cameras saw within the reconstruction's reach, and its texture page show
// the room's grey where each face lies. One replay serves both checks: the
// run takes seconds.
//
// The mesh is in the odometry's world. It is moved into the renderer's room
// by the rotation about the vertical and the translation that best align the
// replay's output positions with the recording's ground truth (both in a
// z-up world), then by the fixed turn from that world into the room's
// (y down).

#include "sample/sample_recording.hpp"

#include "codegen/parameters.hpp"
#include "core/util/child_process.hpp"
#include "evaluation/trajectory_error.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/support/key_frames.hpp"
#include "replay/reference_tracks.hpp"
#include "synthetic/imu_simulator.hpp"
#include "synthetic/scene_renderer.hpp"

#include "support/image_sampling.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_dense_reconstruction_replay {

namespace {

namespace fs = std::filesystem;

// Seconds of the sample: 2 s at rest, then 6 s of motion.
constexpr double kDuration = 8.0;

util::ExitStatus runProgram(const std::vector<std::string> &arguments) {
    util::ChildProcessOptions options;
    options.output = util::ChildStream::NUL;
    options.error = util::ChildStream::NUL;
    return util::ChildProcess::start(arguments, options)->wait();
}

// The OBJ file's vertices, texture coordinates and faces (indices from 0),
// with the MTL file it names and the page of its first "usemtl" that has
// faces.
struct ObjFile {
    reconstruction::Mesh mesh;
    std::string materialLibrary;
    std::vector<std::string> faceMaterials;
};

ObjFile readObj(const fs::path &path) {
    ObjFile obj;
    reconstruction::Mesh &mesh = obj.mesh;
    std::string material;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line.substr(std::min<std::size_t>(line.find(' ') + 1, line.size())));
        if (line.rfind("v ", 0) == 0) {
            velmora::Vector3f v;
            row >> v.x >> v.y >> v.z;
            mesh.vertices.push_back(v);
        } else if (line.rfind("vt ", 0) == 0) {
            reconstruction::Mesh::TexCoord uv;
            row >> uv[0] >> uv[1];
            mesh.texCoords.push_back(uv);
        } else if (line.rfind("mtllib ", 0) == 0) {
            row >> obj.materialLibrary;
        } else if (line.rfind("usemtl ", 0) == 0) {
            row >> material;
        } else if (line.rfind("f ", 0) == 0) {
            // "a", "a/b", "a//c" or "a/b/c" per corner.
            reconstruction::Mesh::IndexTriple face;
            reconstruction::Mesh::IndexTriple texCoord;
            bool textured = true;
            for (std::size_t k = 0; k < 3; ++k) {
                std::string corner;
                row >> corner;
                const std::size_t slash = corner.find('/');
                face[k] = static_cast<std::uint32_t>(std::stoul(corner.substr(0, slash))) - 1;
                const std::string second =
                    slash == std::string::npos ? std::string() : corner.substr(slash + 1, corner.find('/', slash + 1) - slash - 1);
                if (second.empty()) {
                    textured = false;
                } else {
                    texCoord[k] = static_cast<std::uint32_t>(std::stoul(second)) - 1;
                }
            }
            mesh.faces.push_back(face);
            if (textured) mesh.texCoordIndices.push_back(texCoord);
            obj.faceMaterials.push_back(material);
        }
    }
    return obj;
}

// The "map_Kd" file of each material ("newmtl") of an MTL file.
std::map<std::string, std::string> readMaterialPages(const fs::path &path) {
    std::map<std::string, std::string> pages;
    std::string material;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::string key;
        row >> key;
        if (key == "newmtl") row >> material;
        if (key == "map_Kd") row >> pages[material];
    }
    return pages;
}

// The PNG file as 8-bit grey: the mean of its red, green and blue (the
// sample's pictures are grey, so the page's channels agree); empty when it
// cannot be read.
cv::Mat readGreyPng(const fs::path &path) {
    std::vector<unsigned char> rgb;
    unsigned width = 0;
    unsigned height = 0;
    if (lodepng::decode(rgb, width, height, path.string(), LCT_RGB, 8) != 0) return cv::Mat();
    cv::Mat grey(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            const unsigned char *p = &rgb[3 * (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x))];
            grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::lround((p[0] + p[1] + p[2]) / 3.0));
        }
    }
    return grey;
}

std::vector<evaluation::TimedPosition> outputPositions(const fs::path &path) {
    std::vector<evaluation::TimedPosition> positions;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json output = nlohmann::json::parse(line);
        const nlohmann::json &p = output["position"];
        positions.push_back({output["time"].get<double>(), Eigen::Vector3d(p["x"], p["y"], p["z"])});
    }
    return positions;
}

// Points of the room's surfaces that camera 0 saw every half second, within
// the reach of the reconstruction (distance from the camera).
std::vector<Eigen::Vector3d> seenSurfacePoints(const sample::SampleOptions &options) {
    const odometry::SlamParameters defaults;
    const velmora_test::RigCamera camera = sample::sampleRig(options).at(0);
    const velmora_test::Trajectory trajectory = sample::sampleTrajectory(options);
    const velmora_test::SceneRenderer room(sample::sampleScene(options));
    std::vector<Eigen::Vector3d> points;
    for (double t = 0; t <= options.duration; t += 0.5) {
        const Eigen::Matrix4d imuToWorld = trajectory.pose(t).imuToWorld;
        const Eigen::Vector3d centre = velmora_test::cameraToWorld(camera, imuToWorld).topRightCorner<3, 1>();
        for (int v = 5; v < camera.height; v += 10) {
            for (int u = 5; u < camera.width; u += 10) {
                Eigen::Vector3d world;
                if (!room.pixelToWorld(camera, imuToWorld, Eigen::Vector2d(u, v), world)) continue;
                const double distance = (world - centre).norm();
                if (distance >= defaults.meshMinDistance && distance <= defaults.meshMaxDistance) {
                    points.push_back(world);
                }
            }
        }
    }
    return points;
}

// The grey the room shows at a true surface point, without noise: the
// renderer paints each surface with a fixed grey texture, so every
// noise-free view of the point shows it, up to the pixel grid; the nearest
// of camera 0's true views every half second that sees the point is read
// (bilinearly at its pixel). Views are rendered once, when first needed.
class TrueGrey {
public:
    TrueGrey(const sample::SampleOptions &options, const velmora_test::SceneRenderer &room)
        : camera(sample::sampleRig(options).at(0)), room(room) {
        const velmora_test::Trajectory trajectory = sample::sampleTrajectory(options);
        for (double t = 0; t <= options.duration; t += 0.5) poses.push_back(trajectory.pose(t));
        views.resize(poses.size());
    }

    // False when no view sees the point.
    bool at(const Eigen::Vector3d &point, double &grey) {
        double nearest = std::numeric_limits<double>::infinity();
        std::size_t chosen = poses.size();
        Eigen::Vector2d pixel;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            Eigen::Vector2d seen;
            if (!room.projectVisible(camera, poses[i].imuToWorld, point, seen)) continue;
            const double distance =
                (velmora_test::cameraToWorld(camera, poses[i].imuToWorld).topRightCorner<3, 1>() - point).norm();
            if (distance < nearest) {
                nearest = distance;
                chosen = i;
                pixel = seen;
            }
        }
        if (chosen == poses.size()) return false;
        if (views[chosen].empty()) views[chosen] = room.render(camera, poses[chosen].imuToWorld, poses[chosen].textureContrast);
        grey = velmora_test::bilinearGrey(views[chosen], pixel.x(), pixel.y());
        return true;
    }

private:
    const velmora_test::RigCamera camera;
    const velmora_test::SceneRenderer &room;
    std::vector<velmora_test::TrajectoryPose> poses;
    std::vector<cv::Mat> views;
};

TEST(DenseReconstructionReplay, StereoSampleTexturedMeshLiesOnCoversAndShowsTheRoom) {
    VELMORA_REQUIRE_FFMPEG();
    const fs::path folder = velmora_test::scratchFolder();
    const fs::path recording = folder / "sample";
    const fs::path meshFolder = folder / "mesh";
    const fs::path meshPath = meshFolder / "room.obj";
    const fs::path outputs = folder / "outputs.jsonl";
    const util::ExitStatus made = runProgram({VELMORA_MAKE_SAMPLE_PROGRAM, recording.string(), "--png",
        "--duration=" + std::to_string(kDuration)});
    ASSERT_TRUE(made.success()) << made.describe();
    // Texturing takes its views from coloured samples, and key frames'
    // clouds carry the picture's grey only with computeStereoPointCloud:
    // meshTextures switches it on itself, as a user leaves it unset.
    const util::ExitStatus replayed = runProgram({VELMORA_REPLAY_PROGRAM, recording.string(), "-useSlam=true",
        "-denseReconstruction=true", "-keyframeStereoDepth=true", "-useRectification=true", "-meshTextures=true",
        "-meshOutputPath=" + meshPath.string(), "-o=" + outputs.string()});
    ASSERT_TRUE(replayed.success()) << replayed.describe();
    ASSERT_TRUE(fs::exists(meshPath));

    ObjFile obj = readObj(meshPath);
    reconstruction::Mesh &mesh = obj.mesh;
    ASSERT_GT(mesh.faces.size(), 100u);
    const odometry::PoseTracks tracks = readPoseTracks((recording / "data.jsonl").string());
    ASSERT_TRUE(tracks.count(1)) << "no ground truth";
    const evaluation::TrajectoryError error = evaluation::trajectoryError(outputPositions(outputs), tracks.at(1));
    ASSERT_GT(error.pairs, 100);
    EXPECT_LT(error.positionAndYaw.rms, 0.05);
    const Eigen::Matrix3d zUpToRoom = velmora_test::roomToZUpWorld().transpose();
    for (velmora::Vector3f &v : mesh.vertices) {
        const Eigen::Vector3d aligned =
            zUpToRoom * (error.positionAndYaw.rotation * Eigen::Vector3d(v.x, v.y, v.z) + error.positionAndYaw.translation);
        v = {static_cast<float>(aligned.x()), static_cast<float>(aligned.y()), static_cast<float>(aligned.z())};
    }

    sample::SampleOptions options;
    options.duration = kDuration;
    velmora_test::SceneOptions scene = sample::sampleScene(options);
    scene.imageNoiseStd = 0;
    const velmora_test::SceneRenderer room(scene);
    const double onSurfaces = velmora_test::fractionOfVerticesNear(
        mesh, [&room](const Eigen::Vector3d &p) { return room.surfaceDistance(p); }, 0.05);
    const std::vector<Eigen::Vector3d> seen = seenSurfacePoints(options);
    ASSERT_GT(seen.size(), 1000u);
    const double covered = velmora_test::fractionCoveredByMesh(mesh, seen, 0.05);
    RecordProperty("verticesOnSurfaces", std::to_string(onSurfaces));
    RecordProperty("seenAreaCovered", std::to_string(covered));
    // The key frames' input is sound: their poses lie within 3 mm and 0.25
    // degrees of the truth, and their clouds' ranges have no bias (mean
    // +0.07 mm, 2.6 cm median error along the ray at 2.8 to 4 m, shared
    // across block matching's 21-pixel block); 0.083 of the points lie
    // beyond 5 cm. Within the default reach of 4 m the cameras see only
    // slivers of the panels, a point every fifth pixel (some 1,900 points
    // in 13 key frames), so much of the mesh is rim. Two faults of the
    // meshing made its vertices stray further than the points: the clouds
    // carry no normals, and the cells' planes stood across their rays
    // (52 degrees off the walls' normals on average) instead of through
    // their points; and the surface ran on past the last points and bent
    // round the end of the layer behind it, where its vertices lay 5 to
    // 10 cm off while the points nearest to them lay within 2 to 3 cm. With
    // both mended, 0.907 of the vertices lie within 5 cm here (0.799
    // before) and 0.774 of what was seen is covered (0.846 before); the
    // same sample as H.264 video gives 0.961 and 0.801. With about 200
    // vertices one run's figure scatters by some 0.025. The pictures are PNG
    // files, the same on every machine.
    EXPECT_GE(onSurfaces, 0.8);
    EXPECT_GE(covered, 0.6);

    // The texture: one material with one PNG page beside the OBJ, which
    // every face uses.
    ASSERT_FALSE(obj.materialLibrary.empty());
    const std::map<std::string, std::string> pages = readMaterialPages(meshFolder / obj.materialLibrary);
    ASSERT_EQ(pages.size(), 1u);
    std::size_t pngFiles = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(meshFolder)) {
        if (entry.path().extension() == ".png") ++pngFiles;
    }
    EXPECT_EQ(pngFiles, 1u);
    const cv::Mat page = readGreyPng(meshFolder / pages.begin()->second);
    ASSERT_FALSE(page.empty()) << pages.begin()->second;
    ASSERT_EQ(mesh.texCoordIndices.size(), mesh.faces.size());
    for (const std::string &material : obj.faceMaterials) ASSERT_EQ(material, pages.begin()->first);

    // For every face, the page's grey at the mean of its corners' texture
    // coordinates against the noise-free grey of the true surface point
    // nearest to its centroid. The page is read as the engine writes it: a
    // coordinate (u, v) is page column u * width and row (1 - v) * height
    // with pixel centres at whole numbers. A reader placing texel centres at
    // half pixels sees the page half a pixel off; that reading is recorded
    // beside.
    TrueGrey trueGrey(options, room);
    std::size_t close = 0;
    std::size_t closeAtHalfPixels = 0;
    std::size_t compared = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        Eigen::Vector2d uv = Eigen::Vector2d::Zero();
        for (std::size_t k = 0; k < 3; ++k) {
            const velmora::Vector3f &v = mesh.vertices.at(mesh.faces[f][k]);
            centroid += Eigen::Vector3d(v.x, v.y, v.z) / 3.0;
            const reconstruction::Mesh::TexCoord &t = mesh.texCoords.at(mesh.texCoordIndices[f][k]);
            uv += Eigen::Vector2d(t[0], t[1]) / 3.0;
        }
        double truth = 0;
        if (!trueGrey.at(room.nearestSurfacePoint(centroid), truth)) continue;
        ++compared;
        const double x = uv.x() * page.cols;
        const double y = (1.0 - uv.y()) * page.rows;
        if (std::abs(velmora_test::bilinearGrey(page, x, y) - truth) <= 20.0) ++close;
        if (std::abs(velmora_test::bilinearGrey(page, x - 0.5, y - 0.5) - truth) <= 20.0) ++closeAtHalfPixels;
    }
    const double faces = static_cast<double>(mesh.faces.size());
    const double closeFraction = static_cast<double>(close) / faces;
    RecordProperty("faces", static_cast<int>(mesh.faces.size()));
    RecordProperty("facesCompared", static_cast<int>(compared));
    RecordProperty("textureCloseFraction", std::to_string(closeFraction));
    RecordProperty("textureCloseFractionAtHalfPixels", std::to_string(static_cast<double>(closeAtHalfPixels) / faces));
    // Faces whose nearest surface point no view sees count as not close.
    EXPECT_GE(closeFraction, 0.7) << close << " of " << mesh.faces.size() << " faces (" << compared << " compared)";
}

} // namespace

} // namespace test_dense_reconstruction_replay
