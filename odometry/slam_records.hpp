#ifndef VELMORA_ODOMETRY_SLAM_RECORDS_HPP
#define VELMORA_ODOMETRY_SLAM_RECORDS_HPP

// The contract between odometry and the SLAM stage: the key-frame candidate
// odometry hands over (Slam::Input), what SLAM hands back (Slam::Result), the
// handle through which a result arrives (Slam::AsyncResult), the stage's
// abstract interface, and the debug sink (DebugPublisher) that odometry's
// debug connection supplies and the SLAM components call. Beside them, the
// odometry side's view of an applied result (MapPointIndex, SlamFrameMatch),
// which the SLAM hand-over builds and the visual update reads.
//
// These live below the SLAM layer because odometry fills the input, reads the
// result and hands the publisher over; the SLAM stage implements Slam.
//
// Both records are plain structures taken from pools and shared through
// shared pointers: the producer fills one completely before handing it on and
// the consumer only reads it. A fresh record is all zero (empty lists, no
// frame set or mesh, an invalid constraint, flags false).

#include "codegen/parameters.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/external_pose_constraint.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracking/stereo_track_descriptor_store.hpp"

#include <absl/container/flat_hash_map.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

// The SLAM stage as odometry sees it: one input per key-frame candidate, a
// handle per input through which its result arrives later.
class Slam {
public:
    struct Input {
        // One pose of the odometry camera trail.
        struct TrailPose {
            // Odometry world into the primary tracking camera (column-major):
            // imuToCamera times the inverse of the filter's IMU pose.
            Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Zero();
            // Uncertainty added by the motion from this pose to the next
            // older one: the entries from the newest up to (not including)
            // pose k sum to the conditional covariance of the newest pose
            // given pose k, laid out as left 3x3 s I (s the Frobenius norm of
            // its orientation block), right 3x3 its position block;
            // column-major, all zero for the oldest entry. Physical units
            // (square metres, squared quaternion components), not the
            // filter's held ones multiplied by its covariance scale.
            Eigen::Matrix<double, 3, 6> motionUncertainty = Eigen::Matrix<double, 3, 6>::Zero();
            // Seconds.
            double time = 0.0;
            int frameId = 0;
        };

        std::shared_ptr<const tracker::FrameSet> frameSet;
        // The tracker's tracks of the candidate frame. `depth` carries the
        // distance of the filter's point of the track from the camera centre,
        // metres (written by the hand-over; -1 when unknown).
        std::vector<tracker::Feature> features;
        // One view record per entry of features (or none at all).
        StereoTrackDescriptorStore descriptors;
        // Newest first; entry 0 is normally the candidate's own pose.
        std::vector<TrailPose> poseTrail;
        // Lidar points assigned to the candidate; empty without lidar.
        util::PointCloud pointCloud;
        // At the time of poseTrail entry 0; invalid when none was available.
        odometry::ExternalPoseConstraint externalPoseConstraint;
        // The odometry pose was already aligned to an external pose.
        bool externalPoseAligned = false;
        // The odometry was restarted (a reset of its back end) since the
        // previous input: its track ids start over and its trail does not
        // reach back to the previous key frame.
        bool odometryRestarted = false;
        int frameNumber = 0;
    };

    struct Result {
        struct MapPoint {
            int id = 0;
            // The odometry track that created the point, -1 for none.
            int trackId = 0;
            // Map frame, metres.
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            // (index into keyFrames, index into that key frame's observations).
            std::vector<std::pair<std::uint64_t, std::uint64_t>> observations;
        };

        struct KeyFrame {
            struct Observation {
                // Index into mapPoints.
                std::uint64_t mapPointIndex = 0;
                // The observing key point in normalized image coordinates of
                // its camera.
                float x = 0.0f;
                float y = 0.0f;
            };

            double time = 0.0;
            int frameId = 0;
            // Map into camera: the inverse of the key frame's map-frame pose.
            Eigen::Matrix4d pose = Eigen::Matrix4d::Zero();
            std::vector<Observation> observations;
        };

        // Localisation state after this candidate.
        bool state = false;
        std::vector<MapPoint> mapPoints;
        // Newest first, at most 5.
        std::vector<KeyFrame> keyFrames;
        // The newest textured mesh of dense reconstruction, carried without
        // its type (odometry never inspects it); empty without reconstruction.
        std::shared_ptr<const void> mesh;
        // ICP corrected the new key frame's pose in this step.
        bool icpUpdated = false;
    };

    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;
    };

    virtual ~Slam() = default;
    // The SLAM factory of a back end that has no SLAM stage: no object when
    // SLAM is off; asking for SLAM there is a fatal error ("Not built with
    // support"), which engine building refuses long before.
    static std::unique_ptr<Slam> createUnsupported(const odometry::Parameters &parameters);
    // Hands one candidate over; its result arrives through the handle.
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;
    // Not owned; may be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// A debugging and visualisation sink for the SLAM pipeline's internals. The
// engine calls it but ships no implementation: a tool outside supplies one
// through odometry's debug connection. Components skip every call while no
// publisher is set and rely on nothing a publisher returns except its answer
// to isImageEnabled. Matrices are 4x4 homogeneous key-frame-to-map (or
// object-to-map) transforms.
//
// Image channels and loop-closure status codes: the enumerations below.
class DebugPublisher {
public:
    // The image channels, by the stage that draws them.
    enum ImageChannel : int {
        PYRAMID_CHANNEL = 0,
        KEY_POINT_CHANNEL = 1,
        TRIANGULATION_CHANNEL = 2,
        // Map-point creation's reprojection search.
        REPROJECTION_CHANNEL = 3,
        RE_RECOGNITION_CHANNEL = 4,
        POSE_OPTIMIZATION_CHANNEL = 5,
        // Single-shot localisation.
        LOCALIZATION_CHANNEL = 6,
    };

    // Loop-closure status codes.
    enum LoopClosureStatus : int {
        LOOP_CLOSURE_SEARCH_STARTS = 0,
        // Re-recognition found no candidate map points.
        STATUS_NO_CANDIDATES = 1,
        STATUS_FEW_DESCRIPTOR_MATCHES = 2,
        // Too few matches after the reprojection search.
        STATUS_FEW_REPROJECTION_MATCHES = 3,
        // Too few inliers after the second verification.
        STATUS_FEW_INLIERS = 4,
        // No key frame shares enough matches.
        STATUS_FEW_VOTES = 5,
        // The optimiser rejected the loop closure.
        LOOP_CLOSURE_REJECTED = 6,
        LOOP_CLOSURE_APPLIED = 7,
    };

    // One entry of the loop-closure statistics list. Nothing in the engine
    // adds entries; the list exists for the publisher's own use.
    struct LoopClosureStatsEntry {
        Eigen::Vector3d first = Eigen::Vector3d::Zero();
        Eigen::Vector3d second = Eigen::Vector3d::Zero();
    };

    // Counts of the latest loop-closure attempt, filled by re-recognition and
    // the loop-closure optimiser.
    struct CurrentLoopClosureStats {
        // Map points of the current key frame that have descriptors.
        std::uint64_t keyFrameMapPoints = 0;
        std::uint64_t candidates = 0;
        std::uint64_t descriptorMatches = 0;
        std::uint64_t firstVerificationMatches = 0;
        std::uint64_t reprojectionMatches = 0;
        // Matches shared with the recognised key frame.
        std::uint64_t recognizedKeyFrameVotes = 0;
        std::uint64_t secondVerificationMatches = 0;
        // Metres between the current and the recognised key frame.
        double keyFrameDistance = 0.0;
        // Copied from the first verification's result.
        std::array<bool, 2> verificationFlags = {false, false};
        bool optimizationAttempted = false;
        // Key frames in the loop-closure chain.
        std::uint64_t chainLength = 0;
        bool optimizerFailed = false;
        // A pose-graph residual exceeded its threshold.
        bool odometryLinksInvalid = false;
        // Degrees.
        double largestTiltChange = 0.0;
        bool loopClosureApplied = false;
        // Not touched by the engine.
        std::shared_ptr<void> reserved;
        std::vector<LoopClosureStatsEntry> entries;
    };

    // One match of a loop-closure verification as it is drawn: the older
    // point, the current point, the older point moved by the estimate.
    struct VerificationMatch {
        Eigen::Vector3f older = Eigen::Vector3f::Zero();
        Eigen::Vector3f current = Eigen::Vector3f::Zero();
        Eigen::Vector3f moved = Eigen::Vector3f::Zero();
        bool inlier = false;
    };

    // Flags of a key frame as drawn (11 bits).
    using KeyFrameFlags = std::bitset<11>;

    virtual ~DebugPublisher() = default;

    virtual bool isImageEnabled(int channel) = 0;
    virtual void beginMap() = 0;
    virtual void publishMapPoint(int id, const Eigen::Vector3d &position, int &flags) = 0;
    virtual void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose, KeyFrameFlags &flags) = 0;
    // kind 0: odometry link to the previous key frame, 1 co-visibility,
    // 2 re-recognition.
    virtual void publishKeyFrameLink(int firstId, int secondId, int kind) = 0;
    virtual void publishPointCloud(int keyFrameId, std::shared_ptr<const util::PointCloud> pointCloud) = 0;
    // Never called by the engine.
    virtual void publishReserved() = 0;
    // ICP alignments: success, the initial, aligned and base poses, and the
    // two clouds.
    virtual void publishOdometryIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) = 0;
    virtual void publishLoopClosureIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) = 0;
    virtual void publishProximityIcp(bool success, const Eigen::Matrix4d &initial, const Eigen::Matrix4d &aligned,
        const Eigen::Matrix4d &base, std::shared_ptr<const util::PointCloud> first,
        std::shared_ptr<const util::PointCloud> second) = 0;
    virtual void publishLoopClosureStatsEntry(const LoopClosureStatsEntry &entry, const Eigen::Vector3d &first,
        const Eigen::Vector3d &second, float value, int count, bool flag) = 0;
    virtual void publishLoopClosureLink(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double weight) = 0;
    virtual void publishReRecognition(const std::vector<VerificationMatch> &matches) = 0;
    virtual void setLoopClosureStatus(int code) = 0;
    // A key frame's external pose constraint and the key frame's pose.
    virtual void publishKeyFramePrior(const Eigen::Vector3d &position, bool hasOrientation,
        const Eigen::Quaterniond &orientation, const Eigen::Matrix4f &transform, const Eigen::Matrix4d &pose) = 0;
    virtual void publishLandmark(const Eigen::Matrix4d &pose) = 0;
    virtual void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &pose) = 0;
    virtual void publishImage(int channel, const cv::Mat &image) = 0;
    virtual void endMap() = 0;
};

} // namespace slam

namespace odometry {

// Track id -> index of the track's map point in the hand-over's list.
using MapPointIndex = absl::flat_hash_map<int, std::size_t>;

// One key frame of a SLAM result that is still in the track store's window.
struct SlamFrameMatch {
    int trackStoreIndex = 0;
    // Into the result's keyFrames.
    std::uint64_t resultIndex = 0;
    int frameId = 0;
};

} // namespace odometry

#endif
