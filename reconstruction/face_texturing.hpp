#ifndef VELMORA_RECONSTRUCTION_FACE_TEXTURING_HPP
#define VELMORA_RECONSTRUCTION_FACE_TEXTURING_HPP

// Texturing of the reconstructed mesh from the key frames' colour images.
// Owns the UV mapper, the texture renderer and the per-key-frame state that
// survives from one reconstruction to the next: the registered colour images
// (with the cameras that took them) and the size of the latest one.
//
// A pass of the reconstruction: registerColorFrame for every key frame; the
// samples of a key frame carry its id where its points project into its
// registered image; after the vertex attributes, prepareFaces picks every
// face's candidate views (the key frames found in the octree cells around
// the face's centroid, that see the face from its front with all three
// corners inside their image), lets the UV mapper weigh them and starts the
// page; the face loop calls textureFace for every triangle in order, which
// writes the texture coordinates of a retained face and blends it on the
// page; appendTexturePages puts the page into the mesh; retireKeyFrames
// forgets the key frames that left the map or that the UV mapper pruned.
//
// Not thread-safe: used by the thread that runs the reconstruction.

#include "codegen/parameters.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sample_octree.hpp"
#include "reconstruction/uv_mapper.hpp"
#include "reconstruction/vertex_attributes.hpp"

#include <velmora/mapping.hpp>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace reconstruction {

// World-to-camera transform of each key frame's primary camera, by id.
using KeyFrameTransforms = std::map<std::int32_t, Eigen::Matrix4f, std::less<std::int32_t>,
    Eigen::aligned_allocator<std::pair<const std::int32_t, Eigen::Matrix4f>>>;

// One texture entry of a face: the face's index in the surface's triangles
// and a candidate chosen by the UV mapper (or the vertex-colour patch).
struct FaceTexture {
    std::uint64_t faceIndex = 0;
    UVMapper::Candidate candidate;
};

class FaceTexturing {
public:
    virtual ~FaceTexturing();

    // Registers the key frame's colour image with the texture renderer the
    // first time the key frame comes with one; later images of a registered
    // key frame are not taken. Every usable image sets the colour image
    // size. An image of another format than 8-bit grey, RGB or RGBA, or a
    // first image too large for the page (meshTextureMaxSize), or one
    // without camera, is not registered: its faces take other key frames or
    // vertex colours. Each kind of problem is warned once per object, naming
    // the format or the size. Nothing for a missing frame or image.
    virtual void registerColorFrame(std::int32_t keyFrameId, const velmora::mapping::Frame *rgbFrame) = 0;
    // The camera of the key frame's registered image; null when none is.
    virtual const velmora::Camera *registeredCamera(std::int32_t keyFrameId) const = 0;
    // Width and height of the latest usable colour image; (-1, -1) before.
    virtual std::array<int, 2> colorImageSize() const = 0;
    // Some key frame has its image registered.
    virtual bool hasColorData() const = 0;

    // Chooses the texture entries of every face of the surface (vertex
    // attributes in vertex order, transforms of every key frame that a
    // sample names) and starts the page: the colour patches are reserved
    // and the output page begins as the atlas. A key frame named by a
    // sample but without transform or registered image throws
    // std::out_of_range.
    virtual void prepareFaces(const SampleOctree &octree, const isoOctree::Octree<float>::Surface &surface,
        const VertexAttributesList &attributes, const KeyFrameTransforms &transforms) = 0;
    // The entries of the last prepareFaces, in ascending face order, zero or
    // more per face.
    virtual const std::vector<FaceTexture> &faceTextures() const = 0;
    // For every triangle in order, with whether its score retains it: a
    // face without entries is dropped (false). A retained one gets its
    // texture coordinates (from a colour patch or its best key frame's
    // image), texture id 1 and, with blendTextures, its triangle blended
    // from its entries on the page.
    virtual bool textureFace(std::uint64_t faceIndex, bool retained, Mesh &mesh) = 0;
    // Appends an empty image and the page to the mesh's textures, so that
    // texture id 1 is the page. The page is the mesh's own from then on: it
    // is never written while a mesh (or anybody) holds it, and filled again
    // only once nobody does.
    virtual void appendTexturePages(Mesh &mesh) = 0;
    // Forgets the images of key frames not in currentIds, and of those the
    // UV mapper prunes down to keyFrameCount x meshChartScale key frames.
    virtual void retireKeyFrames(const std::set<std::int32_t> &currentIds, std::size_t keyFrameCount) = 0;

    // Reads the parameters at each use; keeps the reference.
    static std::unique_ptr<FaceTexturing> create(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
