#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_CLOUD_RECORDER_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_CLOUD_RECORDER_HPP

// A debug observer that keeps every point cloud published to it, in order.
// Publications may come from the "vio" thread; read the lists once that
// thread is done (or when the odometry runs in the caller's thread).

#include "core/util/point_cloud.hpp"
#include "odometry/visual/debug_api.hpp"

#include <mutex>
#include <vector>

namespace velmora_test {

struct CloudRecorder : odometry::DebugObserver {
    void publishPointCloud(int frameNumber, const util::PointCloud &cloud, const util::Colors *colors, int kind) override {
        std::lock_guard<std::mutex> lock(mutex);
        frameNumbers.push_back(frameNumber);
        clouds.push_back(cloud);
        hadColors.push_back(colors != nullptr);
        kinds.push_back(kind);
    }

    std::mutex mutex;
    std::vector<int> frameNumbers;
    std::vector<util::PointCloud> clouds;
    std::vector<bool> hadColors;
    std::vector<int> kinds;
};

} // namespace velmora_test

#endif
