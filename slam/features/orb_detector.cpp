#include "slam/features/orb_detector.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "slam/features/image_pyramid.hpp"
#include "slam/features/orb_pattern.hpp"
#include "tracker/track/feature_detector.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace slam {
namespace {

// Radius of the circular patch of the orientation (patch size 31).
constexpr int HALF_PATCH = 15;
// Margin of the key points, in level pixels.
constexpr int BORDER = 19;
constexpr float DEGREES_TO_RADIANS = 0.017453292f;

// Half-widths of the circular patch per row offset v = 0 ... 15, made
// symmetric under swapping rows and columns (entry 16 stays 0).
std::array<int, HALF_PATCH + 2> makeUmax() {
    std::array<int, HALF_PATCH + 2> umax = {};
    const int vmax = static_cast<int>(std::floor(HALF_PATCH * std::sqrt(2.0) / 2 + 1));
    const int vmin = static_cast<int>(std::ceil(HALF_PATCH * std::sqrt(2.0) / 2));
    const double squaredRadius = HALF_PATCH * HALF_PATCH;
    for (int v = 0; v <= vmax; ++v) umax[v] = static_cast<int>(std::lround(std::sqrt(squaredRadius - v * v)));
    for (int v = HALF_PATCH, v0 = 0; v >= vmin; --v) {
        while (umax[v0] == umax[v0 + 1]) ++v0;
        umax[v] = v0;
        ++v0;
    }
    return umax;
}

// Orientation in degrees of the intensity centroid of the circular patch
// around an interior pixel (at least HALF_PATCH from every side).
float intensityCentroidAngle(const cv::Mat &level, int x, int y, const std::array<int, HALF_PATCH + 2> &umax) {
    const std::uint8_t *center = level.ptr<std::uint8_t>(y) + x;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(level.step1());
    int m10 = 0, m01 = 0;
    for (int u = -HALF_PATCH; u <= HALF_PATCH; ++u) m10 += u * center[u];
    for (int v = 1; v <= HALF_PATCH; ++v) {
        int rowDifference = 0;
        const int d = umax[v];
        for (int u = -d; u <= d; ++u) {
            const int below = center[u + v * step];
            const int above = center[u - v * step];
            rowDifference += below - above;
            m10 += u * (below + above);
        }
        m01 += v * rowDifference;
    }
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// The sampling pattern as point columns: point 2i is the first point of pair
// i, point 2i + 1 its second point.
struct PatternPoints {
    std::array<double, 512> x;
    std::array<double, 512> y;
};

PatternPoints makePatternPoints() {
    PatternPoints points;
    const std::array<OrbPointPair, 256> &pattern = orbSamplingPattern();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        points.x[2 * i] = pattern[i][0];
        points.y[2 * i] = pattern[i][1];
        points.x[2 * i + 1] = pattern[i][2];
        points.y[2 * i + 1] = pattern[i][3];
    }
    return points;
}

// The pattern pairs read at rotated offsets from the key point. Offsets are
// formed in double and truncated after adding 0.5 (-1.7 gives -1): stored
// maps hold descriptors made this way. All offsets are formed first, in one
// loop the compiler can vectorise, then compared.
void describe(const cv::Mat &blurred, const cv::KeyPoint &keyPoint, std::array<int, 512> &offsets, std::uint8_t *out) {
    static const PatternPoints points = makePatternPoints();
    const float angle = keyPoint.angle * DEGREES_TO_RADIANS;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const int x = static_cast<int>(keyPoint.pt.x + 0.5);
    const int y = static_cast<int>(keyPoint.pt.y + 0.5);
    const std::uint8_t *center = blurred.ptr<std::uint8_t>(y) + x;
    const int step = static_cast<int>(blurred.step1());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const int row = static_cast<int>(points.x[i] * s + points.y[i] * c + 0.5);
        const int column = static_cast<int>(points.x[i] * c - points.y[i] * s + 0.5);
        offsets[i] = row * step + column;
    }
    for (int byte = 0; byte < 32; ++byte) {
        unsigned value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const int pair = 8 * byte + bit;
            value |= static_cast<unsigned>(center[offsets[2 * pair]] < center[offsets[2 * pair + 1]]) << bit;
        }
        out[byte] = static_cast<std::uint8_t>(value);
    }
}

class OrbDetector : public Descriptors::Detector {
public:
    OrbDetector(int width, int height, const odometry::TrackerParameters &tracker,
        const odometry::SlamParameters &parameters)
        : parameters(&parameters), pyramid(ImagePyramid::create(width, height, parameters)), umax(makeUmax()) {
        const std::size_t levelCount = pyramid->levelCount();
        const std::vector<int> quotas = orb::levelQuotas(*pyramid, parameters.orbFeatureCount);
        odometry::TrackerParameters levelTemplate = tracker;
        levelTemplate.minFeatureDistance = static_cast<double>(parameters.orbMinDistance);
        // Sized before any detector exists: each detector keeps a reference
        // to its level's copy.
        levelParameters.assign(levelCount, levelTemplate);
        detectors.resize(levelCount);
        levelBitmaps.resize(levelCount);
        for (std::size_t l = levelCount; l-- > 0;) {
            const cv::Mat &level = pyramid->getLevel(l);
            levelParameters[l].maxTracks = quotas[l];
            detectors[l] = tracker::FeatureDetector::createCustomFast(
                level.cols, level.rows, levelParameters[l], nullptr, 0);
            // The pyramid never reallocates its levels, so the references
            // stay good for the detector's life.
            levelBitmaps[l] = util::Bitmap::createReferenceToData(level.cols, level.rows, 1,
                util::DataType::UINT8, const_cast<std::uint8_t *>(level.ptr<std::uint8_t>()),
                static_cast<int>(level.step));
        }
    }

    std::size_t detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &keyPoints) final {
        pyramid->compute(image);
        keyPoints.clear();
        const std::size_t levelCount = pyramid->levelCount();
        for (std::size_t l = 0; l < levelCount; ++l) {
            const cv::Mat &level = pyramid->getLevel(l);
            const int octave = static_cast<int>(l);
            const int minDistance = orb::minCornerDistance(level.rows, levelParameters[l].minFeatureDistance);
            detectors[l]->detect(*levelBitmaps[l], corners, noCorners, minDistance, nullptr);

            levelKeyPoints.clear();
            for (const tracker::Feature::Point &corner : corners) {
                if (!orb::isInsideBorder(corner.x, corner.y, level.cols, level.rows)) continue;
                const float angle = intensityCentroidAngle(level, static_cast<int>(corner.x + 0.5),
                    static_cast<int>(corner.y + 0.5), umax);
                levelKeyPoints.emplace_back(cv::Point2f(corner.x, corner.y), 0.0f, angle, 0.0f, octave, -1);
            }

            cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
            described.resize(levelKeyPoints.size());
            for (std::size_t i = 0; i < levelKeyPoints.size(); ++i) {
                OrbLevelKeyPoint &out = described[i];
                out.keyPoint = levelKeyPoints[i];
                describe(blurred, levelKeyPoints[i], offsets, out.descriptor.data());
                out.keyPoint.pt = orb::levelToImage(out.keyPoint.pt, level.size(), image.size());
            }
            orb::groupKeyPoints(described, parameters->orbMergeRadius, keyPoints);
        }
        return levelCount;
    }

    cv::Mat renderPyramid() const final { return pyramid->renderLevels(); }

private:
    const odometry::SlamParameters *parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<std::shared_ptr<tracker::FeatureDetector>> detectors;
    std::vector<odometry::TrackerParameters> levelParameters;
    std::array<int, HALF_PATCH + 2> umax;
    // The level's pixels as the tracker's detector takes them.
    std::vector<std::unique_ptr<util::Bitmap>> levelBitmaps;
    cv::Mat blurred;
    std::vector<tracker::Feature::Point> corners;
    // Always empty: the levels are detected from scratch.
    const std::vector<tracker::Feature::Point> noCorners;
    std::vector<cv::KeyPoint> levelKeyPoints;
    std::vector<OrbLevelKeyPoint> described;
    // Sample offsets of one key point in the blurred level.
    std::array<int, 512> offsets;
};

} // namespace

std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height,
    const odometry::TrackerParameters &tracker, const odometry::SlamParameters &parameters) {
    return std::make_unique<OrbDetector>(width, height, tracker, parameters);
}

namespace orb {

std::vector<int> levelQuotas(const ImagePyramid &pyramid, unsigned featureCount) {
    const std::size_t levelCount = pyramid.levelCount();
    std::vector<int> quotas(levelCount, 0);
    if (levelCount == 0) return quotas;
    // Counted wide: the levels of a very large image hold more pixels than
    // an int counts.
    long long pixels = 0;
    for (std::size_t l = 0; l < levelCount; ++l) {
        pixels += static_cast<long long>(pyramid.getLevel(l).rows) * pyramid.getLevel(l).cols;
    }
    const float factor = static_cast<float>(featureCount) / static_cast<float>(pixels);
    long long taken = 0;
    for (std::size_t l = levelCount - 1; l >= 1; --l) {
        const cv::Mat &level = pyramid.getLevel(l);
        quotas[l] = static_cast<int>(static_cast<float>(level.cols) * factor * static_cast<float>(level.rows));
        taken += quotas[l];
    }
    quotas[0] = static_cast<int>(std::min<long long>(static_cast<long long>(featureCount) - taken, INT_MAX));
    return quotas;
}

int minCornerDistance(int rows, double relativeDistance) {
    // Compared before the cast: a configured fraction that is NaN or far too
    // large must not reach an out-of-range float-to-int conversion.
    const double distance = rows * relativeDistance + 0.5;
    if (!(distance >= 2.0)) return 2;
    if (distance >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(distance);
}

bool isInsideBorder(float x, float y, int cols, int rows) {
    const int ix = static_cast<int>(x + 0.5);
    const int iy = static_cast<int>(y + 0.5);
    return ix >= BORDER && ix < cols - BORDER && iy >= BORDER && iy < rows - BORDER;
}

cv::Point2f levelToImage(const cv::Point2f &levelPoint, const cv::Size &levelSize, const cv::Size &imageSize) {
    const double sx = static_cast<double>(imageSize.width) / levelSize.width;
    const double sy = static_cast<double>(imageSize.height) / levelSize.height;
    return cv::Point2f(static_cast<float>((levelPoint.x + 0.5) * sx - 0.5),
        static_cast<float>((levelPoint.y + 0.5) * sy - 0.5));
}

void groupKeyPoints(const std::vector<OrbLevelKeyPoint> &keyPoints, float mergeRadius,
    std::vector<MultiLevelKeyPoint> &output) {
    const float squaredRadius = mergeRadius > 0 ? mergeRadius * mergeRadius : 0.0f;
    for (const OrbLevelKeyPoint &detection : keyPoints) {
        const Eigen::Vector2f position(detection.keyPoint.pt.x, detection.keyPoint.pt.y);
        const MultiLevelKeyPoint::Level level{detection.descriptor, detection.keyPoint.octave, detection.keyPoint.angle};
        if (squaredRadius > 0) {
            float nearest = 1e10f;
            std::size_t nearestIndex = output.size();
            for (std::size_t i = 0; i < output.size(); ++i) {
                const float distance = (output[i].pt - position).squaredNorm();
                if (distance < nearest) {
                    nearest = distance;
                    nearestIndex = i;
                }
            }
            if (nearestIndex < output.size() && nearest < squaredRadius) {
                output[nearestIndex].levels.push_back(level);
                continue;
            }
        }
        MultiLevelKeyPoint &added = output.emplace_back();
        added.pt = position;
        added.levels.push_back(level);
    }
}

} // namespace orb
} // namespace slam
