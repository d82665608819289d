#include "synthetic/scene_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "synthetic/scene_random.hpp"
#include "tracker/camera/camera.hpp"

namespace velmora_test {

// A textured rectangle: points origin + a u + b v with |a| <= halfU and
// |b| <= halfV. Seen from both sides.
struct SceneRenderer::Surface {
    Eigen::Vector3d origin;
    Eigen::Vector3d u;
    Eigen::Vector3d v;
    Eigen::Vector3d normal;
    double halfU = 0;
    double halfV = 0;
    cv::Mat texture; // CV_8UC1, column = (a + halfU) * texelsPerMetre
    // Chroma control values (CV_32FC2: Cb, Cr), one every kChromaSpacing
    // metres from the corner (a, b) = (-halfU, -halfV); empty for a decal,
    // which has none.
    cv::Mat chroma;
    // A decal's picture, spread over the whole surface, each pixel a sharp
    // square; empty for the room's textured surfaces.
    cv::Mat picture;
};

namespace {

// Texture of a surface: smooth shading under many small high-contrast shapes
// of random size, grey level and orientation, so that corners are everywhere
// and no two places look alike.
cv::Mat makeTexture(SceneRandom &random, int width, int height, double texelsPerMetre) {
    // Low-frequency shading, one control value per half metre.
    const int coarseWidth = std::max(2, static_cast<int>(width / (0.5 * texelsPerMetre)) + 1);
    const int coarseHeight = std::max(2, static_cast<int>(height / (0.5 * texelsPerMetre)) + 1);
    cv::Mat coarse(coarseHeight, coarseWidth, CV_32FC1);
    for (int r = 0; r < coarseHeight; ++r) {
        for (int c = 0; c < coarseWidth; ++c) coarse.at<float>(r, c) = static_cast<float>(random.uniform(70, 180));
    }
    cv::Mat shading;
    cv::resize(coarse, shading, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    cv::Mat texture;
    shading.convertTo(texture, CV_8UC1);

    const double area = (width / texelsPerMetre) * (height / texelsPerMetre);
    const int shapeCount = static_cast<int>(area * 40.0);
    for (int k = 0; k < shapeCount; ++k) {
        const double cx = random.uniform(0, width);
        const double cy = random.uniform(0, height);
        const double size = random.uniform(0.03, 0.25) * texelsPerMetre;
        const double aspect = random.uniform(0.5, 2.0);
        const double angle = random.uniform(0, M_PI);
        const int grey = static_cast<int>(random.uniform(20, 236));
        const bool disc = random.uniform(0, 1) < 0.25;
        if (disc) {
            cv::circle(texture, cv::Point(static_cast<int>(cx), static_cast<int>(cy)),
                std::max(2, static_cast<int>(size * 0.5)), cv::Scalar(grey), cv::FILLED, cv::LINE_8);
            continue;
        }
        const double hw = 0.5 * size * aspect;
        const double hh = 0.5 * size / aspect;
        const double ca = std::cos(angle);
        const double sa = std::sin(angle);
        cv::Point corners[4];
        const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int i = 0; i < 4; ++i) {
            const double x = signs[i][0] * hw;
            const double y = signs[i][1] * hh;
            corners[i] = cv::Point(static_cast<int>(std::lround(cx + ca * x - sa * y)),
                static_cast<int>(std::lround(cy + sa * x + ca * y)));
        }
        cv::fillConvexPoly(texture, corners, 4, cv::Scalar(grey), cv::LINE_8);
    }
    // About one texel of blur keeps the sampled images free of aliasing at
    // the distances the trajectories use.
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.0, 1.0, cv::BORDER_REFLECT);
    return texture;
}

// Spacing of the chroma control values, metres, and their largest size in
// either chroma channel.
constexpr double kChromaSpacing = 0.4;
constexpr double kChromaAmplitude = 45.0;

cv::Mat makeChroma(SceneRandom &random, double halfU, double halfV) {
    const int columns = static_cast<int>(std::ceil(2 * halfU / kChromaSpacing)) + 2;
    const int rows = static_cast<int>(std::ceil(2 * halfV / kChromaSpacing)) + 2;
    cv::Mat chroma(rows, columns, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const float cb = static_cast<float>(random.uniform(-kChromaAmplitude, kChromaAmplitude));
            const float cr = static_cast<float>(random.uniform(-kChromaAmplitude, kChromaAmplitude));
            chroma.at<cv::Vec2f>(r, c) = cv::Vec2f(cb, cr);
        }
    }
    return chroma;
}

cv::Vec2f sampleChroma(const cv::Mat &chroma, double x, double y) {
    x = std::clamp(x, 0.0, static_cast<double>(chroma.cols - 1));
    y = std::clamp(y, 0.0, static_cast<double>(chroma.rows - 1));
    const int x0 = std::min(static_cast<int>(x), chroma.cols - 2);
    const int y0 = std::min(static_cast<int>(y), chroma.rows - 2);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const cv::Vec2f top = chroma.at<cv::Vec2f>(y0, x0) * (1 - fx) + chroma.at<cv::Vec2f>(y0, x0 + 1) * fx;
    const cv::Vec2f bottom = chroma.at<cv::Vec2f>(y0 + 1, x0) * (1 - fx) + chroma.at<cv::Vec2f>(y0 + 1, x0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// In-line: it is the per-pixel work of nearly every render.
__attribute__((always_inline)) inline float sampleBilinear(const cv::Mat &texture, double x, double y) {
    x = std::clamp(x, 0.0, static_cast<double>(texture.cols - 1));
    y = std::clamp(y, 0.0, static_cast<double>(texture.rows - 1));
    const int x0 = std::min(static_cast<int>(x), texture.cols - 2);
    const int y0 = std::min(static_cast<int>(y), texture.rows - 2);
    const double fx = x - x0;
    const double fy = y - y0;
    const std::uint8_t *row0 = texture.ptr<std::uint8_t>(y0);
    const std::uint8_t *row1 = texture.ptr<std::uint8_t>(y0 + 1);
    const double top = row0[x0] * (1 - fx) + row0[x0 + 1] * fx;
    const double bottom = row1[x0] * (1 - fx) + row1[x0 + 1] * fx;
    return static_cast<float>(top * (1 - fy) + bottom * fy);
}

} // namespace

struct SceneRenderer::RenderCache {
    struct Entry {
        RenderKind kind;
        // Held, so that no other camera takes its address while it is kept.
        std::shared_ptr<const tracker::Camera> camera;
        int width;
        int height;
        Eigen::Matrix4d imuToCamera;
        Eigen::Matrix4d imuToWorld;
        double parameter;
        cv::Mat image;
    };
    static constexpr size_t kEntries = 8;
    std::mutex mutex;
    std::deque<Entry> entries;

    // A square of pixels [x0, x1) x [y0, y1) and the box that holds the
    // camera-frame rays of its pixels that unproject (component by
    // component): a render skips, for all of them at once, the surfaces that
    // no direction in the box can meet.
    struct Tile {
        int x0, y0, x1, y1;
        Eigen::Vector3d lower;
        Eigen::Vector3d upper;
    };
    static constexpr int kTileSize = 16;

    // The camera's ray through every pixel centre (pixelToRay), row by row;
    // valid[i] is false where the pixel does not unproject. Every render of a
    // clip asks for the same rays, so they are worked out once per camera.
    struct PixelRays {
        // Held, so that no other camera takes its address while it is kept.
        std::shared_ptr<const tracker::Camera> camera;
        int width = 0;
        int height = 0;
        std::vector<Eigen::Vector3d> rays;
        std::vector<std::uint8_t> valid;
        // The tiles that hold a pixel that unprojects.
        std::vector<Tile> tiles;
    };
    // The latest cameras' (a rig's, and a depth camera's colour camera).
    static constexpr size_t kRayTables = 8;
    std::deque<std::shared_ptr<const PixelRays>> rayTables;

    // Held while a table is looked up or made: threads that start rendering
    // the same camera at once wait for the one table instead of each making
    // it (a distorted camera's table costs as much as several renders).
    std::mutex tableMutex;

    static void addTiles(PixelRays &table) {
        for (int y0 = 0; y0 < table.height; y0 += kTileSize) {
            for (int x0 = 0; x0 < table.width; x0 += kTileSize) {
                Tile tile{x0, y0, std::min(x0 + kTileSize, table.width), std::min(y0 + kTileSize, table.height),
                    Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()),
                    Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity())};
                bool any = false;
                for (int y = tile.y0; y < tile.y1; ++y) {
                    for (int x = tile.x0; x < tile.x1; ++x) {
                        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(table.width) + static_cast<size_t>(x);
                        if (!table.valid[i]) continue;
                        tile.lower = tile.lower.cwiseMin(table.rays[i]);
                        tile.upper = tile.upper.cwiseMax(table.rays[i]);
                        any = true;
                    }
                }
                if (any) table.tiles.push_back(tile);
            }
        }
    }

    std::shared_ptr<const PixelRays> pixelRays(const RigCamera &camera) {
        std::lock_guard<std::mutex> tableLock(tableMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::shared_ptr<const PixelRays> &table : rayTables) {
                if (table->camera == camera.camera && table->width == camera.width && table->height == camera.height) {
                    return table;
                }
            }
        }
        auto table = std::make_shared<PixelRays>();
        table->camera = camera.camera;
        table->width = camera.width;
        table->height = camera.height;
        const size_t count = static_cast<size_t>(camera.width) * static_cast<size_t>(camera.height);
        table->rays.resize(count, Eigen::Vector3d::Zero());
        table->valid.resize(count, 0);
        for (int y = 0; y < camera.height; ++y) {
            for (int x = 0; x < camera.width; ++x) {
                const size_t i = static_cast<size_t>(y) * static_cast<size_t>(camera.width) + static_cast<size_t>(x);
                table->valid[i] = camera.camera->pixelToRay(Eigen::Vector2d(x, y), table->rays[i]) ? 1 : 0;
            }
        }
        addTiles(*table);
        std::lock_guard<std::mutex> lock(mutex);
        rayTables.push_back(table);
        if (rayTables.size() > kRayTables) rayTables.pop_front();
        return table;
    }
};

// A surface with its normal . (origin - centre) for a ray origin `centre`:
// the same for every ray from there, and the numerator of each ray's
// distance to the surface's plane.
struct SceneRenderer::Candidate {
    const Surface *surface;
    double numerator;
};

namespace {

// Whether numerator / denominator is certainly not positive, known without
// the division: the operands' signs differ (a zero numerator is left to the
// division, whose signed zero fails the same test).
bool behind(double numerator, double denominator) {
    return (numerator > 0 && denominator < 0) || (numerator < 0 && denominator > 0);
}

// The largest and the smallest value of m . x over the box lower <= x <= upper.
double boxMax(const Eigen::Vector3d &m, const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    double sum = 0;
    for (int j = 0; j < 3; ++j) sum += std::max(m(j) * lower(j), m(j) * upper(j));
    return sum;
}

double boxMin(const Eigen::Vector3d &m, const Eigen::Vector3d &lower, const Eigen::Vector3d &upper) {
    double sum = 0;
    for (int j = 0; j < 3; ++j) sum += std::min(m(j) * lower(j), m(j) * upper(j));
    return sum;
}

} // namespace

// The rays of one render: from `centre` along rotation * (a camera-frame
// ray). A surface is skipped for a whole tile of pixels where geometry
// proves that no ray of the tile can meet it; every other surface is tried
// in scene order with the arithmetic of a ray cast against all of them, so
// the pixels are those of testing every surface.
//
// The proofs test the tile's box of rays against planes through the centre,
// taken to the camera frame by the transposed rotation (m . x =
// w . (rotation x) for any matrix): a ray meets a surface only when its
// denominator normal . direction has the numerator's sign, and, away from
// grazing rays and from a centre on the surface's plane, only when it points
// inside the four planes through the centre and the rectangle's edges. The
// rectangle is widened for that by far more than the hit test's rounding,
// and a box is culled only when its best value falls short of zero by far
// more than the rounding of the test itself.
class SceneRenderer::RayCaster {
public:
    RayCaster(const std::vector<Surface> &surfaces, const Eigen::Matrix3d &rotation, const Eigen::Vector3d &centre)
        : rotation(rotation), centre(centre), all(candidatesFrom(surfaces, centre)) {
        bounds.reserve(surfaces.size());
        const double rotationNorm = rotation.norm();
        const Eigen::Matrix3d toCamera = rotation.transpose();
        for (const Candidate &candidate : all) {
            const Surface &surface = *candidate.surface;
            const double numerator = candidate.numerator;
            Bounds b;
            // A zero numerator gives every ray t = 0, which is no hit.
            b.never = numerator == 0;
            const double side = numerator > 0 ? 1.0 : -1.0;
            b.facing = toCamera * (side * surface.normal);
            b.facingTolerance = kRelativeSlack * rotationNorm;
            b.grazingLimit = kGrazing * rotationNorm;
            // Scale of the coordinates the hit test works with, metres.
            const double scale = 1.0 + centre.norm() + surface.origin.norm() + surface.halfU + surface.halfV;
            b.withEdges = std::abs(numerator) >= kNearPlane * scale;
            if (b.withEdges) {
                const double margin = kEdgeMargin * scale;
                const double a = surface.halfU + margin;
                const double c = surface.halfV + margin;
                const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
                Eigen::Vector3d corners[4];
                for (int i = 0; i < 4; ++i) {
                    corners[i] = surface.origin + signs[i][0] * a * surface.u + signs[i][1] * c * surface.v - centre;
                }
                for (int i = 0; i < 4; ++i) {
                    const Eigen::Vector3d &p = corners[i];
                    const Eigen::Vector3d &q = corners[(i + 1) % 4];
                    // Inside the rectangle's cone, (p x q) . direction has
                    // the numerator's sign.
                    b.edges[i] = toCamera * (side * p.cross(q));
                    b.edgeTolerances[i] = kRelativeSlack * rotationNorm * p.norm() * q.norm();
                }
            }
            bounds.push_back(b);
        }
    }

    // Every surface, in scene order, for rays from `centre`.
    static std::vector<Candidate> candidatesFrom(const std::vector<Surface> &surfaces, const Eigen::Vector3d &centre) {
        std::vector<Candidate> list;
        list.reserve(surfaces.size());
        for (const Surface &surface : surfaces) list.push_back({&surface, surface.normal.dot(surface.origin - centre)});
        return list;
    }

    // The surfaces, in scene order, that a ray of the tile may meet.
    void candidates(const RenderCache::Tile &tile, std::vector<Candidate> &out) const {
        out.clear();
        const Eigen::Vector3d &lower = tile.lower;
        const Eigen::Vector3d &upper = tile.upper;
        double extent = 0;
        for (int j = 0; j < 3; ++j) extent += std::max(std::abs(lower(j)), std::abs(upper(j)));
        for (size_t k = 0; k < all.size(); ++k) {
            const Bounds &b = bounds[k];
            if (b.never) continue;
            if (!(boxMax(b.facing, lower, upper) > -b.facingTolerance * extent)) continue;
            if (b.withEdges && boxMin(b.facing, lower, upper) >= b.grazingLimit * extent) {
                bool outside = false;
                for (int i = 0; i < 4 && !outside; ++i) {
                    outside = !(boxMax(b.edges[i], lower, upper) > -b.edgeTolerances[i] * extent);
                }
                if (outside) continue;
            }
            out.push_back(all[k]);
        }
    }

    // The surface among [begin, end) that the ray from the candidates'
    // centre along `direction` meets first (the earlier one on a tie), with
    // the distance along the ray in units of |direction| and where on the
    // surface (hitA, hitB); null for none.
    __attribute__((always_inline)) static const Surface *nearest(const Candidate *begin, const Candidate *end,
        const Eigen::Vector3d &centre, const Eigen::Vector3d &direction, double &hitA, double &hitB,
        double &distance) {
        double best = std::numeric_limits<double>::infinity();
        const Surface *hit = nullptr;
        for (const Candidate *candidate = begin; candidate != end; ++candidate) {
            const Surface &surface = *candidate->surface;
            const double denominator = surface.normal.dot(direction);
            if (std::abs(denominator) < 1e-12) continue;
            const double numerator = candidate->numerator;
            if (behind(numerator, denominator)) continue;
            const double t = numerator / denominator;
            if (!(t > 1e-6) || t >= best) continue;
            const Eigen::Vector3d local = centre + t * direction - surface.origin;
            const double a = local.dot(surface.u);
            const double b = local.dot(surface.v);
            if (std::abs(a) > surface.halfU || std::abs(b) > surface.halfV) continue;
            best = t;
            hit = &surface;
            hitA = a;
            hitB = b;
        }
        distance = best;
        return hit;
    }

    // The first surface along the world ray of a camera-frame ray, among all.
    const Surface *nearest(const Eigen::Vector3d &ray, double &hitA, double &hitB) const {
        double distance;
        return nearest(all.data(), all.data() + all.size(), centre, rotation * ray, hitA, hitB, distance);
    }

    // visit(x, y, i, hit, hitA, hitB, distance) for every pixel of the table
    // whose ray (made unit first with `unitRays`) meets a surface; i indexes
    // the table. Pixels are visited tile by tile.
    template <class Visit>
    void forEachHit(const RenderCache::PixelRays &table, bool unitRays, Visit visit) const {
        std::vector<Candidate> list;
        list.reserve(all.size());
        for (const RenderCache::Tile &tile : table.tiles) {
            candidates(tile, list);
            if (list.empty()) continue;
            const Candidate *begin = list.data();
            const Candidate *end = begin + list.size();
            for (int y = tile.y0; y < tile.y1; ++y) {
                for (int x = tile.x0; x < tile.x1; ++x) {
                    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(table.width) + static_cast<size_t>(x);
                    if (!table.valid[i]) continue;
                    Eigen::Vector3d direction = rotation * table.rays[i];
                    if (unitRays) direction = direction.normalized();
                    double hitA = 0;
                    double hitB = 0;
                    double distance;
                    const Surface *hit = nearest(begin, end, centre, direction, hitA, hitB, distance);
                    if (hit) visit(x, y, i, *hit, hitA, hitB, distance);
                }
            }
        }
    }

    const Eigen::Matrix3d rotation;
    const Eigen::Vector3d centre;

private:
    const std::vector<Candidate> all;
    // A ray meets the surface only where boxMax(facing) > 0 and, when
    // withEdges and the box's rays are not grazing, boxMax(edges[i]) > 0
    // for every edge.
    struct Bounds {
        bool never = false;
        bool withEdges = false;
        Eigen::Vector3d facing;
        double facingTolerance = 0;
        double grazingLimit = 0;
        Eigen::Vector3d edges[4];
        double edgeTolerances[4] = {};
    };
    // Relative size of a box test's rounding allowance; the test's own
    // rounding is a few units of 1e-16.
    static constexpr double kRelativeSlack = 1e-9;
    // Edges are used only for rays at least this far from the surface's
    // plane (cosine of the angle to its normal, relative) and for centres at
    // least kNearPlane times the scene's scale from it, where the hit test's
    // rounding moves a hit by less than 1e-9 of the scale.
    static constexpr double kGrazing = 1e-3;
    static constexpr double kNearPlane = 1e-6;
    // Widening of the rectangle for the edge planes, relative to the scale.
    static constexpr double kEdgeMargin = 1e-7;

    std::vector<Bounds> bounds;
};

cv::Mat SceneRenderer::remembered(
    RenderKind kind, const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double parameter) const {
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        for (const RenderCache::Entry &entry : cache->entries) {
            if (entry.kind == kind && entry.camera == camera.camera && entry.width == camera.width &&
                entry.height == camera.height && entry.imuToCamera == camera.imuToCamera &&
                entry.imuToWorld == imuToWorld && entry.parameter == parameter) {
                return entry.image.clone();
            }
        }
    }
    cv::Mat image = kind == RenderKind::GREY ? drawGrey(camera, imuToWorld, parameter)
        : kind == RenderKind::COLOR          ? drawColor(camera, imuToWorld, parameter)
                                             : drawDepth(camera, imuToWorld, parameter);
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->entries.push_back(
        {kind, camera.camera, camera.width, camera.height, camera.imuToCamera, imuToWorld, parameter, image.clone()});
    if (cache->entries.size() > RenderCache::kEntries) cache->entries.pop_front();
    return image;
}

SceneRenderer::SceneRenderer(const SceneOptions &options)
    : options(options), cache(std::make_unique<RenderCache>()) {
    SceneRandom random(options.seed);
    const Eigen::Vector3d h = options.roomHalfSize;
    const double tpm = options.texelsPerMetre;
    const auto addSurface = [&](const Eigen::Vector3d &origin, const Eigen::Vector3d &u, const Eigen::Vector3d &v,
                                double halfU, double halfV) {
        Surface surface;
        surface.origin = origin;
        surface.u = u.normalized();
        surface.v = v.normalized();
        surface.normal = surface.u.cross(surface.v).normalized();
        surface.halfU = halfU;
        surface.halfV = halfV;
        const int width = std::max(2, static_cast<int>(std::ceil(2 * halfU * tpm)) + 1);
        const int height = std::max(2, static_cast<int>(std::ceil(2 * halfV * tpm)) + 1);
        surface.texture = makeTexture(random, width, height, tpm);
        surfaces.push_back(std::move(surface));
    };
    const Eigen::Vector3d ex = Eigen::Vector3d::UnitX();
    const Eigen::Vector3d ey = Eigen::Vector3d::UnitY();
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ();
    // Six walls of the room.
    addSurface(Eigen::Vector3d(0, 0, h.z()), ex, ey, h.x(), h.y());
    addSurface(Eigen::Vector3d(0, 0, -h.z()), ex, ey, h.x(), h.y());
    addSurface(Eigen::Vector3d(h.x(), 0, 0), ez, ey, h.z(), h.y());
    addSurface(Eigen::Vector3d(-h.x(), 0, 0), ez, ey, h.z(), h.y());
    addSurface(Eigen::Vector3d(0, h.y(), 0), ex, ez, h.x(), h.z());
    addSurface(Eigen::Vector3d(0, -h.y(), 0), ex, ez, h.x(), h.z());
    // Upright panels away from the centre, where the trajectories run.
    for (int k = 0; k < options.panelCount; ++k) {
        Eigen::Vector3d centre;
        do {
            centre = Eigen::Vector3d(random.uniform(-h.x() + 1.2, h.x() - 1.2), random.uniform(-h.y() + 1.0, h.y() - 1.0),
                random.uniform(-h.z() + 1.2, h.z() - 1.2));
        } while (Eigen::Vector2d(centre.x(), centre.z()).norm() < options.panelFreeRadius);
        const double yaw = random.uniform(0, M_PI);
        const Eigen::Vector3d u(std::cos(yaw), 0, std::sin(yaw));
        addSurface(centre, u, ey, random.uniform(0.4, 0.8), random.uniform(0.4, 0.8));
    }
    // Colour comes from a generator of its own, after the grey textures, so
    // that the grey textures and renders are those of a renderer without it.
    SceneRandom chromaRandom(options.seed * 2246822519u + 3266489917u);
    for (Surface &surface : surfaces) surface.chroma = makeChroma(chromaRandom, surface.halfU, surface.halfV);
    for (const SceneDecal &decal : options.decals) {
        if (decal.image.type() != CV_8UC1 || decal.image.empty()) {
            throw std::invalid_argument("a scene decal needs an 8-bit grey picture");
        }
        Surface surface;
        surface.origin = decal.decalToRoom.block<3, 1>(0, 3);
        surface.u = decal.decalToRoom.block<3, 1>(0, 0).normalized();
        surface.v = decal.decalToRoom.block<3, 1>(0, 1).normalized();
        surface.normal = surface.u.cross(surface.v).normalized();
        surface.halfU = 0.5 * decal.size;
        surface.halfV = 0.5 * decal.size;
        surface.picture = decal.image.clone();
        surfaces.push_back(std::move(surface));
    }
}

SceneRenderer::~SceneRenderer() = default;

bool SceneRenderer::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, double &distance) const {
    const std::vector<Candidate> all = RayCaster::candidatesFrom(surfaces, origin);
    double a;
    double b;
    double best;
    if (!RayCaster::nearest(all.data(), all.data() + all.size(), origin, direction, a, b, best)) return false;
    distance = best;
    return true;
}

double SceneRenderer::surfaceDistance(const Eigen::Vector3d &point) const {
    return (point - nearestSurfacePoint(point)).norm();
}

Eigen::Vector3d SceneRenderer::nearestSurfacePoint(const Eigen::Vector3d &point) const {
    double best = std::numeric_limits<double>::infinity();
    Eigen::Vector3d nearest = point;
    for (const Surface &surface : surfaces) {
        const Eigen::Vector3d local = point - surface.origin;
        const double a = std::clamp(local.dot(surface.u), -surface.halfU, surface.halfU);
        const double b = std::clamp(local.dot(surface.v), -surface.halfV, surface.halfV);
        const Eigen::Vector3d candidate = surface.origin + a * surface.u + b * surface.v;
        const double distance = (point - candidate).norm();
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

Eigen::Matrix4d cameraToWorld(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld) {
    return imuToWorld * camera.imuToCamera.inverse();
}

namespace {

// The grey level of a texture sample at the given contrast, before saturation.
float fadedGrey(float value, double textureContrast) {
    // Full contrast leaves the texture untouched, so clips without fades keep
    // their pixels exactly.
    if (textureContrast != 1.0) value = static_cast<float>(128.0 + textureContrast * (value - 128.0));
    return value;
}

// The pixel of a decal's picture at surface coordinates (a, b).
float samplePicture(const cv::Mat &picture, double a, double b, double halfU, double halfV) {
    const int column = std::clamp(static_cast<int>(std::floor((a + halfU) / (2 * halfU) * picture.cols)), 0, picture.cols - 1);
    const int row = std::clamp(static_cast<int>(std::floor((b + halfV) / (2 * halfV) * picture.rows)), 0, picture.rows - 1);
    return picture.at<std::uint8_t>(row, column);
}

// Sub-rays per pixel side over a decal.
constexpr int kDecalSamples = 4;

} // namespace

__attribute__((always_inline)) inline float SceneRenderer::surfaceGrey(const Surface &surface, double a, double b) const {
    if (!surface.picture.empty()) return samplePicture(surface.picture, a, b, surface.halfU, surface.halfV);
    const double tpm = options.texelsPerMetre;
    return sampleBilinear(surface.texture, (a + surface.halfU) * tpm, (b + surface.halfV) * tpm);
}

__attribute__((always_inline)) inline float SceneRenderer::pixelGrey(const RigCamera &camera,
    const RayCaster &caster, int x, int y, const Surface &hit, double hitA, double hitB) const {
    if (hit.picture.empty()) return surfaceGrey(hit, hitA, hitB);
    return decalPixelGrey(camera, caster, x, y, hit, hitA, hitB);
}

float SceneRenderer::decalPixelGrey(const RigCamera &camera, const RayCaster &caster, int x, int y, const Surface &hit,
    double hitA, double hitB) const {
    // A decal's sharp edges: the mean of rays spread over the pixel, each
    // seeing whatever surface it meets.
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < kDecalSamples; ++i) {
        for (int j = 0; j < kDecalSamples; ++j) {
            const Eigen::Vector2d sub(x + (j + 0.5) / kDecalSamples - 0.5, y + (i + 0.5) / kDecalSamples - 0.5);
            Eigen::Vector3d ray;
            if (!camera.camera->pixelToRay(sub, ray)) continue;
            double a = 0;
            double b = 0;
            const Surface *seen = caster.nearest(ray, a, b);
            if (!seen) continue;
            sum += surfaceGrey(*seen, a, b);
            ++count;
        }
    }
    return count ? static_cast<float>(sum / count) : surfaceGrey(hit, hitA, hitB);
}

cv::Mat SceneRenderer::render(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const {
    return remembered(RenderKind::GREY, camera, imuToWorld, textureContrast);
}

cv::Mat SceneRenderer::renderColor(
    const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const {
    return remembered(RenderKind::COLOR, camera, imuToWorld, textureContrast);
}

cv::Mat SceneRenderer::renderDepth(
    const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double metresPerUnit) const {
    return remembered(RenderKind::DEPTH, camera, imuToWorld, metresPerUnit);
}

cv::Mat SceneRenderer::drawGrey(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const {
    const Eigen::Matrix4d toWorld = cameraToWorld(camera, imuToWorld);
    const RayCaster caster(surfaces, toWorld.topLeftCorner<3, 3>(), toWorld.block<3, 1>(0, 3));
    cv::Mat image(camera.height, camera.width, CV_8UC1, cv::Scalar(0));
    caster.forEachHit(*cache->pixelRays(camera), false,
        [&](int x, int y, size_t, const Surface &hit, double hitA, double hitB, double) {
            const float value = pixelGrey(camera, caster, x, y, hit, hitA, hitB);
            image.ptr<std::uint8_t>(y)[x] = cv::saturate_cast<std::uint8_t>(fadedGrey(value, textureContrast));
        });
    return image;
}

cv::Mat SceneRenderer::drawColor(
    const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double textureContrast) const {
    const Eigen::Matrix4d toWorld = cameraToWorld(camera, imuToWorld);
    const RayCaster caster(surfaces, toWorld.topLeftCorner<3, 3>(), toWorld.block<3, 1>(0, 3));
    cv::Mat image(camera.height, camera.width, CV_8UC3, cv::Scalar(0, 0, 0));
    caster.forEachHit(*cache->pixelRays(camera), false,
        [&](int x, int y, size_t, const Surface &hit, double hitA, double hitB, double) {
            const double luma = fadedGrey(pixelGrey(camera, caster, x, y, hit, hitA, hitB), textureContrast);
            const cv::Vec2f chroma = hit.chroma.empty() ? cv::Vec2f(0.0f, 0.0f) : sampleChroma(
                hit.chroma, (hitA + hit.halfU) / kChromaSpacing, (hitB + hit.halfV) / kChromaSpacing);
            const double cb = textureContrast * chroma[0];
            const double cr = textureContrast * chroma[1];
            // ITU-R BT.601 YCbCr to RGB, whose luma weights are 0.299, 0.587, 0.114.
            image.ptr<cv::Vec3b>(y)[x] = cv::Vec3b(cv::saturate_cast<std::uint8_t>(luma + 1.402 * cr),
                cv::saturate_cast<std::uint8_t>(luma - 0.344136 * cb - 0.714136 * cr),
                cv::saturate_cast<std::uint8_t>(luma + 1.772 * cb));
        });
    return image;
}

cv::Mat SceneRenderer::drawDepth(
    const RigCamera &camera, const Eigen::Matrix4d &imuToWorld, double metresPerUnit) const {
    const Eigen::Matrix4d toWorld = cameraToWorld(camera, imuToWorld);
    const RayCaster caster(surfaces, toWorld.topLeftCorner<3, 3>(), toWorld.block<3, 1>(0, 3));
    cv::Mat depth(camera.height, camera.width, CV_16UC1, cv::Scalar(0));
    const std::shared_ptr<const RenderCache::PixelRays> rays = cache->pixelRays(camera);
    caster.forEachHit(*rays, true, [&](int x, int y, size_t i, const Surface &, double, double, double distance) {
        const Eigen::Vector3d &ray = rays->rays[i];
        // Along the unit ray, z grows by ray.z / |ray| per metre.
        const double units = std::round(distance * ray.z() / ray.norm() / metresPerUnit);
        if (units > 0 && units <= 65535) depth.ptr<std::uint16_t>(y)[x] = static_cast<std::uint16_t>(units);
    });
    return depth;
}

std::vector<RenderedFrameSet> SceneRenderer::renderSequence(
    const std::vector<RigCamera> &rig, const std::vector<TrajectoryPose> &trajectory) const {
    SceneRandom noise(options.seed * 7919u + 17u);
    std::vector<RenderedFrameSet> sequence;
    sequence.reserve(trajectory.size());
    for (const TrajectoryPose &pose : trajectory) {
        RenderedFrameSet frameSet;
        frameSet.time = pose.time;
        frameSet.imuToWorld = pose.imuToWorld;
        for (const RigCamera &camera : rig) {
            cv::Mat image = render(camera, pose.imuToWorld, pose.textureContrast);
            if (options.imageNoiseStd > 0) {
                for (int y = 0; y < image.rows; ++y) {
                    std::uint8_t *row = image.ptr<std::uint8_t>(y);
                    for (int x = 0; x < image.cols; ++x) {
                        row[x] = cv::saturate_cast<std::uint8_t>(row[x] + options.imageNoiseStd * noise.gaussian());
                    }
                }
            }
            frameSet.images.push_back(image);
        }
        sequence.push_back(std::move(frameSet));
    }
    return sequence;
}

bool SceneRenderer::pixelToWorld(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld,
    const Eigen::Vector2d &pixel, Eigen::Vector3d &worldPoint) const {
    Eigen::Vector3d ray;
    if (!camera.camera->pixelToRay(pixel, ray)) return false;
    const Eigen::Matrix4d toWorld = cameraToWorld(camera, imuToWorld);
    const Eigen::Vector3d direction = toWorld.topLeftCorner<3, 3>() * ray;
    const Eigen::Vector3d centre = toWorld.block<3, 1>(0, 3);
    double distance;
    if (!intersect(centre, direction, distance)) return false;
    worldPoint = centre + distance * direction;
    return true;
}

bool SceneRenderer::projectVisible(const RigCamera &camera, const Eigen::Matrix4d &imuToWorld,
    const Eigen::Vector3d &worldPoint, Eigen::Vector2d &pixel) const {
    const Eigen::Matrix4d toWorld = cameraToWorld(camera, imuToWorld);
    const Eigen::Matrix3d rotation = toWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = toWorld.block<3, 1>(0, 3);
    const Eigen::Vector3d cameraPoint = rotation.transpose() * (worldPoint - centre);
    if (cameraPoint.z() <= 0) return false;
    Eigen::Vector2d projected;
    if (!camera.camera->rayToPixel(cameraPoint, projected)) return false;
    if (!(projected.x() >= 0 && projected.y() >= 0 && projected.x() <= camera.width - 1 &&
            projected.y() <= camera.height - 1)) {
        return false;
    }
    const double range = (worldPoint - centre).norm();
    double distance;
    if (!intersect(centre, (worldPoint - centre) / range, distance)) return false;
    if (distance < range * (1.0 - 1e-4) - 1e-4) return false;
    pixel = projected;
    return true;
}

SceneOptions makeLoopScene(std::uint32_t seed) {
    SceneOptions scene;
    scene.seed = seed;
    // Panels reach at most 0.8 m from their centre: the default lap's radius
    // (1.91 m) plus that and a 0.5 m margin.
    scene.panelFreeRadius = 3.2;
    return scene;
}

std::vector<RigCamera> makePinholeRig(int width, int height, double focalLength, double baseline) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = focalLength;
    parameters.focalLengthY = focalLength;
    parameters.principalPointX = 0.5 * (width - 1);
    parameters.principalPointY = 0.5 * (height - 1);
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    std::vector<RigCamera> rig;
    RigCamera first;
    first.camera = tracker::Camera::create(parameters, width, height);
    first.width = width;
    first.height = height;
    rig.push_back(first);
    if (baseline > 0) {
        RigCamera second = first;
        second.camera = tracker::Camera::create(parameters, width, height);
        // The second camera's centre is at +baseline along the first's x axis.
        second.imuToCamera(0, 3) = -baseline;
        rig.push_back(second);
    }
    return rig;
}

Trajectory::Trajectory(const TrajectoryOptions &options)
    : settings(options), mounted(options.imuToBody != Eigen::Matrix4d::Identity()) {
    if (options.kind == TrajectoryKind::FLIGHT) {
        flight = std::make_shared<const FlightPath>(options.flight, options.seed);
        return;
    }
    if (options.kind == TrajectoryKind::LOOP) {
        loop = std::make_shared<const LoopPath>(
            options.loop, options.seed, options.startAtRest, options.restDuration, options.rampDuration);
        return;
    }
    SceneRandom random(options.seed);
    for (double &p : phase) p = random.uniform(0, 2 * M_PI);
    const double w = options.frequency;
    // Incommensurate frequencies so the motion does not repeat in a clip.
    const double factors[6] = {1.0, 1.3, 0.8, 0.9, 1.1, 0.7};
    for (int i = 0; i < 6; ++i) omega[i] = factors[i] * w;
}

Trajectory::Channel Trajectory::envelope(double t) const {
    if (!settings.startAtRest) {
        Channel e;
        e.value = 1.0;
        return e;
    }
    return quinticRamp(t, settings.restDuration, settings.rampDuration);
}

// Both kinds of channel are amplitude * (sin(omega t + phase) - sin(phase))
// times the envelope, the angles plus their value at time 0. Without
// startAtRest the values are computed exactly as the frame clips always were.
Trajectory::Channel Trajectory::positionChannel(int axis, double t, bool withDerivatives) const {
    const double A = settings.translationAmplitude(axis);
    const double w = omega[axis];
    const double phi = phase[axis];
    const double base = A * (std::sin(w * t + phi) - std::sin(phi));
    const Channel e = envelope(t);
    Channel c;
    c.value = settings.startAtRest ? e.value * base : base;
    if (!withDerivatives) return c;
    const double baseRate = A * w * std::cos(w * t + phi);
    const double baseAcceleration = -A * w * w * std::sin(w * t + phi);
    c.rate = e.rate * base + e.value * baseRate;
    c.acceleration = e.acceleration * base + 2.0 * e.rate * baseRate + e.value * baseAcceleration;
    return c;
}

Trajectory::Channel Trajectory::angleChannel(int axis, double t, bool withDerivatives) const {
    const double B = settings.rotationAmplitude(axis);
    const double w = omega[axis + 3];
    const double phi = phase[axis + 3];
    const Channel e = envelope(t);
    Channel c;
    if (settings.startAtRest) {
        c.value = B * std::sin(phi) + e.value * B * (std::sin(w * t + phi) - std::sin(phi));
    } else {
        c.value = B * std::sin(w * t + phi);
    }
    if (!withDerivatives) return c;
    const double base = B * (std::sin(w * t + phi) - std::sin(phi));
    const double baseRate = B * w * std::cos(w * t + phi);
    const double baseAcceleration = -B * w * w * std::sin(w * t + phi);
    c.rate = e.rate * base + e.value * baseRate;
    c.acceleration = e.acceleration * base + 2.0 * e.rate * baseRate + e.value * baseAcceleration;
    return c;
}

double Trajectory::motionEnvelope(double t) const {
    if (loop) return loop->envelope(t);
    return flight ? flight->envelope(t).value : envelope(t).value;
}

const std::vector<TexturelessWindow> &Trajectory::texturelessWindows() const {
    static const std::vector<TexturelessWindow> none;
    return flight ? flight->texturelessWindows() : none;
}

double Trajectory::textureContrast(double t) const {
    return flight ? flight->textureContrast(t) : 1.0;
}

TrajectoryPose Trajectory::pose(double t) const {
    TrajectoryPose pose = bodyPose(t);
    if (mounted) pose.imuToWorld = pose.imuToWorld * settings.imuToBody;
    return pose;
}

TrajectoryState Trajectory::state(double t) const {
    const TrajectoryState state = bodyState(t);
    return mounted ? mountedState(state, settings.imuToBody) : state;
}

TrajectoryPose Trajectory::bodyPose(double t) const {
    TrajectoryPose pose;
    pose.time = t;
    pose.imuToWorld.setIdentity();
    if (flight || loop) {
        const TrajectoryState state = flight ? flight->state(t) : loop->state(t);
        pose.imuToWorld.topLeftCorner<3, 3>() = state.imuToWorld;
        pose.imuToWorld.block<3, 1>(0, 3) = state.position;
        pose.textureContrast = textureContrast(t);
        return pose;
    }
    pose.imuToWorld.topLeftCorner<3, 3>() = rotationYawPitchRoll(
        angleChannel(0, t, false).value, angleChannel(1, t, false).value, angleChannel(2, t, false).value);
    for (int i = 0; i < 3; ++i) pose.imuToWorld(i, 3) = positionChannel(i, t, false).value;
    return pose;
}

TrajectoryState Trajectory::bodyState(double t) const {
    if (flight) return flight->state(t);
    if (loop) return loop->state(t);
    TrajectoryState state;
    state.time = t;
    for (int i = 0; i < 3; ++i) {
        const Channel c = positionChannel(i, t, true);
        state.position(i) = c.value;
        state.velocity(i) = c.rate;
        state.acceleration(i) = c.acceleration;
    }
    const Channel yaw = angleChannel(0, t, true);
    const Channel pitch = angleChannel(1, t, true);
    const Channel roll = angleChannel(2, t, true);
    setYawPitchRollMotion(yaw, pitch, roll, state);
    return state;
}

std::vector<TrajectoryPose> Trajectory::framePoses() const {
    std::vector<TrajectoryPose> trajectory;
    for (int k = 0; k < settings.frameCount; ++k) trajectory.push_back(pose(k / settings.frameRate));
    return trajectory;
}

void addSensorNoise(cv::Mat &image, double standardDeviation, std::mt19937 &random) {
    const auto uniform = [&random] { return (static_cast<double>(random()) + 0.5) / 4294967296.0; };
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; x += 2) {
            const double radius = standardDeviation * std::sqrt(-2.0 * std::log(uniform()));
            const double angle = 2.0 * M_PI * uniform();
            row[x] = cv::saturate_cast<std::uint8_t>(row[x] + radius * std::cos(angle));
            if (x + 1 < image.cols) row[x + 1] = cv::saturate_cast<std::uint8_t>(row[x + 1] + radius * std::sin(angle));
        }
    }
}

std::vector<TrajectoryPose> makeTrajectory(const TrajectoryOptions &options) {
    return Trajectory(options).framePoses();
}

} // namespace velmora_test
