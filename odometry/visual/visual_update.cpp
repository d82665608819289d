#include "odometry/visual/visual_update.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/visual_jacobian.hpp"
#include "theia/random.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/tracking/shuffle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace odometry {
namespace {

using Statistics = VisualUpdate::Statistics;

constexpr int kScoreShuffle = 0;
constexpr int kScoreWithMotion = 1;
constexpr int kScoreOnly = 2;

// The gate's verdicts (EKF::computeVisualUpdate); FAILED stands for a track
// whose triangulation or Jacobian failed before the gate.
constexpr int kGatePassed = 0;
constexpr int kGateFailed = 1;
constexpr int kGateRms = 2;
constexpr int kGateChiSquare = 3;

// slamFeedbackMode's positions.
constexpr int kFeedbackPoints = 1;
constexpr int kFeedbackPointsStacked = 2;
constexpr int kFeedbackStateTracks = 4;
constexpr int kFeedbackPoses = 5;
constexpr int kFeedbackIcpPoses = 6;

[[noreturn]] void throwBadFeedbackIterations(int iterations) {
    throw std::invalid_argument(
        "slamFeedbackIterations must be at least 1 (it is " + std::to_string(iterations) + ")");
}

// Output point statuses.
constexpr int kPointTriangulated = 1;
constexpr int kPointStateTrack = 2;
constexpr int kPointSlam = 3;
constexpr int kPointRejected = 4;

// An update sequence of the filter that ends however its scope does.
class UpdateSequenceScope {
public:
    explicit UpdateSequenceScope(EKF &filter) : filter(filter) { filter.beginUpdateSequence(); }
    ~UpdateSequenceScope() { filter.endUpdateSequence(); }
    UpdateSequenceScope(const UpdateSequenceScope &) = delete;
    UpdateSequenceScope &operator=(const UpdateSequenceScope &) = delete;

private:
    EKF &filter;
};

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// One call of the visual update: its arguments and what its steps share.
struct UpdateCall {
    EKF &filter;
    TrackStore &store;
    const VioAdapter &adapter;
    const std::vector<tracker::Frame *> &trackingFrames;
    const std::vector<tracker::Feature> &features;
    const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints;
    const MapPointIndex &slamPoints;
    std::vector<PointFeature> &outputPoints;
    bool fullUpdate;
    bool allowStateTracks;
    VisualUpdateStats &stats;
    FrameVisualization *visualization;
    // Known points go with a loaded map that stays fixed.
    bool slamKnownPoints = false;
    // trackFrameSelection.
    int mode = 0;
    // The gate widens after each rejection.
    double gateNoiseStd = 0;
    double gateRms = 0;
    double applyNoiseStd = 0;
    int stateSize = 0;
    int maxRows = 0;
    bool stacking = false;
    // Rows written to the stack and not yet applied.
    int pendingRows = 0;
    int triangulated = 0;
    // Triangulated tracks the gate passed, by the test at the applied noise.
    int consistentTracks = 0;
    int inconsistentTracks = 0;
};

// One candidate track on its way through the update.
struct TrackStep {
    const tracker::Feature *feature = nullptr;
    int trackId = -1;
    bool stateTrack = false;
    // The track's slot among the filter's extra vectors (state tracks).
    int slot = -1;
    // Into the SLAM map points (known points).
    std::int64_t slamIndex = -1;
    bool known = false;
    bool stereo = false;
    std::size_t count = 0;
    int selection = -1;
    int pointStatus = kPointTriangulated;
    TriangulationStatus triangulationStatus = TRIANGULATION_STORED_POINT;
    VisualJacobianStatus jacobianStatus = VISUAL_JACOBIAN_SUCCESS;
    int residualDegrees = 0;
    // The gate was asked (a usable point and Jacobian).
    bool consulted = false;
    double innovationStatistic = 0;
    int gate = kGateFailed;
    // Some observations' rows were scaled down after the gate (see
    // weighOutlyingObservations).
    bool weighted = false;
    bool dropped = false;
};

class VisualUpdateImplementation : public VisualUpdate {
public:
    explicit VisualUpdateImplementation(const Parameters &parameters)
        : parameters(parameters),
          workspace(parameters),
          generator(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          triangulation{{}, normalized, velocities, records} {
        if (parameters.odometry.visualUpdateStatistics) {
            statistics = std::make_unique<Statistics>();
            for (int c = 0; c < Statistics::CATEGORY_COUNT; ++c) {
                statistics->current[c] = 0;
                statistics->cumulative[c] = 0;
            }
        }
    }

    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

    int fuseVps(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization,
        const VpsFusionOptions *options) override;

    void update(EKF &filter, TrackStore &store, const VioAdapter &adapter,
        const std::vector<tracker::Frame *> &trackingFrames, const std::vector<tracker::Feature> &features,
        const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints, const MapPointIndex &slamPoints,
        std::vector<PointFeature> &outputPoints, bool fullUpdate, bool allowStateTracks,
        std::vector<TrackCandidate> &candidates, VisualUpdateStats &stats, FrameVisualization *visualization) override;

    void updateStateTracks(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) override;

    const Statistics *getStatistics() const override { return statistics.get(); }

private:
    void orderCandidates(const TrackStore &store, const std::vector<tracker::Feature> &features,
        const MapPointIndex &slamPoints, std::vector<TrackCandidate> &candidates);
    float scoreTrack(const TrackStore &store, const tracker::Feature &feature, const MapPointIndex &slamPoints) const;
    void weightedRandomOrder(std::vector<TrackCandidate> &candidates);
    // The steps of update, in order.
    void beginUpdate(UpdateCall &call, std::vector<TrackCandidate> &candidates);
    bool selectTrack(UpdateCall &call, const TrackCandidate &candidate, TrackStep &track);
    void placeTrackPoint(UpdateCall &call, TrackStep &track);
    void gateTrack(UpdateCall &call, TrackStep &track);
    void applyTrack(UpdateCall &call, TrackStep &track);
    void stackTrackRows(UpdateCall &call);
    bool weighOutlyingObservations(UpdateCall &call, bool &weighted);
    void storeNewestPoint(UpdateCall &call, const TrackStep &track);
    void recordTrackOutcome(UpdateCall &call, TrackStep &track);
    void countOutcome(const TrackStep &track);
    bool isFarStereoTrack(const EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames, int trackId);
    void applyStack(EKF &filter, int rows, double noiseStd);
    void addDiagnostics(FrameVisualization &visualization, const tracker::Feature &feature,
        const std::vector<tracker::Frame *> &frames, int jacobianStatus, int triangulationStatus, int selection,
        bool accepted, bool dropped) const;
    void updateWithMapPoints(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches, bool observedKeyPoints);
    void updateTrailWithKeyFramePoses(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches, bool icpPairs);
    void countCategory(int category) {
        if (statistics) ++statistics->current[category];
    }
    void finishStatistics();
    void projectVpsPoints(const EKF &filter, const std::vector<tracker::Frame *> &frames, const ObservationPair &pair,
        const std::vector<velmora::CameraRayTo3DMatch> &matches, std::vector<tracker::Feature::Point> &out) const;

    const Parameters &parameters;
    TriangulationWorkspace workspace;
    std::mt19937 generator;
    std::unique_ptr<Statistics> statistics;
    DebugObserver *debug = nullptr;
    std::vector<int> previousDropped;
    std::vector<int> currentDropped;
    // Whether most triangulated tracks of the last call that had any were
    // consistent with the applied noise: only then is an inconsistent track
    // taken to be the track's fault, not the estimate's. A new session has
    // shown nothing yet.
    bool estimateFitsTracks = false;
    bool warnedVpsCamera = false;

    // Work storage, reused between tracks and calls.
    std::map<int, int> slotMap;
    std::vector<TrackCandidate> ordered;
    int stackStateSize = -1;
    int stackRows = 0;
    FactoredJacobian stackedJacobian;
    Eigen::VectorXd stackedPredicted;
    Eigen::VectorXd stackedObserved;
    FactoredJacobian flushJacobian;
    Eigen::VectorXd flushPredicted;
    Eigen::VectorXd flushObserved;
    FactoredJacobian jacobian;
    Eigen::VectorXd predicted;
    Eigen::VectorXd observed;
    // The observations of a triangulated track before its point is
    // projected out.
    Eigen::VectorXd rawObserved;
    std::vector<Eigen::Vector2d> normalized;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<CameraPoseRecord> records;
    // Its observation list is the track's (window entry, camera) pairs.
    TriangulationInput triangulation;
    TriangulationResult result;
    // SLAM feedback's own.
    std::vector<ObservationPair> feedbackPairs;
    std::map<std::uint64_t, std::size_t> matchOfKeyFrame;
    std::vector<std::size_t> pointOrder;
    std::vector<Eigen::Vector2d> feedbackMeasurements;
    std::vector<Eigen::Vector2d> feedbackVelocities;
    Eigen::VectorXd feedbackObserved;
    Eigen::MatrixXd feedbackJacobian;
    TriangulationResult feedbackPoint;
    std::vector<const SlamFrameMatch *> collectedMatches;
    std::vector<TrailPoseMeasurement> trailPoseMeasurements;
    // VPS fusion's own: one observation, written out.
    std::vector<ObservationPair> vpsPairs;
    std::vector<Eigen::Vector2d> vpsVelocities;
    Eigen::MatrixXd vpsJacobian;
    Eigen::VectorXd vpsObserved;
};

void VisualUpdateImplementation::update(EKF &filter, TrackStore &store, const VioAdapter &adapter,
    const std::vector<tracker::Frame *> &trackingFrames, const std::vector<tracker::Feature> &features,
    const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints, const MapPointIndex &slamPoints,
    std::vector<PointFeature> &outputPoints, bool fullUpdate, bool allowStateTracks,
    std::vector<TrackCandidate> &candidates, VisualUpdateStats &stats, FrameVisualization *visualization) {
    const VioParameters &p = parameters.odometry;
    UpdateCall call{filter, store, adapter, trackingFrames, features, slamMapPoints, slamPoints, outputPoints,
        fullUpdate, allowStateTracks, stats, visualization};
    beginUpdate(call, candidates);

    for (const TrackCandidate &candidate : candidates) {
        TrackStep track;
        if (!selectTrack(call, candidate, track)) continue;
        placeTrackPoint(call, track);
        gateTrack(call, track);
        if (track.gate == kGatePassed) {
            applyTrack(call, track);
        } else if (track.consulted) {
            track.pointStatus = kPointRejected;
            call.gateNoiseStd *= p.visualGateGrowth;
            call.gateRms *= p.visualGateGrowth;
        }
        recordTrackOutcome(call, track);

        if ((p.maxSuccessfulVisualUpdates >= 1 && stats.succeeded >= p.maxSuccessfulVisualUpdates) ||
            (p.maxTriangulationsPerUpdate >= 1 && call.triangulated >= p.maxTriangulationsPerUpdate)) {
            break;
        }
        const tracker::Feature &feature = *track.feature;
        if (feature.cameraIndex[0] == 0 && (track.triangulationStatus == TRIANGULATION_SUCCESS || track.known)) {
            outputPoints.push_back(
                {track.trackId, track.pointStatus, feature.point[0].x, feature.point[0].y, result.point});
        }
    }
    if (call.stacking && call.pendingRows >= 1) applyStack(filter, call.pendingRows, call.applyNoiseStd);
    if (call.consistentTracks + call.inconsistentTracks > 0) {
        estimateFitsTracks = call.consistentTracks > call.inconsistentTracks;
    }

    filter.symmetrizeCovariance();
    std::swap(previousDropped, currentDropped);
    finishStatistics();
}

void VisualUpdateImplementation::beginUpdate(UpdateCall &call, std::vector<TrackCandidate> &candidates) {
    const VioParameters &p = parameters.odometry;
    const SlamParameters &slam = parameters.slam;
    // Known points go with a loaded map that stays fixed.
    call.slamKnownPoints = slam.fixedMap && slam.slamFeedbackMode == 3;
    call.mode = p.trackFrameSelection;

    call.outputPoints.clear();
    currentDropped.clear();
    call.stats.attempted = 0;
    call.stats.succeeded = 0;
    call.stats.rejectedTracks.clear();
    call.store.slotTable().slotMap(slotMap);
    orderCandidates(call.store, call.features, call.slamPoints, candidates);

    const double focalLength = checkedAt(call.trackingFrames, 0)->camera->getFocalLength();
    call.gateNoiseStd = p.visualNoiseStd / focalLength;
    call.gateRms = p.visualRmsThreshold / focalLength;
    call.applyNoiseStd = p.visualUpdateNoiseStd / focalLength;

    call.stateSize = call.filter.getStateSize();
    call.maxRows = static_cast<int>(call.stateSize * p.stackedRowsFactor + 0.5);
    call.stacking = p.stackVisualUpdates || !call.fullUpdate;
    call.pendingRows = 0;
    if (call.stacking && (stackStateSize != call.stateSize || stackRows != call.maxRows)) {
        // Rows are always written whole before they are applied, so the stack
        // needs no clearing between calls.
        stackedJacobian.reset(std::max(call.maxRows, 0), call.stateSize);
        stackedPredicted = Eigen::VectorXd::Zero(std::max(call.maxRows, 0));
        stackedObserved = Eigen::VectorXd::Zero(std::max(call.maxRows, 0));
        stackStateSize = call.stateSize;
        stackRows = call.maxRows;
    }
    // The stack's groups start afresh with its rows.
    if (call.stacking) stackedJacobian.groups.clear();
    call.triangulated = 0;
}

bool VisualUpdateImplementation::selectTrack(UpdateCall &call, const TrackCandidate &candidate, TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    if (statistics) ++statistics->candidates;
    track.feature = &checkedAt(call.features, static_cast<std::int64_t>(candidate.featureIndex));
    const tracker::Feature &feature = *track.feature;
    track.trackId = feature.id;
    const auto slotIt = slotMap.find(track.trackId);
    track.stateTrack = slotIt != slotMap.end();
    track.slot = track.stateTrack ? slotIt->second : -1;
    if (call.slamKnownPoints) {
        const auto it = call.slamPoints.find(track.trackId);
        if (it != call.slamPoints.end()) track.slamIndex = static_cast<std::int64_t>(it->second);
    }
    track.known = track.stateTrack || track.slamIndex >= 0;

    track.stereo = parameters.tracker.useStereo;
    if (p.farStereoAsMono && track.stereo && feature.isStereo() &&
        isFarStereoTrack(call.filter, call.store, call.trackingFrames, track.trackId)) {
        track.stereo = false;
    }
    std::vector<ObservationPair> &pairs = triangulation.observations;
    track.selection =
        call.store.selectTrackFrames(track.trackId, pairs, call.mode, generator, track.stereo, track.count);
    if (track.selection < 0 || (!track.known && static_cast<std::int64_t>(track.count) < p.minTrackFrames)) {
        countCategory(Statistics::TOO_FEW_FRAMES);
        return false;
    }
    if (!call.fullUpdate && !track.known) return false;
    if (p.dropRejectedTracks && contains(previousDropped, track.trackId)) {
        currentDropped.push_back(track.trackId);
        countCategory(Statistics::DROPPED_EARLIER);
        return false;
    }
    return true;
}

void VisualUpdateImplementation::placeTrackPoint(UpdateCall &call, TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    std::vector<ObservationPair> &pairs = triangulation.observations;
    call.store.collectTrackMeasurements(track.trackId, pairs, normalized, velocities, observed);
    computeCameraPoses(call.filter, call.trackingFrames, pairs, records);
    bool stereoInput = false;
    if (track.stereo && p.useStereoTriangulation) {
        const bool allStereo = call.store.attachStereoPoints(track.trackId, pairs, records);
        stereoInput = allStereo || parameters.tracker.allowLateStereoMatch;
    }
    if (debug) debug->publishTrackObservations(call.adapter, pairs, normalized);

    if (track.stateTrack) {
        result.point = call.filter.getExtraVector(track.slot);
        track.pointStatus = kPointStateTrack;
    } else if (track.slamIndex >= 0) {
        result.point = checkedAt(call.slamMapPoints, track.slamIndex).position;
        track.pointStatus = kPointSlam;
    } else {
        triangulation.selectionResult = track.selection;
        triangulation.stereo = stereoInput;
        triangulation.computeDerivatives = true;
        triangulation.computeTimeShiftDerivative = p.estimateTimeShift;
        track.triangulationStatus = triangulateTrack(workspace, triangulation, result, debug);
        ++call.triangulated;
        if (track.triangulationStatus == TRIANGULATION_SUCCESS) {
            const double distance2 = (result.point - records.front().cameraCentre).squaredNorm();
            const double minDistance = p.minTriangulationDistance;
            const double maxDistance = p.maxTriangulationDistance;
            if (distance2 < minDistance * minDistance || distance2 > maxDistance * maxDistance) {
                track.triangulationStatus = TRIANGULATION_DISTANCE_LIMIT;
            }
        }
    }
    if (track.triangulationStatus != TRIANGULATION_SUCCESS) {
        // A stored point does not move with the trail or the time shift
        // (and a failed track is not used): no derivatives, none left
        // over from the previous track either.
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
        result.timeShiftDerivative.setZero();
    }
}

void VisualUpdateImplementation::gateTrack(UpdateCall &call, TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    ++call.stats.attempted;
    const int extraVectorIndex = track.stateTrack ? call.filter.getExtraVectorIndex(track.slot) : -1;
    const VisualJacobianInput jacobianInput{result, velocities, records, triangulation.observations, call.stateSize,
        track.selection, !call.stacking, extraVectorIndex, p.estimateTimeShift};
    track.jacobianStatus = visualJacobian(jacobianInput, jacobian, predicted, call.filter.getStateLayout());
    track.residualDegrees = static_cast<int>(jacobian.rows());
    bool projected = false;
    if (track.jacobianStatus == VISUAL_JACOBIAN_SUCCESS && track.triangulationStatus == TRIANGULATION_SUCCESS) {
        rawObserved = observed;
        projected = marginalizeTrackPoint(jacobian, predicted, observed);
        if (projected) track.residualDegrees -= 3;
    }

    track.consulted = track.jacobianStatus == VISUAL_JACOBIAN_SUCCESS &&
        (track.triangulationStatus == TRIANGULATION_SUCCESS || track.known);
    // For diagnostics only: the statistic costs a factorisation.
    if (call.visualization && track.consulted) {
        track.innovationStatistic =
            call.filter.visualInnovationStatistic(jacobian, predicted, observed, call.applyNoiseStd);
    }
    // Without stacking a passing track is applied right away, with the
    // gate's products. A triangulated track's are formed by the test at the
    // applied noise below.
    track.gate = track.consulted ? call.filter.computeVisualUpdate(jacobian, predicted, observed, call.gateNoiseStd,
                                       call.gateRms, !call.stacking && !projected)
                                 : kGateFailed;
    if (track.gate != kGatePassed || !projected) return;
    // The gate is wider than the applied noise, so that a frame whose
    // estimate is somewhat off keeps its tracks. A triangulated track it
    // passes that is not consistent with the applied noise and the filter's
    // own uncertainty (the same 95 % test at the applied noise) would count
    // as precise as it is not: while the estimate fits most tracks, its
    // observations whose reprojection errors the applied noise does not
    // explain are weighted down. When most tracks disagree with the estimate
    // (a filter that restarted off the truth), the estimate is what is off,
    // and the tracks are applied as observed.
    const bool consistent = call.filter.computeVisualUpdate(
                                jacobian, predicted, observed, call.applyNoiseStd, -1.0, !call.stacking) == kGatePassed;
    ++(consistent ? call.consistentTracks : call.inconsistentTracks);
    if (!consistent && estimateFitsTracks && !weighOutlyingObservations(call, track.weighted)) {
        track.gate = kGateFailed;
    }
}

void VisualUpdateImplementation::applyTrack(UpdateCall &call, TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    int newSlot = -1;
    if (!track.known && call.allowStateTracks && static_cast<std::int64_t>(track.count) >= p.minTrackFrames &&
        parameters.slam.slamFeedbackMode != 4 && track.feature->cameraIndex[0] == 0) {
        newSlot = call.store.slotTable().assign(track.trackId);
    }
    if (newSlot >= 0) {
        // From the next frame on the filter estimates the point.
        call.filter.setExtraVector(newSlot, result.point);
    } else if (!call.stacking) {
        if (track.weighted) {
            call.filter.applyVisualUpdate(jacobian, predicted, observed, call.applyNoiseStd);
        } else {
            // Right after its gate: the gate's products are used again.
            call.filter.applyGatedVisualUpdate(call.applyNoiseStd);
        }
    } else {
        stackTrackRows(call);
    }
    call.store.flagObservationsUsed(track.trackId, triangulation.observations, call.mode);
    storeNewestPoint(call, track);
    ++call.stats.succeeded;
}

bool VisualUpdateImplementation::weighOutlyingObservations(UpdateCall &call, bool &weighted) {
    // The reprojection errors at the triangulated point: per observation a
    // two-dimensional error that the applied noise makes chi-square with two
    // degrees of freedom. An observation beyond its 99 % quantile (a tracker
    // that slid on a low-contrast patch, a drifting flow at a track's end)
    // has its noise widened until it sits at the quantile, so that it cannot
    // pull the estimate harder than a consistent observation could; the
    // track's other observations keep their weight. (The quantile of two
    // degrees of freedom is -2 ln(1 - p).) A track whose inconsistency lies
    // in no single observation is applied as observed.
    const double quantile = -2.0 * std::log(0.01);
    const double variance = call.applyNoiseStd * call.applyNoiseStd;
    const Eigen::Index pairs = predicted.size() / 2;
    weighted = false;
    for (Eigen::Index k = 0; k < pairs; ++k) {
        const double error = (rawObserved.segment<2>(2 * k) - predicted.segment<2>(2 * k)).squaredNorm() / variance;
        if (!(error > quantile)) continue;
        const double scale = std::sqrt(quantile / error);
        jacobian.direct.middleRows(2 * k, 2) *= scale;
        jacobian.pointRows.middleRows(2 * k, 2) *= scale;
        predicted.segment<2>(2 * k) *= scale;
        rawObserved.segment<2>(2 * k) *= scale;
        weighted = true;
    }
    if (!weighted) return true;
    // The point is projected out again, now of the weighted rows.
    observed = rawObserved;
    return marginalizeTrackPoint(jacobian, predicted, observed);
}

void VisualUpdateImplementation::stackTrackRows(UpdateCall &call) {
    const int rows = static_cast<int>(jacobian.rows());
    if (call.pendingRows + rows > call.maxRows && call.pendingRows > 0) {
        applyStack(call.filter, call.pendingRows, call.applyNoiseStd);
        call.pendingRows = 0;
        stackedJacobian.groups.clear();
    }
    if (rows > call.maxRows) {
        // Taller than the whole stack: applied on its own.
        call.filter.applyVisualUpdate(jacobian, predicted, observed, call.applyNoiseStd);
    } else {
        stackedJacobian.copyRows(jacobian, call.pendingRows);
        stackedPredicted.segment(call.pendingRows, rows) = predicted;
        stackedObserved.segment(call.pendingRows, rows) = observed;
        call.pendingRows += rows;
    }
}

void VisualUpdateImplementation::storeNewestPoint(UpdateCall &call, const TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    // A track seen by one camera gets its point stored for later frames (in
    // inverse-depth form in the first pair's camera).
    TrackObservation &newest = call.store.frame(0).observations.at(track.trackId);
    if (newest.cameraIndex[0] < 0 || newest.cameraIndex[1] < 0) {
        Eigen::Vector3d centre;
        Eigen::Matrix3d rotation;
        cameraPoseRecord(call.filter, call.trackingFrames, triangulation.observations.front(), centre, rotation);
        const Eigen::Vector3d q = rotation * (result.point - centre);
        const double minDistance = p.minTriangulationDistance;
        const double maxDistance = p.maxTriangulationDistance;
        if (minDistance * minDistance < q.squaredNorm() && q.squaredNorm() < maxDistance * maxDistance) {
            newest.stereoPoint = Eigen::Vector3d(q.x() / q.z(), q.y() / q.z(), 1.0 / q.z());
        }
    }
}

void VisualUpdateImplementation::recordTrackOutcome(UpdateCall &call, TrackStep &track) {
    const VioParameters &p = parameters.odometry;
    const bool passed = track.gate == kGatePassed;
    if (debug && passed && !call.stacking) {
        debug->publishAcceptedTrack(call.adapter, triangulation.observations, normalized);
    }

    track.dropped = p.dropRejectedTracks && !passed;
    if (track.dropped) {
        currentDropped.push_back(track.trackId);
        call.stats.rejectedTracks.push_back(track.trackId);
    }
    if (call.visualization) {
        addDiagnostics(*call.visualization, *track.feature, call.trackingFrames, track.jacobianStatus,
            track.triangulationStatus, track.selection, passed, track.dropped);
        if (track.consulted) {
            call.visualization->visualUpdateTracks.back().innovationStatistic = track.innovationStatistic;
            call.visualization->visualUpdateTracks.back().innovationDegrees = track.residualDegrees;
        }
    }
    if (statistics) countOutcome(track);
}

void VisualUpdateImplementation::countOutcome(const TrackStep &track) {
    const int triangulationStatus = track.triangulationStatus;
    const int jacobianStatus = track.jacobianStatus;
    if (triangulationStatus >= TRIANGULATION_BEHIND_CAMERA && triangulationStatus <= TRIANGULATION_AT_ANCHOR) {
        if (track.consulted) util::logWarn("Visual update stats logic bug? 1");
        countCategory(Statistics::TRIANGULATION_FAILED);
    } else if (jacobianStatus == VISUAL_JACOBIAN_ZERO_DEPTH || jacobianStatus == VISUAL_JACOBIAN_NEGATIVE_DEPTH) {
        if (track.consulted) util::logWarn("Visual update stats logic bug? 2");
        countCategory(Statistics::JACOBIAN_FAILED);
    } else if (track.gate == kGateRms) {
        countCategory(Statistics::RMS_GATE);
    } else if (track.gate == kGateChiSquare) {
        countCategory(Statistics::CHI_SQUARE_GATE);
    } else if (track.consulted) {
        countCategory(Statistics::ACCEPTED);
    } else {
        util::logWarn("Visual update stats logic bug? 3");
        countCategory(Statistics::OTHER);
    }
}

int VisualUpdateImplementation::fuseVps(EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &trackingFrames, const SampleSync::VpsSample &sample,
    FrameVisualization *visualization, const VpsFusionOptions *options) {
    const VioParameters &p = parameters.odometry;
    const int camera = p.vpsCameraIndex;
    if (camera < 0 || camera >= static_cast<int>(trackingFrames.size())) {
        if (!warnedVpsCamera) {
            warnedVpsCamera = true;
            util::logWarn("-vpsCameraIndex is not valid, VPS fusion is disabled.");
        }
        return VPS_INVALID_CAMERA;
    }
    const int entry = store.nearestFrameIndex(sample.time);
    const double diff = std::abs(sample.time - store.getFrameTime(entry));
    const double age = store.getFrameTime(0) - sample.time;
    if (sample.matches.empty()) {
        util::logWarn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_APPLIED;
    }
    if (diff > 0.2) {
        util::logWarn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_TOO_OLD;
    }

    const ObservationPair pair{entry, camera};
    if (visualization) {
        // All four lists are rebuilt together: the drawing reads them as
        // parallel lists, one entry per match.
        visualization->vpsCamera = static_cast<std::size_t>(camera);
        visualization->vpsFlags.clear();
        visualization->vpsProjected.clear();
        visualization->vpsFirst.clear();
        visualization->vpsSecond.clear();
        const tracker::Camera &model = *trackingFrames[static_cast<std::size_t>(camera)]->camera;
        for (const velmora::CameraRayTo3DMatch &match : sample.matches) {
            Eigen::Vector2d pixel(-1, -1);
            if (!model.rayToPixel(Eigen::Vector3d(match.ray.x, match.ray.y, match.ray.z), pixel)) {
                pixel = Eigen::Vector2d(-1, -1);
            }
            visualization->vpsProjected.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
        }
        projectVpsPoints(filter, trackingFrames, pair, sample.matches, visualization->vpsFirst);
    }

    // Pixels are turned into normalized units with tracking frame 0's focal
    // length, as for feature tracks, whichever camera the sample refers to.
    const double focalLength = trackingFrames[0]->camera->getFocalLength();
    double gateNoiseStd = options ? options->noiseStd : p.vpsNoiseStd / focalLength;
    const double applyNoiseStd = options ? options->noiseStd : p.vpsUpdateNoiseStd / focalLength;
    // A known world point: empty derivative lists, it does not move with
    // the trail.
    TriangulationResult point;
    vpsVelocities.assign(1, Eigen::Vector2d::Zero());
    vpsPairs.assign(1, pair);
    vpsObserved.resize(2);
    int applied = 0;
    // Each match is gated and linearised at the state the previous ones
    // left, and every apply renormalises all orientations: as one update
    // sequence the filter carries the renormalisations' effect on the
    // covariance along and applies it once.
    {
        const UpdateSequenceScope scope(filter);
        for (std::size_t m = 0; m < sample.matches.size(); ++m) {
            const velmora::CameraRayTo3DMatch &match = sample.matches[m];
            int status = VPS_MATCH_BACKWARD_RAY;
            if (match.ray.z > 0 && options && !(m < options->use.size() && options->use[m])) {
                status = VPS_MATCH_REJECTED;
            } else if (match.ray.z > 0) {
                vpsObserved << match.ray.x / match.ray.z, match.ray.y / match.ray.z;
                computeCameraPoses(filter, trackingFrames, vpsPairs, records);
                point.point = Eigen::Vector3d(match.point.x, match.point.y, match.point.z);
                const VisualJacobianInput input{
                    point, vpsVelocities, records, vpsPairs, filter.getStateSize(), 2, true, -1, false};
                if (visualJacobian(input, vpsJacobian, predicted, filter.getStateLayout()) != VISUAL_JACOBIAN_SUCCESS) {
                    status = VPS_MATCH_JACOBIAN_FAILED;
                } else if (filter.computeVisualUpdate(vpsJacobian, predicted, vpsObserved, gateNoiseStd, -1.0) !=
                    kGatePassed) {
                    gateNoiseStd *= p.vpsGateGrowth;
                    status = VPS_MATCH_REJECTED;
                } else {
                    // The gate's products P H^T and H P H^T serve the update at
                    // its own noise.
                    filter.applyGatedVisualUpdate(applyNoiseStd);
                    ++applied;
                    status = VPS_MATCH_APPLIED;
                }
            }
            if (visualization) visualization->vpsFlags.push_back(status);
        }
    }
    filter.symmetrizeCovariance();

    if (visualization) projectVpsPoints(filter, trackingFrames, pair, sample.matches, visualization->vpsSecond);
    return applied == 0 ? VPS_NONE_APPLIED : VPS_APPLIED;
}

void VisualUpdateImplementation::projectVpsPoints(const EKF &filter, const std::vector<tracker::Frame *> &frames,
    const ObservationPair &pair, const std::vector<velmora::CameraRayTo3DMatch> &matches,
    std::vector<tracker::Feature::Point> &out) const {
    Eigen::Vector3d centre;
    Eigen::Matrix3d worldToCamera;
    cameraPoseRecord(filter, frames, pair, centre, worldToCamera);
    const tracker::Camera &model = *frames[static_cast<std::size_t>(pair.camera)]->camera;
    for (const velmora::CameraRayTo3DMatch &match : matches) {
        const Eigen::Vector3d inCamera =
            worldToCamera * (Eigen::Vector3d(match.point.x, match.point.y, match.point.z) - centre);
        Eigen::Vector2d pixel(-1, -1);
        if (!model.rayToPixel(inCamera, pixel)) pixel = Eigen::Vector2d(-1, -1);
        out.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    }
}

void VisualUpdateImplementation::applyStack(EKF &filter, int rows, double noiseStd) {
    // The filter takes whole matrices: the pending rows are copied out.
    stackedJacobian.copyTopRows(rows, flushJacobian);
    flushPredicted = stackedPredicted.head(rows);
    flushObserved = stackedObserved.head(rows);
    filter.applyVisualUpdate(flushJacobian, flushPredicted, flushObserved, noiseStd);
}

void VisualUpdateImplementation::finishStatistics() {
    if (!statistics) return;
    int claimed = 0;
    for (const auto &[category, count] : statistics->current) {
        statistics->cumulative[category] += count;
        claimed += count;
    }
    // Candidates skipped without a category.
    const int unclaimed = std::max(0, statistics->candidates - claimed);
    statistics->current[Statistics::OTHER] += unclaimed;
    statistics->cumulative[Statistics::OTHER] += unclaimed;
    statistics->totalCandidates += statistics->candidates;
    for (auto &entry : statistics->current) entry.second = 0;
    statistics->candidates = 0;
}

void VisualUpdateImplementation::orderCandidates(const TrackStore &store,
    const std::vector<tracker::Feature> &features, const MapPointIndex &slamPoints,
    std::vector<TrackCandidate> &candidates) {
    const int method = parameters.odometry.trackScoringMethod;
    if (method == kScoreShuffle) {
        tracker::shuffleWithEngine(candidates, generator);
    } else {
        for (TrackCandidate &candidate : candidates) {
            const tracker::Feature &feature = checkedAt(features, static_cast<std::int64_t>(candidate.featureIndex));
            candidate.score = scoreTrack(store, feature, slamPoints);
        }
        weightedRandomOrder(candidates);
    }
    // State tracks first, in the order they have.
    std::size_t front = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const int trackId = checkedAt(features, static_cast<std::int64_t>(candidates[k].featureIndex)).id;
        if (slotMap.count(trackId) == 0) continue;
        std::swap(candidates[front], candidates[k]);
        ++front;
    }
}

float VisualUpdateImplementation::scoreTrack(
    const TrackStore &store, const tracker::Feature &feature, const MapPointIndex &slamPoints) const {
    const VioParameters &p = parameters.odometry;
    const TrackerParameters &t = parameters.tracker;
    const int feedbackMode = parameters.slam.slamFeedbackMode;
    float score = 1.0f;
    if ((feedbackMode == 3 || feedbackMode == 4) && slamPoints.count(feature.id) > 0) score = 10.0f;
    const float monoWeight = p.farStereoAsMono ? 1.0f : t.monoTrackScoreFactor;
    if (!t.allowLateStereoMatch && feature.isMono()) score *= monoWeight;
    if (t.depthWeightedScoring) {
        // Nearer tracks constrain the position more: the score falls with
        // depth, within [0.1, 20] m; an unknown depth counts as 1 m.
        const float depth = store.trackDepth(feature.id);
        score /= depth < 0 ? 1.0f : std::clamp(depth, 0.1f, 20.0f);
    }
    switch (p.trackScoringMethod) {
    case kScoreWithMotion:
        return store.trackMotionScore(feature.id, monoWeight, p.trackFrameSelection) * score;
    case kScoreOnly:
        return score;
    default:
        util::fatal("invalid scoring method");
    }
}

void VisualUpdateImplementation::weightedRandomOrder(std::vector<TrackCandidate> &candidates) {
    double sum = 0;
    for (const TrackCandidate &candidate : candidates) sum += candidate.score;
    ordered.clear();
    for (std::size_t i = candidates.size(); i-- > 0;) {
        std::size_t picked = 0;
        if (sum > 0) {
            const double target = theia::canonicalDouble(generator) * sum;
            double running = 0;
            for (std::size_t j = 0; j <= i; ++j) {
                running += candidates[j].score;
                if (running > target) {
                    picked = j;
                    break;
                }
            }
        }
        ordered.push_back(candidates[picked]);
        sum -= candidates[picked].score;
        std::swap(candidates[picked], candidates[i]);
    }
    candidates.swap(ordered);
}

bool VisualUpdateImplementation::isFarStereoTrack(
    const EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames, int trackId) {
    const VioParameters &p = parameters.odometry;
    std::vector<ObservationPair> &pairs = triangulation.observations;
    std::size_t count = 0;
    const int selection = store.selectTrackFrames(trackId, pairs, p.trackFrameSelection, generator, true, count);
    if (selection != 1 || static_cast<std::int64_t>(count) < p.minTrackFrames) return false;
    store.collectTrackMeasurements(trackId, pairs, normalized, velocities, observed);
    computeCameraPoses(filter, frames, pairs, records);
    triangulation.selectionResult = 1;
    triangulation.stereo = store.attachStereoPoints(trackId, pairs, records);
    triangulation.computeDerivatives = false;
    triangulation.computeTimeShiftDerivative = false;
    // Only the distance matters, not whether the triangulation succeeded.
    triangulateTrack(workspace, triangulation, result, nullptr);
    const double distance = (result.point - records.front().cameraCentre).norm();
    return distance > p.farStereoDistance;
}

void VisualUpdateImplementation::addDiagnostics(FrameVisualization &visualization, const tracker::Feature &feature,
    const std::vector<tracker::Frame *> &frames, int jacobianStatus, int triangulationStatus, int selection,
    bool accepted, bool dropped) const {
    const std::vector<ObservationPair> &pairs = triangulation.observations;
    TrackDiagnostics d;
    d.result = jacobianStatus;
    d.stage = static_cast<std::uint8_t>(triangulationStatus);
    d.selection = selection;
    d.accepted = accepted;
    d.dropped = dropped;
    // Slot 0 is the feature's primary camera, slot 1 the other one.
    d.region = {feature.cameraIndex[0], feature.cameraIndex[1]};
    std::int64_t lastEntry = 0;
    for (const ObservationPair &pair : pairs) lastEntry = std::max(lastEntry, pair.frame);
    const std::size_t size = static_cast<std::size_t>(2 * (lastEntry + 1));
    for (int slot = 0; slot < 2; ++slot) {
        d.history[slot].assign(size, 0.0);
        d.estimate[slot].assign(size, 0.0);
    }
    const auto toPixel = [&](const tracker::Camera &camera, double x, double y, std::vector<double> &out,
                             std::int64_t entry) {
        Eigen::Vector2d pixel;
        if (!camera.rayToPixel(Eigen::Vector3d(x, y, 1.0), pixel)) return;
        out[static_cast<std::size_t>(2 * entry)] = pixel.x();
        out[static_cast<std::size_t>(2 * entry + 1)] = pixel.y();
    };
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const ObservationPair &pair = pairs[k];
        const tracker::Camera &camera = *checkedAt(frames, pair.camera)->camera;
        const int slot = pair.camera == feature.cameraIndex[0] ? 0 : 1;
        toPixel(camera, normalized[k].x(), normalized[k].y(), d.history[slot], pair.frame);
        // Predictions exist for every pair only when the Jacobian succeeded.
        if (jacobianStatus == VISUAL_JACOBIAN_SUCCESS) {
            toPixel(camera, predicted(2 * k), predicted(2 * k + 1), d.estimate[slot], pair.frame);
        }
    }
    visualization.visualUpdateTracks.push_back(std::move(d));
}

void VisualUpdateImplementation::updateStateTracks(EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &trackingFrames, const slam::Slam::Result &result,
    const std::vector<SlamFrameMatch> &matches) {
    const SlamParameters &s = parameters.slam;
    // Engine building refuses this already; a caller that bypasses it gets
    // the same refusal before anything changes.
    if (s.slamFeedbackIterations < 1) throwBadFeedbackIterations(s.slamFeedbackIterations);
    if (!result.state) return;
    switch (s.slamFeedbackMode) {
    case kFeedbackStateTracks:
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) {
            if (point.trackId < 0) continue;
            const int slot = store.slotTable().assign(point.trackId);
            if (slot < 0) break;
            filter.setExtraVector(slot, point.position);
        }
        break;
    case kFeedbackPoints:
    case kFeedbackPointsStacked:
        updateWithMapPoints(filter, trackingFrames, result, matches, s.slamFeedbackMode == kFeedbackPointsStacked);
        break;
    case kFeedbackPoses:
    case kFeedbackIcpPoses:
        updateTrailWithKeyFramePoses(filter, trackingFrames, result, matches, s.slamFeedbackMode == kFeedbackIcpPoses);
        break;
    default:
        // Off, and known points (used inside update).
        break;
    }
}

void VisualUpdateImplementation::updateWithMapPoints(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches, bool observedKeyPoints) {
    const SlamParameters &s = parameters.slam;
    const double focalLength = checkedAt(trackingFrames, 0)->camera->getFocalLength();
    const double gateNoiseStd = s.slamFeedbackPixelStd / focalLength;
    const double applyNoiseStd = s.slamFeedbackPixelLimit / focalLength;
    std::vector<ObservationPair> &pairs = feedbackPairs;
    pairs.clear();
    matchOfKeyFrame.clear();
    if (observedKeyPoints) {
        // Each map point is measured where SLAM saw it: in the key frames of
        // its observations that are still in the window.
        for (std::size_t j = 0; j < matches.size(); ++j) matchOfKeyFrame[matches[j].resultIndex] = j;
    } else {
        // Each map point is measured where SLAM's key-frame poses put it, in
        // every matched key frame.
        for (const SlamFrameMatch &match : matches) pairs.push_back({match.trackStoreIndex, 0});
        feedbackObserved.resize(2 * static_cast<Eigen::Index>(pairs.size()));
    }

    // The same seeded shuffle as the tracks', over indices: the order is that
    // of shuffling the points themselves.
    pointOrder.resize(result.mapPoints.size());
    for (std::size_t k = 0; k < pointOrder.size(); ++k) pointOrder[k] = k;
    tracker::shuffleWithEngine(pointOrder, generator);

    TriangulationResult &point = feedbackPoint;
    point.positionDerivatives.clear();
    point.orientationDerivatives.clear();
    point.timeShiftDerivative.setZero();
    int applied = 0;
    // Each point is gated and linearised at the state the previous ones left.
    // (An update sequence measured slower here: a point spans up to five
    // poses, so the columns it keeps grow to most of the trail's.)
    for (const std::size_t index : pointOrder) {
        if (applied >= s.slamFeedbackIterations) break;
        const slam::Slam::Result::MapPoint &mapPoint = result.mapPoints[index];
        if (observedKeyPoints) {
            // Points of odometry tracks reach the filter through their
            // tracks.
            if (mapPoint.trackId >= 0) continue;
            pairs.clear();
            feedbackMeasurements.clear();
            for (const auto &[keyFrameIndex, keyPointIndex] : mapPoint.observations) {
                const auto it = matchOfKeyFrame.find(keyFrameIndex);
                if (it == matchOfKeyFrame.end()) continue;
                const slam::Slam::Result::KeyFrame &keyFrame =
                    checkedAt(result.keyFrames, static_cast<std::int64_t>(keyFrameIndex));
                const slam::Slam::Result::KeyFrame::Observation &keyPoint =
                    checkedAt(keyFrame.observations, static_cast<std::int64_t>(keyPointIndex));
                pairs.push_back({matches[it->second].trackStoreIndex, 0});
                feedbackMeasurements.emplace_back(keyPoint.x, keyPoint.y);
            }
            feedbackObserved.resize(2 * static_cast<Eigen::Index>(pairs.size()));
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                feedbackObserved.segment<2>(2 * static_cast<Eigen::Index>(k)) = feedbackMeasurements[k];
            }
        } else {
            bool inFront = true;
            for (std::size_t j = 0; j < matches.size(); ++j) {
                const Eigen::Matrix4d &mapToCamera =
                    checkedAt(result.keyFrames, static_cast<std::int64_t>(matches[j].resultIndex)).pose;
                const Eigen::Vector3d inCamera =
                    mapToCamera.topLeftCorner<3, 3>() * mapPoint.position + mapToCamera.topRightCorner<3, 1>();
                if (!(inCamera.z() > 0)) {
                    // SLAM keeps its points in front of the first key
                    // frame that sees them; elsewhere a point may well be
                    // behind a camera and is simply no measurement.
                    if (j == 0) util::logWarn("should not happen");
                    inFront = false;
                    break;
                }
                feedbackObserved.segment<2>(2 * static_cast<Eigen::Index>(j)) = inCamera.head<2>() / inCamera.z();
            }
            if (!inFront) continue;
        }
        if (pairs.empty()) continue;
        computeCameraPoses(filter, trackingFrames, pairs, records);
        point.point = mapPoint.position;
        feedbackVelocities.assign(pairs.size(), Eigen::Vector2d::Zero());
        const VisualJacobianInput input{
            point, feedbackVelocities, records, pairs, filter.getStateSize(), 2, true, -1, false};
        if (visualJacobian(input, feedbackJacobian, predicted, filter.getStateLayout()) !=
            VISUAL_JACOBIAN_SUCCESS) {
            continue;
        }
        if (filter.computeVisualUpdate(feedbackJacobian, predicted, feedbackObserved, gateNoiseStd, -1.0) !=
            kGatePassed) {
            continue;
        }
        filter.applyGatedVisualUpdate(applyNoiseStd);
        ++applied;
    }
    filter.symmetrizeCovariance();
    if (applied > 0) return;

    // Nothing of the map fits where the filter is (a loaded map in a frame of
    // its own, or a filter that drifted too far): the filter moves to SLAM's
    // pose of the newest matched key frame, its trail following rigidly.
    // Without a match there is nothing to move to.
    if (matches.empty()) return;
    const SlamFrameMatch &first = matches.front();
    const Eigen::Matrix4d &mapToCamera =
        checkedAt(result.keyFrames, static_cast<std::int64_t>(first.resultIndex)).pose;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // T(p, q) = mapToCamera^-1 imuToCamera: the IMU pose in the map.
    util::relativePoseFromTransforms(mapToCamera, trackingFrames[0]->getImuToCamera(), position, orientation);
    const int trailIndex = first.trackStoreIndex - 1;
    filter.resetPose(position, util::nearerSign(orientation, filter.getTrailOrientation(trailIndex)), trailIndex);
}

void VisualUpdateImplementation::updateTrailWithKeyFramePoses(EKF &filter,
    const std::vector<tracker::Frame *> &trackingFrames, const slam::Slam::Result &result,
    const std::vector<SlamFrameMatch> &matches, bool icpPairs) {
    const SlamParameters &s = parameters.slam;
    if (icpPairs && !(s.slamPairFeedback && result.icpUpdated)) return;
    collectedMatches.clear();
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const SlamFrameMatch &match = matches[k];
        if (icpPairs) {
            // The pair is SLAM's two newest key frames; any gap means the
            // newest ones are not both in the window.
            if (match.resultIndex != k) return;
            if (collectedMatches.size() == 2) break;
        }
        collectedMatches.push_back(&match);
    }
    if (collectedMatches.size() < 2) return;
    if (debug) debug->beginSlamPoses();

    const Eigen::Matrix4d imuToCamera = checkedAt(trackingFrames, 0)->getImuToCamera();
    trailPoseMeasurements.clear();
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d *previousMapToCamera = nullptr;
    // Oldest first: with relative poses the chain starts from the filter's
    // own pose of the oldest matched key frame and follows SLAM's motion
    // from there, C'_k = C'_(k-1) C_(k-1)^-1 C_k with C the camera-to-map
    // poses.
    for (std::size_t k = collectedMatches.size(); k-- > 0;) {
        const SlamFrameMatch &match = *collectedMatches[k];
        const Eigen::Matrix4d &mapToCamera =
            checkedAt(result.keyFrames, static_cast<std::int64_t>(match.resultIndex)).pose;
        const int trailIndex = match.trackStoreIndex - 1;
        if (!s.slamRelativePoses) {
            cameraToWorld = util::invertRigidTransform(mapToCamera);
        } else if (!previousMapToCamera) {
            cameraToWorld = util::poseMatrixTimesInverse(
                filter.getTrailPosition(trailIndex), filter.getTrailOrientation(trailIndex), imuToCamera);
        } else {
            cameraToWorld = cameraToWorld * *previousMapToCamera * util::invertRigidTransform(mapToCamera);
        }
        previousMapToCamera = &mapToCamera;
        TrailPoseMeasurement measurement;
        // T(p, q) = cameraToWorld imuToCamera: the IMU pose.
        util::relativePoseFromTransforms(Eigen::Matrix4d::Identity(), cameraToWorld * imuToCamera,
            measurement.position, measurement.orientation);
        measurement.trailIndex = trailIndex;
        trailPoseMeasurements.push_back(measurement);
        if (debug) debug->publishSlamPose(DebugObserver::rowMajor(cameraToWorld));
    }
    if (s.slamAbsolutePoseUpdate) {
        filter.updateTrailPose(trailPoseMeasurements, s.slamFeedbackPoseNoise, s.slamPoseUpdateOrientation);
    } else {
        filter.updateTrailPoseWithCovariance(
            trailPoseMeasurements, s.slamFeedbackPoseNoise, s.slamPoseUpdateOrientation);
    }
}

} // namespace

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

} // namespace odometry
