#ifndef VELMORA_TESTS_RECONSTRUCTION_SUPPORT_KEY_FRAMES_HPP
#define VELMORA_TESTS_RECONSTRUCTION_SUPPORT_KEY_FRAMES_HPP

// Key frames for the reconstruction tests and benchmark, made the way a
// caller of the public mapping types makes them: a frame set of its own
// (primary frame only) and a point cloud of plain arrays, in the primary
// camera's coordinates. Also the analytic scenes the tests mesh: a surface
// described by a ray intersection and a distance, seen from chosen camera
// poses with seeded noise along the rays.

#include "reconstruction/mesh.hpp"
#include "synthetic/scene_renderer.hpp"

#include <velmora/mapping.hpp>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora_test {

class PlainPointCloud : public velmora::mapping::PointCloud {
public:
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<std::uint8_t> colors;

    void add(const Eigen::Vector3f &position) {
        positions.insert(positions.end(), {position.x(), position.y(), position.z()});
    }
    std::size_t size() const override { return positions.size() / 3; }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !colors.empty(); }
    velmora::Vector3f getPosition(std::size_t index) const override;
    velmora::Vector3f getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float *getPositionData() const override { return positions.empty() ? nullptr : positions.data(); }
    const float *getNormalData() const override { return normals.empty() ? nullptr : normals.data(); }
    const std::uint8_t *getRGB24Data() const override { return colors.empty() ? nullptr : colors.data(); }
};

// A primary frame alone; the frame operations are not used here.
class PlainFrameSet : public velmora::mapping::FrameSet {
public:
    std::shared_ptr<velmora::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<velmora::mapping::Frame> &target) const override;
    std::shared_ptr<velmora::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<velmora::mapping::Frame> &frame) const override;
};

// A key frame whose primary camera (a 640 x 480 pinhole) sits at the pose.
velmora::mapping::KeyFrame makeKeyFrame(
    std::int64_t id, const Eigen::Matrix4d &cameraToWorld, std::shared_ptr<PlainPointCloud> cloud);

// Camera-to-world of a camera at `position` looking at `target`, with the
// camera's y axis (down in the image) as near to `down` as it can be.
Eigen::Matrix4d lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target,
    const Eigen::Vector3d &down = Eigen::Vector3d(0, 0, -1));

// A scene made of surfaces: the first hit along a world ray (none for a
// miss), the outward normal there (towards the side the cameras are on) and
// the unsigned distance of a point from the surfaces.
struct AnalyticScene {
    std::function<std::optional<double>(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction)> intersect;
    std::function<Eigen::Vector3d(const Eigen::Vector3d &point)> normal;
    std::function<double(const Eigen::Vector3d &point)> distance;
};

AnalyticScene sphereScene(const Eigen::Vector3d &centre, double radius);
// The inside of an axis-aligned box seen from within.
AnalyticScene boxRoomScene(const Eigen::Vector3d &lower, const Eigen::Vector3d &upper);
// Two half-planes meeting at a right angle along the line x = 0, z = 0: the
// floor z = 0 for x >= 0 and the wall x = 0 for z >= 0, both |y| <= halfWidth
// and at most `extent` long.
AnalyticScene cornerScene(double halfWidth, double extent);

struct ScanOptions {
    // Rays per key frame on a regular pixel grid of the 640 x 480 camera.
    int columns = 64;
    int rows = 48;
    double focalLength = 400;
    // Standard deviation of the noise along each ray, metres.
    double rangeNoise = 0.003;
    bool withNormals = true;
    bool withColors = false;
    std::uint32_t seed = 1;
};

// The point cloud of one camera: one point per grid ray that hits the
// scene, in camera coordinates, moved along its ray by seeded Gaussian noise;
// with normals the scene's (towards the camera), with colours a colour made
// from the point's position. The true hits (world coordinates, before the
// noise) are appended to `observed` when it is not null.
std::shared_ptr<PlainPointCloud> scanScene(const AnalyticScene &scene, const Eigen::Matrix4d &cameraToWorld,
    const ScanOptions &options, std::vector<Eigen::Vector3d> *observed = nullptr);

// Key frames every 0.5 s along the path of the velmora-make-sample clip
// (seed 1, its rest at the start included) through the renderer's room, seen
// by the sample's first camera (640 x 400, focal length 380): each with the
// points of a grid of columns x rows pixels of the rendered depth (1 mm
// units), in camera coordinates, leaving out pixels without depth and points
// farther than maxRange metres. Ids from 1.
std::vector<velmora::mapping::KeyFrame> sampleRoomKeyFrames(
    const SceneRenderer &renderer, int count, int columns, int rows, double maxRange);

// Key frames of the renderer's room for the texturing: every 0.5 s along a
// swaying path (seed 1, moving from the start) a pinhole camera of width x
// height pixels (focal length 380, principal point at the centre) at its
// true pose, with the rendered grey image as its colour image (GRAY) and
// the points of a grid of columns x rows pixels of the rendered depth (1 mm
// units, points farther than maxRange left out), coloured with the image's
// grey. Ids from 1. Also each key frame's image and camera-to-world pose.
struct TexturedRoom {
    std::vector<velmora::mapping::KeyFrame> keyFrames;
    std::vector<cv::Mat> images;
    std::vector<Eigen::Matrix4d> cameraToWorld;
    RigCamera camera;
};
TexturedRoom texturedRoomKeyFrames(
    const SceneRenderer &renderer, int count, int width, int height, int columns, int rows, double maxRange);

// Fraction of the mesh's vertices within `tolerance` of the scene.
double fractionOfVerticesNear(const reconstruction::Mesh &mesh, const AnalyticScene &scene, double tolerance);
double fractionOfVerticesNear(const reconstruction::Mesh &mesh,
    const std::function<double(const Eigen::Vector3d &)> &distance, double tolerance);
// Fraction of the points within `tolerance` of the mesh's triangles.
double fractionCoveredByMesh(
    const reconstruction::Mesh &mesh, const std::vector<Eigen::Vector3d> &points, double tolerance);

} // namespace velmora_test

#endif
