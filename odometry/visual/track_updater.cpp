#include "odometry/visual/track_updater.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/known_point_measurement.hpp"
#include "odometry/visual/track_candidate_order.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/visual_jacobian.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

namespace odometry {
namespace {

using Statistics = VisualUpdate::Statistics;

// Output point statuses.
constexpr int kPointTriangulated = 1;
constexpr int kPointStateTrack = 2;
constexpr int kPointSlam = 3;
constexpr int kPointRejected = 4;

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void countCategory(Statistics *statistics, int category) {
    if (statistics) ++statistics->current[category];
}

// Rows of passing tracks gathered into fewer, taller updates of at most a
// given height. Rows are always written whole before they are applied, so
// the storage needs no clearing between calls; it is sized again only when
// the state size or the height changes.
class RowStack {
public:
    // Before a call's first rows.
    void prepare(int stateSize, int maxRows) {
        pendingRows = 0;
        height = maxRows;
        if (stackStateSize != stateSize || stackRows != maxRows) {
            stacked.reset(std::max(maxRows, 0), stateSize);
            stackedPredicted = Eigen::VectorXd::Zero(std::max(maxRows, 0));
            stackedObserved = Eigen::VectorXd::Zero(std::max(maxRows, 0));
            stackStateSize = stateSize;
            stackRows = maxRows;
        }
        // The stack's groups start afresh with its rows.
        stacked.groups.clear();
    }

    // A track's rows; what is pending is applied first when they do not fit
    // beside it.
    void add(EKF &filter, const FactoredJacobian &jacobian, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd) {
        const int rows = static_cast<int>(jacobian.rows());
        if (pendingRows + rows > height && pendingRows > 0) {
            apply(filter, noiseStd);
            pendingRows = 0;
            stacked.groups.clear();
        }
        if (rows > height) {
            // Taller than the whole stack: applied on its own.
            filter.applyVisualUpdate(jacobian, predicted, observed, noiseStd);
        } else {
            stacked.copyRows(jacobian, pendingRows);
            stackedPredicted.segment(pendingRows, rows) = predicted;
            stackedObserved.segment(pendingRows, rows) = observed;
            pendingRows += rows;
        }
    }

    // Applies what is pending, if anything.
    void flush(EKF &filter, double noiseStd) {
        if (pendingRows >= 1) apply(filter, noiseStd);
        pendingRows = 0;
    }

private:
    void apply(EKF &filter, double noiseStd) {
        // The filter takes whole matrices: the pending rows are copied out.
        stacked.copyTopRows(pendingRows, flushJacobian);
        flushPredicted = stackedPredicted.head(pendingRows);
        flushObserved = stackedObserved.head(pendingRows);
        filter.applyVisualUpdate(flushJacobian, flushPredicted, flushObserved, noiseStd);
    }

    int stackStateSize = -1;
    int stackRows = 0;
    int height = 0;
    // Rows written and not yet applied.
    int pendingRows = 0;
    FactoredJacobian stacked;
    Eigen::VectorXd stackedPredicted;
    Eigen::VectorXd stackedObserved;
    FactoredJacobian flushJacobian;
    Eigen::VectorXd flushPredicted;
    Eigen::VectorXd flushObserved;
};

// One call of the track update: its input, its outputs and what its steps
// share with each other and with the calls before and after.
struct UpdateCall {
    const VisualUpdateInput &in;
    std::vector<PointFeature> &outputPoints;
    VisualUpdateStats &stats;
    // The state tracks' slots by track id, as the call began.
    std::map<int, int> &slots;
    // Tracks dropped by the previous call (skipped in this one) and by this
    // one.
    const std::vector<int> &previousDropped;
    std::vector<int> &currentDropped;
    RowStack &stack;
    // Null unless visualUpdateStatistics is set.
    Statistics *statistics;
    // See TrackUpdaterImplementation::estimateFitsTracks.
    bool estimateFitsTracks;
    // Known points go with a loaded map that stays fixed.
    bool slamKnownPoints = false;
    // trackFrameSelection.
    int mode = 0;
    // The gate widens after each rejection.
    double gateNoiseStd = 0;
    double gateRms = 0;
    double applyNoiseStd = 0;
    int stateSize = 0;
    bool stacking = false;
    int triangulated = 0;
    // Triangulated tracks the gate passed, by the test at the applied noise.
    int consistentTracks = 0;
    int inconsistentTracks = 0;
};

// What the steps decide about one candidate track.
struct TrackState {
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
    int gate = kVisualGateFailed;
    // Some observations' rows were scaled down after the gate (see
    // weighOutlyingObservations).
    bool weighted = false;
    bool dropped = false;
};

// One candidate track on its way through the update: what the steps decided
// (reset for each track) and the storage they fill, reused from track to
// track and from call to call, so that once it has grown a track allocates
// nothing. The point is not cleared between tracks: after a failed
// triangulation it holds whatever the method (or an earlier track) left,
// and its rows serve only the diagnostics' drawing, never the filter.
struct TrackWork {
    TrackWork() : triangulation{{}, normalized, velocities, records} {}
    TrackWork(const TrackWork &) = delete;
    TrackWork &operator=(const TrackWork &) = delete;

    TrackState track;
    std::vector<Eigen::Vector2d> normalized;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<CameraPoseRecord> records;
    // Its observation list is the track's (window entry, camera) pairs.
    TriangulationInput triangulation;
    TriangulationResult result;
    FactoredJacobian jacobian;
    Eigen::VectorXd predicted;
    Eigen::VectorXd observed;
    // The observations of a triangulated track before its point is
    // projected out.
    Eigen::VectorXd rawObserved;
};

bool weighOutlyingObservations(double applyNoiseStd, TrackWork &work);
void addDiagnostics(FrameVisualization &visualization, const std::vector<tracker::Frame *> &frames,
    const TrackWork &work);
void countOutcome(Statistics *statistics, const TrackState &track);
void finishStatistics(Statistics *statistics);

class TrackUpdaterImplementation : public TrackUpdater {
public:
    TrackUpdaterImplementation(const Parameters &parameters, FeedbackMode feedbackMode, std::mt19937 &generator)
        : parameters(parameters),
          feedbackMode(feedbackMode),
          generator(generator),
          workspace(parameters),
          candidateOrder(parameters, feedbackMode, generator) {
        if (parameters.odometry.visualUpdateStatistics) {
            statistics = std::make_unique<Statistics>();
            for (int c = 0; c < Statistics::CATEGORY_COUNT; ++c) {
                statistics->current[c] = 0;
                statistics->cumulative[c] = 0;
            }
        }
    }

    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

    void update(const VisualUpdateInput &input, std::vector<TrackCandidate> &candidates,
        std::vector<PointFeature> &outputPoints, VisualUpdateStats &stats) override;

    const Statistics *getStatistics() const override { return statistics.get(); }

private:
    // The steps of update, in order.
    void beginUpdate(UpdateCall &call, std::vector<TrackCandidate> &candidates);
    bool selectTrack(UpdateCall &call, const TrackCandidate &candidate, TrackWork &work);
    void placeTrackPoint(UpdateCall &call, TrackWork &work);
    void gateTrack(UpdateCall &call, TrackWork &work) const;
    void applyTrack(UpdateCall &call, TrackWork &work) const;
    void storeNewestPoint(UpdateCall &call, const TrackWork &work) const;
    void recordTrackOutcome(UpdateCall &call, TrackWork &work) const;
    bool limitReached(const UpdateCall &call) const;
    bool isFarStereoTrack(const UpdateCall &call, int trackId, TrackWork &work);

    const Parameters &parameters;
    const FeedbackMode feedbackMode;
    std::mt19937 &generator;
    TriangulationWorkspace workspace;
    TrackCandidateOrder candidateOrder;
    std::unique_ptr<Statistics> statistics;
    DebugObserver *debug = nullptr;
    // Whether most triangulated tracks of the last call that had any were
    // consistent with the applied noise: only then is an inconsistent track
    // taken to be the track's fault, not the estimate's. A new session has
    // shown nothing yet.
    bool estimateFitsTracks = false;
    std::vector<int> previousDropped;
    std::vector<int> currentDropped;
    // Storage of the calls, reused.
    std::map<int, int> slotMap;
    RowStack stack;
    TrackWork work;
};

void TrackUpdaterImplementation::update(const VisualUpdateInput &input, std::vector<TrackCandidate> &candidates,
    std::vector<PointFeature> &outputPoints, VisualUpdateStats &stats) {
    const VioParameters &p = parameters.odometry;
    UpdateCall call{input, outputPoints, stats, slotMap, previousDropped, currentDropped, stack, statistics.get(),
        estimateFitsTracks};
    beginUpdate(call, candidates);

    TrackWork &w = work;
    for (const TrackCandidate &candidate : candidates) {
        w.track = TrackState();
        if (!selectTrack(call, candidate, w)) continue;
        placeTrackPoint(call, w);
        gateTrack(call, w);
        if (w.track.gate == kVisualGatePassed) {
            applyTrack(call, w);
        } else if (w.track.consulted) {
            w.track.pointStatus = kPointRejected;
            call.gateNoiseStd *= p.visualGateGrowth;
            call.gateRms *= p.visualGateGrowth;
        }
        recordTrackOutcome(call, w);
        if (limitReached(call)) break;
        const tracker::Feature &feature = *w.track.feature;
        if (feature.cameraIndex[0] == 0 && (w.track.triangulationStatus == TRIANGULATION_SUCCESS || w.track.known)) {
            outputPoints.push_back(
                {w.track.trackId, w.track.pointStatus, feature.point[0].x, feature.point[0].y, w.result.point});
        }
    }
    if (call.stacking) stack.flush(input.filter, call.applyNoiseStd);
    if (call.consistentTracks + call.inconsistentTracks > 0) {
        estimateFitsTracks = call.consistentTracks > call.inconsistentTracks;
    }

    input.filter.symmetrizeCovariance();
    std::swap(previousDropped, currentDropped);
    finishStatistics(statistics.get());
}

void TrackUpdaterImplementation::beginUpdate(UpdateCall &call, std::vector<TrackCandidate> &candidates) {
    const VioParameters &p = parameters.odometry;
    const VisualUpdateInput &in = call.in;
    call.slamKnownPoints = parameters.slam.fixedMap && feedbackMode == FeedbackMode::KNOWN_POINTS;
    call.mode = p.trackFrameSelection;

    call.outputPoints.clear();
    call.currentDropped.clear();
    call.stats.attempted = 0;
    call.stats.succeeded = 0;
    call.stats.rejectedTracks.clear();
    in.store.slotTable().slotMap(call.slots);
    candidateOrder.order(in.store, in.features, in.slamPoints, call.slots, candidates);

    const double focalLength = checkedAt(in.trackingFrames, 0)->camera->getFocalLength();
    call.gateNoiseStd = p.visualNoiseStd / focalLength;
    call.gateRms = p.visualRmsThreshold / focalLength;
    call.applyNoiseStd = p.visualUpdateNoiseStd / focalLength;

    call.stateSize = in.filter.getStateSize();
    call.stacking = p.stackVisualUpdates || !in.fullUpdate;
    if (call.stacking) call.stack.prepare(call.stateSize, static_cast<int>(call.stateSize * p.stackedRowsFactor + 0.5));
    call.triangulated = 0;
}

bool TrackUpdaterImplementation::selectTrack(UpdateCall &call, const TrackCandidate &candidate, TrackWork &work) {
    const VioParameters &p = parameters.odometry;
    TrackState &track = work.track;
    if (call.statistics) ++call.statistics->candidates;
    track.feature = &checkedAt(call.in.features, static_cast<std::int64_t>(candidate.featureIndex));
    const tracker::Feature &feature = *track.feature;
    track.trackId = feature.id;
    const auto slotIt = call.slots.find(track.trackId);
    track.stateTrack = slotIt != call.slots.end();
    track.slot = track.stateTrack ? slotIt->second : -1;
    if (call.slamKnownPoints) {
        const auto it = call.in.slamPoints.find(track.trackId);
        if (it != call.in.slamPoints.end()) track.slamIndex = static_cast<std::int64_t>(it->second);
    }
    track.known = track.stateTrack || track.slamIndex >= 0;

    track.stereo = parameters.tracker.useStereo;
    if (p.farStereoAsMono && track.stereo && feature.isStereo() && isFarStereoTrack(call, track.trackId, work)) {
        track.stereo = false;
    }
    track.selection = call.in.store.selectTrackFrames(
        track.trackId, work.triangulation.observations, call.mode, generator, track.stereo, track.count);
    if (track.selection < 0 || (!track.known && static_cast<std::int64_t>(track.count) < p.minTrackFrames)) {
        countCategory(call.statistics, Statistics::TOO_FEW_FRAMES);
        return false;
    }
    if (!call.in.fullUpdate && !track.known) return false;
    if (p.dropRejectedTracks && contains(call.previousDropped, track.trackId)) {
        call.currentDropped.push_back(track.trackId);
        countCategory(call.statistics, Statistics::DROPPED_EARLIER);
        return false;
    }
    return true;
}

void TrackUpdaterImplementation::placeTrackPoint(UpdateCall &call, TrackWork &work) {
    const VioParameters &p = parameters.odometry;
    TrackState &track = work.track;
    TriangulationResult &result = work.result;
    std::vector<ObservationPair> &pairs = work.triangulation.observations;
    call.in.store.collectTrackMeasurements(track.trackId, pairs, work.normalized, work.velocities, work.observed);
    computeCameraPoses(call.in.filter, call.in.trackingFrames, pairs, work.records);
    bool stereoInput = false;
    if (track.stereo && p.useStereoTriangulation) {
        const bool allStereo = call.in.store.attachStereoPoints(track.trackId, pairs, work.records);
        stereoInput = allStereo || parameters.tracker.allowLateStereoMatch;
    }
    if (debug) debug->publishTrackObservations(call.in.adapter, pairs, work.normalized);

    if (track.stateTrack) {
        result.point = call.in.filter.getExtraVector(track.slot);
        track.pointStatus = kPointStateTrack;
    } else if (track.slamIndex >= 0) {
        result.point = checkedAt(call.in.slamMapPoints, track.slamIndex).position;
        track.pointStatus = kPointSlam;
    } else {
        work.triangulation.selectionResult = track.selection;
        work.triangulation.stereo = stereoInput;
        work.triangulation.computeDerivatives = true;
        work.triangulation.computeTimeShiftDerivative = p.estimateTimeShift;
        track.triangulationStatus = triangulateTrack(workspace, work.triangulation, result, debug);
        ++call.triangulated;
        if (track.triangulationStatus == TRIANGULATION_SUCCESS) {
            const double distance2 = (result.point - work.records.front().cameraCentre).squaredNorm();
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

void TrackUpdaterImplementation::gateTrack(UpdateCall &call, TrackWork &work) const {
    const VioParameters &p = parameters.odometry;
    TrackState &track = work.track;
    EKF &filter = call.in.filter;
    ++call.stats.attempted;
    const int extraVectorIndex = track.stateTrack ? filter.getExtraVectorIndex(track.slot) : -1;
    const VisualJacobianInput jacobianInput{work.result, work.velocities, work.records,
        work.triangulation.observations, call.stateSize, track.selection, !call.stacking, extraVectorIndex,
        p.estimateTimeShift};
    track.jacobianStatus = visualJacobian(jacobianInput, work.jacobian, work.predicted, filter.getStateLayout());
    track.residualDegrees = static_cast<int>(work.jacobian.rows());
    bool projected = false;
    if (track.jacobianStatus == VISUAL_JACOBIAN_SUCCESS && track.triangulationStatus == TRIANGULATION_SUCCESS) {
        work.rawObserved = work.observed;
        projected = marginalizeTrackPoint(work.jacobian, work.predicted, work.observed);
        if (projected) track.residualDegrees -= 3;
    }

    track.consulted = track.jacobianStatus == VISUAL_JACOBIAN_SUCCESS &&
        (track.triangulationStatus == TRIANGULATION_SUCCESS || track.known);
    // For diagnostics only: the statistic costs a factorisation.
    if (call.in.visualization && track.consulted) {
        track.innovationStatistic =
            filter.visualInnovationStatistic(work.jacobian, work.predicted, work.observed, call.applyNoiseStd);
    }
    // Without stacking a passing track is applied right away, with the
    // gate's products. A triangulated track's are formed by the test at the
    // applied noise below.
    track.gate = track.consulted ? filter.computeVisualUpdate(work.jacobian, work.predicted, work.observed,
                                       call.gateNoiseStd, call.gateRms, !call.stacking && !projected)
                                 : kVisualGateFailed;
    if (track.gate != kVisualGatePassed || !projected) return;
    // The gate is wider than the applied noise, so that a frame whose
    // estimate is somewhat off keeps its tracks. A triangulated track it
    // passes that is not consistent with the applied noise and the filter's
    // own uncertainty (the same 95 % test at the applied noise) would count
    // as precise as it is not: while the estimate fits most tracks, its
    // observations whose reprojection errors the applied noise does not
    // explain are weighted down. When most tracks disagree with the estimate
    // (a filter that restarted off the truth), the estimate is what is off,
    // and the tracks are applied as observed.
    const bool consistent = filter.computeVisualUpdate(work.jacobian, work.predicted, work.observed,
                                call.applyNoiseStd, -1.0, !call.stacking) == kVisualGatePassed;
    ++(consistent ? call.consistentTracks : call.inconsistentTracks);
    if (!consistent && call.estimateFitsTracks && !weighOutlyingObservations(call.applyNoiseStd, work)) {
        track.gate = kVisualGateFailed;
    }
}

void TrackUpdaterImplementation::applyTrack(UpdateCall &call, TrackWork &work) const {
    const VioParameters &p = parameters.odometry;
    const TrackState &track = work.track;
    EKF &filter = call.in.filter;
    int newSlot = -1;
    if (!track.known && call.in.allowStateTracks && static_cast<std::int64_t>(track.count) >= p.minTrackFrames &&
        feedbackMode != FeedbackMode::STATE_TRACKS && track.feature->cameraIndex[0] == 0) {
        newSlot = call.in.store.slotTable().assign(track.trackId);
    }
    if (newSlot >= 0) {
        // From the next frame on the filter estimates the point.
        filter.setExtraVector(newSlot, work.result.point);
    } else if (!call.stacking) {
        if (track.weighted) {
            filter.applyVisualUpdate(work.jacobian, work.predicted, work.observed, call.applyNoiseStd);
        } else {
            // Right after its gate: the gate's products are used again.
            filter.applyGatedVisualUpdate(call.applyNoiseStd);
        }
    } else {
        call.stack.add(filter, work.jacobian, work.predicted, work.observed, call.applyNoiseStd);
    }
    call.in.store.flagObservationsUsed(track.trackId, work.triangulation.observations, call.mode);
    storeNewestPoint(call, work);
    ++call.stats.succeeded;
}

void TrackUpdaterImplementation::storeNewestPoint(UpdateCall &call, const TrackWork &work) const {
    const VioParameters &p = parameters.odometry;
    // A track seen by one camera gets its point stored for later frames (in
    // inverse-depth form in the first pair's camera).
    TrackObservation &newest = call.in.store.frame(0).observations.at(work.track.trackId);
    if (newest.cameraIndex[0] < 0 || newest.cameraIndex[1] < 0) {
        Eigen::Vector3d centre;
        Eigen::Matrix3d rotation;
        cameraPoseRecord(
            call.in.filter, call.in.trackingFrames, work.triangulation.observations.front(), centre, rotation);
        const Eigen::Vector3d q = rotation * (work.result.point - centre);
        const double minDistance = p.minTriangulationDistance;
        const double maxDistance = p.maxTriangulationDistance;
        if (minDistance * minDistance < q.squaredNorm() && q.squaredNorm() < maxDistance * maxDistance) {
            newest.stereoPoint = Eigen::Vector3d(q.x() / q.z(), q.y() / q.z(), 1.0 / q.z());
        }
    }
}

void TrackUpdaterImplementation::recordTrackOutcome(UpdateCall &call, TrackWork &work) const {
    const VioParameters &p = parameters.odometry;
    TrackState &track = work.track;
    const bool passed = track.gate == kVisualGatePassed;
    if (debug && passed && !call.stacking) {
        debug->publishAcceptedTrack(call.in.adapter, work.triangulation.observations, work.normalized);
    }

    track.dropped = p.dropRejectedTracks && !passed;
    if (track.dropped) {
        call.currentDropped.push_back(track.trackId);
        call.stats.rejectedTracks.push_back(track.trackId);
    }
    if (FrameVisualization *visualization = call.in.visualization) {
        addDiagnostics(*visualization, call.in.trackingFrames, work);
        if (track.consulted) {
            visualization->visualUpdateTracks.back().innovationStatistic = track.innovationStatistic;
            visualization->visualUpdateTracks.back().innovationDegrees = track.residualDegrees;
        }
    }
    if (call.statistics) countOutcome(call.statistics, track);
}

bool TrackUpdaterImplementation::limitReached(const UpdateCall &call) const {
    const VioParameters &p = parameters.odometry;
    return (p.maxSuccessfulVisualUpdates >= 1 && call.stats.succeeded >= p.maxSuccessfulVisualUpdates) ||
        (p.maxTriangulationsPerUpdate >= 1 && call.triangulated >= p.maxTriangulationsPerUpdate);
}

// Only the distance of the stereo triangulation matters, not whether it
// succeeded. It uses the track's storage, which the steps after it fill
// afresh, and draws from the generator like every frame selection.
bool TrackUpdaterImplementation::isFarStereoTrack(const UpdateCall &call, int trackId, TrackWork &work) {
    const VioParameters &p = parameters.odometry;
    TrackStore &store = call.in.store;
    std::vector<ObservationPair> &pairs = work.triangulation.observations;
    std::size_t count = 0;
    const int selection = store.selectTrackFrames(trackId, pairs, p.trackFrameSelection, generator, true, count);
    if (selection != 1 || static_cast<std::int64_t>(count) < p.minTrackFrames) return false;
    store.collectTrackMeasurements(trackId, pairs, work.normalized, work.velocities, work.observed);
    computeCameraPoses(call.in.filter, call.in.trackingFrames, pairs, work.records);
    work.triangulation.selectionResult = 1;
    work.triangulation.stereo = store.attachStereoPoints(trackId, pairs, work.records);
    work.triangulation.computeDerivatives = false;
    work.triangulation.computeTimeShiftDerivative = false;
    triangulateTrack(workspace, work.triangulation, work.result, nullptr);
    const double distance = (work.result.point - work.records.front().cameraCentre).norm();
    return distance > p.farStereoDistance;
}

bool weighOutlyingObservations(double applyNoiseStd, TrackWork &work) {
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
    const double variance = applyNoiseStd * applyNoiseStd;
    const Eigen::Index pairs = work.predicted.size() / 2;
    bool &weighted = work.track.weighted;
    weighted = false;
    for (Eigen::Index k = 0; k < pairs; ++k) {
        const double error =
            (work.rawObserved.segment<2>(2 * k) - work.predicted.segment<2>(2 * k)).squaredNorm() / variance;
        if (!(error > quantile)) continue;
        const double scale = std::sqrt(quantile / error);
        work.jacobian.direct.middleRows(2 * k, 2) *= scale;
        work.jacobian.pointRows.middleRows(2 * k, 2) *= scale;
        work.predicted.segment<2>(2 * k) *= scale;
        work.rawObserved.segment<2>(2 * k) *= scale;
        weighted = true;
    }
    if (!weighted) return true;
    // The point is projected out again, now of the weighted rows.
    work.observed = work.rawObserved;
    return marginalizeTrackPoint(work.jacobian, work.predicted, work.observed);
}

void addDiagnostics(FrameVisualization &visualization, const std::vector<tracker::Frame *> &frames,
    const TrackWork &work) {
    const TrackState &track = work.track;
    const tracker::Feature &feature = *track.feature;
    const std::vector<ObservationPair> &pairs = work.triangulation.observations;
    VisualUpdate::TrackDiagnostics d;
    d.result = track.jacobianStatus;
    d.stage = static_cast<std::uint8_t>(track.triangulationStatus);
    d.selection = track.selection;
    d.accepted = track.gate == kVisualGatePassed;
    d.dropped = track.dropped;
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
        toPixel(camera, work.normalized[k].x(), work.normalized[k].y(), d.history[slot], pair.frame);
        // Predictions exist for every pair only when the Jacobian succeeded.
        if (track.jacobianStatus == VISUAL_JACOBIAN_SUCCESS) {
            toPixel(camera, work.predicted(2 * k), work.predicted(2 * k + 1), d.estimate[slot], pair.frame);
        }
    }
    visualization.visualUpdateTracks.push_back(std::move(d));
}

void countOutcome(Statistics *statistics, const TrackState &track) {
    const int triangulationStatus = track.triangulationStatus;
    const int jacobianStatus = track.jacobianStatus;
    if (triangulationStatus >= TRIANGULATION_BEHIND_CAMERA && triangulationStatus <= TRIANGULATION_AT_ANCHOR) {
        if (track.consulted) util::logWarn("Visual update stats logic bug? 1");
        countCategory(statistics, Statistics::TRIANGULATION_FAILED);
    } else if (jacobianStatus == VISUAL_JACOBIAN_ZERO_DEPTH || jacobianStatus == VISUAL_JACOBIAN_NEGATIVE_DEPTH) {
        if (track.consulted) util::logWarn("Visual update stats logic bug? 2");
        countCategory(statistics, Statistics::JACOBIAN_FAILED);
    } else if (track.gate == kVisualGateRms) {
        countCategory(statistics, Statistics::RMS_GATE);
    } else if (track.gate == kVisualGateChiSquare) {
        countCategory(statistics, Statistics::CHI_SQUARE_GATE);
    } else if (track.consulted) {
        countCategory(statistics, Statistics::ACCEPTED);
    } else {
        util::logWarn("Visual update stats logic bug? 3");
        countCategory(statistics, Statistics::OTHER);
    }
}

void finishStatistics(Statistics *statistics) {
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

} // namespace

std::unique_ptr<TrackUpdater> TrackUpdater::create(
    const Parameters &parameters, FeedbackMode feedbackMode, std::mt19937 &generator) {
    return std::make_unique<TrackUpdaterImplementation>(parameters, feedbackMode, generator);
}

} // namespace odometry
