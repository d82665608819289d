// Writes a textured mesh through the library's mesh writer, for a reading
// of the files by another program (tests/python/test_mesh_open3d.py).
//
//   velmora-mesh-writer <folder>
//
// Writes <folder>/grid.obj with grid.mtl and grid_0.png: a wavy 12 x 9 grid
// of vertices in two triangles per cell, with per-corner normal and texture
// indices and one 64 x 48 colour page. Prints what was written: "vertices
// N", "normals N", "faces N" and "page WIDTH HEIGHT", one a line.

#include "reconstruction/mesh.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    constexpr int kColumns = 12;
    constexpr int kRows = 9;
    reconstruction::Mesh mesh;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const float x = 0.1f * column, y = 0.1f * row;
            mesh.vertices.push_back({x, y, 0.05f * std::sin(3.0f * x) * std::cos(2.0f * y)});
            mesh.normals.push_back({0, 0, 1});
            mesh.texCoords.push_back({column / float(kColumns - 1), 1.0f - row / float(kRows - 1)});
        }
    }
    for (int row = 0; row + 1 < kRows; ++row) {
        for (int column = 0; column + 1 < kColumns; ++column) {
            const std::uint32_t a = row * kColumns + column, b = a + 1, c = a + kColumns, d = c + 1;
            for (const reconstruction::Mesh::IndexTriple &face :
                {reconstruction::Mesh::IndexTriple{a, c, b}, reconstruction::Mesh::IndexTriple{b, c, d}}) {
                mesh.faces.push_back(face);
                mesh.normalIndices.push_back(face);
                mesh.texCoordIndices.push_back(face);
                mesh.textureIds.push_back(0);
            }
        }
    }
    cv::Mat page(48, 64, CV_8UC3);
    cv::randu(page, cv::Scalar::all(0), cv::Scalar::all(256));
    mesh.textures.push_back(page);
    try {
        mesh.writeObj(std::string(argv[1]) + "/grid.obj");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("vertices %zu\nnormals %zu\nfaces %zu\npage %d %d\n", mesh.vertices.size(), mesh.normals.size(),
        mesh.faces.size(), page.cols, page.rows);
    return 0;
}
