/*
 * Fuses one visual-positioning sample into the filter, match by match, against the window entry
 * nearest to the sample's time. The sample passes the camera, emptiness and time checks first;
 * then each match is linearised, gated and applied in list order, so a later match sees the state
 * the earlier ones left. One measurement buffer and a gate noise that can grow are carried through
 * the loop. With visualization on, the world points are projected before and after the fusion,
 * which brackets the correction.
 */
#include "odometry/visual/vps_updater.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/known_point_measurement.hpp"
#include "odometry/visual/track_store.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

#include <cmath>
#include <cstddef>

namespace odometry {
namespace {

// An update sequence of the filter that ends however its scope does.
class UpdateSequenceScope {
public:
    // The filter is held by reference, so it must outlive the scope.
    explicit UpdateSequenceScope(EKF &filter) : filter(filter) { filter.beginUpdateSequence(); }
    ~UpdateSequenceScope() { filter.endUpdateSequence(); }
    // A copy would end the same sequence a second time when destroyed.
    UpdateSequenceScope(const UpdateSequenceScope &) = delete;
    UpdateSequenceScope &operator=(const UpdateSequenceScope &) = delete;

private:
    EKF &filter;
};

// Pixels of the matches' world points in the pair's camera at the filter's
// present state, (-1, -1) where the camera cannot map them.
void projectVpsPoints(const EKF &filter, const std::vector<tracker::Frame *> &frames, const ObservationPair &pair,
    const std::vector<velmora::CameraRayTo3DMatch> &matches, std::vector<tracker::Feature::Point> &out) {
    Eigen::Vector3d centre;
    Eigen::Matrix3d worldToCamera;
    cameraPoseRecord(filter, frames, pair, centre, worldToCamera);
    const tracker::Camera &model = *frames[static_cast<std::size_t>(pair.camera)]->camera;
    for (const velmora::CameraRayTo3DMatch &match : matches) {
        // The camera centre is subtracted while still in world axes; only then is the difference
        // rotated into the camera.
        const Eigen::Vector3d inCamera =
            worldToCamera * (Eigen::Vector3d(match.point.x, match.point.y, match.point.z) - centre);
        Eigen::Vector2d pixel(-1, -1);
        // Setting the marker again covers a failed call that has already written to pixel. The
        // point is still pushed, which keeps index k on match k.
        if (!model.rayToPixel(inCamera, pixel)) pixel = Eigen::Vector2d(-1, -1);
        out.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    }
}

// All four lists are rebuilt together: the drawing reads them as parallel
// lists, one entry per match. vpsFlags is filled while the matches are
// fused, vpsSecond after.
void beginVpsVisualization(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const ObservationPair &pair, const SampleSync::VpsSample &sample, FrameVisualization &visualization) {
    const int camera = static_cast<int>(pair.camera);
    visualization.vpsCamera = static_cast<std::size_t>(camera);
    visualization.vpsFlags.clear();
    visualization.vpsProjected.clear();
    visualization.vpsFirst.clear();
    visualization.vpsSecond.clear();
    const tracker::Camera &model = *trackingFrames[static_cast<std::size_t>(camera)]->camera;
    // These pixels come from the observed rays alone, so they don't depend on the filter's state
    // and serve as the fixed target for the two projected lists.
    for (const velmora::CameraRayTo3DMatch &match : sample.matches) {
        Eigen::Vector2d pixel(-1, -1);
        if (!model.rayToPixel(Eigen::Vector3d(match.ray.x, match.ray.y, match.ray.z), pixel)) {
            pixel = Eigen::Vector2d(-1, -1);
        }
        visualization.vpsProjected.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    }
    // Has to run before the first match is applied, since it reads the filter's state as the
    // prior.
    projectVpsPoints(filter, trackingFrames, pair, sample.matches, visualization.vpsFirst);
}

class VpsUpdaterImplementation : public VpsUpdater {
public:
    explicit VpsUpdaterImplementation(const Parameters &parameters) : parameters(parameters) {}

    int fuse(EKF &filter, const TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization,
        const VpsFusionOptions *options) override;

private:
    // The matches in order; returns how many were applied.
    int fuseMatches(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization, const VpsFusionOptions *options,
        KnownPointMeasurement &m) const;
    // One match: a VpsMatchStatus. gateNoiseStd grows after a rejection.
    int fuseMatch(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const velmora::CameraRayTo3DMatch &match, bool rejected, double &gateNoiseStd, double applyNoiseStd,
        KnownPointMeasurement &m) const;

    const Parameters &parameters;
    // Limits the warning to one per object; the samples themselves are still refused each time.
    bool warnedVpsCamera = false;
    // One observation, written out; reused between samples.
    KnownPointMeasurement measurement;
};

int VpsUpdaterImplementation::fuse(EKF &filter, const TrackStore &store,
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
    // Looked up before the refusals because both log messages report diff and age. Age is measured
    // from window entry 0, diff from the nearest entry: with entry 0 at 10.00 s, the nearest at
    // 9.75 s and a sample at 9.70 s, age is 0.30 s but diff only 0.05 s, and the sample is fused.
    const int entry = store.nearestFrameIndex(sample.time);
    const double diff = std::abs(sample.time - store.getFrameTime(entry));
    const double age = store.getFrameTime(0) - sample.time;
    if (sample.matches.empty()) {
        util::logWarn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_APPLIED;
    }
    // The difference is absolute, so a sample too far ahead of its nearest entry is refused as
    // well; exactly 0.2 s still passes.
    if (diff > 0.2) {
        util::logWarn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
        return VPS_TOO_OLD;
    }

    const ObservationPair pair{entry, camera};
    // Refused samples have returned by now, so they leave the lists of the previous sample as they
    // were.
    if (visualization) beginVpsVisualization(filter, trackingFrames, pair, sample, *visualization);
    KnownPointMeasurement &m = measurement;
    // One window entry and camera, hence two residual rows: the normalized x and y. Both stay the
    // same for the whole sample; only the values of observed change per match.
    m.pairs.assign(1, pair);
    m.observed.resize(2);
    const int applied = fuseMatches(filter, trackingFrames, sample, visualization, options, m);
    // The update sequence has already ended here, because its scope closed when fuseMatches
    // returned.
    filter.symmetrizeCovariance();

    if (visualization) projectVpsPoints(filter, trackingFrames, pair, sample.matches, visualization->vpsSecond);
    return applied == 0 ? VPS_NONE_APPLIED : VPS_APPLIED;
}

int VpsUpdaterImplementation::fuseMatches(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const SampleSync::VpsSample &sample, FrameVisualization *visualization, const VpsFusionOptions *options,
    KnownPointMeasurement &m) const {
    const VioParameters &p = parameters.odometry;
    // Pixels are turned into normalized units with tracking frame 0's focal
    // length, as for feature tracks, whichever camera the sample refers to.
    const double focalLength = trackingFrames[0]->camera->getFocalLength();
    // The options' noise is taken as already normalized, while the parameters are in pixels: 5
    // pixels at a focal length of 500 give 0.01. With options, gate and update start from the same
    // value, but only the gate's can grow.
    double gateNoiseStd = options ? options->noiseStd : p.vpsNoiseStd / focalLength;
    const double applyNoiseStd = options ? options->noiseStd : p.vpsUpdateNoiseStd / focalLength;
    int applied = 0;
    // Each match is gated and linearised at the state the previous ones
    // left, and every apply renormalises all orientations: as one update
    // sequence the filter carries the renormalisations' effect on the
    // covariance along and applies it once.
    const UpdateSequenceScope scope(filter);
    for (std::size_t k = 0; k < sample.matches.size(); ++k) {
        // A use list shorter than the matches rejects those beyond its end. Without options no
        // match is rejected in advance.
        const bool rejected = options && !(k < options->use.size() && options->use[k]);
        const int status =
            fuseMatch(filter, trackingFrames, sample.matches[k], rejected, gateNoiseStd, applyNoiseStd, m);
        if (status == VPS_MATCH_APPLIED) ++applied;
        if (visualization) visualization->vpsFlags.push_back(status);
    }
    return applied;
}

int VpsUpdaterImplementation::fuseMatch(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const velmora::CameraRayTo3DMatch &match, bool rejected, double &gateNoiseStd, double applyNoiseStd,
    KnownPointMeasurement &m) const {
    // Written as a negation so that a NaN depth is refused too. It precedes the rejection test, so
    // a backward ray is reported as such even when the options exclude it, and it guards the
    // division below.
    if (!(match.ray.z > 0)) return VPS_MATCH_BACKWARD_RAY;
    if (rejected) return VPS_MATCH_REJECTED;
    // Dividing by depth makes the ray's length irrelevant: (0.2, -0.1, 2) becomes (0.1, -0.05).
    m.observed << match.ray.x / match.ray.z, match.ray.y / match.ray.z;
    const Eigen::Vector3d point(match.point.x, match.point.y, match.point.z);
    // Fills m for the gate below, so the two calls must stay in this order. A failure here leaves
    // the gate noise unchanged.
    if (linearizeKnownPoint(filter, trackingFrames, point, m) != VISUAL_JACOBIAN_SUCCESS) {
        return VPS_MATCH_JACOBIAN_FAILED;
    }
    if (!gateAndApplyKnownPoint(filter, m, gateNoiseStd, applyNoiseStd)) {
        // Passed by reference, the growth carries over to the sample's remaining matches and isn't
        // undone by a later success: with a factor of 2, two gate rejections leave four times the
        // starting value. The next sample starts afresh, and the noise used for applying never
        // changes.
        gateNoiseStd *= parameters.odometry.vpsGateGrowth;
        return VPS_MATCH_REJECTED;
    }
    return VPS_MATCH_APPLIED;
}

} // namespace

std::unique_ptr<VpsUpdater> VpsUpdater::create(const Parameters &parameters) {
    return std::make_unique<VpsUpdaterImplementation>(parameters);
}

} // namespace odometry
