#ifndef VELMORA_TRACKER_RANSAC_RANSAC_PIPELINE_HPP
#define VELMORA_TRACKER_RANSAC_RANSAC_PIPELINE_HPP

// Outlier rejection of feature tracks: once per frame set, checks that the
// motion of every track between the previous and the current frame set
// agrees with one rigid camera motion, and marks the observations that do
// not with TRACK_RANSAC_OUTLIER. It adds, removes and moves no track.
//
// Tracks are verified in groups: a stereo group per overlapping camera pair
// (tracks seen in both cameras in both frame sets), then a mono group per
// camera with the remaining tracks whose first observation lies there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class Frame;
struct OverlapRect;

class RansacPipeline {
public:
    enum class ModelKind : std::uint8_t {
        NO_MODEL = 0,
        ROTATION = 1,
        ABSOLUTE_POSE = 2,
        RELATIVE_POSE = 3,
        UPRIGHT_STEREO = 4,
    };

    struct Result {
        ModelKind modelKind = ModelKind::NO_MODEL;
        std::size_t inlierCount = 0;
        // Per correspondence of the group: 1 accepted, 4 rejected.
        std::vector<std::int32_t> mask;
    };

    // The parameters are referenced and must outlive the pipeline.
    // Constructing reseeds the calling thread's estimation generator with
    // ransacSeed.
    static std::unique_ptr<RansacPipeline> create(const odometry::Parameters &parameters);
    virtual ~RansacPipeline() = default;

    // previous and current are index-aligned (entry i is the same track before
    // and after this step's propagation); only current is written. Frame
    // lists are the tracking frames, indexed by Feature::cameraIndex. Only
    // camera and otherCamera of the overlaps are read. predictedPoses points
    // to two 4x4 camera-to-world matrices of the first tracking camera (at
    // the previous and at the current frame set, in a world whose z axis is
    // vertical), or is null; with uprightRansacEnabled they select the
    // upright stage for stereo groups that the absolute-pose stage does not
    // take. An index beyond a list throws std::out_of_range.
    virtual void rejectOutliers(const std::vector<Feature> &previous, std::vector<Feature> &current,
        const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::vector<OverlapRect> &overlaps, const Eigen::Matrix4d *predictedPoses) = 0;

    // The result of the last verified group.
    virtual const Result &getLastResult() const = 0;
};

} // namespace tracker

#endif
