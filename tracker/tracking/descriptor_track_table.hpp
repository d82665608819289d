#ifndef VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACK_TABLE_HPP
#define VELMORA_TRACKER_TRACKING_DESCRIPTOR_TRACK_TABLE_HPP

// The descriptor tracker's track table: every live track, ordered by id.
//
// Ids are handed out in increasing order and never reused, so the table is a
// vector kept sorted by appending: visiting in ascending id is a walk over
// contiguous memory, and lookups are binary searches. Culled tracks stay in
// the table for up to the camera-trail length, so it holds many times more
// tracks than are live; a node-based map would be walked several times per
// frame set at far higher cost.

#include <algorithm>
#include <cstdint>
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

    // The id must be above every id in the table.
    Feature &append(const Feature &track) {
        VELMORA_ASSERT(tracks.empty() || tracks.back().id < track.id);
        tracks.push_back(track);
        return tracks.back();
    }

    template <class Predicate>
    void eraseIf(Predicate predicate) {
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(), predicate), tracks.end());
    }

private:
    iterator lowerBound(std::int32_t id) {
        return std::lower_bound(tracks.begin(), tracks.end(), id,
            [](const Feature &track, std::int32_t value) { return track.id < value; });
    }

    std::vector<Feature> tracks;
};

} // namespace tracker

#endif
