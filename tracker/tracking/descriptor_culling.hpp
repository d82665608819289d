#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_CULLING_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_CULLING_HPP

// Keeps the descriptor tracker's tracks of one frame set within its budget.
//
// Tracks seen in one camera (mono) are culled first, down to
// trunc(budget x maxMonoTrackRatio) (the whole budget when cameraOverlapMode
// is 1, where no track can be stereo); tracks seen in two cameras (stereo)
// then get what the kept mono tracks leave of the budget.
//
// Spatial culling levels per-camera grid buckets: the fullest buckets lose
// their youngest track first, ties between equally full buckets going by a
// seeded shuffle. Culling by age removes the youngest tracks. Culled tracks
// get TRACK_CULLED in both slots and their ids join the removed set.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "codegen/parameters.hpp"
#include "core/util/bucket_grid.hpp"

namespace tracker {

class DescriptorTrackTable;

using TrackIdSet = absl::flat_hash_set<std::int32_t>;

class DescriptorTrackCulling {
public:
    // Both are referenced and must outlive this. The engine is the tracker's
    // own: culling draws from it only when it must break ties.
    DescriptorTrackCulling(const odometry::Parameters &parameters, std::mt19937 &random);

    // Takes part: tracks of this frame set (frameNumber at least the given
    // one) whose first observation is valid. The culling grid covers a
    // width x height image (the first tracking frame's); its bucket table is
    // sized at the first call for cameraCount cameras and a track whose
    // bucket lies beyond it (more cameras or cells than then) throws
    // std::out_of_range.
    void cullTracksSpatially(DescriptorTrackTable &tracks, int maxTracks, std::size_t cameraCount, int width,
        int height, int frameNumber, TrackIdSet &removed);

    void cullTracksByAge(DescriptorTrackTable &tracks, int maxTracks, int frameNumber, TrackIdSet &removed);

private:
    struct AgedTrack {
        std::uint64_t age;
        std::int32_t id;
    };
    struct BucketEntry {
        std::size_t size;
        std::size_t index;
    };

    float monoShare() const;
    void cull(DescriptorTrackTable &tracks, std::int32_t id, TrackIdSet &removed) const;
    void levelBuckets(DescriptorTrackTable &tracks, int remove, TrackIdSet &removed);

    const odometry::Parameters &parameters;
    std::mt19937 &random;
    util::BucketGrid cullingGrid;
    // Camera-major: bucket = camera x cells + cell.
    std::vector<std::vector<AgedTrack>> buckets;
    std::vector<BucketEntry> bucketList;
    std::vector<AgedTrack> monoTracks;
    std::vector<AgedTrack> stereoTracks;
};

} // namespace tracker

#endif
