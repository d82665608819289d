// The mesh structure: gathering a face's attributes, the index checks and
// the grouping of faces by texture page.
#include "reconstruction/mesh.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_mesh {

namespace {

using reconstruction::Mesh;

// Two faces over four vertices: face 0 a right triangle in the z = 1 plane
// (legs 2 along x and 3 along y), face 1 degenerate (three points on a line).
Mesh twoFaces() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 1}, {2, 0, 1}, {0, 3, 1}, {4, 0, 1}};
    mesh.faces = {{0, 1, 2}, {0, 1, 3}};
    return mesh;
}

// Every per-face attribute filled, with distinct values per corner.
Mesh fullyAttributed() {
    Mesh mesh = twoFaces();
    mesh.normals = {{0, 0, 5}, {1, 0, 0}, {0, 1, 0}};
    mesh.normalIndices = {{1, 2, 0}, {0, 0, 0}};
    mesh.colors.pushRgb(255, 0, 51);
    mesh.colors.pushRgb(0, 102, 255);
    mesh.colorIndices = {{1, 0, 1}, {0, 0, 0}};
    mesh.texCoords = {{0.25f, 0.5f}, {1.0f, 0.0f}};
    mesh.texCoordIndices = {{1, 1, 0}, {0, 0, 0}};
    mesh.faceScores = {0.75f, 2.5f};
    mesh.textureIds = {3, 0};
    return mesh;
}

Eigen::Vector3f v(float x, float y, float z) {
    return Eigen::Vector3f(x, y, z);
}

struct TriangleCase {
    const char *name;
    std::function<Mesh()> mesh;
    std::size_t face;
    bool flatNormals;
    std::array<Eigen::Vector3f, 3> normals;
    std::array<Eigen::Vector3f, 3> colors;
    std::array<Eigen::Vector2f, 3> texCoords;
    float score;
    int textureId;
};

TEST(Mesh, GetTriangleGathersTheAttributesOfAFace) {
    const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
    const Eigen::Vector2f zero2 = Eigen::Vector2f::Zero();
    const Eigen::Vector3f red(1.0f, 0.0f, 0.2f), blue(0.0f, 0.4f, 1.0f);
    const Eigen::Vector2f uv0(0.25f, 0.5f), uv1(1.0f, 0.0f);
    // The face normal of face 0 by hand: (2, 0, 0) x (0, 3, 0) = (0, 0, 6).
    const Eigen::Vector3f up(0, 0, 1);
    const TriangleCase cases[] = {
        {"no per-face arrays: zeros and the defaults 1 and -1", twoFaces, 0, false, {zero, zero, zero},
            {zero, zero, zero}, {zero2, zero2, zero2}, 1.0f, -1},
        {"flat normals without normal indices stay zero", twoFaces, 0, true, {zero, zero, zero}, {zero, zero, zero},
            {zero2, zero2, zero2}, 1.0f, -1},
        {"attributes by their indices", fullyAttributed, 0, false, {v(1, 0, 0), v(0, 1, 0), v(0, 0, 5)},
            {blue, red, blue}, {uv1, uv1, uv0}, 0.75f, 3},
        {"flat normals: the unit face normal at every corner", fullyAttributed, 0, true, {up, up, up},
            {blue, red, blue}, {uv1, uv1, uv0}, 0.75f, 3},
        {"degenerate face: the zero cross product", fullyAttributed, 1, true, {zero, zero, zero},
            {red, red, red}, {uv0, uv0, uv0}, 2.5f, 0},
    };
    for (const TriangleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh mesh = c.mesh();
        const Mesh::Triangle t = mesh.getTriangle(c.face, c.flatNormals);
        for (int corner = 0; corner < 3; ++corner) {
            const auto &p = mesh.vertices[mesh.faces[c.face][corner]];
            EXPECT_EQ(t.positions[corner], v(p.x, p.y, p.z)) << corner;
            EXPECT_LT((t.normals[corner] - c.normals[corner]).norm(), 1e-6f) << corner << ": " << t.normals[corner];
            EXPECT_LT((t.colors[corner] - c.colors[corner]).norm(), 1e-6f) << corner << ": " << t.colors[corner];
            EXPECT_EQ(t.texCoords[corner], c.texCoords[corner]) << corner;
        }
        EXPECT_EQ(t.score, c.score);
        EXPECT_EQ(t.textureId, c.textureId);
    }
}

TEST(Mesh, GreyColoursAreRepeatedInAllThreeChannels) {
    Mesh mesh = twoFaces();
    mesh.colors.pushGray(51);
    mesh.colorIndices = {{0, 0, 0}, {0, 0, 0}};
    const Mesh::Triangle t = mesh.getTriangle(0, false);
    EXPECT_EQ(t.colors[2], Eigen::Vector3f::Constant(0.2f));
}

TEST(Mesh, ShortArraysAndBadIndicesAreOutOfRange) {
    const std::pair<const char *, std::function<void(Mesh &)>> damages[] = {
        {"face index = face count", [](Mesh &) {}},
        {"short normal indices", [](Mesh &m) { m.normalIndices.pop_back(); }},
        {"short colour indices", [](Mesh &m) { m.colorIndices.pop_back(); }},
        {"short texture-coordinate indices", [](Mesh &m) { m.texCoordIndices.pop_back(); }},
        {"short face scores", [](Mesh &m) { m.faceScores.pop_back(); }},
        {"short texture ids", [](Mesh &m) { m.textureIds.pop_back(); }},
        {"vertex index past the vertices", [](Mesh &m) { m.faces[1][2] = 4; }},
        {"normal index past the normals", [](Mesh &m) { m.normalIndices[1][0] = 3; }},
        {"colour index past the colours", [](Mesh &m) { m.colorIndices[1][1] = 2; }},
        {"texture-coordinate index past the coordinates", [](Mesh &m) { m.texCoordIndices[1][2] = 2; }},
    };
    for (const auto &damage : damages) {
        SCOPED_TRACE(damage.first);
        Mesh mesh = fullyAttributed();
        EXPECT_NO_THROW(mesh.getTriangle(1, true));
        damage.second(mesh);
        EXPECT_THROW(mesh.getTriangle(damage.first == damages[0].first ? 2 : 1, true), std::out_of_range);
    }
}

// Texture id -> face indices, as the grouping lists them.
std::vector<std::pair<int, std::vector<std::size_t>>> groupsOf(const Mesh &mesh) {
    std::vector<std::pair<int, std::vector<std::size_t>>> groups;
    for (const Mesh::TextureGroup &group : mesh.getFacesGroupedByTextureId()) {
        std::vector<std::size_t> faces;
        for (std::size_t face : group.second) faces.push_back(face);
        groups.emplace_back(group.first, faces);
    }
    return groups;
}

TEST(Mesh, FacesAreGroupedByTexturePage) {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces.assign(6, {0, 1, 2});
    // Ids outside the pages (-1, 3) belong to no group.
    mesh.textureIds = {2, 0, 2, -1, 3, 0};
    using Groups = std::vector<std::pair<int, std::vector<std::size_t>>>;

    // Without pages the ids are not read: one group with every face.
    EXPECT_EQ(groupsOf(mesh), (Groups{{0, {0, 1, 2, 3, 4, 5}}}));

    // With pages: one group per page, in order, empty ones included.
    mesh.textures.resize(3);
    EXPECT_EQ(groupsOf(mesh), (Groups{{0, {1, 5}}, {1, {}}, {2, {0, 2}}}));

    // No faces at all: the groups are there, empty.
    Mesh bare;
    EXPECT_EQ(groupsOf(bare), (Groups{{0, {}}}));

    // A short id array fails when a group is read.
    mesh.textureIds.pop_back();
    EXPECT_THROW(groupsOf(mesh), std::out_of_range);
}

TEST(Mesh, ClearEmptiesEveryArray) {
    Mesh mesh = fullyAttributed();
    mesh.textures.emplace_back(2, 2, CV_8UC3, cv::Scalar::all(9));
    EXPECT_FALSE(mesh.empty());
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.normals.empty() && mesh.texCoords.empty() && mesh.colors.empty() && mesh.faces.empty());
    EXPECT_TRUE(mesh.normalIndices.empty() && mesh.colorIndices.empty() && mesh.texCoordIndices.empty());
    EXPECT_TRUE(mesh.faceScores.empty() && mesh.textureIds.empty() && mesh.textures.empty());
    // Refilled from nothing: colours start again with their first kind.
    mesh.colors.pushGray(7);
    EXPECT_EQ(mesh.colors.size(), 1u);
}

} // namespace

} // namespace test_mesh
