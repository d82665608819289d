#ifndef VELMORA_TESTS_API_SUPPORT_DENSE_MESH_RUN_HPP
#define VELMORA_TESTS_API_SUPPORT_DENSE_MESH_RUN_HPP

// Dense reconstruction through the public interface: a synthetic clip's
// first camera fed as RGB-D frames (its picture with its own rendered
// depth) into an engine with a mapper callback, dense reconstruction on and
// the final mesh written to a path. Free of GoogleTest: the program that
// writes a run for the Python comparison uses it too.

#include "api/support/vio_clip_run.hpp"

#include <velmora/mapping.hpp>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

// 6 s of the small clip (320 x 200 pixels), at rest for the first second.
SyntheticClipOptions denseMeshClipOptions();

struct DenseMeshRun {
    // Every mapping output, in delivery order; the last is the final one.
    std::vector<std::shared_ptr<const velmora::mapping::MapperOutput>> outputs;
    VioRunResult vio;
};

// The run, with the mesh written to meshPath (SLAM on its own thread).
DenseMeshRun runDenseMesh(const SyntheticClip &clip, const std::string &meshPath);

// The output's mesh vertices moved from the engine's world into the
// renderer's room by the rigid motion that best takes the key frames' camera
// poses onto the true ones (the map as a whole may sit slightly turned or
// shifted against the world; what is measured is the mesh against the poses
// it was made at).
std::vector<Eigen::Vector3d> meshInRoom(const SyntheticClip &clip, const velmora::mapping::MapperOutput &output);

} // namespace velmora_test

#endif
