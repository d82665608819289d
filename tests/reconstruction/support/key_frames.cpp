/*
 * Builds key frames with known geometry for the reconstruction tests and scores meshes against
 * that geometry. Point clouds come from casting rays at analytic scenes or from sampling a
 * renderer's depth images; either way the points are in the camera frame, and the key frame's
 * camera-to-world pose carries them into the world. An analytic scene is three closures (ray hit,
 * normal, distance) that capture their dimensions by value. The scan uses the first two, the
 * vertex score uses the distance, and the coverage score works from world points such as those a
 * scan reports.
 */
#include "reconstruction/support/key_frames.hpp"

#include "synthetic/scene_random.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace velmora_test {
namespace {

// Shared by the camera of makeKeyFrame and the ray grid of scanScene, so both centre their pixels
// on the same image.
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;

// An index equal to size throws as well, so an empty array rejects every index.
void checkIndex(std::size_t index, std::size_t size) {
    if (index >= size) throw std::out_of_range("point index");
}

// The closest point of a triangle to p (the region test of Ericson's Real-Time
// Collision Detection, 5.1.5).
Eigen::Vector3d closestOnTriangle(
    const Eigen::Vector3d &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Vector3d &c) {
    // The dot products d1 to d6 place p relative to the corners and edges. The corner and edge
    // regions are tested first, each returning early, so the code after them can assume that p
    // projects inside the triangle.
    const Eigen::Vector3d ab = b - a;
    const Eigen::Vector3d ac = c - a;
    const Eigen::Vector3d ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // Edge ab: d1 - d3 equals the squared length of ab, so the quotient is the position along the
    // edge. With a = (0,0,0), b = (2,0,0), c = (0,2,0) and p = (1,-1,0), d1 = 2, d3 = -2 and vc =
    // -8, which gives a + 2/4 * ab = (1,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + d1 / (d1 - d3) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    // Edge bc: d4 - d3 and d5 - d6 are the projections of p onto the edge, measured from b and
    // from c. Their sum is the edge's squared length.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    // Inside the face, va, vb and vc are unnormalised barycentric weights. The weight of a needs
    // no term of its own because the sum starts at a.
    const double denominator = 1.0 / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

// Distance from a point to an axis-aligned rectangle in the plane
// coordinate[axis] = level, spanning [low, high] on the other two axes.
double rectangleDistance(const Eigen::Vector3d &p, int axis, double level, const Eigen::Vector3d &low,
    const Eigen::Vector3d &high) {
    // The clamp also touches the plane's own axis, but the next line overwrites that coordinate,
    // so low[axis] and high[axis] have no influence. Callers may therefore pass the corners of a
    // whole box.
    Eigen::Vector3d closest = p.cwiseMax(low).cwiseMin(high);
    closest[axis] = level;
    return (p - closest).norm();
}

// Ray parameter at which the ray meets the rectangle, or nothing. It is a distance only if
// direction has unit length.
std::optional<double> planeHit(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, int axis, double level,
    const Eigen::Vector3d &low, const Eigen::Vector3d &high) {
    // A ray parallel to the plane has no single hit, and the division below would blow up.
    if (std::abs(direction[axis]) < 1e-12) return std::nullopt;
    const double t = (level - origin[axis]) / direction[axis];
    // Drops planes behind the origin or touching it. Written as a negation so that a NaN is
    // rejected too.
    if (!(t > 1e-9)) return std::nullopt;
    const Eigen::Vector3d hit = origin + t * direction;
    for (int k = 0; k < 3; ++k) {
        // The plane's own axis is skipped because rounding can leave hit[axis] slightly off the
        // level. The bounds are inclusive, so a ray into the edge between two walls still counts.
        if (k != axis && (hit[k] < low[k] || hit[k] > high[k])) return std::nullopt;
    }
    return t;
}

// The rendered depth at the centres of a columns x rows grid of cells, as
// camera-frame points within maxRange, with the pixel each came from.
template <class Visit>
void sampleDepthGrid(const cv::Mat &depth, const RigCamera &camera, double metresPerUnit, int columns, int rows,
    double maxRange, Visit visit) {
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // Multiplies before dividing so that integer division does not lose the cell centre:
            // with 640 pixels and 4 columns the samples fall at x = 80, 240, 400 and 560.
            const int x = (2 * column + 1) * depth.cols / (2 * columns);
            const int y = (2 * row + 1) * depth.rows / (2 * rows);
            const std::uint16_t units = depth.at<std::uint16_t>(y, x);
            Eigen::Vector3d ray;
            // A depth of 0 counts as no measurement, and a pixel without a ray is skipped as well,
            // so there can be fewer visits than cells.
            if (units == 0 || !camera.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            // The stored depth is along the optical axis, so the ray is first scaled to z = 1. The
            // limit below applies to the distance from the camera instead: a ray (0.75, 0, 1) at
            // depth 2 m is 2.5 m away.
            const Eigen::Vector3d point = ray / ray.z() * units * metresPerUnit;
            if (point.norm() <= maxRange) visit(point, x, y);
        }
    }
}

} // namespace

// Coordinates lie flat, three per point: index 2 reads elements 6, 7 and 8.
velmora::Vector3f PlainPointCloud::getPosition(std::size_t index) const {
    checkIndex(index, size());
    return {positions[3 * index], positions[3 * index + 1], positions[3 * index + 2]};
}

// Checked against the normals' own length, since a cloud may have positions without normals;
// asking such a cloud for a normal throws.
velmora::Vector3f PlainPointCloud::getNormal(std::size_t index) const {
    checkIndex(index, normals.size() / 3);
    return {normals[3 * index], normals[3 * index + 1], normals[3 * index + 2]};
}

// A cloud without colours answers black for a valid index instead of throwing.
std::array<std::uint8_t, 3> PlainPointCloud::getRGB24(std::size_t index) const {
    checkIndex(index, size());
    if (colors.empty()) return {0, 0, 0};
    return {colors[3 * index], colors[3 * index + 1], colors[3 * index + 2]};
}

// Throws whatever frame is given: the key frames built here bring their geometry as a point cloud.
std::shared_ptr<velmora::mapping::Frame> PlainFrameSet::getAlignedDepthFrame(
    const std::shared_ptr<velmora::mapping::Frame> &) const {
    throw std::invalid_argument("no depth in a test frame set");
}

std::shared_ptr<velmora::mapping::Frame> PlainFrameSet::getUndistortedFrame(
    const std::shared_ptr<velmora::mapping::Frame> &) const {
    throw std::invalid_argument("no images in a test frame set");
}

// Wraps a camera-frame cloud and its pose into a key frame. The id is also passed on as the first
// argument of the pose.
velmora::mapping::KeyFrame makeKeyFrame(
    std::int64_t id, const Eigen::Matrix4d &cameraToWorld, std::shared_ptr<PlainPointCloud> cloud) {
    // Built on the first call and shared by all later key frames. The principal point (319.5,
    // 239.5) is the image centre when pixel centres lie at whole coordinates.
    static const std::shared_ptr<const velmora::Camera> camera = velmora::Camera::buildPinhole(
        {{{400, 0, 0.5 * (kImageWidth - 1)}, {0, 400, 0.5 * (kImageHeight - 1)}, {0, 0, 1}}}, kImageWidth, kImageHeight);
    velmora::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
        // Copied by row and column, so Eigen's column-major storage cannot transpose the matrix.
        for (int c = 0; c < 4; ++c) matrix[r][c] = cameraToWorld(r, c);
    }
    auto frame = std::make_shared<velmora::mapping::Frame>();
    frame->cameraPose.pose = velmora::Pose::fromMatrix(static_cast<double>(id), matrix);
    frame->cameraPose.camera = camera;
    frame->depthScale = -1;
    auto frameSet = std::make_shared<PlainFrameSet>();
    frameSet->primaryFrame = frame;
    velmora::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = std::move(cloud);
    return keyFrame;
}

// Camera-to-world pose with the camera's x to the right, y down and z forward as its first three
// columns. Looking along (1,0,0) with down = (0,0,-1) gives x = (0,-1,0).
Eigen::Matrix4d lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target, const Eigen::Vector3d &down) {
    const Eigen::Vector3d forward = (target - position).normalized();
    // Removes the part of down along the view, leaving y perpendicular to forward. When the view
    // runs along down nothing is left to normalise, so the world x axis is projected in its place.
    Eigen::Vector3d y = down - down.dot(forward) * forward;
    if (y.norm() < 1e-9) y = Eigen::Vector3d::UnitX() - forward.x() * forward;
    y.normalize();
    const Eigen::Vector3d x = y.cross(forward);
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    cameraToWorld.block<3, 1>(0, 0) = x;
    cameraToWorld.block<3, 1>(0, 1) = y;
    cameraToWorld.block<3, 1>(0, 2) = forward;
    cameraToWorld.block<3, 1>(0, 3) = position;
    return cameraToWorld;
}

// The ray test solves a quadratic whose leading coefficient is taken as 1, so direction must have
// unit length.
AnalyticScene sphereScene(const Eigen::Vector3d &centre, double radius) {
    AnalyticScene scene;
    scene.intersect = [centre, radius](const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) {
        const Eigen::Vector3d offset = origin - centre;
        const double b = offset.dot(direction);
        const double c = offset.squaredNorm() - radius * radius;
        const double discriminant = b * b - c;
        if (discriminant < 0) return std::optional<double>();
        // Takes the nearer root only, so a ray starting inside the sphere reports no hit. From
        // (0,0,-3) along (0,0,1) to a unit sphere at the origin, b = -3, c = 8 and the
        // discriminant is 1, giving t = 3 - 1 = 2.
        const double t = -b - std::sqrt(discriminant);
        return t > 0 ? std::optional<double>(t) : std::optional<double>();
    };
    scene.normal = [centre](const Eigen::Vector3d &p) { return Eigen::Vector3d((p - centre).normalized()); };
    scene.distance = [centre, radius](const Eigen::Vector3d &p) { return std::abs((p - centre).norm() - radius); };
    return scene;
}

// A closed box whose six faces are tested one by one; the smallest ray parameter is the visible
// wall.
AnalyticScene boxRoomScene(const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    AnalyticScene scene;
    scene.intersect = [lower, upper](const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) {
        std::optional<double> nearest;
        for (int axis = 0; axis < 3; ++axis) {
            for (const double level : {lower[axis], upper[axis]}) {
                const std::optional<double> t = planeHit(origin, direction, axis, level, lower, upper);
                if (t && (!nearest || *t < *nearest)) nearest = t;
            }
        }
        return nearest;
    };
    // Into the room, from the wall nearest to the point.
    scene.normal = [lower, upper](const Eigen::Vector3d &p) {
        double best = std::numeric_limits<double>::infinity();
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        for (int axis = 0; axis < 3; ++axis) {
            // The strict comparison settles ties: at an edge or corner the wall tested first keeps
            // the normal, so x comes before y and y before z.
            if (std::abs(p[axis] - lower[axis]) < best) {
                best = std::abs(p[axis] - lower[axis]);
                normal = Eigen::Vector3d::Unit(axis);
            }
            if (std::abs(upper[axis] - p[axis]) < best) {
                best = std::abs(upper[axis] - p[axis]);
                normal = -Eigen::Vector3d::Unit(axis);
            }
        }
        return normal;
    };
    // Measures to the bounded faces rather than to infinite planes, so it also holds for points
    // outside the room.
    scene.distance = [lower, upper](const Eigen::Vector3d &p) {
        double best = std::numeric_limits<double>::infinity();
        for (int axis = 0; axis < 3; ++axis) {
            for (const double level : {lower[axis], upper[axis]}) {
                best = std::min(best, rectangleDistance(p, axis, level, lower, upper));
            }
        }
        return best;
    };
    return scene;
}

// A floor in z = 0 and a wall in x = 0 that meet along the y axis, each reaching extent away from
// it and halfWidth to both sides.
AnalyticScene cornerScene(double halfWidth, double extent) {
    const Eigen::Vector3d floorLow(0, -halfWidth, 0);
    const Eigen::Vector3d floorHigh(extent, halfWidth, 0);
    const Eigen::Vector3d wallLow(0, -halfWidth, 0);
    const Eigen::Vector3d wallHigh(0, halfWidth, extent);
    AnalyticScene scene;
    scene.intersect = [=](const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) {
        std::optional<double> floor = planeHit(origin, direction, 2, 0.0, floorLow, floorHigh);
        std::optional<double> wall = planeHit(origin, direction, 0, 0.0, wallLow, wallHigh);
        if (floor && wall) return std::optional<double>(std::min(*floor, *wall));
        return floor ? floor : wall;
    };
    // Floor points have z = 0 and wall points x = 0, so the smaller coordinate tells the surface.
    // On the shared edge both are 0 and the wall's normal is returned.
    scene.normal = [](const Eigen::Vector3d &p) {
        return p.z() < p.x() ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(1, 0, 0);
    };
    scene.distance = [=](const Eigen::Vector3d &p) {
        return std::min(rectangleDistance(p, 2, 0.0, floorLow, floorHigh), rectangleDistance(p, 0, 0.0, wallLow, wallHigh));
    };
    return scene;
}

// Casts one ray per grid cell and stores the hits in the camera frame; rays that miss add nothing.
// Normals and colours are appended in the same pass as the positions, which keeps the arrays
// parallel.
std::shared_ptr<PlainPointCloud> scanScene(const AnalyticScene &scene, const Eigen::Matrix4d &cameraToWorld,
    const ScanOptions &options, std::vector<Eigen::Vector3d> *observed) {
    SceneRandom random(options.seed);
    auto cloud = std::make_shared<PlainPointCloud>();
    const Eigen::Matrix3d rotation = cameraToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = cameraToWorld.block<3, 1>(0, 3);
    for (int row = 0; row < options.rows; ++row) {
        for (int column = 0; column < options.columns; ++column) {
            // Offset of the cell centre from the image centre in pixels: with 64 columns, column 0
            // gives 5 - 320 = -315.
            const double u = (column + 0.5) * kImageWidth / options.columns - 0.5 * kImageWidth;
            const double v = (row + 0.5) * kImageHeight / options.rows - 0.5 * kImageHeight;
            // Normalised because the scenes' ray tests expect a unit direction, and so that the
            // hit parameter is a range in metres to which noise can be added.
            const Eigen::Vector3d ray = Eigen::Vector3d(u / options.focalLength, v / options.focalLength, 1).normalized();
            const Eigen::Vector3d direction = rotation * ray;
            const std::optional<double> hit = scene.intersect(centre, direction);
            if (!hit) continue;
            const Eigen::Vector3d world = centre + *hit * direction;
            // The exact world point is recorded before noise is applied, so coverage is judged
            // against the true surface. The pointer may be null.
            if (observed) observed->push_back(world);
            const double range = *hit + options.rangeNoise * random.gaussian();
            const Eigen::Vector3f point = (range * ray).cast<float>();
            cloud->add(point);
            if (options.withNormals) {
                // The transpose of a rotation is its inverse, which brings the world normal into
                // the camera frame of the points.
                Eigen::Vector3d normal = rotation.transpose() * scene.normal(world);
                // The ray points away from the camera, so a positive product means the normal
                // faces away; flipping it turns it towards the camera.
                if (normal.dot(ray) > 0) normal = -normal;
                cloud->normals.insert(cloud->normals.end(),
                    {static_cast<float>(normal.x()), static_cast<float>(normal.y()), static_cast<float>(normal.z())});
            }
            if (options.withColors) {
                // Stripes of colour across the surface, never black.
                const auto channel = [](double x) { return static_cast<std::uint8_t>(60 + 150 * (0.5 + 0.5 * std::sin(x))); };
                cloud->colors.insert(cloud->colors.end(),
                    {channel(7 * world.x()), channel(7 * world.y() + 2), channel(7 * world.z() + 4)});
            }
        }
    }
    return cloud;
}

// Renders depth along a trajectory with a fixed seed, one pose every 0.5 units of trajectory time,
// and turns each image into a key frame with positions only. Ids start at 1.
std::vector<velmora::mapping::KeyFrame> sampleRoomKeyFrames(
    const SceneRenderer &renderer, int count, int columns, int rows, double maxRange) {
    // The clip of velmora-make-sample's defaults.
    TrajectoryOptions trajectoryOptions;
    trajectoryOptions.seed = 1;
    trajectoryOptions.startAtRest = true;
    trajectoryOptions.restDuration = 2.0;
    const Trajectory trajectory(trajectoryOptions);
    const RigCamera camera = makePinholeRig(640, 400, 380.0)[0];
    // Rendering and sampling must use the same unit, or the clouds would be scaled wrongly.
    constexpr double kMetresPerUnit = 0.001;
    std::vector<velmora::mapping::KeyFrame> keyFrames;
    for (int k = 0; k < count; ++k) {
        const TrajectoryPose pose = trajectory.pose(0.5 * k);
        const cv::Mat depth = renderer.renderDepth(camera, pose.imuToWorld, kMetresPerUnit);
        auto cloud = std::make_shared<PlainPointCloud>();
        sampleDepthGrid(depth, camera, kMetresPerUnit, columns, rows, maxRange,
            [&](const Eigen::Vector3d &point, int, int) { cloud->add(point.cast<float>()); });
        keyFrames.push_back(makeKeyFrame(k + 1, cameraToWorld(camera, pose.imuToWorld), cloud));
    }
    return keyFrames;
}

// Like sampleRoomKeyFrames, but the renderer's image also colours the points and is attached to
// each key frame. The images and poses are returned alongside, in the order of the key frames.
TexturedRoom texturedRoomKeyFrames(
    const SceneRenderer &renderer, int count, int width, int height, int columns, int rows, double maxRange) {
    TrajectoryOptions trajectoryOptions;
    trajectoryOptions.seed = 1;
    const Trajectory trajectory(trajectoryOptions);
    constexpr double kFocalLength = 380.0;
    TexturedRoom room;
    room.camera = makePinholeRig(width, height, kFocalLength)[0];
    const std::shared_ptr<const velmora::Camera> camera = velmora::Camera::buildPinhole(
        {{{kFocalLength, 0, 0.5 * (width - 1)}, {0, kFocalLength, 0.5 * (height - 1)}, {0, 0, 1}}}, width, height);
    constexpr double kMetresPerUnit = 0.001;
    for (int k = 0; k < count; ++k) {
        const TrajectoryPose pose = trajectory.pose(0.5 * k);
        const cv::Mat image = renderer.render(room.camera, pose.imuToWorld);
        const cv::Mat depth = renderer.renderDepth(room.camera, pose.imuToWorld, kMetresPerUnit);
        auto cloud = std::make_shared<PlainPointCloud>();
        sampleDepthGrid(depth, room.camera, kMetresPerUnit, columns, rows, maxRange,
            [&](const Eigen::Vector3d &point, int x, int y) {
                cloud->add(point.cast<float>());
                // Read at the pixel the depth came from, so the colour belongs to that point; the
                // single grey value fills all three channels.
                const std::uint8_t grey = image.at<std::uint8_t>(y, x);
                cloud->colors.insert(cloud->colors.end(), {grey, grey, grey});
            });
        const Eigen::Matrix4d pose4 = cameraToWorld(room.camera, pose.imuToWorld);
        velmora::mapping::KeyFrame keyFrame = makeKeyFrame(k + 1, pose4, cloud);
        auto rgbFrame = std::make_shared<velmora::mapping::Frame>();
        // Colour image and cloud come from the same view, so both frames carry one pose.
        rgbFrame->cameraPose.pose = keyFrame.frameSet->primaryFrame->cameraPose.pose;
        rgbFrame->cameraPose.camera = camera;
        // Copying a cv::Mat shares its pixels. The entry in room.images below holds the same
        // buffer and keeps it alive as long as that entry exists.
        cv::Mat shared = image;
        rgbFrame->image = velmora::Bitmap::createReference(shared);
        keyFrame.frameSet->rgbFrame = rgbFrame;
        room.keyFrames.push_back(keyFrame);
        room.images.push_back(image);
        room.cameraToWorld.push_back(pose4);
    }
    return room;
}

// Tells how much of the mesh lies on the surface, not how much of the surface the mesh reaches;
// fractionCoveredByMesh answers that. An empty mesh scores 0.
double fractionOfVerticesNear(const reconstruction::Mesh &mesh,
    const std::function<double(const Eigen::Vector3d &)> &distance, double tolerance) {
    if (mesh.vertices.empty()) return 0;
    std::size_t near = 0;
    for (const velmora::Vector3f &v : mesh.vertices) {
        if (distance(Eigen::Vector3d(v.x, v.y, v.z)) <= tolerance) ++near;
    }
    return static_cast<double>(near) / static_cast<double>(mesh.vertices.size());
}

double fractionOfVerticesNear(const reconstruction::Mesh &mesh, const AnalyticScene &scene, double tolerance) {
    return fractionOfVerticesNear(mesh, scene.distance, tolerance);
}

// Share of the points that have a triangle within the tolerance, which must be positive because it
// is also the cell size. No points score 0.
double fractionCoveredByMesh(
    const reconstruction::Mesh &mesh, const std::vector<Eigen::Vector3d> &points, double tolerance) {
    if (points.empty()) return 0;
    // Triangles binned by the grid cells (of edge `tolerance`) that their
    // bounding boxes, grown by the tolerance, touch.
    const auto cellOf = [tolerance](const Eigen::Vector3d &p) {
        // Floor rather than a plain cast, which would round towards zero and merge the cells on
        // both sides of it.
        return Eigen::Vector3i(static_cast<int>(std::floor(p.x() / tolerance)), static_cast<int>(std::floor(p.y() / tolerance)),
            static_cast<int>(std::floor(p.z() / tolerance)));
    };
    const auto hashOf = [](const Eigen::Vector3i &c) {
        // Different cells may share a hash. That only adds candidates to a bin, and the exact
        // distance test below still decides.
        return (static_cast<std::int64_t>(c.x()) * 73856093) ^ (static_cast<std::int64_t>(c.y()) * 19349663) ^
               (static_cast<std::int64_t>(c.z()) * 83492791);
    };
    std::unordered_map<std::int64_t, std::vector<std::size_t>> bins;
    const auto vertex = [&mesh](std::uint32_t i) {
        const velmora::Vector3f &v = mesh.vertices[i];
        return Eigen::Vector3d(v.x, v.y, v.z);
    };
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto &face = mesh.faces[f];
        Eigen::Vector3d low = vertex(face[0]);
        Eigen::Vector3d high = low;
        for (int k = 1; k < 3; ++k) {
            low = low.cwiseMin(vertex(face[k]));
            high = high.cwiseMax(vertex(face[k]));
        }
        // Growing the box by the tolerance means that a point close enough to the triangle falls
        // in a listed cell, so a lookup needs one cell and no neighbours. With tolerance 0.1, an
        // extent of 0.25 to 0.38 grows to 0.15 to 0.48 and covers cells 1 to 4.
        const Eigen::Vector3i from = cellOf(low - Eigen::Vector3d::Constant(tolerance));
        const Eigen::Vector3i to = cellOf(high + Eigen::Vector3d::Constant(tolerance));
        for (int x = from.x(); x <= to.x(); ++x) {
            for (int y = from.y(); y <= to.y(); ++y) {
                for (int z = from.z(); z <= to.z(); ++z) bins[hashOf({x, y, z})].push_back(f);
            }
        }
    }
    std::size_t covered = 0;
    for (const Eigen::Vector3d &p : points) {
        const auto bin = bins.find(hashOf(cellOf(p)));
        if (bin == bins.end()) continue;
        for (const std::size_t f : bin->second) {
            const auto &face = mesh.faces[f];
            if ((closestOnTriangle(p, vertex(face[0]), vertex(face[1]), vertex(face[2])) - p).norm() <= tolerance) {
                ++covered;
                // One triangle is enough; going on would count the point more than once.
                break;
            }
        }
    }
    return static_cast<double>(covered) / static_cast<double>(points.size());
}

} // namespace velmora_test
