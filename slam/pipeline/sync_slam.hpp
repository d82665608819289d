#ifndef VELMORA_SLAM_PIPELINE_SYNC_SLAM_HPP
#define VELMORA_SLAM_PIPELINE_SYNC_SLAM_HPP

// The synchronous SLAM pipeline: owns the SLAM map and every SLAM component
// and turns one key-frame candidate into one result per call. Per candidate:
// the pending key frame (after a restart of the odometry, without a link to
// the previous key frame or old tracks), its point cloud, with icpEnabled the
// ICP alignment to the previous key frame (icpRefineVio; used only where it
// agrees with the odometry's own uncertainty and only while the run's
// alignments agree as often as an ICP at least as accurate as the odometry
// would: icp_odometry_check.hpp), relocalisation when lost or
// the loop-closure search while tracking (visual proposals refined by ICP
// with icpRefineLoopClosure, as without ICP where that fails; ICP proximity
// detection with icpProximityDetection), tracking against the local map (a
// pose-only refinement after a used ICP alignment), the commit, multi-way
// registration after a loop closure (multiwayRegistrationOnLoopClosure),
// bundle adjustment, the decision on the previous key frame with map
// culling, the early-map re-orientation, the debug map for a debug publisher
// (when one is set), the result for odometry, with a mapper one mapping
// output, and the account of the work (slam_work_log.hpp: the engine's SLAM
// report, notes, debug checks).
//
// With aprilTagEnabled the candidate's AprilTags become landmark
// observations, and with useLandmarks the landmark localiser replaces
// relocalisation and the loop-closure search (landmark_localizer.hpp). With
// denseReconstruction every mapping output is offered to the dense
// reconstruction first, each result carries its newest mesh, and the final
// mesh is written after the pipeline's other components are gone.
//
// Created, driven and destroyed on one thread at a time (the SLAM stage's);
// nothing is locked.

#include "odometry/slam_records.hpp"

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class MapperOutputSink;

class SyncSlam {
public:
    // Runs shutdown() when nobody did; a failure is then logged, and kept in
    // the engine's SLAM report (the sink's) for the engine's owner to raise.
    virtual ~SyncSlam();
    // One candidate; `result` is reset and refilled. Always true. An input
    // without trail poses is a broken invariant (fatal "x:...").
    virtual bool process(Slam::Input &input, Slam::Result &result) = 0;
    // The SLAM worker's form of the same.
    void process(const std::shared_ptr<Slam::Input> &input, Slam::Result &result) { process(*input, result); }
    // The final passes (finalOptimizationRounds rounds of multi-way
    // registration with finalMultiwayRegistration, then a global bundle
    // adjustment with finalGlobalBundleAdjustment, when mapSavePath is set or
    // a mapper exists), the map saved to mapSavePath, the final mapping output
    // delivered and waited for, and the key-frame trajectory written to
    // keyFrameTrajectoryPath. Every step runs; a file that could not be
    // written is logged at once, kept in the SLAM report and then thrown as
    // std::runtime_error naming every such file. Runs once; later calls do
    // nothing.
    virtual void shutdown() = 0;

    // The parameters are referenced and must outlive the pipeline; the first
    // input's frame set sizes the feature detector and gives the IMU-to-camera
    // transform of the key-frame trajectory. The sink (may be null) is asked
    // whether mapping output is wanted: with a mapper callback or dense
    // reconstruction the pipeline makes a mapper, which hands the sink (when
    // it has a callback) one output per candidate and a final one at
    // shutdown; the sink must outlive the pipeline. The
    // publisher may be null. Throws std::invalid_argument for settings of
    // stages this build lacks and for mapLoadPath without fixedMap, the map
    // file's std::runtime_error when it cannot be read, std::invalid_argument
    // for a map made with another camera calibration
    // (map_calibration_check.hpp), std::runtime_error
    // "x:842 ..." for a loaded map with key frames but no map points or the
    // reverse, and std::out_of_range when the first frame set has no
    // tracking frames.
    static std::unique_ptr<SyncSlam> create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        MapperOutputSink *outputSink, DebugPublisher *publisher);
};

} // namespace slam

#endif
