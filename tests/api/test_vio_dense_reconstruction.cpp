// Dense reconstruction through velmora::Vio: rendered RGB-D frames (the
// first camera's picture with its own depth) into an engine with a mapper
// callback and dense reconstruction, SLAM on a thread of its own. Meshes
// ride on the mapping outputs, the final output carries the mesh written to
// the file, and that mesh lies on the room's true surfaces. One run, shared.

#include "api/support/dense_mesh_run.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_vio_dense_reconstruction {

namespace {

namespace fs = std::filesystem;

struct Shared {
    velmora_test::SyntheticClip clip{velmora_test::denseMeshClipOptions()};
    fs::path meshPath;
    velmora_test::DenseMeshRun run;
};

const Shared &shared() {
    static Shared *instance = [] {
        auto *made = new Shared;
        made->clip.renderAll(2);
        made->meshPath = fs::path(velmora_test::scratchFolder()) / "vio_dense" / "mesh.obj";
        made->run = velmora_test::runDenseMesh(made->clip, made->meshPath.string());
        return made;
    }();
    return *instance;
}

TEST(VioDenseReconstruction, MeshesRideOnOutputsAndTheFinalOneIsTheFile) {
    const Shared &s = shared();
    ASSERT_GE(s.run.outputs.size(), 3u);
    const velmora::mapping::MapperOutput &last = *s.run.outputs.back();
    ASSERT_TRUE(last.finalMap);
    ASSERT_NE(last.mesh, nullptr);
    std::size_t withMesh = 0;
    for (const auto &output : s.run.outputs) withMesh += output->mesh != nullptr;
    EXPECT_GE(withMesh, 1u);

    std::vector<float> written;
    std::size_t faces = 0;
    std::ifstream in(s.meshPath);
    ASSERT_TRUE(in.good()) << s.meshPath;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("f ", 0) == 0) ++faces;
        if (line.rfind("v ", 0) != 0) continue;
        std::istringstream row(line.substr(2));
        float x, y, z;
        row >> x >> y >> z;
        written.insert(written.end(), {x, y, z});
    }
    ASSERT_EQ(written.size(), 3 * last.mesh->vertexCount());
    EXPECT_EQ(faces, last.mesh->faceCount());
    ASSERT_GT(last.mesh->faceCount(), 100u);
    const float *positions = last.mesh->getPositionData();
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Written with six significant digits.
        ASSERT_NEAR(written[i], positions[i], 1e-4) << i;
    }
}

TEST(VioDenseReconstruction, TheFinalMeshLiesOnTheRoomsSurfaces) {
    const Shared &s = shared();
    ASSERT_FALSE(s.run.outputs.empty());
    const std::shared_ptr<velmora::mapping::Mesh> &mesh = s.run.outputs.back()->mesh;
    ASSERT_NE(mesh, nullptr);
    const std::vector<Eigen::Vector3d> vertices = velmora_test::meshInRoom(s.clip, *s.run.outputs.back());
    ASSERT_FALSE(vertices.empty());
    std::size_t near = 0;
    for (const Eigen::Vector3d &v : vertices) near += s.clip.scene().surfaceDistance(v) <= 0.05;
    const double fraction = static_cast<double>(near) / static_cast<double>(vertices.size());
    RecordProperty("verticesOnSurfaces", std::to_string(fraction));
    // Depth is exact here (millimetre units), and the key frames' poses are
    // not what strays either: their clouds meshed at the true poses, in the
    // map's axes, give the same 0.86. What strays is the reconstruction's:
    // its cells are aligned with the map's axes, to which the room's walls
    // stand at the start heading's angle (the same key frames meshed in the
    // room's axes give 0.93), and the inside observations give thinly
    // sampled rims shells behind the surfaces (without them the same key
    // frames give 0.95; those figures were taken when the mesh gave 0.86).
    // 0.924 of the vertices lie within 5 cm today (0.911 before the shell's
    // removal took the faces around open rims), the same in every repeated
    // run and with OpenCV's vector code paths switched off; the bound keeps
    // a margin for other machines.
    EXPECT_GE(fraction, 0.88);
}

} // namespace

} // namespace test_vio_dense_reconstruction
