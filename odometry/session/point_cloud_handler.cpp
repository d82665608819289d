#include "odometry/session/point_cloud_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "core/util/point_normal.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/vio_adapter.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace odometry {
namespace {

using Color = std::array<std::uint8_t, 4>;

// The colour of an 8-bit image (1, 3 or 4 channels) at an integer pixel:
// returns the number of bytes written (the channel count, the grey value
// three times for one channel), or 0 outside the image. `swap` exchanges the
// first and third bytes (blue-green-red to red-green-blue).
int sampleColor(const cv::Mat &image, int x, int y, bool swap, Color &color) {
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4) util::fatal("invalid number of channels");
    if (image.depth() != CV_8U) util::fatal("Point colours need an 8-bit image");
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
    const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
        color = {pixel[0], pixel[0], pixel[0], 0};
    } else {
        for (int c = 0; c < channels; ++c) color[c] = pixel[c];
    }
    if (swap) std::swap(color[0], color[2]);
    return channels;
}

// An image's colour picture: its colour frame when it keeps one, otherwise
// the grey image it tracks on.
const util::Bitmap *colorImageOf(tracker::Image &image) {
    const std::shared_ptr<util::Bitmap> rgb = image.getSharedRgbBitmap();
    if (rgb && !rgb->isEmpty()) return rgb.get();
    return image.getBitmap();
}

void clearCloud(util::PointCloud &cloud) {
    cloud.positions.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    cloud.centroid = Eigen::Vector3f::Zero();
}

// The mean of the positions, summed in double; zero for an empty cloud.
void updateCentroid(util::PointCloud &cloud) {
    if (cloud.positions.empty()) {
        cloud.centroid = Eigen::Vector3f::Zero();
        return;
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &p : cloud.positions) sum += p.cast<double>();
    cloud.centroid = (sum / static_cast<double>(cloud.positions.size())).cast<float>();
}

// The grey level of a lidar intensity: its integer part, truncated toward
// zero, kept to its low 8 bits. Values no int holds (from a damaged
// recording) give 0 rather than an undefined conversion.
std::uint8_t intensityGray(float intensity) {
    if (!(std::fabs(intensity) < 2147483648.0f)) return 0;
    return static_cast<std::uint8_t>(static_cast<int>(intensity));
}

// pi / 180 as the single-precision value the sector arithmetic uses.
constexpr float kRadiansPerDegree = 0.01745329238474369f;

// Points of one 0.5 ms stretch of scan time share one interpolated pose,
// taken a quarter of a millisecond after the stretch's first point.
constexpr double kPoseBinLength = 0.0005;
constexpr double kPoseBinOffset = 0.00025;

// The Hesai PandarXT-32 scan grid: 32 laser rings, read as 2000 columns.
constexpr std::size_t kHesaiRings = 32;
constexpr std::size_t kHesaiColumns = 2000;

// One kept lidar point, in the lidar frame.
struct LidarWorkRecord {
    Eigen::Vector3f position;
    double time;
    float intensity;
    Eigen::Vector3f normal;
};

// The excluded sector of lidarExcludedSector, as a cone about the sector's
// centre azimuth: a horizontal direction is inside when its cosine with
// the centre exceeds the cosine of the half-width.
struct ExcludedSector {
    bool enabled = false;
    float cosCentre = 0;
    float sinCentre = 0;
    float cosHalfWidth = 0;
    float squaredRadius = 0;
};

ExcludedSector excludedSector(const std::vector<double> &values) {
    ExcludedSector sector;
    // Start, end and radius; a shorter list (the default is one value) has
    // no sector.
    if (values.size() < 3) return sector;
    const float start = static_cast<float>(values[0]);
    float end = static_cast<float>(values[1]);
    const float radius = static_cast<float>(values[2]);
    // A sector across azimuth 0 (350 to 10 degrees) ends past 360.
    if (start > end) end += 360.0f;
    const float centre = std::fmod((start + end) / 2.0f, 360.0f) * kRadiansPerDegree;
    sector.enabled = true;
    sector.cosCentre = std::cos(centre);
    sector.sinCentre = std::sin(centre);
    sector.cosHalfWidth = std::cos((end - start) / 2.0f * kRadiansPerDegree);
    sector.squaredRadius = radius * radius;
    return sector;
}

bool insideSector(const ExcludedSector &sector, const Eigen::Vector3f &p, float squaredDistance) {
    if (squaredDistance > sector.squaredRadius) return false;
    float x = p.x(), y = p.y();
    const float horizontal = x * x + y * y;
    if (horizontal > 0) {
        const float length = std::sqrt(horizontal);
        x /= length;
        y /= length;
    }
    return x * sector.cosCentre + y * sector.sinCentre > sector.cosHalfWidth;
}

// Pose of the device between two trail poses: position linear, orientation
// by spherical interpolation along the shorter arc (linear weights for
// nearly equal quaternions), both w, x, y, z world-to-IMU.
struct TrailBracket {
    int older = 0; // trail index of the older pose; the newer one is older - 1
    double t0 = 0, t1 = 0;
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;

    void load(const VioAdapter &adapter, int olderIndex) {
        older = olderIndex;
        t0 = adapter.getTrailTime(older);
        p0 = adapter.getTrailPosition(older);
        q0 = adapter.getTrailOrientation(older);
        t1 = adapter.getTrailTime(older - 1);
        p1 = adapter.getTrailPosition(older - 1);
        q1 = adapter.getTrailOrientation(older - 1);
    }

    // IMU-to-world at time t in [t0, t1]. Two poses of one time give the
    // older one rather than 0 / 0.
    Eigen::Matrix4d imuToWorld(double t) const {
        const double f = t1 == t0 ? 0.0 : (t - t0) / (t1 - t0);
        const Eigen::Quaterniond a(q0(0), q0(1), q0(2), q0(3));
        const Eigen::Quaterniond b(q1(0), q1(1), q1(2), q1(3));
        // Eigen's slerp takes the shorter arc and switches to linear weights
        // once |a . b| >= 1 - 2^-52.
        const Eigen::Quaterniond q = a.slerp(f, b);
        return util::poseToTransform(p0 + f * (p1 - p0), util::fromEigenQuaternion(q));
    }
};

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    void computeLidarPointCloud(const VioAdapter &adapter, LidarSamples &samples, util::PointCloud &out,
        unsigned frameNumber, double time, const Eigen::Matrix4d &target) override {
        clearCloud(out);
        if (time < 0) {
            while (samples.size() >= 2) samples.erase(samples.begin());
        } else {
            while (samples.size() >= 2 && time > samples.front()->endTime) samples.erase(samples.begin());
        }
        if (samples.empty()) return;
        const std::shared_ptr<util::LidarSample> sample = samples.front();
        VELMORA_ASSERT(sample != nullptr);
        if (sample->points.empty() || adapter.getPastFrameCount() == 0) return;

        const LidarCalibration *calibration = nullptr;
        for (const LidarCalibration &entry : parameters.lidars) {
            if (entry.model == sample->kind) {
                calibration = &entry;
                break;
            }
        }
        if (!calibration) {
            // The scan goes, so that the calls after this one can go on with
            // the scans behind it.
            samples.erase(samples.begin());
            char message[128];
            std::snprintf(message, sizeof(message),
                "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", sample->kind);
            throw std::runtime_error(message);
        }
        const Eigen::Matrix4d lidarToImu = calibration->imuToLidar.inverse();

        compensateMotion(adapter, *sample, lidarToImu, target, out);
        updateCentroid(out);
        if (debug) {
            debug->publishPointCloud(static_cast<int>(frameNumber), out, &out.colors, 0);
            publishRawScan(adapter, *sample, lidarToImu, target, time, frameNumber);
        }
        samples.erase(samples.begin());
    }

    void computeDepthPointCloud(
        tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames) override {
        if (!parameters.tracker.computeStereoPointCloud) return;
        const tracker::Frame &frame = *trackingFrames.at(0);
        // One cloud builder for every source of depth: the depth frame's.
        const std::shared_ptr<tracker::DepthFrame> depth = frameSet.getDepthFrame(frames);
        util::PointCloud *source = depth ? &depth->getPointCloud() : nullptr;
        // The picture the first camera took: the first image's, else the
        // first tracking frame's bitmap.
        const util::Bitmap *colorImage = frameSet.images[0] ? colorImageOf(*frameSet.images[0]) : frame.bitmap.get();
        if (!source) {
            // Depth may be missing from a frame; observers still hear of it.
            if (debug) {
                clearCloud(cloud);
                debug->publishPointCloud(frameSet.frameNumber, cloud, nullptr, 0);
            }
            return;
        }

        // Coloured in place: later users of the depth frame's cloud (key
        // frames, meshing) see it coloured, and the observers are shown the
        // same cloud without a copy of it.
        util::Colors &colors = source->colors;
        colors.clear();
        const tracker::Camera &camera = *frame.camera;
        const cv::Mat *image = colorImage && !colorImage->isEmpty() ? &colorImage->getMat() : nullptr;
        // Without a picture every point is black, in one grey byte.
        const bool rgb = image && image->channels() > 1;
        for (const Eigen::Vector3f &p : source->positions) {
            Color color = {0, 0, 0, 0};
            Eigen::Vector2d pixel;
            if (!image || !camera.rayToPixel(p.cast<double>(), pixel) ||
                sampleColor(*image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), false, color) == 0) {
                color = {0, 0, 0, 0};
            }
            if (rgb) {
                colors.pushRgb(color[0], color[1], color[2]);
            } else {
                colors.pushGray(color[0]);
            }
        }
        if (debug) debug->publishPointCloud(frameSet.frameNumber, *source, &colors, 0);
    }

    void computeStereoDepth(tracker::FrameSet &frameSet) override {
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        frameSet.getTrackingFrames(frames);
        if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::create(parameters);
        depthFrameFactory->computeStereoDepth(frames);
    }

    void computeFeatureDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames,
        std::vector<tracker::Feature> &features) override {
        const TrackerParameters &tracker = parameters.tracker;
        if (!tracker.stereoDepthForTracks || trackingFrames.size() < 2) return;
        if (!tracker.useRectification && !tracker.inputsRectified) return;
        computeStereoDepth(frameSet);
        const std::shared_ptr<tracker::DepthFrame> depth =
            frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : trackingFrames.at(0)->depthFrame;
        // A pair the depth factory could not serve (no disparity-to-depth
        // matrix, no bitmap) has no depth frame: depths stay as they are.
        if (!depth) return;
        for (tracker::Feature &feature : features) {
            // Only this frame set's observations are at the map's pixels.
            if (!feature.isAlive()) continue;
            feature.depth = depth->getDistanceAt(Eigen::Vector2f(feature.point[0].x, feature.point[0].y));
        }
    }

    void computePointFeatures(const Eigen::Matrix4d &worldToCamera, FeaturePoint featurePoint,
        const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Frame *> &trackingFrames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &out) override {
        out.clear();
        if (!trackStore.empty()) {
            for (const auto &[trackId, observation] : trackStore.frame(0).observations) {
                if (observation.cameraIndex[0] != 0) continue;
                const Eigen::Vector2d &pixel = observation.camera[0].pixel;
                Eigen::Vector3d ray;
                if (!camera.pixelToRay(pixel, ray)) continue;
                Eigen::Vector3d X;
                if (!featurePoint(trackId, X)) continue;
                const Eigen::Vector3d inCamera = (worldToCamera * X.homogeneous()).head<3>();
                if (!(inCamera.norm() > 0)) continue;
                PointFeature feature;
                feature.id = trackId;
                feature.status = 1;
                feature.u = static_cast<float>(pixel.x());
                feature.v = static_cast<float>(pixel.y());
                feature.position = X;
                out.push_back(feature);
            }
        }
        // The hash map's order changes from process to process; outputs
        // should not.
        std::sort(out.begin(), out.end(), [](const PointFeature &a, const PointFeature &b) { return a.id < b.id; });
        if (debug) publishPointFeatures(worldToCamera, trackingFrames, frameSet, out);
    }

    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

private:
    // Fills `out` with the kept points of the scan, each moved with the
    // device's pose at its capture time and mapped by `target`.
    void compensateMotion(const VioAdapter &adapter, const util::LidarSample &sample,
        const Eigen::Matrix4d &lidarToImu, const Eigen::Matrix4d &target, util::PointCloud &out) {
        const bool normals = parameters.tracker.pointCloudNormalsEnabled;
        collectScanPoints(sample);
        if (work.empty()) return;
        std::stable_sort(work.begin(), work.end(),
            [](const LidarWorkRecord &a, const LidarWorkRecord &b) { return a.time < b.time; });
        placeScanPoints(adapter, lidarToImu, target, normals, out);
    }

    // The grid a scan's points are read in: ring k, column j at j * rings + k.
    struct ScanGrid {
        std::size_t rings;
        std::size_t columns;
        std::size_t stride;
    };

    // Fills `work` with the valid points of the scan within the distance
    // limits and outside the excluded sector, every stride-th column, with
    // their normals when those are on (points without one are left out).
    void collectScanPoints(const util::LidarSample &sample) {
        const TrackerParameters &tp = parameters.tracker;
        const VioParameters &o = parameters.odometry;
        const bool hesai = sample.kind == static_cast<int>(util::LidarModel::HESAI_PANDAR_XT_32);
        const bool normals = tp.pointCloudNormalsEnabled;
        // Refused when the handler is made, for engines with lidar input.
        if (normals && !hesai) util::fatal("Point cloud normal computation only supported for HESAI lidar.");
        const ExcludedSector sector = excludedSector(o.lidarExcludedSector);
        const float maxDistance = tp.stereoPointCloudMaxDepth;
        const float minDistance = tp.stereoPointCloudMinDepth;
        const float maxSquared = maxDistance * maxDistance;
        const float minSquared = minDistance * minDistance;
        const float neighbourSquared = tp.pointCloudNormalMaxDistance * tp.pointCloudNormalMaxDistance;
        const long long radius = tp.pointCloudNormalRadius;
        // A zero stride from configuration would never advance.
        const std::size_t stride = std::max<std::size_t>(1, o.lidarStride);
        const std::vector<util::LidarPoint> &points = sample.points;
        const std::size_t rings = hesai ? kHesaiRings : 1;
        const std::size_t columns = hesai ? kHesaiColumns : points.size();
        const ScanGrid grid{rings, columns, stride};

        work.clear();
        for (std::size_t k = 0; k < rings; ++k) {
            for (std::size_t j = 0; j < columns; j += stride) {
                const std::size_t index = j * rings + k;
                if (index >= points.size()) continue;
                const util::LidarPoint &point = points[index];
                // Damaged times would break the time order the poses are
                // taken in.
                if (!point.valid || !std::isfinite(point.time)) continue;
                const Eigen::Vector3f p(point.x, point.y, point.z);
                const float squared = p.squaredNorm();
                if (!std::isfinite(squared)) continue;
                if (maxDistance > 0 && squared > maxSquared) continue;
                if (minDistance > 0 && minSquared > squared) continue;
                if (sector.enabled && insideSector(sector, p, squared)) continue;
                Eigen::Vector3f normal = Eigen::Vector3f::Zero();
                if (normals && !scanPointNormal(points, grid, k, j, p, radius, neighbourSquared, normal)) continue;
                work.push_back({p, point.time, point.intensity, normal});
            }
        }
    }

    // The normal of point p at ring k, column j from its neighbours on the
    // grid closer than sqrt(neighbourSquared); false when they give none.
    bool scanPointNormal(const std::vector<util::LidarPoint> &points, const ScanGrid &grid, std::size_t k,
        std::size_t j, const Eigen::Vector3f &p, long long radius, float neighbourSquared, Eigen::Vector3f &normal) {
        const std::size_t rings = grid.rings;
        const std::size_t columns = grid.columns;
        const std::size_t stride = grid.stride;
        neighbourhood.assign(1, p);
        // The disc di^2 + dj^2 <= R^2 without its centre, clipped
        // to the grid (so that a large radius costs no more than
        // the grid).
        const long long ring = static_cast<long long>(k);
        const long long column = static_cast<long long>(j / stride);
        const long long columnSteps = static_cast<long long>((columns - 1) / stride);
        const long long diFirst = std::max(-radius, -ring);
        const long long diLast = std::min(radius, static_cast<long long>(rings) - 1 - ring);
        const long long djFirst = std::max(-radius, -column);
        const long long djLast = std::min(radius, columnSteps - column);
        for (long long di = diFirst; di <= diLast; ++di) {
            for (long long dj = djFirst; dj <= djLast; ++dj) {
                if ((di == 0 && dj == 0) || di * di + dj * dj > radius * radius) continue;
                const std::size_t neighbourIndex =
                    static_cast<std::size_t>(column + dj) * stride * rings + static_cast<std::size_t>(ring + di);
                if (neighbourIndex >= points.size()) continue;
                const util::LidarPoint &n = points[neighbourIndex];
                if (!n.valid) continue;
                const Eigen::Vector3f q(n.x, n.y, n.z);
                if ((q - p).squaredNorm() < neighbourSquared) neighbourhood.push_back(q);
            }
        }
        return util::estimatePointNormal(neighbourhood, p, normal);
    }

    // Moves the points of `work` (in time order) with the trail pose
    // interpolated at the middle of their bin of kPoseBinLength into `out`.
    void placeScanPoints(const VioAdapter &adapter, const Eigen::Matrix4d &lidarToImu, const Eigen::Matrix4d &target,
        bool normals, util::PointCloud &out) {
        const VioParameters &o = parameters.odometry;
        TrailBracket bracket;
        bracket.load(adapter, adapter.getPastFrameCount() - 1);
        double binStart = -std::numeric_limits<double>::infinity();
        double poseTime = 0;
        Eigen::Matrix4f M = Eigen::Matrix4f::Identity();
        for (const LidarWorkRecord &record : work) {
            if (record.time > binStart + kPoseBinLength) {
                binStart = record.time;
                poseTime = binStart + kPoseBinOffset;
                if (bracket.t0 > poseTime) continue;
                bool pastCurrent = false;
                while (poseTime > bracket.t1) {
                    if (bracket.older - 1 < 0) {
                        pastCurrent = true;
                        break;
                    }
                    bracket.load(adapter, bracket.older - 1);
                }
                if (pastCurrent) {
                    util::logWarn("Lidar times past current pose time");
                    break;
                }
                M = (target * bracket.imuToWorld(poseTime) * lidarToImu).cast<float>();
            }
            // Before the oldest trail pose in reach.
            if (bracket.t0 > poseTime) continue;
            out.positions.push_back(M.topLeftCorner<3, 3>() * record.position + M.topRightCorner<3, 1>());
            if (normals) out.normals.push_back(M.topLeftCorner<3, 3>() * record.normal);
            if (o.lidarIntensityColors) out.colors.pushGray(intensityGray(record.intensity));
        }
    }

    // Every point of the scan, valid or not, placed with the one trail pose
    // nearest to `time` (trail pose 0 for a time that is not positive).
    void publishRawScan(const VioAdapter &adapter, const util::LidarSample &sample, const Eigen::Matrix4d &lidarToImu,
        const Eigen::Matrix4d &target, double time, unsigned frameNumber) {
        const int c = time > 0 ? adapter.findTrailIndex(time) : 0;
        const Eigen::Matrix4f M =
            (target * util::poseToTransform(adapter.getTrailPosition(c), adapter.getTrailOrientation(c)) *
                lidarToImu)
                .cast<float>();
        clearCloud(cloud);
        const bool colors = parameters.odometry.lidarIntensityColors;
        for (const util::LidarPoint &point : sample.points) {
            cloud.positions.push_back(
                M.topLeftCorner<3, 3>() * Eigen::Vector3f(point.x, point.y, point.z) + M.topRightCorner<3, 1>());
            if (colors) cloud.colors.pushGray(intensityGray(point.intensity));
        }
        updateCentroid(cloud);
        debug->publishPointCloud(static_cast<int>(frameNumber), cloud, &cloud.colors, 1);
    }

    void publishPointFeatures(const Eigen::Matrix4d &worldToCamera, const std::vector<tracker::Frame *> &trackingFrames,
        const tracker::FrameSet &frameSet, const std::vector<PointFeature> &features) {
        cloud.positions.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        std::shared_ptr<const tracker::Camera> camera;
        const util::Bitmap *colorImage = nullptr;
        if (frameSet.images[0]) {
            camera = frameSet.images[0]->getFrameCamera();
            colorImage = colorImageOf(*frameSet.images[0]);
        } else {
            const tracker::Frame &frame = *trackingFrames.at(0);
            camera = frame.camera;
            colorImage = frame.bitmap.get();
        }
        Eigen::Vector3f sum = Eigen::Vector3f::Zero();
        for (const PointFeature &feature : features) {
            const Eigen::Vector3f p = (worldToCamera * feature.position.homogeneous()).head<3>().cast<float>();
            cloud.positions.push_back(p);
            sum += p;
        }
        cloud.centroid = cloud.positions.empty() ? Eigen::Vector3f::Zero()
                                                 : Eigen::Vector3f(sum / static_cast<float>(cloud.positions.size()));
        if (colorImage && !colorImage->isEmpty() && camera) {
            const cv::Mat &image = colorImage->getMat();
            for (const Eigen::Vector3f &p : cloud.positions) {
                Color color = {0, 0, 0, 0};
                Eigen::Vector2d pixel;
                if (!camera->rayToPixel(p.cast<double>(), pixel) ||
                    sampleColor(image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), true, color) == 0) {
                    color = {0, 0, 0, 0};
                }
                if (image.channels() > 1) {
                    cloud.colors.pushRgb(color[0], color[1], color[2]);
                } else {
                    cloud.colors.pushGray(color[0]);
                }
            }
        }
        debug->publishPointCloud(frameSet.frameNumber, cloud, &cloud.colors, 0);
    }

    const Parameters &parameters;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    DebugObserver *debug = nullptr;
    // Publication scratch of the lidar scans and the point features.
    util::PointCloud cloud;
    std::vector<tracker::Frame *> frames;
    // Lidar scratch: the kept points and one point's neighbourhood.
    std::vector<LidarWorkRecord> work;
    std::vector<Eigen::Vector3f> neighbourhood;
};

} // namespace

PointCloudHandler::~PointCloudHandler() = default;

void checkPointCloudSwitches(const Parameters &parameters) {
    const TrackerParameters &t = parameters.tracker;
    const bool rectified = t.useRectification || t.inputsRectified;
    const char *const rectify = " needs rectified images: set useRectification (or inputsRectified for images that "
                                "come rectified)";
    if (t.keyframeStereoDepth && !t.useStereo) {
        throw std::invalid_argument("keyframeStereoDepth needs a stereo pair: set useStereo");
    }
    if (t.keyframeStereoDepth && !rectified) throw std::invalid_argument(std::string("keyframeStereoDepth") + rectify);
    if (t.stereoDepthForTracks && !rectified) throw std::invalid_argument(std::string("stereoDepthForTracks") + rectify);
    if (parameters.slam.useSlam) return;
    if (t.keyframeStereoDepth) {
        throw std::invalid_argument("keyframeStereoDepth computes depth for SLAM key frames: set useSlam");
    }
    if (t.computeStereoPointCloud) {
        throw std::invalid_argument("computeStereoPointCloud makes the point clouds of SLAM key frames: set useSlam");
    }
}

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters &parameters) {
    if (parameters.odometry.useLidar && parameters.tracker.pointCloudNormalsEnabled) {
        for (const LidarCalibration &lidar : parameters.lidars) {
            if (lidar.model != static_cast<int>(util::LidarModel::HESAI_PANDAR_XT_32)) {
                throw std::invalid_argument("Point cloud normal computation only supported for HESAI lidar.");
            }
        }
    }
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

void projectMapPoints(PointCloudHandler::WorldToCamera worldToCamera,
    const std::vector<tracker::Frame *> &trackingFrames, const std::vector<Eigen::Vector3d> &mapPoints,
    std::vector<std::vector<tracker::Feature::Point>> &perFrame) {
    perFrame.resize(trackingFrames.size());
    for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
        const tracker::Frame &frame = *trackingFrames[i];
        std::vector<tracker::Feature::Point> &pixels = perFrame[i];
        pixels.clear();
        const Eigen::Matrix4d W = worldToCamera(frame.getImuToCamera());
        for (const Eigen::Vector3d &X : mapPoints) {
            const Eigen::Vector3d inCamera = (W * X.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            if (frame.camera->rayToPixel(inCamera, pixel)) {
                pixels.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            } else {
                pixels.push_back({-1.0f, -1.0f});
            }
        }
    }
}

} // namespace odometry
