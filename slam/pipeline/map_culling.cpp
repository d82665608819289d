/*
 * Thins out the map in two passes that select opposite kinds of poorly observed points: one takes
 * those without descriptors from a given key frame, the other those with descriptors from a key
 * frame of a set age, and then applies the key frame limit. Both gather ids in one shared set
 * before removing them in a single call.
 */
#include "slam/pipeline/map_culling.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>

namespace slam {

MapCulling::~MapCulling() = default;

namespace {

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    void cullKeyFramePoints(Map &map, const KeyFrame &keyFrame) override {
        culled.clear();
        for (int mapPointId : map.getMapPointIdsOfKeyFrame(keyFrame.id)) {
            if (map.getObservationCount(mapPointId) < 2 && !map.hasDescriptors(mapPointId)) culled.insert(mapPointId);
        }
        map.removeMapPoints(culled, true);
    }

    bool cullMap(Map &map) override {
        culled.clear();
        const std::size_t skipped = static_cast<std::size_t>(std::max(parameters.mapCullingKeyFrameAge, 0));
        // Guarantees that the step below lands on a key frame: with an age of 3 and ids 1 to 10,
        // it passes 10, 9 and 8 and examines 7.
        if (map.keyFrameCount() <= skipped) return false;
        auto examined = map.keyFramesReversed().begin();
        std::advance(examined, skipped);
        const KeyFrame &keyFrame = examined->second;

        // A negative minimum counts as 0: nothing has fewer observers.
        const std::size_t minObservations =
            static_cast<std::size_t>(std::max(parameters.minMapPointObservations, 0));
        for (int mapPointId : map.getMapPointIdsOfKeyFrame(keyFrame.id)) {
            if (map.getObservationCount(mapPointId) < minObservations && map.hasDescriptors(mapPointId)) {
                culled.insert(mapPointId);
            }
        }
        map.removeMapPoints(culled, true);

        if (parameters.maxKeyFrames > 0 && map.keyFrameCount() > parameters.maxKeyFrames) {
            // At most one key frame goes per call, so a map two over the limit needs two calls.
            map.removeKeyFrame(map.keyFrames().begin()->first, false);
            return true;
        }
        // Points may have been removed even so; the result reports only the removal of a key
        // frame.
        return false;
    }

private:
    const odometry::SlamParameters &parameters;
    // Emptied by each operation; kept to reuse its storage.
    absl::flat_hash_set<int> culled;
};

} // namespace

std::unique_ptr<MapCulling> MapCulling::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

} // namespace slam
