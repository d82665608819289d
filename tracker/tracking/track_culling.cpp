/*
 * Decides how far apart tracks should be and which ones to drop. The density exponent, carried by
 * the caller from step to step, becomes a pixel distance that also sets the close-pair radius.
 * Culling only marks statuses, so list indices stay valid until eraseDeadTracks compacts the list,
 * which therefore has to come last.
 */
#include "tracker/tracking/track_culling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tracker/tracking/track_statistics.hpp"

namespace tracker {
namespace {

// Bounds of the density exponent that scales the feature spacing.
constexpr double kMaxDensityExponent = 5.0;
// With the exponent held in [-5, 5], the spacing factor runs from about 0.27 to about 3.71.
constexpr double kDensityBase = 1.3;

int countValid(const Feature &feature) {
    return (isValidTrackStatus(feature.status[0]) ? 1 : 0) + (isValidTrackStatus(feature.status[1]) ? 1 : 0);
}

} // namespace

// From 5 the exponent needs ten short steps to reach -5, but twenty full ones to climb back.
double nextDensityExponent(double exponent, std::size_t heldTracks, int maxTracks) {
    // Spacing grows while the budget is full and shrinks quickly when tracks
    // are missing.
    exponent += static_cast<std::int64_t>(heldTracks) < maxTracks ? -1.0 : 0.5;
    return std::clamp(exponent, -kMaxDensityExponent, kMaxDensityExponent);
}

int minFeatureDistance(double exponent, int width, int height, double fraction) {
    const double spacing = std::pow(kDensityBase, exponent) * std::min(width, height) * fraction;
    return std::max(2, static_cast<int>(std::round(spacing)));
}

void cullClosePairs(std::vector<Feature> &tracks, int minDistance, std::vector<ClosePair> &pairs) {
    // A quarter of the spacing, squared: 24 pixels gives 36, so pairs within 6 pixels qualify; up
    // to a spacing of 5 the floor of 2 applies.
    const double threshold = std::max(2.0, static_cast<double>(minDistance) * minDistance / 16.0);
    pairs.clear();
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        const Feature &a = tracks[j];
        if (!isValidTrackStatus(a.status[0])) continue;
        for (std::size_t k = j + 1; k < tracks.size(); ++k) {
            const Feature &b = tracks[k];
            if (!isValidTrackStatus(b.status[0]) || a.cameraIndex[0] != b.cameraIndex[0]) continue;
            // A track without a second camera can pair with one that has it; only two differing
            // second cameras rule a pair out here.
            if (a.cameraIndex[1] >= 0 && b.cameraIndex[1] >= 0 && a.cameraIndex[1] != b.cameraIndex[1]) continue;
            // Differences in float, as the positions are stored; squares
            // summed in double.
            const float dx = a.point[0].x - b.point[0].x;
            const float dy = a.point[0].y - b.point[0].y;
            const double distance = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
            // Pairs farther apart are never reached by the walk below.
            if (distance <= threshold) pairs.push_back({distance, j, k});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
        [](const ClosePair &x, const ClosePair &y) { return x.squaredDistance < y.squaredDistance; });
    for (const ClosePair &pair : pairs) {
        Feature &a = tracks[pair.first];
        Feature &b = tracks[pair.second];
        // A track culled by a nearer pair removes no further neighbours: if b loses to a, a third
        // track close only to b survives.
        if (a.status[0] == TRACK_CULLED || b.status[0] == TRACK_CULLED) continue;
        const int validA = countValid(a);
        const int validB = countValid(b);
        Feature *loser = &b;
        if (validA != validB) {
            loser = validA < validB ? &a : &b;
        } else if (a.age != b.age) {
            loser = a.age < b.age ? &a : &b;
        }
        loser->status[0] = TRACK_CULLED;
        // A missing second observation keeps its own status rather than looking like a culled one.
        if (loser->status[1] != TRACK_NO_OBSERVATION) loser->status[1] = TRACK_CULLED;
    }
}

void cullMonoTracks(std::vector<Feature> &tracks, int maxTracks, float maxMonoFraction,
    std::vector<std::size_t> &monoTracks) {
    monoTracks.clear();
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        if (tracks[j].isMono()) monoTracks.push_back(j);
    }
    std::stable_sort(monoTracks.begin(), monoTracks.end(),
        [&](std::size_t x, std::size_t y) { return tracks[x].age < tracks[y].age; });
    const auto allowed = static_cast<std::int64_t>(static_cast<float>(maxTracks) * maxMonoFraction);
    // With maxTracks 200 and a fraction of 0.25, 60 single-camera tracks are 10 over and the 10
    // youngest go; a negative excess culls none.
    const std::int64_t excess = static_cast<std::int64_t>(monoTracks.size()) - allowed;
    for (std::int64_t e = 0; e < excess; ++e) tracks[monoTracks[e]].status = {TRACK_CULLED, TRACK_CULLED};
}

void eraseDeadTracks(std::vector<Feature> &tracks, double time, TrackStatistics *statistics) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        Feature &feature = tracks[j];
        if (feature.isAlive()) {
            // kept never passes j, so moving survivors forward overwrites no track still to be
            // examined.
            if (kept != j) tracks[kept] = feature;
            ++kept;
            continue;
        }
        if (statistics && feature.status[0] != TRACK_CULLED) statistics->addLostTrack(time, feature);
    }
    tracks.resize(kept);
}

} // namespace tracker
