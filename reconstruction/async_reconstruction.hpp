#ifndef VELMORA_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP
#define VELMORA_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP

// Dense reconstruction on a thread of its own ("dense reconstruction"), so
// that meshing never holds up the SLAM pipeline. The pipeline hands it every
// mapping output it is free for (update) and, with meshTextures, a copy of
// the newest key frame's colour picture (addKeyFrame); the worker rebuilds
// the whole mesh from the key frames of the last output it took (through
// SyncReconstruction) into a mesh of a pool of its own and publishes it. A
// published mesh is never changed again: every pass fills a mesh that nobody
// else holds.
//
// States: idle (nothing pending; the worker sleeps until work arrives) ->
// busy (after an update with at least one key frame) -> idle (the worker
// published the mesh made from it). update may only be called while idle:
// while busy the worker reads the pending key frames without the lock.
//
// Destruction stops the worker and, with meshOutputPath set, writes the last
// published mesh there (OBJ, MTL and PNG pages). With a path, work handed
// over before the destruction (the final map) is meshed first; without one,
// work the worker has not taken yet is dropped.
//
// Failures never end the process: a pass that throws (an allocation, an
// image library error) is dropped with its text logged, the previous mesh
// stays published and the driver idles; a final mesh that cannot be written
// is logged with the writer's text; a key frame without a colour frame while
// texturing stores nothing (warned once); callers that keep more than 100
// meshes make the pool grow (warned once).
//
// Memory: a mesh that nobody holds any more is emptied when its last holder
// lets go, so the pool's idle meshes keep no texture page; the texturing
// keeps a bounded number of pages to fill again, and pages that callers keep
// are theirs. Colour copies are made into pictures that the worker allocates
// and touches ahead of time (those of the latest copy's size), so that the
// SLAM thread pays for the copy alone.
//
// Every operation is called from one thread at a time (the SLAM pipeline's,
// or the thread that destroys it); one mutex guards what the worker shares.

#include "codegen/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"

#include <velmora/mapping.hpp>

#include <memory>

namespace reconstruction {

class Reconstruction {
public:
    // Stops the worker and writes the final mesh (see above).
    virtual ~Reconstruction();
    // Hands the key frames of the output's map over for meshing; stored
    // colour frames of those key frames become their frame sets' rgbFrame
    // (the output is changed before the caller's mapper callback sees it).
    // Colour frames of ids up to the map's largest are then dropped. Call
    // only while !isBusy(); after destruction began it does nothing.
    virtual void update(std::shared_ptr<velmora::mapping::MapperOutput> output) = 0;
    // Keeps an own copy of the key frame's colour frame (pose, camera, depth
    // scale, a deep copy of the picture) until an update brings its key
    // frame; the first copy of an id stays. A frame set without an rgbFrame
    // stores nothing (warned once), an rgbFrame without a picture too.
    virtual void addKeyFrame(const velmora::mapping::KeyFrame &keyFrame) = 0;
    // The newest published mesh; null before the first pass has finished.
    virtual std::shared_ptr<const Mesh> getMesh() const = 0;
    // Key frames are pending (handed over and not yet published).
    virtual bool isBusy() const = 0;
    // Blocks until nothing is pending (woken when a pass ends).
    virtual void waitUntilDone() = 0;

    // Null unless denseReconstruction is set. The parameters are referenced
    // and must outlive the driver. Failure to start the thread is the
    // standard std::system_error.
    static std::unique_ptr<Reconstruction> create(const odometry::SlamParameters &parameters);
    // The same with the per-key-frame reconstruction given (any stand-in).
    static std::unique_ptr<Reconstruction> create(
        const odometry::SlamParameters &parameters, std::unique_ptr<SyncReconstruction> meshing);
};

// The SLAM pipeline's own receiver of mapping outputs, called with each one
// before the caller's mapper callback sees it: with meshTextures the colour
// frame of the map's newest key frame is copied (addKeyFrame); while the
// driver is busy a non-final output is skipped (the next one brings the
// whole map again) and the final one is skipped too unless meshOutputPath is
// set, in which case SLAM waits for the running pass; then the output is
// handed over (update).
void submitMapperOutput(Reconstruction &reconstruction, const odometry::SlamParameters &parameters,
    std::shared_ptr<velmora::mapping::MapperOutput> output);

} // namespace reconstruction

#endif
