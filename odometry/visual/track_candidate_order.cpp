/*
 * Sorts the candidate list in place in two passes. The first shuffles it, or scores each candidate
 * from the track store and the SLAM points and then draws a random order weighted by those scores.
 * The second pass moves the tracks that hold a state slot to the front, so a state track precedes
 * the others whatever its score.
 */
#include "odometry/visual/track_candidate_order.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/visual/track_store.hpp"
#include "theia/random.hpp"
#include "tracker/tracking/shuffle.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace odometry {
namespace {

// trackScoringMethod's values.
constexpr int kScoreShuffle = 0;
constexpr int kScoreWithMotion = 1;
constexpr int kScoreOnly = 2;

} // namespace

TrackCandidateOrder::TrackCandidateOrder(const Parameters &parameters, FeedbackMode feedbackMode,
    std::mt19937 &generator)
    : parameters(parameters), feedbackMode(feedbackMode), generator(generator) {}

void TrackCandidateOrder::order(const TrackStore &store, const std::vector<tracker::Feature> &features,
    const MapPointIndex &slamPoints, const std::map<int, int> &slots, std::vector<TrackCandidate> &candidates) {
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
    // Entries before front are state tracks. Each swap sends the first other track back to k, so
    // only the state tracks keep their relative order: a, S1, b, S2 becomes S1, S2, b, a.
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const int trackId = checkedAt(features, static_cast<std::int64_t>(candidates[k].featureIndex)).id;
        if (slots.count(trackId) == 0) continue;
        std::swap(candidates[front], candidates[k]);
        ++front;
    }
}

float TrackCandidateOrder::scoreTrack(
    const TrackStore &store, const tracker::Feature &feature, const MapPointIndex &slamPoints) const {
    const VioParameters &p = parameters.odometry;
    const TrackerParameters &t = parameters.tracker;
    float score = 1.0f;
    const bool slamPointModes =
        feedbackMode == FeedbackMode::KNOWN_POINTS || feedbackMode == FeedbackMode::STATE_TRACKS;
    if (slamPointModes && slamPoints.count(feature.id) > 0) score = 10.0f;
    // With late stereo matching the factor is not applied here but inside trackMotionScore, per
    // observation, so it never counts twice.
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
        // A track without measured motion scores 0 here, whatever its other factors.
        return store.trackMotionScore(feature.id, monoWeight, p.trackFrameSelection) * score;
    case kScoreOnly:
        return score;
    default:
        util::fatal("invalid scoring method");
    }
}

// Draws without replacement, each candidate with probability score / sum: scores 10, 1, 1 put the
// first one in front in 10 of 12 cases.
void TrackCandidateOrder::weightedRandomOrder(std::vector<TrackCandidate> &candidates) {
    double sum = 0;
    for (const TrackCandidate &candidate : candidates) sum += candidate.score;
    ordered.clear();
    for (std::size_t i = candidates.size(); i-- > 0;) {
        // Entry 0 is the fallback when the remaining sum is not positive, or when rounding in the
        // running subtraction leaves target unreached.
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
        // The drawn entry leaves the range 0 to i - 1 that the next pass scans.
        std::swap(candidates[picked], candidates[i]);
    }
    // The old buffer stays in ordered, so its capacity serves the next call.
    candidates.swap(ordered);
}

} // namespace odometry
