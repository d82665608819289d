// The whole reconstruction through process: analytic scenes seen from known
// poses (key frames made through the public mapping types), the sample
// room at its true poses, repeatability and the edge cases.

#include "reconstruction/key_frame_samples.hpp"
#include "reconstruction/support/field_traverser.hpp"
#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/support/mesh_checks.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/log_capture.hpp"
#include "support/scene_renderer.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace test_sync_reconstruction {

namespace {

using reconstruction::Mesh;
using velmora::mapping::KeyFrame;
using velmora_test::AnalyticScene;

bool equalMeshes(const Mesh &a, const Mesh &b) {
    const auto sameVectors = [](const std::vector<velmora::Vector3f> &x, const std::vector<velmora::Vector3f> &y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].x != y[i].x || x[i].y != y[i].y || x[i].z != y[i].z) return false;
        }
        return true;
    };
    if (a.colors.size() != b.colors.size()) return false;
    for (std::size_t i = 0; i < a.colors.size(); ++i) {
        if (a.colors.getRgbFloat(i) != b.colors.getRgbFloat(i)) return false;
    }
    return sameVectors(a.vertices, b.vertices) && sameVectors(a.normals, b.normals) && a.faces == b.faces &&
           a.normalIndices == b.normalIndices && a.colorIndices == b.colorIndices && a.faceScores == b.faceScores;
}

velmora_test::IsoSurface asSurface(const Mesh &mesh) {
    velmora_test::IsoSurface surface;
    for (const velmora::Vector3f &v : mesh.vertices) surface.vertices.push_back({v.x, v.y, v.z});
    for (const Mesh::IndexTriple &f : mesh.faces) surface.triangles.push_back({f[0], f[1], f[2]});
    return surface;
}

Eigen::Vector3d vertexOf(const Mesh &mesh, std::uint32_t index) {
    const velmora::Vector3f &v = mesh.vertices[index];
    return Eigen::Vector3d(v.x, v.y, v.z);
}

// A scene with its key frames, the true points they observed and the mesh
// made from them with the default parameters, and the fraction of the
// mesh's vertices that must lie within 2 cm of the scene. The field is
// negative in a layer a cell or two thick behind every observed surface and
// positive where nothing was observed, so the extractor also meshes the far
// side of that layer; that shell is removed, with the triangles that lead
// to it around the layer's end at an open surface's rim. What stays off the
// surface: the planes of cells that hold two walls cut the room's edges at
// a slant, and along the rims of the corner's open planes the surface runs
// on to the cells' borders.
struct MeshedScene {
    std::string name;
    double nearFraction = 0.95;
    AnalyticScene scene;
    std::vector<Eigen::Matrix4d> cameras;
    std::vector<KeyFrame> keyFrames;
    std::vector<Eigen::Vector3d> observed;
    Mesh mesh;
};

MeshedScene meshScene(const std::string &name, double nearFraction, const AnalyticScene &scene,
    const std::vector<Eigen::Matrix4d> &cameras, velmora_test::ScanOptions options) {
    MeshedScene meshed;
    meshed.name = name;
    meshed.nearFraction = nearFraction;
    meshed.scene = scene;
    meshed.cameras = cameras;
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        options.seed = static_cast<std::uint32_t>(100 + k);
        meshed.keyFrames.push_back(velmora_test::makeKeyFrame(static_cast<std::int64_t>(k + 1), cameras[k],
            velmora_test::scanScene(scene, cameras[k], options, &meshed.observed)));
    }
    const odometry::SlamParameters parameters;
    reconstruction::SyncReconstruction::create(parameters)->process(meshed.keyFrames, meshed.mesh);
    return meshed;
}

std::vector<Eigen::Matrix4d> sphereCameras(const Eigen::Vector3d &centre) {
    std::vector<Eigen::Matrix4d> cameras;
    for (int c = 0; c < 8; ++c) {
        const Eigen::Vector3d direction(c & 1 ? 1 : -1, c & 2 ? 1 : -1, c & 4 ? 1 : -1);
        cameras.push_back(velmora_test::lookAt(centre + 2.0 * direction.normalized(), centre));
    }
    return cameras;
}

// The whole room: every 45 degrees of yaw one camera looking up and one
// looking down, and one each straight at the floor and the ceiling.
std::vector<Eigen::Matrix4d> roomCameras(const Eigen::Vector3d &centre) {
    std::vector<Eigen::Matrix4d> cameras;
    for (int c = 0; c < 16; ++c) {
        const double yaw = (c / 2) * M_PI / 4;
        const double pitch = c % 2 ? 0.45 : -0.45;
        const Eigen::Vector3d forward(std::cos(yaw) * std::cos(pitch), std::sin(yaw) * std::cos(pitch), std::sin(pitch));
        const Eigen::Vector3d position = centre - 0.3 * Eigen::Vector3d(std::cos(yaw), std::sin(yaw), 0);
        cameras.push_back(velmora_test::lookAt(position, position + forward));
    }
    cameras.push_back(velmora_test::lookAt(centre, centre - Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()));
    cameras.push_back(velmora_test::lookAt(centre, centre + Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()));
    return cameras;
}

std::vector<Eigen::Matrix4d> cornerCameras() {
    std::vector<Eigen::Matrix4d> cameras;
    for (const double y : {-0.5, 0.0, 0.5}) {
        cameras.push_back(velmora_test::lookAt(Eigen::Vector3d(1.6, y, 1.3), Eigen::Vector3d(0.2, 0.4 * y, 0.2)));
    }
    cameras.push_back(velmora_test::lookAt(Eigen::Vector3d(2.0, 0.2, 0.6), Eigen::Vector3d(0.0, 0.0, 0.5)));
    cameras.push_back(velmora_test::lookAt(Eigen::Vector3d(0.6, -0.2, 2.0), Eigen::Vector3d(0.5, 0.0, 0.0)));
    return cameras;
}

const Eigen::Vector3d kSphereCentre(0.3, -0.2, 1.0);
const Eigen::Vector3d kRoomLower(-2.0, -1.5, 0.0);
const Eigen::Vector3d kRoomUpper(2.0, 1.5, 2.5);

enum SceneIndex { kSphere, kBoxRoom, kCorner, kSceneCount };

// Each scene is scanned and meshed once per suite, when a test first asks
// for it (ctest runs every test in a process of its own, and most need one
// scene only).
class AnalyticScenes : public testing::Test {
protected:
    static const MeshedScene &scene(SceneIndex index) {
        std::optional<MeshedScene> &meshed = (*scenes)[index];
        if (meshed) return *meshed;
        velmora_test::ScanOptions options;
        options.columns = 128;
        options.rows = 96;
        switch (index) {
        case kSphere:
            meshed = meshScene("sphere", 0.95, velmora_test::sphereScene(kSphereCentre, 0.5), sphereCameras(kSphereCentre), options);
            break;
        case kBoxRoom:
            options.withColors = true;
            meshed = meshScene("box room", 0.95, velmora_test::boxRoomScene(kRoomLower, kRoomUpper),
                roomCameras((kRoomLower + kRoomUpper) / 2), options);
            break;
        default:
            // Without normals: the samples take their rays' directions.
            options.withNormals = false;
            meshed = meshScene("corner", 0.95, velmora_test::cornerScene(1.0, 1.5), cornerCameras(), options);
            break;
        }
        return *meshed;
    }
    static void SetUpTestSuite() { scenes = new std::array<std::optional<MeshedScene>, kSceneCount>(); }
    static void TearDownTestSuite() {
        delete scenes;
        scenes = nullptr;
    }
    static std::array<std::optional<MeshedScene>, kSceneCount> *scenes;
};

std::array<std::optional<MeshedScene>, kSceneCount> *AnalyticScenes::scenes = nullptr;

TEST_F(AnalyticScenes, MeshLiesOnAndCoversTheObservedSurfaces) {
    for (const SceneIndex index : {kSphere, kBoxRoom, kCorner}) {
        const MeshedScene &s = scene(index);
        SCOPED_TRACE(s.name);
        ASSERT_GT(s.mesh.faces.size(), 100u);
        const double near2cm = velmora_test::fractionOfVerticesNear(s.mesh, s.scene, 0.02);
        const double covered = velmora_test::fractionCoveredByMesh(s.mesh, s.observed, 0.05);
        RecordProperty(s.name + " verticesWithin2cm", std::to_string(near2cm));
        RecordProperty(s.name + " observedCovered", std::to_string(covered));
        EXPECT_GE(near2cm, s.nearFraction);
        EXPECT_GE(covered, 0.90);
        // Every face near the surface faces the side the cameras are on.
        std::size_t near = 0;
        std::size_t facing = 0;
        for (std::size_t f = 0; f < s.mesh.faces.size(); ++f) {
            const Mesh::IndexTriple &face = s.mesh.faces[f];
            const Eigen::Vector3d centroid =
                (vertexOf(s.mesh, face[0]) + vertexOf(s.mesh, face[1]) + vertexOf(s.mesh, face[2])) / 3;
            if (s.scene.distance(centroid) > 0.02) continue;
            const velmora::Vector3f &n = s.mesh.normals[s.mesh.normalIndices[f][0]];
            ++near;
            if (Eigen::Vector3d(n.x, n.y, n.z).dot(s.scene.normal(centroid)) > 0) ++facing;
        }
        EXPECT_GE(static_cast<double>(facing), 0.99 * static_cast<double>(near));
        // Per-face and per-vertex arrays are complete.
        EXPECT_EQ(s.mesh.colors.size(), s.mesh.vertices.size());
        EXPECT_EQ(s.mesh.normalIndices.size(), s.mesh.faces.size());
        EXPECT_EQ(s.mesh.colorIndices.size(), s.mesh.faces.size());
        EXPECT_EQ(s.mesh.faceScores.size(), s.mesh.faces.size());
        EXPECT_EQ(s.mesh.normals.size(), s.mesh.faces.size());
        EXPECT_TRUE(s.mesh.texCoords.empty());
        EXPECT_TRUE(s.mesh.textures.empty());
    }
}

TEST_F(AnalyticScenes, SphereIsWatertight) {
    const Mesh &mesh = scene(kSphere).mesh;
    const velmora_test::IsoSurface surface = asSurface(mesh);
    EXPECT_TRUE(velmora_test::isClosedAndConsistentlyOriented(surface));
    EXPECT_EQ(velmora_test::eulerCharacteristic(surface), 2);
}

TEST_F(AnalyticScenes, ColouredSurfacesGiveColouredVertices) {
    // The room's points carry colours of at least 60 per channel; the
    // sphere's carry none.
    const Mesh &room = scene(kBoxRoom).mesh;
    std::size_t coloured = 0;
    for (std::size_t v = 0; v < room.colors.size(); ++v) {
        if (room.colors.getRgbFloat(v).minCoeff() > 40.0f / 255) ++coloured;
    }
    EXPECT_GE(static_cast<double>(coloured), 0.95 * static_cast<double>(room.colors.size()));
    const Mesh &sphere = scene(kSphere).mesh;
    for (std::size_t v = 0; v < sphere.colors.size(); ++v) EXPECT_EQ(sphere.colors.getRgbFloat(v), Eigen::Vector3f::Zero());
    for (const float score : sphere.faceScores) EXPECT_EQ(score, 0.0f);
}

TEST_F(AnalyticScenes, RunsRepeatAndRandomSpacingContinues) {
    const std::vector<KeyFrame> &keyFrames = scene(kCorner).keyFrames;
    odometry::SlamParameters parameters;
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    Mesh again;
    reconstruction->process(keyFrames, again);
    EXPECT_TRUE(equalMeshes(again, scene(kCorner).mesh));
    reconstruction->process(keyFrames, again);
    EXPECT_TRUE(equalMeshes(again, scene(kCorner).mesh));

    // Random spacing: two new objects agree call by call; a second call
    // continues the generator and gives another mesh.
    parameters.randomSampleSpacing = true;
    const auto first = reconstruction::SyncReconstruction::create(parameters);
    const auto second = reconstruction::SyncReconstruction::create(parameters);
    Mesh a1, a2, b1, b2;
    first->process(keyFrames, a1);
    first->process(keyFrames, a2);
    second->process(keyFrames, b1);
    // An empty list leaves the generator where it was.
    Mesh empty;
    second->process({}, empty);
    EXPECT_TRUE(empty.vertices.empty());
    second->process(keyFrames, b2);
    EXPECT_TRUE(equalMeshes(a1, b1));
    EXPECT_TRUE(equalMeshes(a2, b2));
    EXPECT_FALSE(equalMeshes(a1, a2));
    EXPECT_FALSE(equalMeshes(a1, scene(kCorner).mesh));
}

// 64-bit FNV-1a over the mesh's lists, floats by their bits.
std::uint64_t meshDigest(const Mesh &mesh) {
    std::uint64_t state = 0xCBF29CE484222325ULL;
    const auto bytes = [&state](const void *data, std::size_t size) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= p[i];
            state *= 0x100000001B3ULL;
        }
    };
    for (const velmora::Vector3f &v : mesh.vertices) bytes(&v, sizeof v);
    for (std::size_t i = 0; i < mesh.colors.size(); ++i) {
        const Eigen::Vector3f c = mesh.colors.getRgbFloat(i);
        bytes(c.data(), 3 * sizeof(float));
    }
    for (const velmora::Vector3f &n : mesh.normals) bytes(&n, sizeof n);
    for (const auto *indices : {&mesh.faces, &mesh.normalIndices, &mesh.colorIndices}) {
        for (const Mesh::IndexTriple &t : *indices) bytes(t.data(), sizeof t);
    }
    bytes(mesh.faceScores.data(), mesh.faceScores.size() * sizeof(float));
    return state;
}

// Pins the meshes bit for bit, so that work on the reconstruction's speed
// (storage, lookups, caches) shows any change of its output. A change of
// what the reconstruction computes takes new digests, with its reason.
// The corner's changed when the removal of the shell took the triangles
// leading to it around the layer's end at the planes' rims, and again when
// cells of samples without normals took the plane through their samples
// instead of their mean ray; the box room's and the corner's when the
// triangles with a vertex beyond reach of every sample went.
TEST_F(AnalyticScenes, MeshesAsPinned) {
    const std::array<std::uint64_t, kSceneCount> pinned = {0x5e513499d2a25dc7ULL, 0x85041a5ab199407dULL, 0x434a54c2a111d6e7ULL};
    for (const SceneIndex index : {kSphere, kBoxRoom, kCorner}) {
        const MeshedScene &s = scene(index);
        EXPECT_EQ(meshDigest(s.mesh), pinned[index]) << s.name << std::hex << " digest 0x" << meshDigest(s.mesh);
    }
}

// Edge cases of the samples of one key frame.
TEST(KeyFrameSamples, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    odometry::SlamParameters parameters;
    // A camera at (1, 2, 3) turned a quarter turn about z.
    Eigen::Matrix4f cameraToWorld = Eigen::Matrix4f::Identity();
    cameraToWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitZ()).toRotationMatrix();
    cameraToWorld.block<3, 1>(0, 3) = Eigen::Vector3f(1, 2, 3);
    const Eigen::Vector3f camera(1, 2, 3);
    const auto makeCloud = [](const std::vector<Eigen::Vector3f> &points) {
        auto cloud = std::make_shared<velmora_test::PlainPointCloud>();
        for (const Eigen::Vector3f &p : points) cloud->add(p);
        return cloud;
    };

    {
        SCOPED_TRACE("both distance bounds inclusive; NaN dropped");
        Eigen::Matrix4f identity = Eigen::Matrix4f::Identity();
        auto cloud = makeCloud({{0, 0, 0.5f}, {0, 0, 4.0f}, {0, 0, std::nextafter(0.5f, 0.0f)},
            {0, 0, std::nextafter(4.0f, 5.0f)}, {nan, 0, 1}, {0, 0, 2}});
        reconstruction::Samples samples;
        reconstruction::appendKeyFrameSamples(*cloud, identity, Eigen::Vector3f::Zero(), parameters, samples);
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_EQ(samples[0].distance, 0.5f);
        EXPECT_EQ(samples[1].distance, 4.0f);
        EXPECT_EQ(samples[2].distance, 2.0f);
    }
    {
        SCOPED_TRACE("no normals: the ray direction; with normals: turned and negated, not renormalised");
        auto cloud = makeCloud({{0, 0, 2}, {1, 0, 1}});
        reconstruction::Samples samples;
        reconstruction::appendKeyFrameSamples(*cloud, cameraToWorld, camera, parameters, samples);
        ASSERT_EQ(samples.size(), 2u);
        for (const reconstruction::Sample &s : samples) {
            const Eigen::Vector3f expectedRay = (s.position - camera).normalized();
            EXPECT_TRUE(s.rayDirection.isApprox(expectedRay, 1e-6f));
            EXPECT_EQ(s.normal, s.rayDirection);
            EXPECT_EQ(s.keyFrameId, 0);
        }
        EXPECT_TRUE(samples[1].position.isApprox(Eigen::Vector3f(1, 3, 4), 1e-6f));
        cloud->normals = {0, 0, -2, 0, -1, 0};
        samples.clear();
        reconstruction::appendKeyFrameSamples(*cloud, cameraToWorld, camera, parameters, samples);
        EXPECT_TRUE(samples[0].normal.isApprox(Eigen::Vector3f(0, 0, 2), 1e-6f));
        EXPECT_TRUE(samples[1].normal.isApprox(Eigen::Vector3f(-1, 0, 0), 1e-6f));
    }
    {
        SCOPED_TRACE("coloredPointsOnly with and without colours");
        for (const bool coloredOnly : {false, true}) {
            parameters.coloredPointsOnly = coloredOnly;
            auto cloud = makeCloud({{0, 0, 1}, {0, 0, 2}, {0, 0, 3}});
            reconstruction::Samples samples;
            reconstruction::appendKeyFrameSamples(*cloud, cameraToWorld, camera, parameters, samples);
            EXPECT_EQ(samples.size(), 3u);
            cloud->colors = {255, 0, 51, 0, 0, 0, 0, 1, 0};
            samples.clear();
            reconstruction::appendKeyFrameSamples(*cloud, cameraToWorld, camera, parameters, samples);
            ASSERT_EQ(samples.size(), coloredOnly ? 2u : 3u);
            EXPECT_TRUE(samples[0].color.isApprox(Eigen::Vector3f(1, 0, 0.2f)));
            EXPECT_EQ(samples.back().color, Eigen::Vector3f(0, 1.0f / 255, 0));
            if (!coloredOnly) {
                EXPECT_EQ(samples[1].color, Eigen::Vector3f::Zero());
            }
        }
    }
}

// Edge cases of whole calls.
TEST_F(AnalyticScenes, ProcessEdgeCases) {
    const MeshedScene &corner = scene(kCorner);
    odometry::SlamParameters parameters;
    parameters.randomSampleSpacing = true;
    {
        SCOPED_TRACE("nothing survives the distance window: an empty mesh");
        parameters.meshMinDistance = 10;
        parameters.meshMaxDistance = 11;
        Mesh mesh;
        mesh.vertices.push_back({1, 2, 3});
        reconstruction::SyncReconstruction::create(parameters)->process(corner.keyFrames, mesh);
        EXPECT_TRUE(mesh.vertices.empty());
        EXPECT_TRUE(mesh.faces.empty());
        parameters.meshMinDistance = 0.5f;
        parameters.meshMaxDistance = 4;
    }
    {
        SCOPED_TRACE("samples in the root cell alone draw no spacing");
        // A handful of points cannot split the root: a later call meshes as
        // a new object's first call does.
        auto few = std::make_shared<velmora_test::PlainPointCloud>();
        for (int i = 0; i < 20; ++i) few->add(Eigen::Vector3f(0.01f * i, 0, 1.5f));
        const auto used = reconstruction::SyncReconstruction::create(parameters);
        Mesh mesh;
        used->process({velmora_test::makeKeyFrame(1, Eigen::Matrix4d::Identity(), few)}, mesh);
        EXPECT_TRUE(mesh.vertices.empty());
        used->process(corner.keyFrames, mesh);
        Mesh fresh;
        reconstruction::SyncReconstruction::create(parameters)->process(corner.keyFrames, fresh);
        EXPECT_TRUE(equalMeshes(mesh, fresh));
    }
    {
        SCOPED_TRACE("a tree deeper than the extractor takes: a coarser mesh, one warning");
        // A dense clump of 200 points a few micrometres wide among points a
        // metre apart, with a voxel size that lets its cells split to the
        // finest levels.
        odometry::SlamParameters deep;
        deep.meshVoxelSize = 1e-9f;
        auto cloud = std::make_shared<velmora_test::PlainPointCloud>();
        for (int i = 0; i < 200; ++i) cloud->add(Eigen::Vector3f(1e-6f * (i % 7), 1e-6f * (i % 5), 1.5f + 1e-6f * (i % 3)));
        for (const Eigen::Vector3f &p : {Eigen::Vector3f(-1, -1, 1), Eigen::Vector3f(1, 1, 2)}) cloud->add(p);
        Mesh mesh;
        const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
            reconstruction::SyncReconstruction::create(deep)->process(
                {velmora_test::makeKeyFrame(1, Eigen::Matrix4d::Identity(), cloud)}, mesh);
        });
        const std::size_t warning = output.err.find("IsoOctree WARNING: maxDepth ");
        ASSERT_NE(warning, std::string::npos) << output.err;
        EXPECT_EQ(output.err.find("IsoOctree WARNING", warning + 1), std::string::npos) << output.err;
        EXPECT_NE(output.err.find(" is above 13; using 13\n"), std::string::npos) << output.err;
        EXPECT_EQ(output.err.find("Velmora WARN"), std::string::npos) << output.err;
    }
    {
        SCOPED_TRACE("a key frame without a point cloud adds nothing, with one warning per object");
        parameters.randomSampleSpacing = false;
        std::vector<KeyFrame> withHole = corner.keyFrames;
        withHole.push_back(velmora_test::makeKeyFrame(50, corner.cameras[0], nullptr));
        withHole.push_back(velmora_test::makeKeyFrame(60, corner.cameras[1], nullptr));
        const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
        Mesh mesh;
        const velmora_test::CapturedOutput first = velmora_test::captureOutput([&] { reconstruction->process(withHole, mesh); });
        EXPECT_EQ(first.err,
            "Velmora WARN: key frame 50 has no point cloud: key frames without one add nothing to the mesh\n");
        EXPECT_TRUE(equalMeshes(mesh, corner.mesh));
        const velmora_test::CapturedOutput second = velmora_test::captureOutput([&] { reconstruction->process(withHole, mesh); });
        EXPECT_EQ(second.err, "");
        EXPECT_TRUE(equalMeshes(mesh, corner.mesh));
    }
}

// The sample recording's room at the true poses of its clip, with depth
// rendered at the sample's camera, every 0.5 s.
TEST(SampleRoom, MeshAtTruePosesLiesOnTheRoomsSurfaces) {
    velmora_test::SceneOptions sceneOptions;
    sceneOptions.seed = 1;
    const velmora_test::SceneRenderer renderer(sceneOptions);
    // The clip sways about the middle of a 10 x 5 x 12 m room, at least 4 m
    // from every wall: the default reach of 4 m would see little more than
    // slivers of the panels and the floor.
    odometry::SlamParameters parameters;
    parameters.meshMaxDistance = 8;
    // The 20 s clip; every fourth pixel of every fourth row. Points farther
    // than the reconstruction reaches are left out, as a depth camera's
    // range would.
    const std::vector<KeyFrame> keyFrames =
        velmora_test::sampleRoomKeyFrames(renderer, 41, 160, 100, parameters.meshMaxDistance + 0.5);
    Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->process(keyFrames, mesh);
    ASSERT_GT(mesh.faces.size(), 10000u);
    const double near3cm = velmora_test::fractionOfVerticesNear(
        mesh, [&renderer](const Eigen::Vector3d &p) { return renderer.surfaceDistance(p); }, 0.03);
    RecordProperty("verticesWithin3cm", std::to_string(near3cm));
    EXPECT_GE(near3cm, 0.90);

    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "sample_room_mesh";
    std::filesystem::remove_all(folder);
    mesh.writeObj((folder / "room.obj").string());
    std::ifstream obj(folder / "room.obj");
    std::size_t vertexLines = 0;
    std::size_t faceLines = 0;
    for (std::string line; std::getline(obj, line);) {
        if (line.rfind("v ", 0) == 0) ++vertexLines;
        if (line.rfind("f ", 0) == 0) ++faceLines;
    }
    EXPECT_EQ(vertexLines, mesh.vertices.size());
    EXPECT_EQ(faceLines, mesh.faces.size());
    std::filesystem::remove_all(folder);
}

} // namespace

} // namespace test_sync_reconstruction
