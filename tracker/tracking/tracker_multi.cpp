/*
 * Runs the per-camera steps of optical-flow tracking for any number of cameras whose views overlap
 * in given rectangles. A feature has its observation 0 in a home camera, and stereoMatching looks
 * for it in a higher-indexed overlapping camera as observation 1. Features of one camera are
 * gathered into shared work lists, sent through flowJob and written back through their saved list
 * positions, so jobs must run one after another. One seeded random engine orders both the overlaps
 * and the detections, which makes results depend on the sequence of calls.
 */
#include <algorithm>
#include <random>

#include <opencv2/core.hpp>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/tracking/tracker_worker.hpp"

namespace tracker {
namespace {

// Flow modes: which prediction map (if any) records the predictions.
constexpr int kModeNone = 0;
constexpr int kModeTemporal = 1;
constexpr int kModeStereo = 2;

class TrackerMulti : public TrackerWorker {
public:
    // Fixes the masks, one detector per camera and the list of overlap indices. Overlaps added to
    // the caller's list later would not be visited, and a shortened list would make `at` throw.
    // With a null list no mask is cut and stereo matching is off.
    TrackerMulti(const FrameSet &firstFrameSet, const std::vector<OverlapRect> *overlaps,
        const odometry::Parameters &parameters)
        : parameters(parameters),
          engine(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          overlaps(overlaps),
          opticalFlow(OpticalFlow::create(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::create(parameters.tracker)) {
        const std::size_t overlapCount = overlaps ? overlaps->size() : 0;
        for (std::size_t i = 0; i < overlapCount; ++i) order.push_back(i);

        std::vector<Frame *> frames;
        firstFrameSet.getTrackingFrames(frames);
        // A mask value of 1 leaves a pixel open to detection; the overlaps below set their areas
        // to 0.
        for (const Frame *frame : frames) {
            masks.emplace_back(frame->getHeight(), frame->getWidth(), CV_8UC1, cv::Scalar(1));
        }
        // A camera does not detect in the part of its image that a
        // lower-indexed overlapping camera sees: those features come to it
        // by stereo matching.
        for (std::size_t k = 0; k < overlapCount; ++k) {
            const OverlapRect &overlap = (*overlaps)[k];
            // Each entry serves one of two purposes, depending on which index is lower. For
            // cameras 0 and 1, the entry with camera 0 and otherCamera 1 blanks part of image 1
            // here, while the entry with camera 1 and otherCamera 0 is used by stereoMatching to
            // match from 0 into 1.
            if (overlap.otherCamera < overlap.camera) continue;
            // The rectangle is in pixels of otherCamera. Corner and size are truncated separately:
            // xMin 100.7 and xMax 200.2 give x = 100 and width 99, which is columns 100 to 198.
            const int x = static_cast<int>(overlap.xMin);
            const int y = static_cast<int>(overlap.yMin);
            const int width = static_cast<int>(overlap.xMax - overlap.xMin);
            const int height = static_cast<int>(overlap.yMax - overlap.yMin);
            if (width <= 0 || height <= 0) continue;
            cv::Mat &mask = masks.at(overlap.otherCamera);
            // OpenCV rejects a region reaching outside the matrix, hence the clipping: x = 600
            // with width 100 in an image 640 wide becomes width 40.
            const cv::Rect rect = cv::Rect(x, y, width, height) & cv::Rect(0, 0, mask.cols, mask.rows);
            mask(rect).setTo(0);
        }
        // Runs after all masks exist, because each detector gets the address of its mask and a
        // growing vector could move the elements.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            detectors.push_back(FeatureDetector::create(
                frames[i]->getWidth(), frames[i]->getHeight(), parameters.tracker, &masks[i], i));
        }
    }

    // Flows camera by camera over time, then makes one stereo pass over the whole list. Position i
    // must mean the same camera in both frame sets, and a current set with fewer frames makes `at`
    // throw.
    void track(const TrackerInput &input, const FrameSet &previousFrameSet, const std::vector<Feature> &previous,
        std::vector<Feature> &current, odometry::FrameVisualization *visualization) final {
        previousFrameSet.getTrackingFrames(previousFrames);
        input.frameSet->getTrackingFrames(currentFrames);
        // Done before the first job, since flowJob records predictions only at positions that
        // already exist.
        if (visualization) {
            visualization->predictions.resize(previousFrames.size());
            visualization->detectionMasks.resize(previousFrames.size());
        }
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            Frame &source = *previousFrames[i];
            Frame &target = *currentFrames.at(i);
            ids.clear();
            indices.clear();
            sourcePoints.clear();
            for (std::size_t j = 0; j < current.size(); ++j) {
                // A feature is moved in the round of its home camera alone, so it cannot be flowed
                // twice.
                if (current[j].cameraIndex[0] != static_cast<int>(i)) continue;
                ids.push_back(current[j].id);
                indices.push_back(j);
                sourcePoints.push_back(current[j].point[0]);
            }
            flowJob(input, source, target, 1, 0, kModeTemporal, i, status0, visualization);
            // k counts gathered points, and indices[k] leads back to the list. If camera 1 is home
            // to entries 0 and 3, indices is {0, 3} and status0[1] belongs to current[3].
            for (std::size_t k = 0; k < indices.size(); ++k) {
                Feature &feature = current[indices[k]];
                // Clearing the second status lets stereoMatching pick the track up again, as it
                // skips tracks with a valid second observation. cameraIndex[1] is left alone and
                // limits the new search to the same camera.
                feature.status = {static_cast<std::uint32_t>(status0[k]), TRACK_NO_OBSERVATION};
                feature.point[0] = targetPoints[k];
                feature.point[1] = {-1.0f, -1.0f};
            }
        }
        stereoMatching(input, currentFrames, previous, current, visualization);
    }

    // Detects in each camera, then matches the results into the overlapping cameras. With
    // preferStereoTracks off, a detection whose match was tried and failed stays in the list with
    // an invalid first status.
    void detect(const TrackerInput &input, const std::vector<Feature> &exclusion, std::vector<Feature> &detections,
        int minDistance, odometry::FrameVisualization *visualization) final {
        input.frameSet->getTrackingFrames(currentFrames);
        detections.clear();
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            const Frame &frame = *currentFrames[i];
            VELMORA_ASSERT(frame.bitmap != nullptr);
            exclusionPoints.clear();
            for (const Feature &feature : exclusion) {
                // Looks at home-camera observations only. Second observations of tracks from other
                // cameras do not block detection; the masks keep detectors out of the shared area.
                if (feature.cameraIndex[0] == static_cast<int>(i) && isValidTrackStatus(feature.status[0])) {
                    exclusionPoints.push_back(feature.point[0]);
                }
            }
            detectors.at(i)->detect(*frame.bitmap, detectedPoints, exclusionPoints, minDistance, visualization);
            for (const Feature::Point &point : detectedPoints) {
                Feature feature;
                feature.cameraIndex = {static_cast<std::int32_t>(i), -1};
                feature.status = {TRACK_VALID, TRACK_NO_OBSERVATION};
                feature.point[0] = point;
                detections.push_back(feature);
            }
        }
        // The empty list marks these as new detections, which switches off the late-stereo rule
        // and the recording of predictions.
        stereoMatching(input, currentFrames, emptyList, detections, nullptr);
        // Admission takes detections in list order up to the quota; the
        // shuffle spreads admissions over cameras and image regions.
        shuffleWithEngine(detections, engine);
    }

private:
    // Optical flow of sourcePoints (with ids) from source into target, seeded
    // by the prediction hook; results in targetPoints and `status`.
    // `mapPosition` is the tracking-frame position whose prediction map
    // records the predictions: the source's over time, the target's between
    // cameras. Positions, not frame indices: with rectified input the
    // tracked frames are derived copies whose indices follow the inputs'.
    void flowJob(const TrackerInput &input, Frame &source, Frame &target, int sourceAge, int targetAge, int mode,
        std::size_t mapPosition, std::vector<int> &status, odometry::FrameVisualization *visualization) {
        // Built before the prediction hook runs, so it sees both pyramids.
        source.ensurePyramid(*pyramidFactory);
        target.ensurePyramid(*pyramidFactory);
        // A missing hook, or one holding no function, means no prediction.
        const bool predict =
            parameters.tracker.opticalFlowUsePrediction && input.predictionHook && *input.predictionHook;
        // Without a prediction, targetPoints enters the flow with whatever the last job left in
        // it, and the false flag goes along.
        if (predict) {
            (*input.predictionHook)(sourcePoints, ids, source, target, sourceAge, targetAge, targetPoints);
            if (visualization && mode != kModeNone && parameters.tracker.opticalFlowVisualization == mode &&
                mapPosition < visualization->predictions.size()) {
                auto &map = visualization->predictions[mapPosition];
                for (std::size_t k = 0; k < sourcePoints.size(); ++k) map[ids[k]] = targetPoints[k];
            }
        }
        opticalFlow->compute(*source.pyramid, *target.pyramid, sourcePoints, targetPoints, status, predict);
    }

    // Matches the observation-0 tracks of each overlap's other camera into its
    // camera (observation 1). `previous` is empty for new detections.
    void stereoMatching(const TrackerInput &input, const std::vector<Frame *> &frames,
        const std::vector<Feature> &previous, std::vector<Feature> &list, odometry::FrameVisualization *visualization) {
        // Returns before the shuffle, so without overlaps no random numbers are drawn here.
        if (!overlaps) return;
        // Shuffles on from the last order. The order matters when camera 0 overlaps both 1 and 2:
        // the first overlap visited binds an unbound track to its camera, and the other one then
        // skips it.
        shuffleWithEngine(order, engine);
        const odometry::TrackerParameters &p = parameters.tracker;
        for (std::size_t o : order) {
            const OverlapRect &overlap = overlaps->at(o);
            if (overlap.camera < overlap.otherCamera) continue;
            const auto camera = static_cast<std::int32_t>(overlap.camera);
            const auto otherCamera = static_cast<std::int32_t>(overlap.otherCamera);
            ids.clear();
            indices.clear();
            sourcePoints.clear();
            for (std::size_t j = 0; j < list.size(); ++j) {
                const Feature &feature = list[j];
                // Takes tracks whose home is otherCamera, still valid there and without a valid
                // match, so one matched by an earlier overlap in this pass is left alone.
                if (feature.cameraIndex[0] != otherCamera || !isValidTrackStatus(feature.status[0]) ||
                    isValidTrackStatus(feature.status[1])) {
                    continue;
                }
                if (feature.cameraIndex[1] != -1 && feature.cameraIndex[1] != camera) continue;
                ids.push_back(feature.id);
                indices.push_back(j);
                sourcePoints.push_back(feature.point[0]);
            }
            if (indices.empty()) continue;
            Frame &source = *frames.at(overlap.otherCamera);
            Frame &target = *frames.at(overlap.camera);
            // Both ages are 0 because the two frames belong to the same frame set.
            flowJob(input, source, target, 0, 0, previous.empty() ? kModeNone : kModeStereo, overlap.camera, status1,
                visualization);
            for (std::size_t k = 0; k < indices.size(); ++k) {
                const Feature::Point &q = sourcePoints[k];
                // Tests the source point, as the rectangle lies in otherCamera's image. The upper
                // bounds are exclusive: with xMin 100 and xMax 200, x = 100 passes and x = 200
                // does not. The negated form also rejects NaN coordinates.
                if (!(overlap.xMin <= q.x && q.x < overlap.xMax && overlap.yMin <= q.y && q.y < overlap.yMax)) {
                    status1[k] = TRACK_OUTSIDE_AREA;
                }
            }
            // The gathered tracks are all valid in their home camera. The temporal statuses
            // overwritten here were already copied into the features by track.
            status0.assign(indices.size(), TRACK_VALID);
            epipolarCheck(sourcePoints, targetPoints, source, target, status0, status1, parameters, true,
                visualization, curveScratch);
            if (!previous.empty()) {
                // A track that was mono so far gains a second observation only if both late-match
                // parameters are set, and only its second status is marked. This must precede the
                // preferStereoTracks test: a refused match turns from TRACK_VALID into TRACK_LOST,
                // which ends the track there if that parameter is off.
                const int late = p.allowLateStereoMatch && p.acceptLateStereoMatch ? TRACK_VALID_LATE_STEREO
                                                                                    : TRACK_LOST;
                for (std::size_t k = 0; k < indices.size(); ++k) {
                    if (status1[k] == TRACK_VALID && previous.at(indices[k]).isMono()) status1[k] = late;
                }
            }
            if (!p.preferStereoTracks) {
                for (std::size_t k = 0; k < indices.size(); ++k) {
                    if (!isValidTrackStatus(status1[k])) status0[k] = status1[k];
                }
            }
            // Written back before the next overlap is visited, since the gathering step reads
            // these statuses and camera indices to decide which tracks to skip.
            for (std::size_t k = 0; k < indices.size(); ++k) {
                Feature &feature = list[indices[k]];
                feature.status = {static_cast<std::uint32_t>(status0[k]), static_cast<std::uint32_t>(status1[k])};
                feature.point[1] = targetPoints[k];
                // Also on failure: later frame sets try only this camera.
                feature.cameraIndex[1] = camera;
            }
        }
    }

    const odometry::Parameters &parameters;
    // Shared by the overlap and detection shuffles, so an extra draw in either changes every later
    // order.
    std::mt19937 engine;
    const std::vector<OverlapRect> *overlaps;
    std::vector<std::size_t> order;
    // Declared before the detectors, which receive addresses of its elements, so it is destroyed
    // after them.
    std::vector<cv::Mat> masks;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;

    // Work lists, reused between frame sets.
    std::vector<Frame *> previousFrames;
    // Raw pointers like previousFrames, fetched again by each call that uses them; they must not
    // be relied on between calls.
    std::vector<Frame *> currentFrames;
    std::vector<int> ids;
    // List position of each gathered feature, parallel to ids, the point lists and the statuses of
    // the current job.
    std::vector<std::size_t> indices;
    std::vector<Feature::Point> sourcePoints;
    std::vector<Feature::Point> targetPoints;
    std::vector<int> status0;
    std::vector<int> status1;
    std::vector<Feature::Point> exclusionPoints;
    std::vector<Feature::Point> detectedPoints;
    std::vector<Feature::Point> curveScratch;
    const std::vector<Feature> emptyList;
};

} // namespace

// `parameters` and `overlaps` are kept by address and must outlive the worker, whereas
// `firstFrameSet` is read during construction only.
std::unique_ptr<TrackerWorker> createTrackerMulti(const FrameSet &firstFrameSet,
    const std::vector<OverlapRect> *overlaps, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMulti>(firstFrameSet, overlaps, parameters);
}

} // namespace tracker
