#ifndef VELMORA_ODOMETRY_VISUAL_TRACK_CANDIDATE_ORDER_HPP
#define VELMORA_ODOMETRY_VISUAL_TRACK_CANDIDATE_ORDER_HPP

// The order in which the track update visits a frame's candidate tracks:
// by trackScoringMethod either a seeded shuffle, or a seeded random order
// weighted by a per-track score (a track with a SLAM map point under the
// known-point and state-track feedback modes scores ten times as much; one
// camera's tracks, and with depthWeightedScoring far ones, less; with
// method 1 times the track's motion score). State tracks come first, in the
// order they got.
//
// Draws from the visual update's generator, shared with the rest of the
// update, so the order depends on everything drawn before.

#include "odometry/slam_records.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/visual/slam_feedback_mode.hpp"
#include "tracker/feature.hpp"

#include <map>
#include <random>
#include <vector>

namespace odometry {

struct Parameters;
class TrackStore;

class TrackCandidateOrder {
public:
    // The parameters and the generator are referenced and must outlive the
    // object.
    TrackCandidateOrder(const Parameters &parameters, FeedbackMode feedbackMode, std::mt19937 &generator);

    // Reorders candidates in place (their scores are overwritten when
    // scoring). features: what the candidates index (out of range throws
    // std::out_of_range); slots: the state tracks' slots by track id. An
    // unknown trackScoringMethod is fatal.
    void order(const TrackStore &store, const std::vector<tracker::Feature> &features,
        const MapPointIndex &slamPoints, const std::map<int, int> &slots, std::vector<TrackCandidate> &candidates);

private:
    float scoreTrack(const TrackStore &store, const tracker::Feature &feature, const MapPointIndex &slamPoints) const;
    void weightedRandomOrder(std::vector<TrackCandidate> &candidates);

    const Parameters &parameters;
    const FeedbackMode feedbackMode;
    std::mt19937 &generator;
    // The weighted order as it is drawn; reused between calls.
    std::vector<TrackCandidate> ordered;
};

} // namespace odometry

#endif
