/*
 * Picks which tracks of a frame set exceed the budget and marks them in place, without erasing
 * them from the table. Both ways of culling scan the table first, split the tracks by whether the
 * second observation is valid, and work out a removal count for each group before touching a
 * status. The mono result feeds the stereo count, so mono comes first. The work lists are members
 * refilled on each call, and the random engine is shared, so an extra draw here would change what
 * its later users get.
 */
#include "tracker/tracking/descriptor_culling.hpp"

#include <algorithm>

#include "core/util/logging.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/shuffle.hpp"

namespace tracker {

DescriptorTrackCulling::DescriptorTrackCulling(const odometry::Parameters &parameters, std::mt19937 &random)
    : parameters(parameters), random(random) {}

float DescriptorTrackCulling::monoShare() const {
    // Without overlap records no track can gain a second observation.
    return parameters.tracker.cameraOverlapMode == OVERLAP_NONE ? 1.0f : parameters.tracker.maxMonoTrackRatio;
}

void DescriptorTrackCulling::cull(DescriptorTrackTable &tracks, std::int32_t id, TrackIdSet &removed) const {
    Feature &track = tracks.at(id);
    track.status = {TRACK_CULLED, TRACK_CULLED};
    removed.insert(id);
}

void DescriptorTrackCulling::cullTracksSpatially(DescriptorTrackTable &tracks, int maxTracks,
    std::size_t cameraCount, int width, int height, int frameNumber, TrackIdSet &removed) {
    const float share = monoShare();
    cullingGrid.reset(width, height, parameters.tracker.descriptorCullingBucketSize);
    const std::size_t cells = cullingGrid.cellCount();
    if (buckets.empty()) buckets.resize(cameraCount * cells);

    int keptMono = 0;
    // The mono pass must run first because it sets keptMono. With maxTracks 100 and a share of
    // 0.25, 40 mono tracks exceed the quota of 25 and lose 15; 90 stereo tracks then lose 90 - 100
    // + 25 = 15, which leaves 25 + 75 = 100.
    for (const bool stereoPass : {false, true}) {
        for (auto &bucket : buckets) bucket.clear();
        int count = 0;
        for (const Feature &track : tracks) {
            if (track.id < 0 || track.frameNumber < frameNumber || track.cameraIndex[0] < 0 ||
                !isValidTrackStatus(track.status[0])) {
                continue;
            }
            if (isValidTrackStatus(track.status[1]) != stereoPass) continue;
            const int cell =
                cullingGrid.add(track.point[0].x, track.point[0].y, static_cast<std::uint64_t>(track.id));
            buckets.at(static_cast<std::size_t>(track.cameraIndex[0]) * cells + static_cast<std::size_t>(cell))
                .push_back({track.age, track.id});
            ++count;
        }
        int remove = 0;
        if (!stereoPass) {
            const int quota = static_cast<int>(static_cast<float>(maxTracks) * share);
            remove = count - quota;
            // Below quota, the unused mono places pass on to the stereo tracks.
            keptMono = remove < 0 ? count : quota;
        } else {
            remove = count - maxTracks + keptMono;
        }
        if (remove <= 0) continue;
        if (remove == count) {
            // Everything goes: no tie to break, so nothing is drawn.
            for (const auto &bucket : buckets) {
                for (const AgedTrack &entry : bucket) cull(tracks, entry.id, removed);
            }
            continue;
        }
        levelBuckets(tracks, remove, removed);
    }
}

// Takes tracks from the fullest buckets until remove are gone. With bucket sizes 5, 3, 3 and
// remove 4, two rounds bring the first down to 3, then the third round stops after two of the
// three equal buckets, leaving 2, 2, 3 in list order.
void DescriptorTrackCulling::levelBuckets(DescriptorTrackTable &tracks, int remove, TrackIdSet &removed) {
    bucketList.clear();
    for (std::size_t i = 0; i < buckets.size(); ++i) bucketList.push_back({buckets[i].size(), i});
    // The shuffle has to precede the sort: being stable, the sort keeps the shuffled order among
    // buckets of equal size.
    shuffleWithEngine(bucketList, random);
    std::stable_sort(bucketList.begin(), bucketList.end(),
        [](const BucketEntry &a, const BucketEntry &b) { return a.size > b.size; });
    // Oldest first, so that the youngest track of a bucket is its last.
    for (auto &bucket : buckets) {
        if (bucket.size() < 2) continue;
        std::stable_sort(
            bucket.begin(), bucket.end(), [](const AgedTrack &a, const AgedTrack &b) { return a.age > b.age; });
    }

    // Each round takes one track from every bucket of the current largest
    // size, in list order; the list stays ordered by size because the
    // leading buckets all shrink by one together.
    int removedCount = 0;
    bool done = bucketList.empty();
    while (!done) {
        // Read from the bucket itself, since the size stored in the list is the one from before
        // any removal. Zero in the leading bucket means that all are empty.
        const std::size_t size = buckets[bucketList.front().index].size();
        if (size == 0) {
            util::logWarn("Track culling removed too much.");
            break;
        }
        for (const BucketEntry &entry : bucketList) {
            auto &bucket = buckets[entry.index];
            if (bucket.size() != size) break;
            // Copied, because pop_back ends the life of the element that back() refers to.
            const AgedTrack youngest = bucket.back();
            bucket.pop_back();
            cull(tracks, youngest.id, removed);
            if (++removedCount == remove) {
                done = true;
                break;
            }
        }
    }
    if (removedCount != remove) util::logWarn("Track culling did not remove correct number of tracks.");
}

void DescriptorTrackCulling::cullTracksByAge(
    DescriptorTrackTable &tracks, int maxTracks, int frameNumber, TrackIdSet &removed) {
    const float share = monoShare();
    monoTracks.clear();
    stereoTracks.clear();
    for (const Feature &track : tracks) {
        if (track.frameNumber < frameNumber || !isValidTrackStatus(track.status[0])) continue;
        (isValidTrackStatus(track.status[1]) ? stereoTracks : monoTracks).push_back({track.age, track.id});
    }
    const int monoCount = static_cast<int>(monoTracks.size());
    const int stereoCount = static_cast<int>(stereoTracks.size());
    const int removeMono = monoCount - static_cast<int>(static_cast<float>(maxTracks) * share);
    // Clamped so that a mono shortfall isn't counted as a removal. With maxTracks 100, a share of
    // 0.25, 10 mono and 90 stereo tracks, removeMono is -15; unclamped, it would make removeStereo
    // 15 although the total already fits.
    const int removedMono = std::max(0, removeMono);
    const int removeStereo = stereoCount + monoCount - maxTracks - removedMono;

    const auto cullYoungest = [&](std::vector<AgedTrack> &list, int remove) {
        if (remove <= 0) return;
        // Shuffling before the stable sort leaves equal ages in random order. The sort is
        // ascending here, so the youngest tracks are at the front.
        shuffleWithEngine(list, random);
        std::stable_sort(
            list.begin(), list.end(), [](const AgedTrack &a, const AgedTrack &b) { return a.age < b.age; });
        // A mono share above 1 can ask for more stereo tracks than there are.
        const std::size_t count = std::min(static_cast<std::size_t>(remove), list.size());
        for (std::size_t k = 0; k < count; ++k) cull(tracks, list[k].id, removed);
    };
    cullYoungest(monoTracks, removeMono);
    cullYoungest(stereoTracks, removeStereo);
}

} // namespace tracker
