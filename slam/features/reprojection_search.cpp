#include "slam/features/reprojection_search.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bucket_grid.hpp"
#include "core/util/logging.hpp"
#include "core/util/unique_matcher.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/map/map.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace slam {

ReprojectionSearch::~ReprojectionSearch() = default;

bool sphereToSquare(const Eigen::Vector3d &ray, Eigen::Vector2d &uv) {
    const double denominator = 1.0 + ray.z();
    if (denominator < 1e-6) return false;
    const double u = (ray.x() / denominator + 1.0) * 0.5;
    const double v = (ray.y() / denominator + 1.0) * 0.5;
    // Written so that NaN fails as well.
    if (!(u >= 0.0 && v >= 0.0 && u < 1.0 && v < 1.0)) return false;
    uv = Eigen::Vector2d(u, v);
    return true;
}

namespace {

constexpr double DEGREES_TO_RADIANS = M_PI / 180.0;

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::SlamParameters &parameters)
        : cosSearchAngle(std::cos(static_cast<double>(parameters.reprojectionSearchAngle) * DEGREES_TO_RADIANS)),
          maxDistanceRatio(parameters.reprojectionSearchRatio),
          descriptors(Descriptors::create(parameters)),
          matcher(util::UniqueMatcher::create()) {}

    const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame,
        const Camera &camera, const std::vector<int> &mapPointIds,
        const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
        const std::function<bool(const MapPoint &)> &filter, bool unique) final {
        if (!filter) throw std::bad_function_call();
        VELMORA_ASSERT(camera.model != nullptr);
        matcher->clear();
        if (mapPointIds.empty()) return matcher->getSortedMatches();

        // Map coordinates into this camera's.
        const util::SE3 mapToCamera = camera.keyFrameToCamera * keyFrame.pose.inverse();
        // Half the sine of the search angle: a match lies well inside the
        // four cells a query reads (20 x 20 cells at most).
        grid.reset(1, 1, static_cast<float>(0.5 * std::sqrt(1.0 - cosSearchAngle * cosSearchAngle)));
        candidateIds.clear();
        candidateRays.clear();
        candidateDescriptors.clear();
        candidateBytes.clear();
        candidateStarts.clear();
        const std::size_t descriptorBytes = map.getDescriptorSize();
        for (int id : mapPointIds) {
            const MapPoint &mapPoint = map.getMapPoint(id, true);
            // The geometric tests first: they are cheap, and they drop the
            // points behind the camera before the table lookups.
            const Eigen::Vector3d p = mapToCamera.transformPoint(mapPoint.position);
            const double squaredNorm = p.squaredNorm();
            if (squaredNorm < 1e-12) continue;
            const Eigen::Vector3d ray = p / std::sqrt(squaredNorm);
            Eigen::Vector2d uv;
            if (!sphereToSquare(ray, uv)) continue;
            // One lookup serves as the test for descriptors and the walk
            // through them.
            const auto pointDescriptors = map.getDescriptors(id);
            if (pointDescriptors.empty() || !filter(mapPoint)) continue;
            grid.add(static_cast<float>(uv.x()), static_cast<float>(uv.y()), candidateIds.size());
            candidateIds.push_back(id);
            candidateRays.push_back(ray.cast<float>());
            // Every candidate's descriptors copied once into consecutive
            // memory: a candidate is usually compared with several features.
            candidateStarts.push_back(candidateDescriptors.size());
            for (const DescriptorObservation &observation : pointDescriptors) {
                candidateDescriptors.push_back(static_cast<const DescriptorObservationBase &>(observation));
                candidateBytes.insert(candidateBytes.end(), observation.data(), observation.data() + descriptorBytes);
            }
        }
        candidateStarts.push_back(candidateDescriptors.size());
        if (candidateIds.empty()) return matcher->getSortedMatches();

        grid.compact();
        // The rays again in the grid's item order, so that the rays of one
        // cell are read from consecutive memory.
        const std::size_t itemCount = grid.itemCount();
        const std::uint64_t *items = grid.getCellItems(0).first;
        rayX.resize(itemCount);
        rayY.resize(itemCount);
        rayZ.resize(itemCount);
        for (std::size_t k = 0; k < itemCount; ++k) {
            const Eigen::Vector3f &candidateRay = candidateRays[static_cast<std::size_t>(items[k])];
            rayX[k] = candidateRay.x();
            rayY[k] = candidateRay.y();
            rayZ[k] = candidateRay.z();
        }
        const float limit = maxDistanceRatio * 8.0f * static_cast<float>(descriptorBytes);
        const float cosView = static_cast<float>(std::cos(descriptors->getMaxViewAngle() * DEGREES_TO_RADIANS));
        const float maxLogRatio = std::log(descriptors->getMaxScaleRatio());

        // A single-precision test first skips most of the candidates a query
        // reads; its error is below 1e-6 for unit rays, far inside the
        // margin, so the double-precision test alone decides.
        const float roughCosSearchAngle = static_cast<float>(cosSearchAngle) - 1e-5f;
        const float *xs = rayX.data();
        const float *ys = rayY.data();
        const float *zs = rayZ.data();
        const std::size_t count = keyPoints.size();
        for (std::size_t a = 0, b = 0; a < count; a = b) {
            b = a + 1;
            while (b < count && keyPoints[b].groupId == keyPoints[a].groupId) ++b;
            if (!keyPoints[a].observation) continue;
            Eigen::Vector2f modelPixel;
            Eigen::Vector3d ray;
            Eigen::Vector2d uv;
            if (!camera.model->imageToModelPixel(keyPoints[a].pixel, modelPixel)) continue;
            if (!camera.model->pixelToRay(modelPixel, ray)) continue;
            if (!sphereToSquare(ray, uv)) continue;
            const float fx = static_cast<float>(ray.x());
            const float fy = static_cast<float>(ray.y());
            const float fz = static_cast<float>(ray.z());
            // The four cells around the nearest grid corner, in the grid's
            // order.
            for (const std::int32_t cell : grid.getNearbyCells(static_cast<float>(uv.x()), static_cast<float>(uv.y()))) {
                if (cell < 0) continue;
                const auto [cellBegin, cellEnd] = grid.getCellItems(static_cast<std::size_t>(cell));
                const std::size_t kEnd = static_cast<std::size_t>(cellEnd - items);
                for (std::size_t k = static_cast<std::size_t>(cellBegin - items); k < kEnd; ++k) {
                    if (fx * xs[k] + fy * ys[k] + fz * zs[k] < roughCosSearchAngle) continue;
                    const double dot = ray.x() * xs[k] + ray.y() * ys[k] + ray.z() * zs[k];
                    if (dot < cosSearchAngle) continue;
                    matchCandidate(keyPoints, a, b, static_cast<std::size_t>(items[k]), descriptorBytes, limit,
                        cosView, maxLogRatio);
                }
            }
        }
        return unique ? matcher->getUniqueMatches() : matcher->getSortedMatches();
    }

    bool reservedCheck(const Map &, const KeyFrame &, const Camera &) final { return false; }

    cv::Mat renderReprojection(const cv::Mat &image) final { return image.clone(); }

private:
    // Adds the match of the run [a, b) with candidate c: the smallest
    // distance over the compatible descriptor pairs, when within the limit.
    void matchCandidate(const std::vector<KeyPointWithDescriptorObservation> &keyPoints, std::size_t a,
        std::size_t b, std::size_t c, std::size_t descriptorBytes, float limit, float cosView, float maxLogRatio) {
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t i = candidateStarts[c]; i < candidateStarts[c + 1]; ++i) {
            const DescriptorObservationBase &stored = candidateDescriptors[i];
            const std::uint8_t *storedBytes = candidateBytes.data() + i * descriptorBytes;
            for (std::size_t k = a; k < b; ++k) {
                const DescriptorObservation *feature = keyPoints[k].observation;
                if (!feature || !compatible(stored, *feature, maxLogRatio, cosView)) continue;
                const float distance = descriptors->hammingDistance(storedBytes, feature->data(), descriptorBytes / 8);
                if (distance < best) best = distance;
            }
        }
        if (best <= limit) matcher->add(cv::DMatch(static_cast<int>(a), candidateIds[c], -1, best));
    }

    // Scales: a logDistance of exactly -1 is unknown and passes. Directions:
    // pairs seen from more than the view angle apart are skipped, except
    // that an obtuse or zero dot product (a zero direction is unknown) is
    // compared.
    static bool compatible(const DescriptorObservationBase &a, const DescriptorObservationBase &b, float maxLogRatio,
        float cosView) {
        if (a.logDistance != -1.0f && b.logDistance != -1.0f && std::fabs(a.logDistance - b.logDistance) > maxLogRatio) {
            return false;
        }
        const float dot = a.viewDirection[0] * b.viewDirection[0] + a.viewDirection[1] * b.viewDirection[1]
            + a.viewDirection[2] * b.viewDirection[2];
        return !(dot > 0.0f && dot < cosView);
    }

    const double cosSearchAngle;
    const float maxDistanceRatio;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<util::UniqueMatcher> matcher;
    util::BucketGrid grid;
    std::vector<int> candidateIds;
    std::vector<Eigen::Vector3f> candidateRays;
    // Every candidate's descriptor observations (their scales and directions,
    // and their bytes at the map's width), candidate after candidate;
    // candidateStarts has one entry more than there are candidates.
    std::vector<DescriptorObservationBase> candidateDescriptors;
    std::vector<std::uint8_t> candidateBytes;
    std::vector<std::size_t> candidateStarts;
    // Candidate rays in the grid's item order, one array per coordinate.
    std::vector<float> rayX, rayY, rayZ;
};

} // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
