#include "slam/features/map_point_deduplication.hpp"

#include "core/util/logging.hpp"
#include "slam/map/map.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace slam {

Deduplicator::~Deduplicator() = default;

namespace {

class DeduplicatorImpl final : public Deduplicator {
public:
    void deduplicate(Map &map, const std::vector<cv::DMatch> &matches) override {
        mergedInto.clear();
        for (const cv::DMatch &match : matches) {
            if (!map.hasMapPoint(match.queryIdx, true)) util::throwInvalidSubscript();
            const int kept = match.queryIdx;
            const int older = match.trainIdx;
            if (kept == older) continue;
            // A later pair with the same older point names the target that
            // counts; the observations it hands over go to each target alike.
            mergedInto[older] = kept;
            // The observer set changes below only for the kept point; the
            // ascending copy keeps the hand-over order independent of hashing.
            const absl::Span<const int> observers = map.listObservingKeyFrames(older);
            observerIds.assign(observers.begin(), observers.end());
            for (const int keyFrameId : observerIds) {
                if (map.hasObservation(keyFrameId, kept)) continue;
                KeyFrameObservation observation = map.getObservation(keyFrameId, older);
                observation.mapPointId = kept;
                map.addObservation(keyFrameId, kept) = observation;
            }
        }
        removed.clear();
        for (const auto &entry : mergedInto) removed.insert(entry.first);
        // Pending records too: a pending key frame that saw an older point has
        // just been given the kept one instead.
        if (!removed.empty()) map.removeMapPoints(removed, true);
    }

private:
    absl::flat_hash_map<int, int> mergedInto;
    absl::flat_hash_set<int> removed;
    std::vector<int> observerIds;
};

} // namespace

std::unique_ptr<Deduplicator> Deduplicator::create(const odometry::SlamParameters &) {
    return std::make_unique<DeduplicatorImpl>();
}

} // namespace slam
