#ifndef VELMORA_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define VELMORA_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

// Turns the key frames of a map into one triangle mesh. Every call rebuilds
// the whole reconstruction from the key frames it is given: each point of
// each key frame's point cloud becomes a world-space surface sample, an
// adaptive octree of truncated signed distances is built over the samples
// (each sample also observes free space towards its camera and the inside
// behind it), the zero level is extracted, smoothed, given vertex colours
// and normals, and its faces are scored. With meshTextures the faces are
// textured from the key frames' colour images (each key frame's first
// usable image is registered and kept between calls) or, with
// meshLimitCellSize, their vertex colours; faces without texture are left
// out, and without any registered image no mesh is made.
//
// Only the random generator (for randomSampleSpacing) and the per-key-frame
// state of the texturing survive from one call to the next, so two calls
// with the same key frames give the same mesh unless the extra observations
// are spaced at random.
//
// Not thread-safe: one thread (the reconstruction's own) uses an object.

#include "codegen/parameters.hpp"
#include "reconstruction/mesh.hpp"

#include <velmora/mapping.hpp>

#include <memory>
#include <vector>

namespace reconstruction {

class SyncReconstruction {
public:
    virtual ~SyncReconstruction();

    // Rebuilds the mesh from the key frames (ascending id; each with a frame
    // set holding a primary frame with a camera pose). The mesh is cleared
    // first and left empty when the list is empty or no surface is found;
    // an empty list changes nothing else. Of each point cloud only the
    // points between meshMinDistance and meshMaxDistance (inclusive, metres
    // from the key frame's camera) are used; a key frame without a point
    // cloud adds no points (one warning per object). Failed allocations
    // propagate as std::bad_alloc.
    virtual void process(const std::vector<velmora::mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;

    // Keeps the reference to the parameters, which must outlive the object
    // and are read at each use.
    static std::unique_ptr<SyncReconstruction> create(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
