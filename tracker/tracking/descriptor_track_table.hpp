#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACK_TABLE_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACK_TABLE_HPP

// The descriptor tracker's track table: every live track, in the order its
// id was handed out.
//
// Ids run 1, 2, ... up to the largest 32-bit id and then start again at 1
// (at 900 new tracks per frame set and 30 frame sets a second that takes
// about 22 hours), so they are ordered cyclically: from the oldest id in the
// table onwards. A track lives for a few frame sets, so the table never spans
// more than a sliver of the cycle and this order is the order of creation.
// The table is a vector kept in that order by appending: visiting it is a walk
// over contiguous memory, and lookups are binary searches. Culled tracks stay
// in the table for up to the camera-trail length, so it holds many times more
// tracks than are live; a node-based map would be walked several times per
// frame set at far higher cost.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/util/logging.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class DescriptorTrackTable {
public:
    using iterator = std::vector<Feature>::iterator;
    using const_iterator = std::vector<Feature>::const_iterator;

    iterator begin() { return tracks.begin(); }
    iterator end() { return tracks.end(); }
    const_iterator begin() const { return tracks.begin(); }
    const_iterator end() const { return tracks.end(); }
    std::size_t size() const { return tracks.size(); }
    bool empty() const { return tracks.empty(); }
    void clear() { tracks.clear(); }

    // Null when the id is not in the table. Pointers stay valid until the
    // next append or erase.
    Feature *find(std::int32_t id) {
        const auto it = lowerBound(id);
        return it != tracks.end() && it->id == id ? &*it : nullptr;
    }
    const Feature *find(std::int32_t id) const { return const_cast<DescriptorTrackTable *>(this)->find(id); }
    bool contains(std::int32_t id) const { return find(id) != nullptr; }

    // Throws std::out_of_range for an id that is not in the table.
    Feature &at(std::int32_t id) {
        Feature *track = find(id);
        if (!track) util::throwInvalidSubscript();
        return *track;
    }

    // The id that follows `id` in the cycle of ids.
    static std::int32_t nextId(std::int32_t id) {
        return id >= std::numeric_limits<std::int32_t>::max() ? 1 : id + 1;
    }

    // The id must come after every id in the table.
    Feature &append(const Feature &track) {
        VELMORA_ASSERT(track.id >= 1);
        VELMORA_ASSERT(tracks.empty() || position(tracks.back().id) < position(track.id));
        tracks.push_back(track);
        return tracks.back();
    }

    template <class Predicate>
    void eraseIf(Predicate predicate) {
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(), predicate), tracks.end());
    }

private:
    // Steps from the oldest id in the table to `id` along the cycle
    // 1, 2, ..., max, 1, ...; ids below 1 are never in the table.
    std::int64_t position(std::int32_t id) const {
        constexpr std::int64_t kCycle = std::numeric_limits<std::int32_t>::max();
        const std::int64_t steps = static_cast<std::int64_t>(id) - tracks.front().id;
        return steps >= 0 ? steps : steps + kCycle;
    }

    iterator lowerBound(std::int32_t id) {
        if (tracks.empty() || id < 1) return tracks.end();
        const std::int64_t target = position(id);
        return std::lower_bound(tracks.begin(), tracks.end(), target,
            [this](const Feature &track, std::int64_t value) { return position(track.id) < value; });
    }

    std::vector<Feature> tracks;
};

} // namespace tracker

#endif
