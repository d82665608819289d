/*
 * Makes pairs of point clouds with known sensor poses for testing alignment. Points come either
 * from flat patches sampled directly or from rays cast into the rendered room. They are perturbed
 * in the world frame and then moved into the frame of the sensor that sees them. The scene
 * builders at the end bundle two such clouds with their true poses and carry a map error along,
 * without applying it to the clouds. Each sampling run owns its seeded generator, so clouds share
 * no random state between calls.
 */
#include "slam/support/icp_scenes.hpp"

#include "synthetic/scene_renderer.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>

namespace velmora_test {

namespace {

// Uniform in [0, 1) from one 32-bit word.
double uniform(std::mt19937 &random) { return static_cast<double>(random()) / 4294967296.0; }

double gaussian(std::mt19937 &random) {
    // Box-Muller; 1 - u keeps the logarithm finite.
    const double u1 = 1.0 - uniform(random);
    // Drawn in its own statement, which fixes that u1 takes the first word and u2 the second. Each
    // Gaussian value uses up two words.
    const double u2 = uniform(random);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

} // namespace

// Three squares meeting at the origin, in the planes z = 0, x = 0 and y = 0. Their normals are
// independent, so plane distances pin down the position in every direction.
std::vector<PlanePatch> roomCorner(double size) {
    return {
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(size, 0, 0), Eigen::Vector3d(0, size, 0)},
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, size, 0), Eigen::Vector3d(0, 0, size)},
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, size), Eigen::Vector3d(size, 0, 0)},
    };
}

// A floor 2 wide between walls 1.5 high, with no end walls. No normal has an x component, so
// sliding along the corridor leaves the plane distances unchanged.
std::vector<PlanePatch> corridor(double length) {
    return {
        {Eigen::Vector3d(0, -1, 0), Eigen::Vector3d(length, 0, 0), Eigen::Vector3d(0, 2, 0)},
        {Eigen::Vector3d(0, -1, 0), Eigen::Vector3d(length, 0, 0), Eigen::Vector3d(0, 0, 1.5)},
        {Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(length, 0, 0), Eigen::Vector3d(0, 0, 1.5)},
    };
}

// Puts one random sample into each cell of a grid over every patch. Nothing is tested for
// visibility: patches that hide one another or lie behind the sensor are sampled all the same.
util::PointCloud samplePatches(const std::vector<PlanePatch> &patches, const util::SE3 &keyFrameToWorld,
    const SampleOptions &options) {
    std::mt19937 random(options.seed);
    const util::SE3 worldToKeyFrame = keyFrameToWorld.inverse();
    const Eigen::Vector3d sensor = keyFrameToWorld.t;
    util::PointCloud cloud;
    for (const PlanePatch &patch : patches) {
        // Rounds to the nearest number of cells: a side of 3 at spacing 0.1 gets 30. The minimum
        // of 1 keeps a patch much smaller than the spacing from vanishing.
        const int nu = std::max(1, static_cast<int>(std::lround(patch.u.norm() / options.spacing)));
        const int nv = std::max(1, static_cast<int>(std::lround(patch.v.norm() / options.spacing)));
        Eigen::Vector3d normal = patch.u.cross(patch.v).normalized();
        for (int i = 0; i < nu; ++i) {
            for (int j = 0; j < nv; ++j) {
                // The draw stays below 1, so the sample stays in its cell: i = 2 of 10 with a draw
                // of 0.5 gives 0.25 of the side.
                const double a = (i + uniform(random)) / nu;
                const double b = (j + uniform(random)) / nv;
                Eigen::Vector3d world = patch.origin + a * patch.u + b * patch.v;
                // The side is chosen before noise is added, so a noisy point cannot flip its
                // normal. Patches may therefore list u and v in either order.
                const Eigen::Vector3d facing = normal.dot(sensor - world) >= 0 ? normal : Eigen::Vector3d(-normal);
                world += options.noiseStd * Eigen::Vector3d(gaussian(random), gaussian(random), gaussian(random));
                cloud.positions.push_back(worldToKeyFrame.transformPoint(world).cast<float>());
                // Directions are only rotated; applying the translation too would spoil them.
                if (options.withNormals) cloud.normals.push_back((worldToKeyFrame.q * facing).cast<float>());
            }
        }
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto &p : cloud.positions) sum += p.cast<double>();
    // An empty cloud keeps its initial centroid instead of dividing by zero.
    if (!cloud.positions.empty()) cloud.centroid = (sum / static_cast<double>(cloud.positions.size())).cast<float>();
    return cloud;
}

// The vector's direction is the axis and its length the angle in radians, so (0, 0, pi / 2) is a
// quarter turn about z. A zero vector has no axis and is handled apart, avoiding 0 / 0.
util::SE3 poseFrom(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation) {
    const double angle = rotationVector.norm();
    const Eigen::Quaterniond q =
        angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotationVector / angle)) : Eigen::Quaterniond::Identity();
    return util::SE3(translation, q);
}

// Imitates a depth camera: casts a ray through every `step`-th pixel and takes normals from
// neighbouring hits. `step` must be at least 1.
util::PointCloud depthView(const SceneRenderer &renderer, const RigCamera &camera, const Eigen::Matrix4d &imuToWorld,
    int step, double noiseStd, std::uint32_t seed) {
    std::mt19937 random(seed);
    const util::SE3 cameraToRoom = util::SE3::fromMatrix(cameraToWorld(camera, imuToWorld));
    const util::SE3 roomToCamera = cameraToRoom.inverse();
    // The surface point of every sample, one row and column beyond the last
    // sample kept for the normals.
    const int columns = (camera.width - 1) / step + 1;
    // Counts the samples that fit inside the image: height 120 with step 4 gives 119 / 4 + 1 = 30
    // rows, the last at pixel 116.
    const int rows = (camera.height - 1) / step + 1;
    std::vector<Eigen::Vector3d> surface(static_cast<std::size_t>(columns * rows));
    std::vector<char> seen(surface.size(), 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * columns + c);
            // `surface[i]` may be used only where `seen[i]` is set. Pixels are given as (x, y), so
            // the column comes first.
            seen[i] = renderer.pixelToWorld(camera, imuToWorld, Eigen::Vector2d(c * step, r * step), surface[i]);
        }
    }
    util::PointCloud cloud;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int r = 0; r + 1 < rows; ++r) {
        for (int c = 0; c + 1 < columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * columns + c);
            const std::size_t right = i + 1;
            const std::size_t below = i + static_cast<std::size_t>(columns);
            if (!seen[i] || !seen[right] || !seen[below]) continue;
            const Eigen::Vector3d &world = surface[i];
            // On one surface the next sample lies a few sample spacings away
            // (more on a slanted surface); across an edge it does not.
            const double range = (world - cameraToRoom.t).norm();
            // The limit grows with distance because neighbouring rays spread apart: step 2 at
            // range 3 and width 160 allows 0.225. Without it, normals at edges would span two
            // surfaces.
            const double spacing = 6.0 * step * range / camera.width;
            if ((surface[right] - world).norm() > spacing || (surface[below] - world).norm() > spacing) continue;
            Eigen::Vector3d normal = (surface[right] - world).cross(surface[below] - world).normalized();
            if (normal.dot(cameraToRoom.t - world) < 0) normal = -normal;
            // Noise moves only the position; the normal above was taken from the exact surface
            // points.
            const Eigen::Vector3d noisy =
                world + noiseStd * Eigen::Vector3d(gaussian(random), gaussian(random), gaussian(random));
            const Eigen::Vector3d inCamera = roomToCamera.transformPoint(noisy);
            cloud.positions.push_back(inCamera.cast<float>());
            cloud.normals.push_back((roomToCamera.q * normal).cast<float>());
            sum += inCamera;
        }
    }
    if (!cloud.positions.empty()) cloud.centroid = (sum / static_cast<double>(cloud.positions.size())).cast<float>();
    return cloud;
}

// Views the room from trajectory frame 0 and from `laterFrame`, which must be a valid index since
// the access is unchecked. One generator runs through both views, so their noise differs. Only
// positions are filled in, neither normals nor centroids.
RenderedViews renderedViews(int laterFrame, int step, double noiseStd) {
    const SceneRenderer renderer;
    const std::vector<RigCamera> rig = makePinholeRig(160, 120, 120.0);
    const std::vector<TrajectoryPose> trajectory = makeTrajectory();
    std::mt19937 random(31);
    RenderedViews views;
    for (int view = 0; view < 2; ++view) {
        const Eigen::Matrix4d &imuToWorld = trajectory[static_cast<std::size_t>(view == 0 ? 0 : laterFrame)].imuToWorld;
        const util::SE3 cameraToRoom = util::SE3::fromMatrix(cameraToWorld(rig[0], imuToWorld));
        const util::SE3 roomToCamera = cameraToRoom.inverse();
        util::PointCloud cloud;
        for (int y = 0; y < rig[0].height; y += step) {
            for (int x = 0; x < rig[0].width; x += step) {
                Eigen::Vector3d world;
                if (!renderer.pixelToWorld(rig[0], imuToWorld, Eigen::Vector2d(x, y), world)) continue;
                world += noiseStd * Eigen::Vector3d(gaussian(random), gaussian(random), gaussian(random));
                cloud.positions.push_back(roomToCamera.transformPoint(world).cast<float>());
            }
        }
        (view == 0 ? views.poseA : views.poseB) = cameraToRoom;
        (view == 0 ? views.cloudA : views.cloudB) = std::move(cloud);
    }
    return views;
}

AlignmentScene patchScene(const char *name, const std::vector<PlanePatch> &patches, const util::SE3 &trueA,
    const util::SE3 &aToB, const util::SE3 &mapError, const SampleOptions &options) {
    AlignmentScene scene;
    scene.name = name;
    scene.trueA = trueA;
    // `aToB` is B's pose expressed in A's frame, so it multiplies from the right.
    scene.trueB = trueA * aToB;
    SampleOptions sampling = options;
    scene.cloudA = samplePatches(patches, scene.trueA, sampling);
    // With the same seed both clouds would hold the very same surface points, and alignment could
    // match them exactly.
    sampling.seed = options.seed + 1;
    scene.cloudB = samplePatches(patches, scene.trueB, sampling);
    scene.mapError = mapError;
    return scene;
}

// Sensor B is turned by about 0.14 radians and moved by about 0.37 relative to A.
AlignmentScene cornerScene(const char *name, const util::SE3 &mapError, const SampleOptions &options) {
    return patchScene(name, roomCorner(), poseFrom(Eigen::Vector3d(0.1, -0.2, 2.4), Eigen::Vector3d(2.6, 2.4, 1.7)),
        poseFrom(Eigen::Vector3d(0.05, 0.1, -0.08), Eigen::Vector3d(0.3, -0.2, 0.1)), mapError, options);
}

AlignmentScene renderedScene(const char *name, const util::SE3 &mapError) {
    RenderedViews views = renderedViews();
    AlignmentScene scene;
    scene.name = name;
    scene.trueA = views.poseA;
    scene.trueB = views.poseB;
    scene.cloudA = std::move(views.cloudA);
    scene.cloudB = std::move(views.cloudB);
    scene.mapError = mapError;
    return scene;
}

} // namespace velmora_test
