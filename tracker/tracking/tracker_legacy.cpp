/*
 * Runs the per-camera steps of optical-flow tracking on image frames, for one camera or a stereo
 * pair. A track call flows the old points into the new first image, then flows into the second
 * image if there is one, and settles both status lists before writing them into the features.
 * Detection takes the same path, starting from freshly detected points. Points, ids and statuses
 * travel in member lists with one entry per feature, in feature order, so an index means the same
 * feature in all of them. Nothing is erased here: a lost track stays in the list with an invalid
 * status.
 */
#include <algorithm>

#include "core/util/logging.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/tracker_worker.hpp"

namespace tracker {
namespace {

constexpr int kModeTemporal = 1;
// Also passed when the second camera is tracked over time, so the value stands for the
// second-camera job rather than for the kind of flow.
constexpr int kModeStereo = 2;

class TrackerLegacy : public TrackerWorker {
public:
    // At least two lists of each kind exist even for one camera, so index 1 stays valid whatever
    // the frame count: frameCount 1 gives max(1, 2) = 2.
    TrackerLegacy(int frameCount, const odometry::Parameters &parameters)
        : parameters(parameters), frameCount(frameCount), sourceLists(std::max(frameCount, 2)),
          resultLists(std::max(frameCount, 2)) {}

    // `current` must hold the same features in the same order as `previous`, which supplies the
    // source points and the mono test, while `current` receives the results by index. The statuses
    // are worked out in status0 and status1 and reach the features through writeBack, once the
    // stereo rules have settled both.
    void track(const TrackerInput &input, const FrameSet &previousFrameSet, const std::vector<Feature> &previous,
        std::vector<Feature> &current, odometry::FrameVisualization *visualization) final {
        const odometry::TrackerParameters &p = parameters.tracker;
        const FrameSet &frameSet = *input.frameSet;
        Image &image0 = imageAt(frameSet, 0);
        Image *image1 = frameSet.images[1].get();
        Image &previous0 = imageAt(previousFrameSet, 0);
        Frame &frame0 = frameAt(frameSet, 0);

        ids.clear();
        for (const Feature &feature : previous) ids.push_back(feature.id);
        for (int b = 0; b < std::min(frameCount, 2); ++b) {
            sourceLists[b].clear();
            for (const Feature &feature : previous) sourceLists[b].push_back(feature.point[b]);
        }

        // Runs first because, without independent second-camera tracking, its result points are
        // the source of the stereo flow. Ages 1 and 0 tell the hook that the source is one frame
        // set old and the target is the current one.
        flowJob(input, previous0, image0, sourceLists[0], resultLists[0], status0, frame0, frame0, 1, 0,
            kModeTemporal, 0, visualization);

        if (image1) {
            VELMORA_ASSERT(frameCount >= 2);
            Frame &frame1 = frameAt(frameSet, 1);
            // Selects whether the second image is reached from the second camera's previous image
            // or from the current first image. Source image, frame, points and age all follow this
            // flag and must agree. In the temporal case the frame passed is still the current
            // set's, and age 1 marks the older time.
            const bool temporal = p.independentSecondCameraTracking;
            Image &source = temporal ? imageAt(previousFrameSet, 1) : image0;
            Frame &sourceFrame = temporal ? frame1 : frame0;
            // Copied: the flow writes result list 1 while reading the source.
            stereoSource = temporal ? sourceLists[1] : resultLists[0];
            ids.clear();
            for (const Feature &feature : current) ids.push_back(feature.id);
            // Also flows points whose first flow failed. Dropping them would shift the indices
            // against status0 and `previous`; writeBack ignores their second result instead.
            flowJob(input, source, *image1, stereoSource, resultLists[1], status1, sourceFrame, frame1,
                temporal ? 1 : 0, 0, kModeStereo, 1, visualization);

            // A mono track that now matches in the second image would become stereo. If both
            // late-match parameters are set, both statuses become TRACK_VALID_LATE_STEREO.
            // Otherwise the match is refused: the pair TRACK_VALID, TRACK_VALID becomes
            // TRACK_VALID, TRACK_LOST and the track goes on with its first camera.
            if (p.preferStereoTracks) {
                const bool late = p.allowLateStereoMatch && p.acceptLateStereoMatch;
                for (std::size_t j = 0; j < previous.size(); ++j) {
                    if (status0[j] != TRACK_VALID || status1[j] != TRACK_VALID || !previous[j].isMono()) continue;
                    if (late) {
                        status0[j] = TRACK_VALID_LATE_STEREO;
                        status1[j] = TRACK_VALID_LATE_STEREO;
                    } else {
                        status1[j] = TRACK_LOST;
                    }
                }
            }
            // Not done for independent tracking, where stereoSource holds the second camera's
            // previous points rather than current points of frame0.
            if (p.stereoEpipolarMaxDistance > 0 && source.supportsEpipolarCheck(p.stereoEpipolarMaxDistance) &&
                !temporal) {
                epipolarCheck(stereoSource, resultLists[1], frame0, frame1, status0, status1, parameters,
                    p.preferStereoTracks, visualization, curveScratch);
            }
            if (visualization && p.stereoMatchingVisualization == 1) {
                epipolarVisualization(stereoSource, resultLists[1], frame0, frame1, status0, *visualization,
                    static_cast<float>(parameters.odometry.minTriangulationDistance));
            }
            // Without preferStereoTracks a track needs both cameras, so TRACK_VALID with
            // TRACK_LOST becomes TRACK_LOST in both. A first status that has already failed is
            // kept.
            if (!p.preferStereoTracks) {
                for (std::size_t j = 0; j < status0.size(); ++j) {
                    if (isValidTrackStatus(status0[j]) && !isValidTrackStatus(status1[j])) status0[j] = status1[j];
                }
            }
        }
        writeBack(current, image1 != nullptr);
    }

    // With preferStereoTracks off, a detection without a match is returned with status TRACK_LOST
    // instead of being removed, so the status must be tested before use.
    void detect(const TrackerInput &input, const std::vector<Feature> &exclusion, std::vector<Feature> &detections,
        int minDistance, odometry::FrameVisualization *visualization) final {
        const odometry::TrackerParameters &p = parameters.tracker;
        const FrameSet &frameSet = *input.frameSet;
        Image &image0 = imageAt(frameSet, 0);
        Image *image1 = frameSet.images[1].get();

        // Invalid tracks are left out, so a new feature may appear where a track has just been
        // lost.
        exclusionPoints.clear();
        for (const Feature &feature : exclusion) {
            if (isValidTrackStatus(feature.status[0])) exclusionPoints.push_back(feature.point[0]);
        }
        if (visualization) visualization->detectionMasks.resize(static_cast<std::size_t>(frameCount));
        image0.detectFeatures(exclusionPoints, minDistance, resultLists[0], visualization);

        // Fresh features replace whatever the list held. The first status starts as valid because
        // a detected point needs no flow in its own image.
        detections.assign(resultLists[0].size(), Feature());
        status0.assign(resultLists[0].size(), TRACK_VALID);
        if (image1) {
            VELMORA_ASSERT(frameCount >= 2);
            Frame &frame0 = frameAt(frameSet, 0);
            Frame &frame1 = frameAt(frameSet, 1);
            // Bypasses flowJob: no prediction is requested, so the flag is false and the result
            // list carries no starting points.
            image1->computeOpticalFlow(image0, resultLists[0], resultLists[1], status1, false, -1);
            if (p.stereoEpipolarMaxDistance > 0 && image0.supportsEpipolarCheck(p.stereoEpipolarMaxDistance)) {
                epipolarCheck(resultLists[0], resultLists[1], frame0, frame1, status0, status1, parameters,
                    p.preferStereoTracks, visualization, curveScratch);
            }
            if (!p.preferStereoTracks) {
                for (std::size_t j = 0; j < status0.size(); ++j) {
                    if (!isValidTrackStatus(status1[j])) status0[j] = TRACK_LOST;
                }
            }
            // Value 2 draws the matches of new detections, while value 1 draws those of existing
            // tracks in track.
            if (visualization && p.stereoMatchingVisualization == 2) {
                epipolarVisualization(resultLists[0], resultLists[1], frame0, frame1, status1, *visualization,
                    static_cast<float>(parameters.odometry.minTriangulationDistance));
            }
        }
        writeBack(detections, image1 != nullptr);
    }

private:
    static Image &imageAt(const FrameSet &frameSet, int k) {
        VELMORA_ASSERT(frameSet.images[k] != nullptr);
        return *frameSet.images[k];
    }

    static Frame &frameAt(const FrameSet &frameSet, std::size_t k) {
        VELMORA_ASSERT(k < frameSet.frames.size() && frameSet.frames[k] != nullptr);
        return *frameSet.frames[k];
    }

    // The member `ids` must match `sources` entry by entry, since the hook and the prediction map
    // pair them by index. The hook writes its predictions into `targets`, which the flow then
    // takes as starting points and overwrites with its results.
    void flowJob(const TrackerInput &input, Image &source, Image &target, const std::vector<Feature::Point> &sources,
        std::vector<Feature::Point> &targets, std::vector<int> &status, Frame &sourceFrame, Frame &targetFrame,
        int sourceAge, int targetAge, int mode, std::size_t mapPosition, odometry::FrameVisualization *visualization) {
        // The tests run left to right, so a null hook is never dereferenced and a hook holding no
        // function is not called.
        const bool predict = parameters.tracker.opticalFlowUsePrediction && input.predictionHook &&
            *input.predictionHook && !target.isPreTracked();
        if (predict) {
            (*input.predictionHook)(sources, ids, sourceFrame, targetFrame, sourceAge, targetAge, targets);
            // Maps are per tracking frame: camera 0 holds the temporal
            // predictions, camera 1 the stereo ones.
            if (visualization && parameters.tracker.opticalFlowVisualization == mode &&
                mapPosition < visualization->predictions.size()) {
                auto &map = visualization->predictions[mapPosition];
                for (std::size_t k = 0; k < sources.size(); ++k) map[ids[k]] = targets[k];
            }
        }
        target.computeOpticalFlow(source, sources, targets, status, predict, -1);
    }

    // Needs result and status lists at least as long as `list`. The second observation is first
    // set to none and filled only when the first status is valid. Otherwise point[1] keeps its old
    // value, so readers must go by status and cameraIndex.
    void writeBack(std::vector<Feature> &list, bool stereo) const {
        for (std::size_t j = 0; j < list.size(); ++j) {
            Feature &feature = list[j];
            feature.point[0] = resultLists[0][j];
            feature.status = {static_cast<std::uint32_t>(status0[j]), TRACK_NO_OBSERVATION};
            feature.cameraIndex = {0, -1};
            if (stereo && isValidTrackStatus(status0[j])) {
                feature.point[1] = resultLists[1][j];
                feature.status[1] = static_cast<std::uint32_t>(status1[j]);
                feature.cameraIndex[1] = 1;
            }
        }
    }

    const odometry::Parameters &parameters;
    const int frameCount;
    std::vector<int> ids;
    std::vector<int> status0;
    std::vector<int> status1;
    std::vector<Feature::Point> curveScratch;
    std::vector<std::vector<Feature::Point>> sourceLists;
    std::vector<std::vector<Feature::Point>> resultLists;
    std::vector<Feature::Point> stereoSource;
    std::vector<Feature::Point> exclusionPoints;
};

} // namespace

// The worker keeps a reference to `parameters`, which must outlive it.
std::unique_ptr<TrackerWorker> createTrackerLegacy(int frameCount, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacy>(frameCount, parameters);
}

} // namespace tracker
