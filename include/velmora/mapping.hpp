#ifndef VELMORA_MAPPING_HPP
#define VELMORA_MAPPING_HPP

// The SLAM map as the mapper callback receives it (Vio::Builder's mapper
// callback): key frames with the camera frames they were made from, their
// point clouds and, with dense reconstruction, a triangle mesh.
//
// Every object is handed out through a shared pointer and may be kept for as
// long as the caller likes. Point clouds and meshes never change once handed
// out. The frames of a key frame are shared by every output that contains
// the key frame: SLAM may re-pose them as the map is optimised, and their
// images are released once the first output that carried them has been
// delivered (keep a reference to an image during the callback to use it
// later).
//
// Frames follow the conventions of camera.hpp: a frame's pose maps camera
// coordinates to world coordinates.

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/export.hpp>
#include <velmora/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace mapping {

// One camera image of a key frame.
struct Frame {
    // Pose (camera-to-world) and camera of the image.
    CameraPose cameraPose;
    // Empty when the frame has no image (any more).
    std::shared_ptr<const Bitmap> image;
    // Metres per depth unit of a depth image (GRAY16, 0 meaning unknown);
    // -1 for images that are not depth maps.
    double depthScale = 0;
};

// The cameras of one key frame. The frames are shared with the mapper; the
// two operations may be called from any thread, also at once.
class VELMORA_API FrameSet {
public:
    // Always present: the key frame's first camera.
    std::shared_ptr<Frame> primaryFrame;
    // The second camera of a stereo pair; empty otherwise.
    std::shared_ptr<Frame> secondaryFrame;
    // The colour image of the first camera (same camera object as
    // primaryFrame); empty without one.
    std::shared_ptr<Frame> rgbFrame;
    // The depth map; its camera is the primary camera when the depth is
    // registered to it. Empty without depth.
    std::shared_ptr<Frame> depthFrame;

    // The depth map as the target frame's camera sees it, at the size of the
    // target's image: a new GRAY16 frame with the target's pose and camera,
    // in which every pixel holds the nearest depth that lands on it (0 for
    // none). With the depth registered to the primary camera and a target on
    // that camera, the depth frame itself. The mapping from depth pixels to
    // target pixels is computed once per target camera, from the relative
    // pose of the first key frame that asks for it (the rig is rigid).
    // Throws std::invalid_argument for a target without camera or image, a
    // frame set without depth image, or images whose size differs from the
    // one the mapping for this target camera was made for.
    virtual std::shared_ptr<Frame> getAlignedDepthFrame(const std::shared_ptr<Frame> &target) const = 0;

    // The frame as a distortion-free pinhole camera with equal focal lengths
    // and the principal point at the image centre would see it, at the same
    // size and colour format and with the same pose: a new frame, or the
    // frame itself when its camera already has such intrinsics. 8-bit images
    // are interpolated, others take the nearest pixel. The pinhole camera is
    // made once per source camera. Throws std::invalid_argument for a frame
    // without camera or image, an empty image, an image of a format other
    // than those of ColorFormat, or an image whose size differs from the one
    // this camera's undistortion was made for.
    virtual std::shared_ptr<Frame> getUndistortedFrame(const std::shared_ptr<Frame> &frame) const = 0;

    virtual ~FrameSet();
};

// The points of one key frame, in the coordinates of its primary camera.
class VELMORA_API PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // Index-checked: an index at or past the end throws std::out_of_range.
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // Red, green, blue; a grey colour repeated three times, (0, 0, 0)
    // without colours.
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
    // size() positions of three floats (x, y, z); null when empty.
    virtual const float *getPositionData() const = 0;
    // size() normals of three floats; null without normals.
    virtual const float *getNormalData() const = 0;
    // size() colours of three bytes as getRGB24 gives them; null without
    // colours.
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud();
};

// A triangle mesh in world coordinates (metres), with optional normals and
// texture pages.
class VELMORA_API Mesh {
public:
    // The corners of one face, in its vertex order.
    struct Triangle {
        std::array<Vector3f, 3> positions;
        // Every corner carries the face's unit normal when the mesh has
        // normals; zero otherwise.
        std::array<Vector3f, 3> normals;
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    // A face index at or past faceCount() throws std::out_of_range.
    virtual Triangle getTriangle(std::size_t faceIndex) const = 0;
    // vertexCount() positions of three floats; null when the mesh is empty.
    virtual const float *getPositionData() const = 0;
    // normalCount() normals of three floats; null without normals.
    virtual const float *getNormalData() const = 0;
    // faceCount() triples of vertex indices; null when the mesh is empty.
    virtual const std::uint32_t *getFaceVertices() const = 0;
    // faceCount() triples of normal indices (one normal per corner); null
    // without normals.
    virtual const std::uint32_t *getFaceNormals() const = 0;
    // Writes a Wavefront OBJ file at the path and, for a textured mesh, an
    // MTL file (the path's stem + ".mtl") and one PNG per texture page (the
    // stem + "_" + page number + ".png") beside it, creating missing
    // directories. Writes nothing for an empty mesh. Throws
    // std::runtime_error, naming the path, when a directory cannot be made
    // or a file cannot be written.
    virtual void writeObj(const std::string &path) const = 0;
    virtual ~Mesh();
};

struct KeyFrame {
    // The SLAM map's id of the key frame.
    std::int64_t id = 0;
    std::shared_ptr<FrameSet> frameSet;
    // Empty when the key frame has no point cloud.
    std::shared_ptr<PointCloud> pointCloud;
};

struct Map {
    // Every key frame of the map, by ascending id.
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
};

struct MapperOutput {
    std::shared_ptr<Map> map;
    // Ids of the key frames created, changed (moved) or deleted since the
    // previous output, largest first.
    std::vector<std::int64_t> updatedKeyFrames;
    // Empty without dense reconstruction (or before its first mesh).
    std::shared_ptr<Mesh> mesh;
    // Set only in the last output, delivered when SLAM shuts down; the map
    // does not change after it.
    bool finalMap = false;
};

} // namespace mapping
} // namespace velmora

#endif
