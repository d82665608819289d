#ifndef VELMORA_SLAM_MAP_MAP_SEARCH_HPP
#define VELMORA_SLAM_MAP_MAP_SEARCH_HPP

// Neighbourhood questions asked of a SLAM map: which key frames share map
// points with a key frame (its neighbours), which map points the neighbours
// see, which key frames follow a key frame, whose point cloud lies nearest,
// and whether the whole map is consistent.
//
// The key frame passed in may be the map's pending key frame. Results never
// depend on an earlier call; the instance only keeps scratch containers so
// that searches stop allocating once they have grown. One thread at a time,
// and callbacks must not call back into the same instance. Lookups that miss
// propagate the map's std::out_of_range; an empty callback throws
// std::bad_function_call when it would be called.

#include "slam/map/map.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace slam {

class MapSearch {
public:
    virtual ~MapSearch();

    // Calls back, in ascending id, every other key frame that observes at
    // least minSharedMapPoints of the key frame's map points (each entry of
    // its map-point list counts, a repeated one twice). A key frame sharing
    // none is never reported, whatever the threshold.
    virtual void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, int minSharedMapPoints) = 0;
    // Calls back, once each, the map points listed by the stored neighbours
    // (as above), neighbour by neighbour in ascending id and in list order.
    // Without includeOwnMapPoints the key frame's own map points are never
    // reported.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, bool includeOwnMapPoints, int minSharedMapPoints) = 0;
    // Ends the process with a fatal assertion ("x:<n>") at the first broken
    // invariant: table keys against ids, observations against map points,
    // the `previous` chain of stored and pending key frames against id order
    // and time, and observer sets against map-point lists.
    virtual void fullConsistencyCheck(const Map &map) = 0;
    // Up to maxCount stored key frames with larger ids than the key frame's,
    // ascending.
    virtual std::vector<const KeyFrame *> findNextKeyFrames(
        const Map &map, const KeyFrame &keyFrame, std::size_t maxCount) = 0;
    // Among the candidates (the pending key frame may be one; the key frame
    // itself and candidates without a point cloud are skipped), the one whose
    // cloud centroid lies nearest, in map coordinates, to the key frame's and
    // strictly closer than maxDistance metres; the earlier one on equal
    // distances. Null when none qualifies, maxDistance is negative or the key
    // frame has no point cloud. Throws for a candidate id the map lacks.
    virtual const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &candidateIds,
        const KeyFrame &keyFrame, float maxDistance) = 0;

    static std::unique_ptr<MapSearch> create();
};

} // namespace slam

#endif
