#ifndef VELMORA_SLAM_MAPPING_CAMERA_CACHE_HPP
#define VELMORA_SLAM_MAPPING_CAMERA_CACHE_HPP

// Objects built once per camera object for the whole life of a mapper (the
// undistorters and depth aligners of the mapping frames), shared by every
// frame set the mapper hands out. Frame-set operations run on any thread, so
// the lookup and the insertion happen under the cache's own lock; the stored
// objects are immutable.

#include <velmora/camera.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace slam {

template <class T>
class CameraCache {
public:
    // The object stored for the camera, or the one `build` makes, which is
    // then stored. Building happens under the lock, so that each camera gets
    // exactly one object however many threads ask at once; an exception from
    // `build` stores nothing.
    template <class Build>
    std::shared_ptr<const T> getOrBuild(const std::shared_ptr<const velmora::Camera> &camera, Build &&build) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = entries.find(camera);
        if (found != entries.end()) return found->second;
        std::shared_ptr<const T> built = build();
        entries.emplace(camera, built);
        return built;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }

private:
    mutable std::mutex mutex;
    // Keyed by the camera object's identity. Holding the camera keeps its
    // address from being reused by another camera while the entry exists.
    std::map<std::shared_ptr<const velmora::Camera>, std::shared_ptr<const T>> entries;
};

} // namespace slam

#endif
