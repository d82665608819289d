#include "slam/pipeline/landmark_localizer.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/loop/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/pipeline/map_reorientation.hpp"

#include <absl/container/flat_hash_set.h>

#include <cstdint>

namespace slam {

LandmarkLocalizer::~LandmarkLocalizer() = default;

namespace {

class LandmarkLocalizerImpl final : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer)
        : parameters(parameters), optimizer(optimizer) {}

    bool isLocalized() const override { return localized; }

    bool localize(Map &map, ReRecognition::Result &result) override {
        result.keyFrame = nullptr;
        KeyFrame *keyFrame = map.getPendingKeyFrame();
        VELMORA_ASSERT(keyFrame != nullptr);
        const std::vector<int> &observed = map.getLandmarkIdsOfKeyFrame(keyFrame->id);
        if (observed.empty()) return false;
        if (!localized) {
            std::uint64_t observations = 0;
            for (const auto &entry : map.landmarks()) observations += map.getLandmarkObservationCount(entry.first);
            if (observations < parameters.minLandmarkObservations) return false;
            moveIntoLandmarkFrame(map, *keyFrame, observed.front());
        }
        if (!optimizer.optimizeWithLandmarks(map, result.stats)) {
            ++failures;
            return false;
        }
        failures = 0;
        localized = true;
        return true;
    }

    bool shouldReset(const Map &map) override {
        if (map.keyFrameCount() == 0 || parameters.minLandmarkKeyFrames == 0) return false;
        if (failures < parameters.minLandmarkKeyFrames) return false;
        failures = 0;
        return true;
    }

private:
    // The rigid move that puts the key frame where the landmark observation
    // says it is: the landmark's pose (tag into world) after the observation's
    // (camera into tag) gives the observing camera in the world, and the
    // camera's placement in the key frame carries that to the key frame.
    void moveIntoLandmarkFrame(Map &map, KeyFrame &keyFrame, int landmarkId) {
        const LandmarkObservation &observation = map.getLandmarkObservation(keyFrame.id, landmarkId);
        const util::SE3 target = map.getLandmark(landmarkId).pose * observation.pose *
                                 map.getCamera(observation.cameraId).keyFrameToCamera;
        const util::SE3 move = (target * keyFrame.pose.inverse()).normalized();
        // The pending key frame's own map points move with it, as the stored
        // ones move with theirs, so that every point keeps its place relative
        // to the key frames that observe it.
        const Eigen::Matrix3d rotation = move.rotationMatrix();
        moved.clear();
        for (int id : map.getMapPointIdsOfKeyFrame(keyFrame.id)) {
            if (map.hasMapPoint(id, false) || !map.hasMapPoint(id, true) || !moved.insert(id).second) continue;
            Eigen::Vector3d &position = map.getMapPoint(id, true).position;
            position = rotation * position + move.t;
        }
        keyFrame.pose = (move * keyFrame.pose).normalized();
        applyMapTransform(map, move);
    }

    const odometry::SlamParameters &parameters;
    LoopClosureOptimizer &optimizer;
    // Pending map points already moved (the key frame's list may name one
    // twice).
    absl::flat_hash_set<int> moved;
    // Consecutive rejected optimisations.
    std::uint64_t failures = 0;
    bool localized = false;
};

} // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(
    const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

} // namespace slam
