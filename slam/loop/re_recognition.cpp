#include "slam/loop/re_recognition.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/features/descriptors.hpp"
#include "slam/features/reprojection_search.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <map>
#include <utility>

namespace slam {

ReRecognition::~ReRecognition() = default;

namespace {

// A local-map key frame shares at least this many map points with the key
// frame.
constexpr int LOCAL_MAP_MIN_SHARED_MAP_POINTS = 50;

using Status = DebugPublisher::LoopClosureStatus;

class ReRecognitionImpl final : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &record, DebugPublisher *publisher)
        : parameters(record.slam), descriptors(Descriptors::create(record.slam)),
          reprojectionSearch(ReprojectionSearch::create(record.slam)),
          ransac(LoopClosureRansac::create(record, record.odometry.randomSeed, publisher)),
          mapSearch(MapSearch::create()), publisher(publisher) {}

    void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        bool tryKeyFramePose, bool tryDescriptors, Result &result) override {
        VELMORA_ASSERT(camera.model != nullptr);
        votesNeedAge = true;
        result.matches.clear();
        result.keyFrame = nullptr;

        localKeyFrames.clear();
        mapSearch->findNeighborKeyFrames(
            map, keyFrame, [this](int id) { localKeyFrames.insert(id); }, LOCAL_MAP_MIN_SHARED_MAP_POINTS);
        ownMapPoints.clear();
        for (const int id : map.getMapPointIdsOfKeyFrame(keyFrame.id)) ownMapPoints.insert(id);

        // Key frames in id order are in time order: the walk stops at the
        // first one too young to count as a different visit.
        const double minAge = static_cast<double>(parameters.minLoopClosureKeyFrameGap);
        selected.clear();
        for (const auto &[id, older] : map.keyFrames()) {
            if (keyFrame.time - older.time < minAge) break;
            if (localKeyFrames.contains(id)) continue;
            for (const int mapPointId : map.getMapPointIdsOfKeyFrame(id)) {
                // Also takes each point once.
                if (!ownMapPoints.insert(mapPointId).second) continue;
                if (!searchCameraMapPoints.contains(mapPointId)) selected.push_back(mapPointId);
            }
        }

        // The camera's centre in map coordinates and the widest angle at
        // which a stored descriptor still describes the point.
        const util::SE3 cameraToMap = keyFrame.pose * camera.keyFrameToCamera.inverse();
        const util::SE3 mapToCamera = cameraToMap.inverse();
        const Eigen::Vector3d centre = cameraToMap.t;
        const float cosViewAngle =
            static_cast<float>(std::cos(descriptors->getMaxViewAngle() / 180.0 * M_PI));
        candidates.clear();
        for (const int id : selected) {
            if (!map.hasDescriptors(id)) continue;
            const Eigen::Vector3d position = map.getMapPoint(id, true).position;
            Eigen::Vector2f pixel;
            if (!camera.model->projectToPixel(mapToCamera.transformPoint(position), pixel)) continue;
            const Eigen::Vector3f direction = (position - centre).normalized().cast<float>();
            bool seenAlike = false;
            for (const DescriptorObservation &descriptor : map.getDescriptors(id)) {
                const auto &v = descriptor.viewDirection;
                if (v[0] * direction.x() + v[1] * direction.y() + v[2] * direction.z() > cosViewAngle) {
                    seenAlike = true;
                    break;
                }
            }
            if (seenAlike) candidates.push_back(id);
        }
        match(map, keyFrame, camera, tryKeyFramePose, tryDescriptors, result);
    }

    void matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) override {
        VELMORA_ASSERT(camera.model != nullptr);
        votesNeedAge = false;
        candidates.clear();
        for (const auto &entry : map.mapPoints()) {
            if (map.hasDescriptors(entry.first)) candidates.push_back(entry.first);
        }
        match(map, keyFrame, camera, false, true, result);
    }

    bool reservedCheck(int) const override { return false; }

    cv::Mat debugImage(const cv::Mat &image) override { return image; }

private:
    void match(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryKeyFramePose,
        bool tryDescriptors, Result &result) {
        result.matches.clear();
        result.keyFrame = nullptr;
        result.usedKeyFramePose = false;
        result.pose = keyFrame.pose;
        result.stats = DebugPublisher::CurrentLoopClosureStats();
        DebugPublisher::CurrentLoopClosureStats &stats = result.stats;
        if (publisher) {
            stats.candidates = candidates.size();
            std::uint64_t described = 0;
            for (const int id : map.getMapPointIdsOfKeyFrame(keyFrame.id)) described += map.hasDescriptors(id);
            stats.keyFrameMapPoints = described;
        }
        if (candidates.empty()) {
            report(Status::STATUS_NO_CANDIDATES);
            return;
        }

        if (tryKeyFramePose) {
            matches.clear();
            if (verify(map, keyFrame, camera, keyFrame.pose, result)) {
                result.usedKeyFramePose = true;
                return;
            }
        }
        if (!tryDescriptors) {
            result.matches.clear();
            return;
        }

        matches.clear();
        descriptors->matchMapPoints(map, keyFrame, candidates, matches, parameters.reprojectionSearchRatio);
        stats.descriptorMatches = matches.size();
        ransac->verify(map, keyFrame, camera, matches, result.firstVerification);
        stats.firstVerificationMatches = matches.size();
        stats.verificationFlags = result.firstVerification.flags;
        if (matches.size() < parameters.minLoopClosureReprojectionMatches) {
            report(Status::STATUS_FEW_DESCRIPTOR_MATCHES);
            return;
        }
        verify(map, keyFrame, camera, result.firstVerification.pose.inverse(), result);
    }

    // Extends the match list by reprojection from the key-frame pose `start`,
    // verifies it again and lets the older key frames vote.
    bool verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &start,
        Result &result) {
        DebugPublisher::CurrentLoopClosureStats &stats = result.stats;
        searchByReprojection(map, keyFrame, camera, start);
        // The descriptor stage's inliers may come again from the search.
        appendNewPairs();
        stats.reprojectionMatches = matches.size();
        if (matches.size() < parameters.minLoopClosureMatches) {
            report(Status::STATUS_FEW_REPROJECTION_MATCHES);
            return false;
        }

        ransac->verify(map, keyFrame, camera, matches, result.secondVerification);
        stats.secondVerificationMatches = matches.size();
        if (matches.size() < parameters.minLoopClosureInliers || !result.secondVerification.success) {
            report(Status::STATUS_FEW_INLIERS);
            return false;
        }
        const util::SE3 pose = result.secondVerification.pose.inverse();
        result.firstVerification = result.secondVerification;

        const double minAge = static_cast<double>(parameters.minLoopClosureKeyFrameGap);
        votes.clear();
        for (const cv::DMatch &match : matches) {
            for (const int id : map.getObservingKeyFrames(match.trainIdx)) {
                if (id == keyFrame.id) continue;
                if (votesNeedAge && !(keyFrame.time - map.getKeyFrame(id, true).time >= minAge)) continue;
                ++votes[id];
            }
        }
        // Ascending ids: on equal votes the older key frame wins.
        int winner = -1;
        std::uint64_t most = 0;
        for (const auto &[id, count] : votes) {
            if (count > most) {
                most = count;
                winner = id;
            }
        }
        if (publisher && winner >= 0) {
            stats.recognizedKeyFrameVotes = most;
            stats.keyFrameDistance = (keyFrame.pose.t - map.getKeyFrame(winner, true).pose.t).norm();
        }
        if (most >= 1 && most >= parameters.minLocalMapMatchesAfterRelocalization) {
            result.keyFrame = &map.getKeyFrame(winner, true);
            result.pose = pose;
            result.matches = matches;
            return true;
        }
        report(Status::STATUS_FEW_VOTES);
        return false;
    }

    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &pose) {
        queries.clear();
        searchCameraMapPoints.clear();
        for (const KeyFrameObservation &observation : map.getObservationsOfKeyFrame(keyFrame.id)) {
            if (observation.keyPoints.empty()) util::throwInvalidSubscript();
            const KeyFrameObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            if (keyPoint.cameraId != camera.id) continue;
            const int id = observation.mapPointId;
            searchCameraMapPoints.insert(id);
            // A key point without an image pixel has nothing to be searched
            // around.
            Eigen::Vector2f pixel;
            if (!camera.model->modelToImagePixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) continue;
            // The entries point at the map's own records, which stay put while
            // the search only reads the map. One run per map point: the run's
            // group is the map-point id.
            for (const DescriptorObservation &descriptor : map.getDescriptors(id)) {
                queries.push_back({pixel, id, &descriptor});
            }
        }
        searchKeyFrame = keyFrame;
        searchKeyFrame.pose = pose;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, searchKeyFrame, camera,
            candidates, queries,
            [this](const MapPoint &mapPoint) { return !searchCameraMapPoints.contains(mapPoint.id); }, false);
        // The search numbers its query entries; the matches name the key
        // frame's map point of the entry's run instead.
        searchMatches.clear();
        for (cv::DMatch match : found) {
            match.queryIdx = queries[static_cast<std::size_t>(match.queryIdx)].groupId;
            searchMatches.push_back(match);
        }
    }

    // Appends the search's matches to the match list, each (current, older)
    // pair once, the first occurrence kept.
    void appendNewPairs() {
        keptPairs.clear();
        for (const cv::DMatch &match : matches) keptPairs.insert({match.queryIdx, match.trainIdx});
        for (const cv::DMatch &match : searchMatches) {
            if (keptPairs.insert({match.queryIdx, match.trainIdx}).second) matches.push_back(match);
        }
    }

    void report(int status) {
        if (publisher) publisher->setLoopClosureStatus(status);
    }

    const odometry::SlamParameters &parameters;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> ransac;
    std::unique_ptr<MapSearch> mapSearch;
    DebugPublisher *publisher;

    // Working storage, reused.
    std::map<int, std::uint64_t> votes;
    // Only key frames at least minLoopClosureKeyFrameGap seconds older than
    // the key frame vote in the search outside its local map (younger ones
    // are its own neighbourhood). The whole-map search localises against a
    // map that may come from another session, whose clock says nothing about
    // age: there every key frame but the key frame itself votes.
    bool votesNeedAge = true;
    // Map points the key frame of the latest search saw in the search camera;
    // they stay out of the next call's candidates.
    absl::flat_hash_set<int> searchCameraMapPoints;
    absl::flat_hash_set<int> ownMapPoints;
    absl::flat_hash_set<int> localKeyFrames;
    absl::flat_hash_set<std::pair<int, int>> keptPairs;
    std::vector<KeyPointWithDescriptorObservation> queries;
    KeyFrame searchKeyFrame;
    std::vector<int> selected;
    std::vector<int> candidates;
    std::vector<cv::DMatch> matches;
    std::vector<cv::DMatch> searchMatches;
};

} // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, publisher);
}

} // namespace slam
