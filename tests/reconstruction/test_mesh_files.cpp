// The mesh files: OBJ and MTL texts byte for byte, PNG pages read back with
// LodePNG's decoder, and the writer's failures.
#include "reconstruction/mesh.hpp"

#include "support/png_files.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace test_mesh_files {

namespace {

namespace fs = std::filesystem;
using reconstruction::Mesh;

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files written to relative paths land in a fresh directory, which is the
// working directory during each test.
class MeshFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "velmora_mesh_files_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previous = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override {
        fs::current_path(previous);
        std::error_code error;
        fs::remove_all(root, error);
    }

    // The names of the files below the root, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path previous;
};

// One triangle with a normal and texture coordinates.
Mesh triangle() {
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 0.5f, 2}};
    mesh.normals = {{0, 0, 1}};
    mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}};
    mesh.faces = {{0, 1, 2}};
    mesh.normalIndices = {{0, 0, 0}};
    mesh.texCoordIndices = {{0, 1, 2}};
    return mesh;
}

TEST_F(MeshFiles, TheRoomExample) {
    // Pages: an empty page 0 and a 2x1 page 1; faces 0 and 2 on page 1,
    // face 1 on no page.
    Mesh mesh = triangle();
    mesh.faces = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    mesh.normalIndices.assign(3, {0, 0, 0});
    mesh.texCoordIndices = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    mesh.textureIds = {1, -1, 1};
    mesh.textures = {cv::Mat(), cv::Mat(1, 2, CV_8UC3, cv::Scalar(10, 20, 30))};
    mesh.writeObj("out/room.obj");

    EXPECT_EQ(files(), (std::vector<std::string>{"out/room.mtl", "out/room.obj", "out/room_1.png"}));
    EXPECT_EQ(readText("out/room.obj"),
        "mtllib room.mtl\n"
        "v 0 0 0\n"
        "v 1 0 0\n"
        "v 0 0.5 2\n"
        "vn 0 0 1\n"
        "vt 0 0\n"
        "vt 1 0\n"
        "vt 0 1\n"
        "usemtl texture0\n"
        "usemtl texture1\n"
        "f 1/1/1 2/2/1 3/3/1\n"
        "f 2/2/1 3/3/1 1/1/1\n");
    EXPECT_EQ(readText("out/room.mtl"),
        "newmtl texture1\n"
        "Ka 1.000 1.000 1.000\n"
        "Kd 1.000000 1.000000 1.000000\n"
        "Tr 1.000000\n"
        "illum 1\n"
        "Ns 0.000000\n"
        "map_Kd room_1.png\n");
}

TEST_F(MeshFiles, FaceLinesWithAndWithoutTextureCoordinatesAndNormals) {
    struct Case {
        const char *name;
        bool texCoords;
        bool normals;
        const char *faceLine;
    };
    const Case cases[] = {
        {"positions only", false, false, "f 1 2 3\n"},
        {"texture coordinates", true, false, "f 1/1 2/2 3/3\n"},
        {"normals", false, true, "f 1//1 2//1 3//1\n"},
        {"both", true, true, "f 1/1/1 2/2/1 3/3/1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh = triangle();
        if (!c.texCoords) mesh.texCoordIndices.clear();
        if (!c.normals) mesh.normalIndices.clear();
        mesh.writeObj("mesh.obj");
        const std::string text = readText("mesh.obj");
        // Untextured: no material file, no material lines.
        EXPECT_EQ(text.find("mtllib "), std::string::npos);
        EXPECT_EQ(text.find("usemtl"), std::string::npos);
        EXPECT_EQ(text.substr(text.rfind("\nf ") + 1), c.faceLine);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"mesh.obj"}));
}

TEST_F(MeshFiles, FloatsAreWrittenAsPrintfG) {
    const float values[] = {0.5f, 1e-7f, -0.0f, 123456789.0f, 0.1f, -2.75e-5f, 1.0f / 3.0f, 100000.0f, 1e6f};
    Mesh mesh;
    for (float value : values) mesh.vertices.push_back({value, -value, 2 * value});
    mesh.writeObj("floats.obj");

    std::string expected;
    for (float value : values) {
        char line[128];
        std::snprintf(line, sizeof(line), "v %g %g %g\n", value, -value, 2 * value);
        expected += line;
    }
    EXPECT_EQ(readText("floats.obj"), expected);
    // The same as a standard stream's default format.
    std::ostringstream stream;
    stream << "v " << 0.5f << ' ' << 1e-7f;
    EXPECT_EQ(stream.str(), "v 0.5 1e-07");
}

TEST_F(MeshFiles, StemsAndDirectories) {
    struct Case {
        const char *path;
        const char *mtl;
        const char *png;
        const char *stem;
    };
    const Case cases[] = {
        {"a/mesh.v2.obj", "a/mesh.v2.mtl", "a/mesh.v2_0.png", "mesh.v2"},
        // No extension: the OBJ file keeps the name; missing directories
        // are made with their parents.
        {"b/c/plain", "b/c/plain.mtl", "b/c/plain_0.png", "plain"},
        // A backslash is part of the name, so this bare name is written into
        // the working directory.
        {"d\\e.obj", "d\\e.mtl", "d\\e_0.png", "d\\e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Mesh mesh = triangle();
        mesh.textureIds = {0};
        mesh.textures = {cv::Mat(2, 2, CV_8UC1, cv::Scalar(5))};
        mesh.writeObj(c.path);
        EXPECT_TRUE(fs::is_regular_file(c.path));
        EXPECT_TRUE(fs::is_regular_file(c.png));
        const std::string mtllib = std::string("mtllib ") + c.stem + ".mtl\n";
        EXPECT_EQ(readText(c.path).substr(0, mtllib.size()), mtllib);
        const std::string mtl = readText(c.mtl);
        const std::string mapKd = std::string("map_Kd ") + c.stem + "_0.png\n";
        ASSERT_GE(mtl.size(), mapKd.size());
        EXPECT_EQ(mtl.substr(mtl.size() - mapKd.size()), mapKd);
    }
    EXPECT_EQ(files().size(), 9u);
    // An existing directory, given by an absolute path, is used as it is.
    triangle().writeObj(root.string() + "/a/again.obj");
    EXPECT_TRUE(fs::is_regular_file(root / "a" / "again.obj"));
}

// Random pixels, so that the encoder keeps the page's colour type and depth.
cv::Mat randomPage(int type, unsigned seed) {
    cv::Mat page(7, 5, type);
    cv::RNG rng(seed);
    rng.fill(page, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return page;
}

TEST_F(MeshFiles, PagesReadBackAsTheyWere) {
    // Read back in OpenCV's conventions (blue-green-red(-alpha), 16-bit
    // samples in the machine's order): what is read must equal the page.
    const int types[] = {CV_8UC1, CV_16UC1, CV_8UC3, CV_8UC4};
    Mesh mesh = triangle();
    mesh.textureIds = {0};
    for (int i = 0; i < 4; ++i) mesh.textures.push_back(randomPage(types[i], 11 + i));
    // A page that is a view into a larger image (rows not packed).
    cv::Mat big = randomPage(CV_8UC3, 99);
    mesh.textures.push_back(big(cv::Rect(1, 2, 3, 4)));
    mesh.writeObj("pages.obj");
    for (std::size_t i = 0; i < mesh.textures.size(); ++i) {
        SCOPED_TRACE(i);
        const cv::Mat read = velmora_test::readPngFile("pages_" + std::to_string(i) + ".png");
        const cv::Mat &page = mesh.textures[i];
        ASSERT_EQ(read.type(), page.type());
        ASSERT_EQ(read.size(), page.size());
        EXPECT_EQ(cv::norm(read, page, cv::NORM_INF), 0.0);
    }
}

TEST_F(MeshFiles, FailuresAreExceptionsNamingThePath) {
    // A file where a directory, the OBJ file, the MTL file or a page should go.
    struct Case {
        const char *name;
        std::function<void()> block;
        const char *path;
        const char *named;
    };
    const Case cases[] = {
        {"directory", [] { std::ofstream("blocked"); }, "blocked/sub/mesh.obj", "Could not create directory: blocked/sub/"},
        {"OBJ file", [] { fs::create_directories("obj/mesh.obj"); }, "obj/mesh.obj", "obj/mesh.obj"},
        {"MTL file", [] { fs::create_directories("mtl/mesh.mtl"); }, "mtl/mesh.obj", "mtl/mesh.mtl"},
        {"page", [] { fs::create_directories("png/mesh_0.png"); }, "png/mesh.obj", "Failed to save image png/mesh_0.png."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        Mesh mesh = triangle();
        mesh.textureIds = {0};
        mesh.textures = {cv::Mat(2, 2, CV_8UC1, cv::Scalar(5))};
        try {
            mesh.writeObj(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    // The short per-face arrays are refused before any file is made.
    Mesh shortArrays = triangle();
    shortArrays.faces.push_back({0, 1, 2});
    EXPECT_THROW(shortArrays.writeObj("short/mesh.obj"), std::out_of_range);
    EXPECT_FALSE(fs::exists("short"));
}

TEST(MeshFilesDeath, PagesOfAnotherElementTypeAreFatal) {
    Mesh mesh = triangle();
    mesh.textureIds = {0};
    mesh.textures = {cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5))};
    const std::string path = testing::TempDir() + "velmora_float_page/mesh.obj";
    EXPECT_DEATH(mesh.writeObj(path), "^Velmora ERROR: unsupported image type\n");
}

} // namespace

} // namespace test_mesh_files
