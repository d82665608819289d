#ifndef VELMORA_TRACKER_TRACKING_TRACK_CULLING_HPP
#define VELMORA_TRACKER_TRACKING_TRACK_CULLING_HPP

// The optical-flow tracker's rules for keeping its tracks spread out and its
// budget filled, each a pure step over a track list so that it can be checked
// on hand-built lists: the density exponent and the feature spacing it gives,
// close-pair culling, the single-camera quota and the final removal.
//
// Culled tracks get status TRACK_CULLED on observation 0 (and on
// observation 1 where it has one); removal then erases every track that is no
// longer alive and reports to the statistics only those lost for another
// reason than culling.

#include <cstddef>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

class TrackStatistics;

// The exponent after one frame set: down by 1 while fewer than `maxTracks`
// tracks are held, up by 0.5 otherwise, kept within [-5, 5].
double nextDensityExponent(double exponent, std::size_t heldTracks, int maxTracks);

// Minimum distance in pixels between features: 1.3^exponent times the
// shorter image side times `fraction`, rounded half away from zero, at
// least 2.
int minFeatureDistance(double exponent, int width, int height, double fraction);

// One candidate pair of close-pair culling; indices into the track list.
struct ClosePair {
    double squaredDistance;
    std::size_t first;
    std::size_t second;
};

// Pairs of live tracks that share their cameras and whose observation-0
// positions lie within max(2, D^2 / 16) squared pixels are visited nearest
// first (list order among equal distances); a pair with a track already culled
// is skipped. Of each other pair the track with fewer valid observations is
// culled, then the younger one, then the later one in the list. `pairs` is
// scratch, reused between calls.
void cullClosePairs(std::vector<Feature> &tracks, int minDistance, std::vector<ClosePair> &pairs);

// Culls the youngest single-camera tracks (list order among equal ages)
// beyond trunc(maxTracks * maxMonoFraction), both observations. `monoTracks`
// is scratch.
void cullMonoTracks(std::vector<Feature> &tracks, int maxTracks, float maxMonoFraction,
    std::vector<std::size_t> &monoTracks);

// Erases every track that is not alive, keeping the order of the rest; those
// not culled are reported lost at `time` to the statistics when given.
void eraseDeadTracks(std::vector<Feature> &tracks, double time, TrackStatistics *statistics);

} // namespace tracker

#endif
