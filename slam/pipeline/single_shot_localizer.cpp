#include "slam/pipeline/single_shot_localizer.hpp"

#include "core/util/logging.hpp"
#include "slam/map/map.hpp"

namespace slam {

Localizer::~Localizer() = default;

namespace {

class SingleShotLocalizer final : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition *reRecognition) : reRecognition(reRecognition) {
        VELMORA_ASSERT(reRecognition != nullptr);
    }

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
        KeyFrame *keyFrame = map.getPendingKeyFrame();
        VELMORA_ASSERT(keyFrame != nullptr);
        reRecognition->matchAllMapPoints(map, *keyFrame, camera, result);
        if (result.matches.empty()) return false;

        // The odometry pose follows: the key frame now starts the odometry's
        // stretch in this map.
        keyFrame->pose = result.pose;
        keyFrame->vioPose = result.pose;
        keyFrame->hasVioPrior = true;
        for (const KeyFrameObservation &observation : map.getObservationsOfKeyFrame(keyFrame->id)) {
            const int id = observation.mapPointId;
            if (map.hasMapPoint(id, false)) {
                // Placed by the map already; its position is not this key
                // frame's to set.
                util::logWarn("unexpected existing map point in localization");
                continue;
            }
            // Without depth the point stays where it is.
            observation.unprojectWithDepth(keyFrame->pose, map, map.getMapPoint(id, true).position);
        }
        return true;
    }

    cv::Mat visualize(const cv::Mat &image) override { return reRecognition->debugImage(image); }

private:
    ReRecognition *reRecognition;
};

} // namespace

std::unique_ptr<Localizer> Localizer::create(ReRecognition *reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

} // namespace slam
