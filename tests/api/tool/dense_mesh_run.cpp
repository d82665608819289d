// Runs the dense reconstruction of the public-interface tests once and
// leaves its mesh for a reading by another program
// (tests/python/test_vio_dense_mesh_open3d.py):
//
//   velmora-vio-dense-mesh <folder>
//
// Writes <folder>/mesh.obj (the engine's final mesh file) and
// <folder>/final_mesh.txt, the final mapping output's mesh as the callback
// received it: "v x y z" lines (nine significant digits) and "f a b c" lines
// (vertex indices from 0). Prints "outputs N" (mapping outputs delivered)
// and "meshes N" (those carrying a mesh), one a line.

#include "api/support/dense_mesh_run.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    try {
        velmora_test::SyntheticClip clip(velmora_test::denseMeshClipOptions());
        clip.renderAll(2);
        const velmora_test::DenseMeshRun run = velmora_test::runDenseMesh(clip, folder + "/mesh.obj");
        if (run.outputs.empty() || !run.outputs.back()->mesh) {
            std::fprintf(stderr, "the final mapping output carries no mesh\n");
            return 1;
        }
        const velmora::mapping::Mesh &mesh = *run.outputs.back()->mesh;
        std::FILE *file = std::fopen((folder + "/final_mesh.txt").c_str(), "w");
        if (!file) {
            std::fprintf(stderr, "cannot write %s/final_mesh.txt\n", folder.c_str());
            return 1;
        }
        const float *positions = mesh.getPositionData();
        for (std::size_t i = 0; i < mesh.vertexCount(); ++i) {
            std::fprintf(file, "v %.9g %.9g %.9g\n", positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
        }
        const std::uint32_t *faces = mesh.getFaceVertices();
        for (std::size_t i = 0; i < mesh.faceCount(); ++i) {
            std::fprintf(file, "f %u %u %u\n", faces[3 * i], faces[3 * i + 1], faces[3 * i + 2]);
        }
        std::fclose(file);
        std::size_t meshes = 0;
        for (const auto &output : run.outputs) meshes += output->mesh != nullptr;
        std::printf("outputs %zu\nmeshes %zu\n", run.outputs.size(), meshes);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
