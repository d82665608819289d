/*
 * Turns one key frame's ORB key points into changes of the map. createMapPoints detects into
 * `current`, then takes one of two paths: with two cameras it triangulates at once and clears the
 * list, with one it matches against `previous` and swaps the two lists, so key frames have to come
 * in order. The optional reprojection step runs last and sees the map as the earlier steps left
 * it. Search entries hold raw pointers into a scratch vector or into the map, so the order of
 * filling, searching and changing matters.
 */
#include "slam/features/map_point_creator.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/slam_records.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/frame_image.hpp"
#include "slam/features/reprojection_search.hpp"
#include "slam/features/triangulator.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace slam {

MapPointCreator::~MapPointCreator() = default;

namespace {

using Channel = DebugPublisher::ImageChannel;

// SLAM's own descriptors are ORB, 32 bytes.
constexpr std::size_t ORB_BYTES = 32;

// Tracking frames; with prepared tracker images, one or two by whether the
// second image exists.
std::size_t frameCount(const tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames) {
    // Slot 0 chooses the source by the same test that frameImageAt makes, so the count and the
    // image lookup refer to the same pictures.
    if (frameSet.images[0]) return frameSet.images[1] ? 2 : 1;
    return frames.size();
}

// The key points in `previous` are what this class carries from one key frame to the next; the
// other vectors are cleared or refilled before they are read.
class MapPointCreatorImpl final : public MapPointCreator {
public:
    MapPointCreatorImpl(unsigned int *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : useStereo(parameters.tracker.useStereo),
          parameters(&parameters),
          publisher(publisher),
          descriptors(Descriptors::create(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::create(parameters.slam)),
          mapSearch(MapSearch::create()) {
        frameSet.getTrackingFrames(frames);
        if (frames.empty()) util::throwInvalidSubscript();
        const int width = frames[0]->getWidth();
        const int height = frames[0]->getHeight();
        // The triangulator and the detector are made together or not at all. The searches above
        // exist either way, so searchLocalMapByReprojection does not depend on ORB being on.
        if (!frameSet.hasDescriptorKind() && parameters.slam.orbFeatureCount != 0) {
            triangulator = Triangulator::create(frameSet, nextMapPointId, parameters);
            detector = descriptors->createDetector(width, height, parameters.tracker);
        }
    }

    std::size_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> *features, const Camera &camera, float focalLength, int secondCameraId,
        const IdTable &trackToMapPoint, const IdTable &excluded, bool searchSingleViewPoints,
        const util::SE3 &relativePose, bool mergeSingleViewPoints) override {
        // Returning here also skips the re-association step, even when searchSingleViewPoints is
        // set.
        if (!detector || !triangulator) return 0;
        frameSet.getTrackingFrames(frames);
        const cv::Mat *image0 = frameImageAt(frameSet, 0, frames);
        const std::size_t count = frameCount(frameSet, frames);
        current.clear();
        // A frame set without pixels contributes no key points; the steps
        // that do not need them still run.
        if (image0) detector->detect(*image0, current);

        if (publisher && image0) {
            if (publisher->isImageEnabled(Channel::KEY_POINT_CHANNEL)) {
                publisher->publishImage(Channel::KEY_POINT_CHANNEL, descriptors->renderKeyPoints(image0->clone(), current));
            }
            if (publisher->isImageEnabled(Channel::PYRAMID_CHANNEL)) {
                publisher->publishImage(Channel::PYRAMID_CHANNEL, detector->renderPyramid());
            }
        }

        // Grows by the triangulated points and, with two cameras, by the non-stereo matches. New
        // points that attachTrackDescriptors then folds into tracked ones stay counted, and
        // re-associations at the end add nothing.
        std::size_t result = 0;
        // The stereo path needs both the setting and a second picture in this very frame set;
        // otherwise the key frame goes through two-view matching. A key frame that took the stereo
        // path leaves `previous` empty, so a single-camera one right after it has nothing to match
        // against.
        if (useStereo && count > 1) {
            const Camera &second = map.getCamera(secondCameraId);
            nonStereo.clear();
            newIds.clear();
            result = triangulator->triangulateStereo(
                map, frameSet, camera, second, focalLength, current, nonStereo, newIds, keyFrame);
            if (parameters->slam.matchNonStereoKeyPoints) {
                result += matchNonStereoOverlapKeyPoints(map, keyFrame, camera, nonStereo);
            }
            if (publisher && publisher->isImageEnabled(Channel::TRIANGULATION_CHANNEL)) {
                const cv::Mat *image1 = frameImageAt(frameSet, 1, frames);
                if (image0 && image1) {
                    publisher->publishImage(Channel::TRIANGULATION_CHANNEL, triangulator->renderTriangulation(*image0, *image1));
                }
            }
            if (features) {
                // Has to follow triangulateStereo, because newIds links the key points to the map
                // points made from them, and has to precede the clearing of `current`, because
                // both lists are indexed alike.
                attachTrackDescriptors(map, *features, current, newIds, keyFrame, trackToMapPoint, true);
            }
            current.clear();
        } else {
            newIds.clear();
            if (features) {
                // The empty newIds is harmless here, since the one-camera mode does not read it.
                attachTrackDescriptors(map, *features, current, newIds, keyFrame, trackToMapPoint, false);
            }
            // A pose with a NaN entry gives a NaN sum, which fails the test.
            if (!previous.empty() && relativePose.toMatrix().squaredNorm() > 0) {
                matches.clear();
                // `previous` is the train side, so trainIdx indexes the older key points and
                // queryIdx the current ones; triangulateMatches gets the two lists in that same
                // order.
                descriptors->matchKeyPoints(previous, current, matches);
                result = triangulator->triangulateMatches(
                    map, camera, focalLength, matches, previous, current, relativePose, keyFrame);
                if (publisher && image0 && publisher->isImageEnabled(Channel::TRIANGULATION_CHANNEL)) {
                    publisher->publishImage(Channel::TRIANGULATION_CHANNEL, triangulator->renderTriangulation(*image0, cv::Mat()));
                }
            }
        }
        // One camera: this key frame's key points are the next one's previous
        // ones. Two cameras: the current list was emptied above.
        std::swap(current, previous);

        if (searchSingleViewPoints) {
            searchLocalMapByReprojection(
                map, keyFrame, nullptr, frameSet, excluded, camera, true, mergeSingleViewPoints);
        }
        return result;
    }

    bool reservedCheck(const Map &map, const KeyFrame &keyFrame, const Camera &camera) override {
        return reprojectionSearch->reservedCheck(map, keyFrame, camera);
    }

    // Works in two phases: it gathers one entry per descriptor of each single-view point and
    // searches while the map is unchanged, then applies the matches one by one, which changes the
    // map.
    std::size_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *other,
        const tracker::FrameSet &frameSet, const IdTable &excluded, const Camera &camera, bool useExclusion,
        bool merge) override {
        const Map &constMap = map;
        entries.clear();
        for (const KeyFrameObservation &observation : constMap.getObservationsOfKeyFrame(keyFrame.id)) {
            const int id = observation.mapPointId;
            if (useExclusion && excluded.contains(id)) continue;
            if (observation.keyPoints.empty()) util::throwInvalidSubscript();
            const KeyFrameObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            // The conversion below uses this camera's model, which would misplace a key point seen
            // by another camera.
            if (keyPoint.cameraId != camera.id) continue;
            Eigen::Vector2f pixel;
            // Observations store model pixels while the search entries carry image pixels. A point
            // that cannot be converted is left out of the search.
            if (!camera.model->modelToImagePixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) continue;
            if (constMap.getObservationCount(id) >= 2) continue;
            // The entries point at the map's own records, which stay put
            // while the search only reads the map.
            for (const DescriptorObservation &descriptor : constMap.getDescriptors(id)) {
                entries.push_back({pixel, id, &descriptor});
            }
        }
        if (entries.empty()) return 0;

        const KeyFrame &start = other ? *other : keyFrame.previous ? *keyFrame.previous : keyFrame;
        candidates.clear();
        mapSearch->findSecondNeighborMapPoints(
            map, start, [this](int id) { candidates.push_back(id); }, true, 1);
        // The filter turns down candidates that the key frame already observes, so an observation
        // moved to the target does not meet an existing one. The result's queryIdx indexes
        // `entries`, which therefore must stay as it is until the loop below ends.
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera,
            candidates, entries,
            [&](const MapPoint &mapPoint) { return !constMap.hasObservation(keyFrame.id, mapPoint.id); }, true);

        std::size_t count = 0;
        for (const cv::DMatch &match : found) {
            // Only the plain id is read from the entry: the loop changes the map, after which the
            // entry's descriptor pointer may no longer hold.
            const int single = entries[static_cast<std::size_t>(match.queryIdx)].groupId;
            const int target = match.trainIdx;
            const KeyFrameObservation *observation = map.findObservation(keyFrame.id, single);
            // An earlier match may have taken the observation away: without merge, a second match
            // for the same id finds it already moved.
            if (!observation) continue;
            if (observation->mapPointId == target) continue;
            if (merge) {
                // Merging keeps the id of the single-view point and the data of the found one.
                // With single 7 and target 3, observed by key frames 1 and 2, point 7 takes over
                // the record of 3 with its id set back to 7, key frames 1 and 2 get observations
                // of 7, and 3 is removed.
                MapPoint merged = map.getMapPoint(target, true);
                merged.id = single;
                map.getMapPoint(single, true) = merged;
                const absl::Span<const int> observers = map.listObservingKeyFrames(target);
                // The span views a list that belongs to the map, and the loop adds observations to
                // that map, so the ids are copied first.
                observerIds.assign(observers.begin(), observers.end());
                for (int observer : observerIds) {
                    // Held by value, because addObservation may move the stored record before the
                    // assignment reads it.
                    KeyFrameObservation moved = map.getObservation(observer, target);
                    moved.mapPointId = single;
                    map.addObservation(observer, single) = moved;
                }
                map.removeMapPoint(target, true);
            } else {
                // The order matters: the record is copied while the old observation still exists,
                // stored under the target's id, and only then is the old one removed.
                KeyFrameObservation moved = *observation;
                moved.mapPointId = target;
                map.addObservation(keyFrame.id, target) = moved;
                // The single-view point loses its only observer and with it
                // leaves the map.
                map.removeObservation(keyFrame.id, single);
            }
            ++count;
        }

        if (publisher && publisher->isImageEnabled(Channel::REPROJECTION_CHANNEL)) {
            // Fetched again because this method can be called on its own, when `frames` may still
            // hold those of an earlier set.
            frameSet.getTrackingFrames(frames);
            if (const cv::Mat *image0 = frameImageAt(frameSet, 0, frames)) {
                publisher->publishImage(Channel::REPROJECTION_CHANNEL, reprojectionSearch->renderReprojection(*image0));
            }
        }
        return count;
    }

private:
    // Key points outside the stereo overlap matched to map points around the
    // key frame's predecessor. Every level of a key point is one search entry
    // of the key point's run; a match adds an observation without depth.
    std::size_t matchNonStereoOverlapKeyPoints(
        Map &map, KeyFrame &keyFrame, const Camera &camera, const std::vector<MultiLevelKeyPoint> &keyPoints) {
        entries.clear();
        // Filled completely before the entries point into it, so that the
        // records never move while they are pointed at.
        observations.clear();
        for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
            for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
                DescriptorObservationImpl<32> observation;
                observation.scale = 0.0f;
                observation.logDistance = -1.0f;
                observation.descriptor = level.descriptor;
                observations.push_back(observation);
            }
        }
        std::size_t k = 0;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            for (std::size_t level = 0; level < keyPoints[i].levels.size(); ++level) {
                // k walks the records in the order they were filled, so each entry gets the
                // descriptor of its own level. Key points with 2 and 1 levels fill records 0, 1
                // and 2; the entries point to these in turn and get groups 0, 0 and 1.
                entries.push_back({keyPoints[i].pt, static_cast<int>(i), &observations[k++]});
            }
        }

        candidates.clear();
        const KeyFrame &start = keyFrame.previous ? *keyFrame.previous : keyFrame;
        mapSearch->findSecondNeighborMapPoints(
            map, start, [this](int id) { candidates.push_back(id); }, false, 1);
        const Map &constMap = map;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, keyFrame, camera,
            candidates, entries,
            [&](const MapPoint &mapPoint) { return !constMap.hasObservation(keyFrame.id, mapPoint.id); }, true);
        for (const cv::DMatch &match : found) {
            Eigen::Vector2f modelPixel;
            // queryIdx counts entries, not key points, so the pixel is taken from the entry. It is
            // converted back because observations store model pixels.
            if (!camera.model->imageToModelPixel(entries[static_cast<std::size_t>(match.queryIdx)].pixel, modelPixel)) {
                continue;
            }
            KeyFrameObservation &observation = map.addObservation(keyFrame.id, match.trainIdx);
            observation.depth = -1.0f;
            observation.useDepth = false;
            observation.keyPoints.push_back({camera.id, modelPixel.x(), modelPixel.y()});
        }
        return found.size();
    }

    // Gives tracked map points the descriptors of the key points that
    // coincide (within trackDescriptorRadius pixels) with their tracks. Two
    // cameras: the key point's own new map point hands over its descriptors
    // and is removed. One camera: the descriptors are made here, measured
    // from the key frame's origin.
    std::size_t attachTrackDescriptors(Map &map, const std::vector<tracker::Feature> &features,
        const std::vector<MultiLevelKeyPoint> &keyPoints, const std::vector<int> &ids, const KeyFrame &keyFrame,
        const IdTable &trackToMapPoint, bool stereoMode) {
        const float radius = parameters->slam.trackDescriptorRadius;
        // A negative radius switches the attachment off. Zero has the same effect, because the
        // distance test below is strict.
        if (radius < 0.0f) return 0;
        used.assign(keyPoints.size(), 0);
        const float squaredRadius = radius * radius;
        // Relies on createMapPoints having fetched the current set's frames before the call.
        if (frames.empty()) util::throwInvalidSubscript();
        const float focalLength = static_cast<float>(frames[0]->camera->getFocalLength());
        const float scaleFactor = parameters->slam.orbScaleFactor;

        std::size_t count = 0;
        // Tracks are served in list order and each takes the nearest key point still free, so an
        // earlier track can claim one that lies closer to a later track.
        for (const tracker::Feature &feature : features) {
            // The negated comparison skips a NaN depth along with zero and negative ones.
            if (feature.cameraIndex[0] != 0 || !(feature.depth > 0.0f)) continue;
            const auto track = trackToMapPoint.find(feature.id);
            if (track == trackToMapPoint.end()) continue;
            const int mapPointId = track->second;
            // The tracked point must already be observed by this key frame; in one-camera mode the
            // measured depth is written through this pointer.
            KeyFrameObservation *observation = map.findObservation(keyFrame.id, mapPointId);
            if (!observation) continue;

            const Eigen::Vector2f pixel(feature.point[0].x, feature.point[0].y);
            std::size_t nearest = keyPoints.size();
            float nearestDistance = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                // Only key points whose first detection was at full resolution compete. front()
                // relies on `levels` never being empty.
                if (used[i] || keyPoints[i].levels.front().level != 0) continue;
                const float distance = (keyPoints[i].pt - pixel).squaredNorm();
                if (distance < nearestDistance) {
                    nearestDistance = distance;
                    nearest = i;
                }
            }
            // Both sides are squared pixels: with radius 3 the limit is 9, so an offset of (2, 2)
            // gives 8 and passes, while (3, 0) gives 9 and is rejected.
            if (nearest == keyPoints.size() || !(nearestDistance < squaredRadius)) continue;
            // Marks the key point as spent. In stereo mode its map point is removed below, so a
            // second track must not look it up again.
            used[nearest] = 1;
            ++count;

            if (stereoMode) {
                // `ids` runs parallel to `keyPoints`, so the key point's index finds its map
                // point; at() throws if the list is shorter.
                const int newId = ids.at(nearest);
                // Copied out first: adding to one list may move the storage
                // of another.
                copied.clear();
                for (const DescriptorObservation &descriptor : static_cast<const Map &>(map).getDescriptors(newId)) {
                    DescriptorObservationImpl<32> copy;
                    // This assignment carries over the base fields only, so the descriptor bytes
                    // are copied separately.
                    static_cast<DescriptorObservationBase &>(copy) = descriptor;
                    std::copy(descriptor.data(), descriptor.data() + ORB_BYTES, copy.descriptor.begin());
                    copied.push_back(copy);
                }
                const std::size_t width = map.getDescriptorSize();
                for (const DescriptorObservationImpl<32> &copy : copied) map.addDescriptor(mapPointId, copy, width);
                map.removeMapPoint(newId, true);
            } else {
                // The subtraction comes before the narrowing to float, so a point far from the
                // map's origin keeps the precision of its small offset.
                const Eigen::Vector3f offset =
                    (map.getMapPoint(mapPointId, true).position - keyFrame.pose.t).cast<float>();
                const float distance = offset.norm();
                observation->depth = distance;
                // The floor avoids a division by zero when the point coincides with the key
                // frame's origin; the direction is then the zero vector.
                const Eigen::Vector3f direction = offset / std::max(distance, 1e-6f);
                for (const MultiLevelKeyPoint::Level &level : keyPoints[nearest].levels) {
                    DescriptorObservationImpl<32> descriptor;
                    descriptor.viewDirection = {direction.x(), direction.y(), direction.z()};
                    descriptor.scale = 0.0f;
                    // Each level up adds the log of the scale factor. With distance 2, focal
                    // length 500, factor 1.2 and level 2 this is log(0.004 x 1.44) = log(0.00576),
                    // about -5.16.
                    descriptor.logDistance = std::log(
                        distance / focalLength * std::pow(scaleFactor, static_cast<float>(level.level)));
                    descriptor.descriptor = level.descriptor;
                    map.addDescriptor(mapPointId, descriptor, ORB_BYTES);
                }
            }
        }
        return count;
    }

    const bool useStereo;
    const odometry::Parameters *parameters;
    DebugPublisher *publisher;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    // Null when ORB is off, as is the triangulator.
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    // Filled only with one camera.
    std::vector<MultiLevelKeyPoint> previous;

    // Scratch kept between calls.
    std::vector<tracker::Frame *> frames;
    std::vector<int> candidates;
    std::vector<DescriptorObservationImpl<32>> observations;
    // Map-point ids by index into `current`, filled by stereo triangulation and left empty with
    // one camera.
    std::vector<int> newIds;
    // Trades buffers with `previous` at the end of a key frame, so the two reuse each other's
    // capacity.
    std::vector<MultiLevelKeyPoint> current;
    std::vector<MultiLevelKeyPoint> nonStereo;
    // Entries point to records in `observations` or in the map and must not be followed once
    // either has changed.
    std::vector<KeyPointWithDescriptorObservation> entries;
    std::vector<cv::DMatch> matches;
    // One flag per key point, nonzero once a track has taken it.
    std::vector<int> used;
    std::vector<DescriptorObservationImpl<32>> copied;
    std::vector<int> observerIds;
};

} // namespace

std::unique_ptr<MapPointCreator> MapPointCreator::create(unsigned int *nextMapPointId,
    const tracker::FrameSet &frameSet, const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, frameSet, parameters, publisher);
}

} // namespace slam
