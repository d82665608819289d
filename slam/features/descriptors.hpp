#ifndef VELMORA_SLAM_FEATURES_DESCRIPTORS_HPP
#define VELMORA_SLAM_FEATURES_DESCRIPTORS_HPP

// SLAM's own key points and binary descriptors: 256-bit ORB descriptors of
// FAST corners detected over an image pyramid (Detector), and the
// descriptor-space operations that map-point creation, reprojection search
// and re-recognition use (Hamming distance and brute-force matching).
//
// Key points are in image pixels of level 0. Descriptors are compared as
// whole 64-bit words of bytes: 4 words for the 32-byte ORB descriptors made
// here, 8 for the 64-byte descriptors of frame sets that carry their own.
//
// Every object is used by the one SLAM thread that owns it; scratch buffers
// are members that keep their capacity between calls.

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct SlamParameters;
struct TrackerParameters;
} // namespace odometry

namespace slam {

class Map;
struct KeyFrame;

// One key point after grouping: the detections of one corner on one or more
// pyramid levels.
struct MultiLevelKeyPoint {
    struct Level {
        // ORB descriptor computed on the detection's level.
        std::array<std::uint8_t, 32> descriptor = {};
        // Pyramid level of the detection, 0 = full resolution.
        int level = 0;
        // Orientation by intensity centroid, degrees in [0, 360).
        float angle = 0.0f;
    };

    // Level-0 pixels of the detection that created the record.
    Eigen::Vector2f pt = Eigen::Vector2f::Zero();
    // One entry per grouped detection, in detection order; never empty.
    std::vector<Level> levels;
};

class Descriptors {
public:
    class Detector {
    public:
        // Clears the output, detects, describes and groups the key points
        // of the image (CV_8UC1 of the size the detector was made for, else
        // cv::Exception); returns the number of pyramid levels processed.
        virtual std::size_t detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
        // The pyramid's debug view (ImagePyramid::renderLevels).
        virtual cv::Mat renderPyramid() const = 0;
        virtual ~Detector();
    };

    // Keeps a reference to the parameters, which must outlive the object.
    static std::unique_ptr<Descriptors> create(const odometry::SlamParameters &parameters);

    virtual ~Descriptors();

    // An ORB detector for images of width x height. The tracker parameters
    // give the FAST threshold; the detector keeps its own copies of them.
    virtual std::unique_ptr<Detector> createDetector(
        int width, int height, const odometry::TrackerParameters &tracker) = 0;

    // For every descriptor of every query key point (in order) the nearest
    // train descriptor (first minimum wins), whatever its distance; queryIdx
    // and trainIdx are the indices of the owning key points, so a key point
    // with several levels gives several matches. Empty when either side has
    // no descriptor.
    virtual void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &train,
        const std::vector<MultiLevelKeyPoint> &query, std::vector<cv::DMatch> &matches) = 0;

    // For each map point the key frame observes (its map-point list, in
    // order) that has descriptors: the candidate map point with the nearest
    // descriptor (over all descriptor pairs, first minimum wins), kept when
    // the distance is at most maxDistanceRatio x the descriptor's bits.
    // queryIdx is the key frame's map-point id, trainIdx the candidate's id.
    // The key frame's own map points may be candidates. Map lookups that miss
    // throw as the map does.
    virtual void matchMapPoints(const Map &map, const KeyFrame &keyFrame, const std::vector<int> &candidateIds,
        std::vector<cv::DMatch> &matches, float maxDistanceRatio) = 0;

    // Debug drawing hooks; this system draws nothing and returns the image.
    virtual cv::Mat renderKeyPoints(cv::Mat image, const std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
    virtual cv::Mat renderImage(cv::Mat image) = 0;

    // Differing bits of two descriptors of wordCount x 8 bytes. The bytes are
    // read one by one: the map stores descriptors at addresses that need not
    // be aligned for 64-bit words.
    virtual float hammingDistance(const std::uint8_t *a, const std::uint8_t *b, std::size_t wordCount) const = 0;
    // Degrees; 60. Descriptors seen from directions further apart are not
    // compared by reprojection search.
    virtual float getMaxViewAngle() const = 0;
    // Twice orbScaleFactor: the largest distance ratio at which two
    // descriptors of one point are still compared.
    virtual float getMaxScaleRatio() const = 0;
};

} // namespace slam

#endif
