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
        candidateStarts.clear();
        for (int id : mapPointIds) {
            const MapPoint &mapPoint = map.getMapPoint(id, true);
            if (!map.hasDescriptors(id) || !filter(mapPoint)) continue;
            const Eigen::Vector3d p = mapToCamera.transformPoint(mapPoint.position);
            const double squaredNorm = p.squaredNorm();
            if (squaredNorm < 1e-12) continue;
            const Eigen::Vector3d ray = p / std::sqrt(squaredNorm);
            Eigen::Vector2d uv;
            if (!sphereToSquare(ray, uv)) continue;
            grid.add(static_cast<float>(uv.x()), static_cast<float>(uv.y()), candidateIds.size());
            candidateIds.push_back(id);
            candidateRays.push_back(ray.cast<float>());
            // The descriptor pointers of every candidate, gathered once: a
            // candidate is usually compared with several features.
            candidateStarts.push_back(candidateDescriptors.size());
            for (const DescriptorObservation &observation : map.getDescriptors(id)) {
                candidateDescriptors.push_back(&observation);
            }
        }
        candidateStarts.push_back(candidateDescriptors.size());
        if (candidateIds.empty()) return matcher->getSortedMatches();

        grid.compact();
        const std::size_t descriptorBytes = map.getDescriptorSize();
        const std::size_t words = descriptorBytes / 8;
        const float limit = maxDistanceRatio * 8.0f * static_cast<float>(descriptorBytes);
        const float cosView = static_cast<float>(std::cos(descriptors->getMaxViewAngle() * DEGREES_TO_RADIANS));
        const float maxLogRatio = std::log(descriptors->getMaxScaleRatio());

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
            grid.getNearby(static_cast<float>(uv.x()), static_cast<float>(uv.y()), nearby);
            for (std::uint64_t item : nearby) {
                const std::size_t c = static_cast<std::size_t>(item);
                if (ray.dot(candidateRays[c].cast<double>()) < cosSearchAngle) continue;
                float best = std::numeric_limits<float>::infinity();
                for (std::size_t i = candidateStarts[c]; i < candidateStarts[c + 1]; ++i) {
                    const DescriptorObservation &stored = *candidateDescriptors[i];
                    for (std::size_t k = a; k < b; ++k) {
                        const DescriptorObservation *feature = keyPoints[k].observation;
                        if (!feature || !compatible(stored, *feature, maxLogRatio, cosView)) continue;
                        const float distance = descriptors->hammingDistance(stored.data(), feature->data(), words);
                        if (distance < best) best = distance;
                    }
                }
                if (best <= limit) matcher->add(cv::DMatch(static_cast<int>(a), candidateIds[c], -1, best));
            }
        }
        return unique ? matcher->getUniqueMatches() : matcher->getSortedMatches();
    }

    bool reservedCheck(const Map &, const KeyFrame &, const Camera &) final { return false; }

    cv::Mat renderReprojection(const cv::Mat &image) final { return image.clone(); }

private:
    // Scales: a logDistance of exactly -1 is unknown and passes. Directions:
    // pairs seen from more than the view angle apart are skipped, except
    // that an obtuse or zero dot product (a zero direction is unknown) is
    // compared.
    static bool compatible(const DescriptorObservation &a, const DescriptorObservation &b, float maxLogRatio,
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
    // Every candidate's descriptor observations, candidate after candidate;
    // candidateStarts has one entry more than there are candidates.
    std::vector<const DescriptorObservation *> candidateDescriptors;
    std::vector<std::size_t> candidateStarts;
    std::vector<std::uint64_t> nearby;
};

} // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
