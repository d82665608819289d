#ifndef VELMORA_TOOLS_SYNTHETIC_SCENE_RENDERER_HPP
#define VELMORA_TOOLS_SYNTHETIC_SCENE_RENDERER_HPP

// A small deterministic renderer of a textured room for the tests, the
// benchmarks and the sample-recording tool: a trajectory of IMU poses goes in, grey camera images and the
// ground-truth poses come out, for one camera or a rig of several, with the
// project's own camera models doing the (un)projection.
//
// Everything is made from a seed with hand-coded draws, so that the same
// seed gives the same pixels with any standard library. Nothing is written
// to disk.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "synthetic/flight_trajectory.hpp"
#include "synthetic/loop_trajectory.hpp"
#include "synthetic/trajectory_state.hpp"

namespace tracker {
class Camera;
}

namespace velmora_test {

// One camera of a rig. imuToCamera maps IMU (body) coordinates into this
// camera's coordinates (z forward, x right, y down).
struct RigCamera {
    std::shared_ptr<const tracker::Camera> camera;
    int width = 0;
    int height = 0;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

// Pose of the IMU in the world at one time: world point = imuToWorld * IMU point.
struct TrajectoryPose {
    double time = 0;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    // The texture contrast the renderer shows at this time (1: full; near 0
    // in a flight's textureless stretches).
    double textureContrast = 1.0;
};

// One rendered time instant: the ground-truth pose and one 8-bit grey image
// (CV_8UC1) per rig camera, in rig order.
struct RenderedFrameSet {
    double time = 0;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    std::vector<cv::Mat> images;
};

// A flat picture fixed in the room, such as a printed marker on a wall: the
// 8-bit grey `image` covers the square of side `size` metres centred on the
// origin of its frame, in the frame's x-y plane, image columns along x and
// rows along y; the frame's z axis points into the surface behind it. Each
// image pixel is a uniform square with sharp edges; a camera pixel that
// sees the picture averages 4 x 4 rays across its area.
struct SceneDecal {
    Eigen::Matrix4d decalToRoom = Eigen::Matrix4d::Identity();
    double size = 0.1;
    cv::Mat image;
};

struct SceneOptions {
    std::uint32_t seed = 1;
    // The room is the box |x| <= hx, |y| <= hy, |z| <= hz around the world
    // origin, metres; y points down (the floor is at y = +hy).
    Eigen::Vector3d roomHalfSize = Eigen::Vector3d(5.0, 2.5, 6.0);
    // Free-standing textured panels inside the room, for depth variation.
    int panelCount = 4;
    // Panel centres lie farther than this from the room's vertical axis
    // (horizontal distance, metres), leaving the middle free for the
    // trajectories.
    double panelFreeRadius = 2.2;
    // Texture resolution on every surface.
    double texelsPerMetre = 100.0;
    // Standard deviation of additive pixel noise, grey levels; 0 for none.
    double imageNoiseStd = 0.0;
    // Pictures on the surfaces (none by default); they take no draws of the
    // seeded generator, so the room around them stays as it is.
    std::vector<SceneDecal> decals;
};

// ROOM: a hand-held camera swaying about the room's centre (sums of sines).
// FLIGHT: a drone's flight (synthetic/flight_trajectory.hpp).
// LOOP: laps of a closed circuit around the room's vertical axis
// (synthetic/loop_trajectory.hpp), for loop closure.
enum class TrajectoryKind { ROOM, FLIGHT, LOOP };

// The room for a LOOP trajectory: panels kept farther from the room's
// vertical axis, so that a lap of the default length passes at least 0.5 m
// from any of them.
SceneOptions makeLoopScene(std::uint32_t seed);

struct TrajectoryOptions {
    std::uint32_t seed = 1;
    int frameCount = 30;
    double frameRate = 20.0;
    TrajectoryKind kind = TrajectoryKind::ROOM;
    // The flight of kind FLIGHT; the motion fields below serve ROOM only.
    FlightOptions flight;
    // The circuit of kind LOOP; it starts at rest by startAtRest,
    // restDuration and rampDuration below.
    LoopOptions loop;
    // Peak displacement from the room centre per axis, metres, and peak
    // angles (yaw, pitch, roll), radians. The defaults move the camera at
    // about 0.5 m/s and turn it at about 20 degrees per second.
    Eigen::Vector3d translationAmplitude = Eigen::Vector3d(0.6, 0.3, 0.6);
    Eigen::Vector3d rotationAmplitude = Eigen::Vector3d(0.35, 0.15, 0.08);
    // Angular frequency scale of the motion, radians per second.
    double frequency = 1.0;
    // Start at rest (ROOM and LOOP): the start pose is held for restDuration seconds, then
    // the motion is blended in over rampDuration seconds by a quintic
    // smoothstep, so that velocity, acceleration and angular velocity start
    // at zero and stay continuous (an IMU sees no jump). Off, the motion runs
    // from time 0 (the clips the tracker tests render).
    bool startAtRest = false;
    double restDuration = 1.0;
    double rampDuration = 2.0;
    // Where the IMU sits on the moving body: maps IMU coordinates into the
    // body frame whose motion the fields above describe. With anything but
    // the identity, pose() and state() are those of the IMU so mounted (lever
    // arm included), and a rig camera's imuToCamera is taken from that IMU.
    // The identity leaves the IMU frame the body frame.
    Eigen::Matrix4d imuToBody = Eigen::Matrix4d::Identity();
};

// A smooth trajectory through the room. Kind ROOM: the IMU starts near the
// centre facing +z and moves and turns by sums of sines with seeded phases
// (position offsets from the start and yaw, pitch, roll angles, yaw about the
// world's y axis). Kind FLIGHT: the FlightPath of options().flight and the
// seed. It can be evaluated at any time, so one trajectory drives both the
// renderer (at frame times) and the IMU simulator (at sample times). Copies
// share a flight's path.
class Trajectory {
public:
    explicit Trajectory(const TrajectoryOptions &options = TrajectoryOptions());

    const TrajectoryOptions &options() const { return settings; }

    // Pose at time t (seconds from the start).
    TrajectoryPose pose(double t) const;
    // Pose with velocities and accelerations at time t.
    TrajectoryState state(double t) const;
    // options().frameCount poses at times k / frameRate.
    std::vector<TrajectoryPose> framePoses() const;

    // 0 while the device rests at its start, 1 once it is in full motion,
    // rising smoothly in between (the start-at-rest ramp or the take-off); 1
    // throughout for a ROOM trajectory that does not start at rest. The rotor
    // vibration of an IMU simulation follows it.
    double motionEnvelope(double t) const;
    // The flight's textureless stretches (none for ROOM).
    const std::vector<TexturelessWindow> &texturelessWindows() const;
    // The texture contrast at time t (1 outside the textureless stretches).
    double textureContrast(double t) const;
    // The flight's path; null for the other kinds.
    const FlightPath *flightPath() const { return flight.get(); }
    // The loop's circuit; null for the other kinds.
    const LoopPath *loopPath() const { return loop.get(); }

private:
    using Channel = MotionChannel;
    Channel positionChannel(int axis, double t, bool withDerivatives) const;
    Channel angleChannel(int axis, double t, bool withDerivatives) const;
    // Motion blending of startAtRest: 0 while at rest, 1 once the ramp is
    // over, with its first two derivatives.
    Channel envelope(double t) const;
    // The body's own pose and state, before the IMU's mounting.
    TrajectoryPose bodyPose(double t) const;
    TrajectoryState bodyState(double t) const;

    TrajectoryOptions settings;
    bool mounted = false;
    double phase[6] = {};
    double omega[6] = {};
    std::shared_ptr<const FlightPath> flight;
    std::shared_ptr<const LoopPath> loop;
};

// Renders of a view rendered a moment before (the same camera at the same
// pose, as during a clip's still start) are copies of that render: a few of
// the latest renders are kept.
class SceneRenderer {
public:
    explicit SceneRenderer(const SceneOptions &options = SceneOptions());
    ~SceneRenderer();
    SceneRenderer(const SceneRenderer &) = delete;
    SceneRenderer &operator=(const SceneRenderer &) = delete;

    // Image of the rig camera at the IMU pose. Pixels that the camera cannot
    // unproject are black. A textureContrast below 1 fades every surface
    // towards a uniform mid grey, grey = 128 + c (texture - 128), as a
    // camera facing a blank wall sees it; 1 renders the texture as it is.
    cv::Mat render(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast = 1.0) const;

    // Colour image (CV_8UC3, red-green-blue order) of the same view: every
    // surface carries, beside its grey texture, a smooth seeded chroma field
    // (a few control values per metre, drawn apart from the grey textures,
    // so render() stays as it was). The pixel is the YCbCr colour whose luma
    // is render()'s grey and whose chroma is the field's (faded alike by
    // textureContrast), saturated to 0 .. 255: a luma-weighted grey
    // (0.299 R + 0.587 G + 0.114 B) of an unsaturated pixel gives back the
    // grey image to within rounding.
    cv::Mat renderColor(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast = 1.0) const;

    // Depth image of the rig camera at the IMU pose, as a depth sensor gives
    // it: 16-bit (CV_16UC1), the camera-frame z of the surface seen at each
    // pixel centre in units of metresPerUnit, rounded; 0 where the pixel
    // does not unproject, sees nothing, or is too far for 16 bits.
    cv::Mat renderDepth(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double metresPerUnit) const;

    // Every camera at every pose, with the pose's texture contrast. Noise
    // (when enabled) is drawn from a generator seeded per call, so equal
    // inputs give equal images.
    std::vector<RenderedFrameSet> renderSequence(
        const std::vector<RigCamera> &rig, const std::vector<TrajectoryPose> &trajectory) const;

    // Distance along the unit world-frame direction to the first surface,
    // false when there is none.
    bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, double &distance) const;

    // Distance from the world point to the nearest point of any surface
    // (walls and panels, each a bounded rectangle), metres.
    double surfaceDistance(const Eigen::Vector3d &point) const;
    // The point of any surface nearest to the world point (the one
    // surfaceDistance measures to; the first surface's on a tie).
    Eigen::Vector3d nearestSurfacePoint(const Eigen::Vector3d &point) const;

    // The world point seen at the pixel; false when the pixel does not
    // unproject or sees nothing.
    bool pixelToWorld(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, const Eigen::Vector2d &pixel,
        Eigen::Vector3d &worldPoint) const;

    // Pixel of a world point; false when it is behind the camera, does not
    // project, lies outside the image, or is hidden by a nearer surface.
    bool projectVisible(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld,
        const Eigen::Vector3d &worldPoint, Eigen::Vector2d &pixel) const;

private:
    struct Surface;
    struct RenderCache;
    struct Candidate;
    class RayCaster;
    enum class RenderKind { GREY, COLOR, DEPTH };
    // A copy of the kept render of this view, or a new render, kept.
    // `parameter` is the texture contrast or the depth unit.
    cv::Mat remembered(RenderKind kind, const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double parameter) const;
    cv::Mat drawGrey(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const;
    cv::Mat drawColor(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const;
    cv::Mat drawDepth(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double metresPerUnit) const;
    // The grey level at surface coordinates (a, b) of a surface.
    float surfaceGrey(const Surface &surface, double a, double b) const;
    // The grey level camera pixel (x, y) sees where its ray hits `hit` at
    // (hitA, hitB): the surface's own there, or over a decal the mean across
    // the pixel.
    float pixelGrey(const RigCamera &camera, const RayCaster &caster, int x, int y, const Surface &hit, double hitA,
        double hitB) const;
    float decalPixelGrey(const RigCamera &camera, const RayCaster &caster, int x, int y, const Surface &hit,
        double hitA, double hitB) const;
    std::vector<Surface> surfaces;
    SceneOptions options;
    std::unique_ptr<RenderCache> cache;
};

// Pinhole rig with focal length f (both axes) and the principal point at the
// image centre. With a positive baseline a second camera sits baseline metres
// to the right of the first (rectified stereo, parallel axes). The IMU frame
// is the first camera's frame.
std::vector<RigCamera> makePinholeRig(int width, int height, double focalLength, double baseline = 0.0);

// Trajectory(options).framePoses().
std::vector<TrajectoryPose> makeTrajectory(const TrajectoryOptions &options = TrajectoryOptions());

// Adds camera sensor noise to an 8-bit grey image: zero-mean Gaussian with
// the given standard deviation in grey levels, saturated to 0 .. 255. Each
// Box-Muller pair of two 32-bit draws of `random` serves two neighbouring
// pixels of a row, so a generator seeded alike gives the same pixels with
// every standard library.
void addSensorNoise(cv::Mat &image, double standardDeviation, std::mt19937 &random);

// cameraToWorld of a rig camera at an IMU pose.
Eigen::Matrix4d cameraToWorld(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld);

} // namespace velmora_test

#endif
