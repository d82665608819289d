#include "tracker/image/depth_frame.hpp"

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "core/util/point_normal.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/image/stereo_disparity.hpp"

namespace tracker {

DepthFrame::~DepthFrame() = default;
DepthFrameFactory::~DepthFrameFactory() = default;

namespace {

constexpr float kNoDepth = -1.0f;

// Pixel coordinates this far out are certainly outside any image; the bound
// keeps float-to-int conversions defined.
bool isConvertible(float v) {
    return std::fabs(v) < 1e8f;
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    const Eigen::Vector4d h = m * p.homogeneous();
    return h.head<3>() / h.w();
}

class DepthFrameImpl : public DepthFrame {
public:
    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(parameters) {}

    void setDepth(int width, int height, double depthScale, bool aligned,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const Eigen::Matrix4d *pose, const Eigen::Matrix4d *secondPose) final
    {
        VELMORA_ASSERT(pose != nullptr);
        this->width = width;
        this->height = height;
        this->depthScale = depthScale;
        this->aligned = aligned;
        this->camera = std::move(camera);
        this->secondCamera = std::move(secondCamera);
        transform = secondPose ? Eigen::Matrix4d(*secondPose * pose->inverse()) : Eigen::Matrix4d::Identity();
        inverseTransform = transform.inverse();
        dropPointCloud();
        depthBitmap.reset();
        sampler = nullptr;
    }

    void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap, const StereoDisparity *sampler) final {
        // Raw depth is read as uint16 and disparity as int16: any other
        // element size would make the reads run past the rows.
        if (bitmap) {
            const cv::Mat &m = bitmap->getMat();
            VELMORA_ASSERT(m.channels() == 1 && m.elemSize() == 2);
        }
        depthBitmap = std::move(bitmap);
        this->sampler = sampler;
        // A cloud built before (empty, when asked for without depth) is of
        // the old depth.
        dropPointCloud();
    }

    float getDistanceAt(const Eigen::Vector2f &pixel) const final {
        if (sampler) {
            if (!depthBitmap) return kNoDepth;
            return sampler->getDistanceAt(*depthBitmap, pixel);
        }
        Eigen::Vector3d point;
        const float r = unprojectAt(pixel, point);
        return r < 0 ? r : std::sqrt(r);
    }

    float unprojectAt(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const final {
        if (!depthBitmap) return kNoDepth;
        if (!isConvertible(pixel.x()) || !isConvertible(pixel.y())) return kNoDepth;
        if (!aligned) return searchAlongRay(pixel, point);
        const int x = static_cast<int>(pixel.x());
        const int y = static_cast<int>(pixel.y());
        Eigen::Vector3f p;
        float r;
        if (sampler) {
            r = sampler->unprojectAt(*depthBitmap, Eigen::Vector2f(x, y), p);
        } else {
            // The depth comes from the whole pixel the point lies in, but the
            // point stays on the ray of the pixel asked about: the whole
            // pixel's ray is up to a pixel to the side, which the depth
            // secondary's reprojection turns into up to a pixel of extra
            // disparity, so every stereo point made from it came out too
            // near (on average half a pixel of disparity, several per cent
            // of the distance a few metres away).
            int dx, dy;
            frameToBitmap(x, y, dx, dy);
            r = sampleDepth(dx, dy, pixel.cast<double>(), p);
        }
        if (r > 0) point = p.cast<double>();
        return r;
    }

    util::PointCloud &getPointCloud() final {
        if (!pointCloud) pointCloud = std::make_shared<util::PointCloud>();
        if (pointCloudReady) return *pointCloud;
        buildPointCloud();
        pointCloudReady = true;
        return *pointCloud;
    }

    bool hasDepthBitmap() const final { return depthBitmap != nullptr; }
    std::shared_ptr<const Camera> getCamera() const final { return camera; }
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const final { return depthBitmap; }
    double getDepthScale() const final { return depthScale; }
    std::shared_ptr<const Camera> getSecondCamera() const final { return secondCamera; }

    float unprojectPixel(int x, int y, Eigen::Vector3f &point) const final {
        if (!depthBitmap) return kNoDepth;
        if (sampler) return sampler->unprojectAt(*depthBitmap, Eigen::Vector2f(x, y), point);
        int dx, dy;
        frameToBitmap(x, y, dx, dy);
        return sampleDepth(dx, dy, Eigen::Vector2d(x, y), point);
    }

    float getDepthAt(int x, int y, Eigen::Vector3f &point) const final {
        if (!depthBitmap) return kNoDepth;
        if (sampler) return sampler->unprojectAt(*depthBitmap, Eigen::Vector2f(x, y), point);
        int px, py;
        bitmapToFrame(x, y, px, py);
        return sampleDepth(x, y, Eigen::Vector2d(px, py), point);
    }

private:
    // Keeps the cloud object (users hold a reference to it), emptied, for
    // the next getPointCloud to rebuild.
    void dropPointCloud() {
        if (pointCloud) {
            pointCloud->positions.clear();
            pointCloud->normals.clear();
            pointCloud->colors.clear();
        }
        pointCloudReady = false;
    }

    // Aligned depth at another resolution is scaled; otherwise (also for
    // unaligned depth, whose pixels are the second camera's) the numbers are
    // the same.
    bool isScaled() const {
        return aligned && (depthBitmap->getWidth() != width || depthBitmap->getHeight() != height);
    }

    void frameToBitmap(int px, int py, int &dx, int &dy) const {
        if (!isScaled()) {
            dx = px;
            dy = py;
            return;
        }
        dx = static_cast<int>(static_cast<float>(px) / width * depthBitmap->getWidth());
        dy = static_cast<int>(static_cast<float>(py) / height * depthBitmap->getHeight());
    }

    void bitmapToFrame(int dx, int dy, int &px, int &py) const {
        if (!isScaled()) {
            px = dx;
            py = dy;
            return;
        }
        px = static_cast<int>(width * (static_cast<float>(dx) / depthBitmap->getWidth()));
        py = static_cast<int>(height * (static_cast<float>(dy) / depthBitmap->getHeight()));
    }

    float rawDepthAt(int x, int y) const {
        return depthBitmap->getUint16AsFloat(x, y, util::OUT_OF_BOUNDS_ZERO);
    }

    // Raw depth at bitmap pixel (dx, dy) along the second camera's ray through
    // the frame pixel; the depth is the z coordinate of the point.
    float sampleDepth(int dx, int dy, const Eigen::Vector2d &framePixel, Eigen::Vector3f &point) const {
        const float raw = rawDepthAt(dx, dy);
        if (raw <= 0) return kNoDepth;
        const float depth = static_cast<float>(raw * depthScale);
        Eigen::Vector3d ray;
        if (!secondCamera->pixelToRay(framePixel, ray)) return kNoDepth;
        if (ray.z() <= 0) return kNoDepth;
        Eigen::Vector3d p = ray * (depth / ray.z());
        if (!aligned) p = transformPoint(inverseTransform, p);
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // Walks the second camera's image along the projection of the frame
    // pixel's ray between the near and far limits and stops where the depth
    // surface crosses the ray (the side of the sampled point relative to the
    // ray flips).
    float searchAlongRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const {
        Eigen::Vector3d rayA;
        if (!camera->pixelToRay(pixel.cast<double>(), rayA)) return kNoDepth;
        const float nearLimit = std::max(static_cast<float>(parameters.odometry.minTriangulationDistance),
            parameters.tracker.stereoPointCloudMinDepth);
        const float farLimit = static_cast<float>(
            std::min(depthScale * 32768.0, parameters.odometry.maxTriangulationDistance));
        const Eigen::Vector3d a = transformPoint(transform, rayA * nearLimit);
        const Eigen::Vector3d b = transformPoint(transform, rayA * farLimit);
        Eigen::Vector2d pa, pb;
        // An end of the segment that does not project means no depth here
        // (reported as invalid, never as a distance of 0).
        if (!secondCamera->rayToPixel(a, pa) || !secondCamera->rayToPixel(b, pb)) return kNoDepth;

        const Eigen::Vector2f start = pa.cast<float>();
        const Eigen::Vector2f d = (pb - pa).cast<float>();
        const float length = std::max(0.000001f, d.norm());
        const Eigen::Vector2f direction = d / length;
        bool haveReference = false;
        Eigen::Vector3d reference = Eigen::Vector3d::Zero();
        int previousX = INT_MIN, previousY = INT_MIN;
        int samples = 0;
        for (float t = 0; t < length && samples < 10000; t += 1.0f, ++samples) {
            const Eigen::Vector2f q = start + direction * t;
            if (!secondCamera->isValidPixel(q.cast<double>())) {
                if (haveReference) return kNoDepth;
                continue;
            }
            if (!isConvertible(q.x()) || !isConvertible(q.y())) continue;
            const int ix = static_cast<int>(q.x());
            const int iy = static_cast<int>(q.y());
            if (ix == previousX && iy == previousY) continue;
            previousX = ix;
            previousY = iy;
            const float raw = rawDepthAt(ix, iy);
            if (raw <= 0) continue;
            const float depth = static_cast<float>(raw * depthScale);
            Eigen::Vector3d rayB;
            if (!secondCamera->pixelToRay(q.cast<double>(), rayB) || rayB.z() <= 0) continue;
            const Eigen::Vector3d pB = rayB * (depth / rayB.z());
            const Eigen::Vector3d pA = transformPoint(inverseTransform, pB);
            const Eigen::Vector3d side = pA.cross(rayA);
            if (!haveReference) {
                reference = side;
                haveReference = true;
            } else if (side.dot(reference) < 0) {
                point = rayA * rayA.dot(pA);
                return static_cast<float>(point.squaredNorm());
            }
        }
        return kNoDepth;
    }

    void buildPointCloud() {
        util::PointCloud &cloud = *pointCloud;
        if (!depthBitmap) {
            cloud.centroid = Eigen::Vector3f::Zero();
            return;
        }
        const odometry::TrackerParameters &tp = parameters.tracker;
        const float minSq = tp.stereoPointCloudMinDepth * tp.stereoPointCloudMinDepth;
        const float maxSq = tp.stereoPointCloudMaxDepth * tp.stereoPointCloudMaxDepth;
        // A zero stride from configuration would never advance.
        const int stride = std::max(1, static_cast<int>(std::min<unsigned>(tp.stereoPointCloudStride, INT_MAX)));
        const int bw = depthBitmap->getWidth();
        const int bh = depthBitmap->getHeight();
        const int radius = tp.pointCloudNormalRadius;
        const float maxNeighbourSq = tp.pointCloudNormalMaxDistance * tp.pointCloudNormalMaxDistance;
        std::vector<Eigen::Vector3f> neighbourhood;
        for (int y = 0; y < bh; y += stride) {
            for (int x = 0; x < bw; x += stride) {
                Eigen::Vector3f p;
                const float r = getDepthAt(x, y, p);
                if (!(minSq < r && r < maxSq)) continue;
                if (tp.pointCloudNormalsEnabled) {
                    neighbourhood.assign(1, p);
                    for (int oy = -radius; oy <= radius; ++oy) {
                        for (int ox = -radius; ox <= radius; ++ox) {
                            if ((ox == 0 && oy == 0) || ox * ox + oy * oy > radius * radius) continue;
                            const int nx = x + ox, ny = y + oy;
                            if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) continue;
                            Eigen::Vector3f q;
                            if (getDepthAt(nx, ny, q) > 0 && (q - p).squaredNorm() < maxNeighbourSq) {
                                neighbourhood.push_back(q);
                            }
                        }
                    }
                    Eigen::Vector3f n;
                    if (!util::estimatePointNormal(neighbourhood, p, n)) continue;
                    cloud.normals.push_back(n);
                }
                cloud.positions.push_back(p);
            }
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const auto &q : cloud.positions) sum += q.cast<double>();
        cloud.centroid = cloud.positions.empty()
            ? Eigen::Vector3f::Zero()
            : Eigen::Vector3f((sum / static_cast<double>(cloud.positions.size())).cast<float>());
    }

    const odometry::Parameters &parameters;
    int width = 0;
    int height = 0;
    double depthScale = 1.0;
    bool aligned = true;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<const Camera> secondCamera;
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d inverseTransform = Eigen::Matrix4d::Identity();
    bool pointCloudReady = false;
    std::shared_ptr<util::PointCloud> pointCloud;
    std::shared_ptr<util::Bitmap> depthBitmap;
    const StereoDisparity *sampler = nullptr;
};

class DepthFrameFactoryImpl : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : parameters(parameters),
          depthFramePool([&parameters] { return DepthFrame::create(parameters); }, "depth frame") {}

    void computeStereoDepth(std::vector<Frame *> frames) final {
        if (frames.size() < 2) return;
        Frame &f0 = *frames[0];
        Frame &f1 = *frames[1];
        if (f0.depthFrame || !f0.bitmap || !f1.bitmap) return;
        // An all-zero matrix marks a pair that was not stereo-rectified.
        if (f0.disparityToDepth.isZero(0.0)) return;
        const int w = f0.bitmap->getWidth();
        const int h = f0.bitmap->getHeight();
        // Made once: a rig's image size and rectification do not change.
        if (!stereoDisparity) stereoDisparity = StereoDisparity::create(w, h, f0.disparityToDepth);
        std::shared_ptr<util::Bitmap> disparity = stereoDisparity->computeDisparity(*f0.bitmap, *f1.bitmap);
        f0.depthFrame = depthFramePool.next();
        const Eigen::Matrix4d pose = f0.getImuToCamera();
        const Eigen::Matrix4d secondPose = f1.getImuToCamera();
        f0.depthFrame->setDepth(w, h, 1.0, true, f0.camera, f0.camera, &pose, &secondPose);
        f0.depthFrame->setDepthBitmap(std::move(disparity), stereoDisparity.get());
    }

private:
    const odometry::Parameters &parameters;
    std::unique_ptr<StereoDisparity> stereoDisparity;
    util::Allocator<DepthFrame> depthFramePool;
};

} // namespace

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
