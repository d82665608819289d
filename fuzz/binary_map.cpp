// Arbitrary bytes as a binary map file. The reader must refuse the bytes
// (false with an empty map, or the version exception) or fill a map that
// keeps the promises its header makes: key frames in ascending id order with
// `previous` earlier in the same map, observations of map points the map
// holds with key points on its cameras, loop-closure links between its key
// frames, finite poses and positions, clouds with one normal and colour per
// point. A loaded map must save again, and that file must load. Any crash,
// sanitizer report, other exception or broken promise is a finding.

#include "slam/map/binary_map.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool finite(const util::SE3 &pose) { return pose.t.allFinite() && pose.q.coeffs().allFinite(); }

void checkMap(const slam::Map &map) {
    int last = std::numeric_limits<int>::min();
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        check(id != 0 && id > last);
        last = id;
        check(finite(keyFrame.pose) && finite(keyFrame.vioPose));
        if (keyFrame.previous) {
            check(keyFrame.previous == map.findKeyFrame(keyFrame.previous->id, false));
            check(keyFrame.previous->id < id);
        }
        std::vector<int> listed = map.getMapPointIdsOfKeyFrame(id);
        for (const slam::KeyFrameObservation &observation : map.getObservationsOfKeyFrame(id)) {
            check(map.hasMapPoint(observation.mapPointId, false));
            check(map.getObservingKeyFrames(observation.mapPointId).contains(id));
            check(!observation.keyPoints.empty());
            for (const auto &keyPoint : observation.keyPoints) check(map.hasCamera(keyPoint.cameraId));
        }
        std::sort(listed.begin(), listed.end());
        check(std::adjacent_find(listed.begin(), listed.end()) == listed.end());
        for (const auto &[otherId, link] : map.getLoopClosureLinks(id)) {
            check(map.findKeyFrame(otherId, false) != nullptr);
            check(finite(link.pose));
        }
        if (keyFrame.pointCloud) {
            const util::PointCloud &cloud = *keyFrame.pointCloud;
            check(!cloud.positions.empty());
            check(cloud.normals.empty() || cloud.normals.size() == cloud.positions.size());
            check(cloud.colors.empty() || cloud.colors.size() == cloud.positions.size());
        }
    }
    for (const auto &[id, camera] : map.cameras()) check(camera.model != nullptr && id >= 1000000 && finite(camera.keyFrameToCamera));
    for (const auto &[id, mapPoint] : map.mapPoints()) {
        check(mapPoint.position.allFinite());
        map.hasDescriptors(id);  // throws when the map point has no list
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto map = slam::Map::create();
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    bool read = false;
    try {
        read = slam::readBinaryMap(*map, in);
    } catch (const std::runtime_error &) {
        // Another version text.
        check(map->keyFrameCount() == 0 && map->mapPointCount() == 0 && map->cameraCount() == 0);
        return 0;
    }
    if (!read) {
        check(map->keyFrameCount() == 0 && map->mapPointCount() == 0 && map->cameraCount() == 0);
        return 0;
    }
    checkMap(*map);
    std::ostringstream out;
    check(slam::writeBinaryMap(*map, out, true));
    auto again = slam::Map::create();
    std::istringstream savedIn(out.str());
    check(slam::readBinaryMap(*again, savedIn));
    check(again->keyFrameCount() == map->keyFrameCount() && again->mapPointCount() == map->mapPointCount());
    return 0;
}
