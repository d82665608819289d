/*
 * Puts one interface in front of three separate updaters and holds no filter logic of its own.
 * Each call is forwarded whole to a single updater, which changes the filter and store passed in
 * by the caller. The calls are linked by that filter and store and by one random generator, so the
 * order of track updates and SLAM feedback affects the numbers each draws.
 */
#include "odometry/visual/visual_update.hpp"

#include "codegen/parameters.hpp"
#include "odometry/visual/slam_feedback_mode.hpp"
#include "odometry/visual/slam_feedback_updater.hpp"
#include "odometry/visual/track_updater.hpp"
#include "odometry/visual/vps_updater.hpp"

#include <cstdint>
#include <random>

namespace odometry {
namespace {

class VisualUpdateImplementation : public VisualUpdate {
public:
    // The cast wraps modulo 2^32, so a seed of -1 becomes 4294967295. The VPS updater gets no
    // generator, so fusing a sample leaves the random sequence of the other two untouched.
    VisualUpdateImplementation(const Parameters &parameters, FeedbackMode feedbackMode)
        : generator(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          tracks(TrackUpdater::create(parameters, feedbackMode, generator)),
          vps(VpsUpdater::create(parameters)),
          feedback(SlamFeedbackUpdater::create(parameters, feedbackMode, generator)) {}

    // The VPS updater is not given the observer.
    void setDebugAPI(DebugObserver *observer) override {
        tracks->setDebugAPI(observer);
        feedback->setDebugAPI(observer);
    }

    // The null default of options stands only in the base declaration, so it applies to calls made
    // through VisualUpdate.
    int fuseVps(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization,
        const VpsFusionOptions *options) override {
        return vps->fuse(filter, store, trackingFrames, sample, visualization, options);
    }

    void update(const VisualUpdateInput &input, std::vector<TrackCandidate> &candidates,
        std::vector<PointFeature> &outputPoints, VisualUpdateStats &stats) override {
        tracks->update(input, candidates, outputPoints, stats);
    }

    void updateStateTracks(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) override {
        feedback->update(filter, store, trackingFrames, result, matches);
    }

    // Covers track candidates only; VPS matches and SLAM feedback are not counted here.
    const Statistics *getStatistics() const override { return tracks->getStatistics(); }

private:
    // Shared by the track update and the SLAM feedback; declared before
    // them, which keep a reference.
    std::mt19937 generator;
    std::unique_ptr<TrackUpdater> tracks;
    std::unique_ptr<VpsUpdater> vps;
    std::unique_ptr<SlamFeedbackUpdater> feedback;
};

} // namespace

// The mode is converted before construction, so an invalid one throws before any updater exists.
std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters &parameters) {
    return std::make_unique<VisualUpdateImplementation>(
        parameters, feedbackModeFromParameter(parameters.slam.slamFeedbackMode));
}

} // namespace odometry
