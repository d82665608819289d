/*
 * Links descriptor features into tracks, one frame set per call, for either of the feature types
 * the factory at the end can instantiate. Each call rebuilds the per-camera feature lists, carries
 * track ids over from the previous lists, starts tracks for features left without an id, and then
 * hands ids on to overlapping cameras. The id stored in a feature ties together the lists, the
 * track table and the descriptor maps, so each stage needs the ids written by the ones before it.
 * Rejection and culling follow, and the output is copied from the table last. The lists, the table
 * and the previous frame number carry over between calls.
 */
#include "tracker/tracking/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "core/util/bucket_grid.hpp"
#include "core/util/logging.hpp"
#include "core/util/unique_matcher.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/ransac/ransac_pipeline.hpp"
#include "tracker/tracking/descriptor_culling.hpp"
#include "tracker/tracking/descriptor_matching.hpp"
#include "tracker/tracking/descriptor_observation.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/tracking/track_observer.hpp"

namespace tracker {
namespace {

// Where a frame keeps the features of each kind, and their key-point size.
template <class DescriptorFeature>
struct DescriptorKind;

// The primary template is only declared, so using the tracker with a feature type that has no
// specialisation fails to compile.
template <>
struct DescriptorKind<OrbDescriptorFeature> {
    static const std::vector<OrbDescriptorFeature> &inputOf(const Frame &frame) { return frame.orbFeatures; }
    // ORB input has no size.
    static float sizeOf(const OrbDescriptorFeature &) { return -1.0f; }
};

template <>
struct DescriptorKind<odometry::FreakDescriptorFeature> {
    static const std::vector<odometry::FreakDescriptorFeature> &inputOf(const Frame &frame) {
        return frame.freakFeatures;
    }
    static float sizeOf(const odometry::FreakDescriptorFeature &record) { return record.size; }
};

// A feature's trackId is either -1 or the id of a track in the table. The working lists are
// members that every call reuses, so one instance can serve only one call at a time.
template <class DescriptorFeature>
class DescriptorTrackerImpl final : public DescriptorTracker {
    // The descriptor member has to be an array for sizeof to give its full length, which the
    // memcpy calls rely on: 32 bytes for 256-bit ORB, 64 for 512-bit FREAK.
    static constexpr std::size_t kDescriptorBytes = sizeof(DescriptorFeature::descriptor);
    using Observation = slam::DescriptorObservationImpl<kDescriptorBytes>;
    using FeatureList = std::vector<DescriptorFeature>;
    using MatchContext = DescriptorMatchContext<DescriptorFeature>;

public:
    DescriptorTrackerImpl(bool spatialCulling, const std::vector<OverlapRect> &overlaps,
        const odometry::Parameters &parameters, std::int32_t firstTrackId)
        : nextTrackId(firstTrackId), parameters(parameters),
          matcher(util::UniqueMatcher::create()),
          overlaps(overlaps),
          overlapOrder(overlaps.size()),
          spatialCulling(spatialCulling),
          maxTracks(spatialCulling ? parameters.tracker.descriptorMaxFeatures
                                   : parameters.tracker.maxDescriptorTrackCountByAge),
          random(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          culling(parameters, random) {
        // Starts as 0, 1, 2 and so on, and is then shuffled in place for each frame set, so every
        // shuffle begins from the previous order.
        std::iota(overlapOrder.begin(), overlapOrder.end(), std::size_t(0));
    }

    // The order of the steps matters. The snapshot comes before matchTemporal, which overwrites
    // track positions in place. Tracks are created after temporal matching, so that only unmatched
    // features start one, and before stereo matching, so that new ids reach the other cameras too.
    // previousFrameNumber changes last because the snapshot and rejectAndCull still compare
    // against the old value.
    void track(const std::vector<Frame *> &frames, const FeaturePredictionHook &hook, double /*time*/,
        int frameNumber, odometry::TrackerControlOutput &output, odometry::FrameVisualization *visualization) final {
        if (visualization) {
            visualization->predictions.resize(frames.size());
            for (auto &predictions : visualization->predictions) predictions.clear();
        }
        for (auto &observations : descriptorObservations) observations.clear();
        snapshotPreviousTracks();
        prepareFeatures(frames);
        matchTemporal(frames, hook, visualization, frameNumber);
        createTracks(frames, frameNumber);
        matchStereo(frames, hook, visualization, frameNumber);
        rejectAndCull(frames, frameNumber, visualization);
        writeOutput(frameNumber, output);
        previousFrameNumber = frameNumber;
    }

    void setObserver(TrackObserver *newObserver) final { observer = newObserver; }

private:
    // Cameras that match over time, start tracks and may be the lower camera
    // of a stereo pair. A configured count above the number of frames would
    // index past the frame list on the engine's thread: it means all frames.
    std::size_t primaryCameraCount(std::size_t frameCount) const {
        const int configured = parameters.tracker.descriptorCameraCount;
        // Zero or less means every camera. With a count of 1 and two frames, only camera 0 matches
        // over time and starts tracks, and camera 1 gets its ids through stereo matching alone.
        if (configured <= 0) return frameCount;
        return std::min(static_cast<std::size_t>(configured), frameCount);
    }

    // Only the copies of tracks reported in the previous frame set are ever
    // read (as the state a continued track had there), so only those are
    // kept; the culled tracks waiting for removal would dominate a full copy.
    void snapshotPreviousTracks() {
        previousTracks.clear();
        for (const Feature &track : tracks) {
            if (track.frameNumber == previousFrameNumber) previousTracks.append(track);
        }
    }

    // Filters each frame's input into a list of candidate features and a search grid over them,
    // then marks the features that must not start a track.
    void prepareFeatures(const std::vector<Frame *> &frames) {
        const odometry::TrackerParameters &p = parameters.tracker;
        searchGrids.resize(frames.size());
        // The current lists become the previous ones; only two frame sets
        // are ever kept.
        std::swap(previousLists, currentLists);
        // The first call leaves this at 1, which makes matchTemporal return early; from the second
        // call on it stays at 2 and both lists are usable.
        historyCount = std::min(historyCount + 1, 2);
        currentLists.resize(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) {
            const Frame &frame = *frames[j];
            VELMORA_ASSERT(frame.camera != nullptr);
            FeatureList &list = currentLists[j];
            list.clear();
            util::BucketGrid &grid = searchGrids[j];
            grid.reset(frame.getWidth(), frame.getHeight(), p.descriptorBucketSize);
            for (const DescriptorFeature &record : DescriptorKind<DescriptorFeature>::inputOf(frame)) {
                Eigen::Vector3d ray;
                // Features whose pixel has no ray are dropped, so positions in the list can differ
                // from those in the frame's input. If input 0 fails, input 1 becomes list entry 0.
                if (!frame.camera->pixelToRay(Eigen::Vector2d(record.x, record.y), ray)) continue;
                // Added before the push_back, so list.size() is the index the feature is about to
                // get. Grid entries and list positions have to agree.
                grid.add(record.x, record.y, list.size());
                DescriptorFeature feature;
                std::memcpy(feature.descriptor, record.descriptor, kDescriptorBytes);
                feature.x = record.x;
                feature.y = record.y;
                // -1 means no track yet. Track ids start at 1 or higher, so the two cannot be
                // confused.
                feature.trackId = -1;
                feature.size = DescriptorKind<DescriptorFeature>::sizeOf(record);
                feature.active = true;
                list.push_back(feature);
            }
            grid.compact();
        }
        // What a lower camera also sees is tracked from that camera.
        for (const OverlapRect &overlap : overlaps) {
            // Only records whose rectangle lies in the higher-numbered camera are used here. The
            // bounds are half-open: with xMin 100 and xMax 200, x = 100 is inside and x = 200 is
            // not.
            if (overlap.camera >= overlap.otherCamera) continue;
            for (DescriptorFeature &feature : currentLists.at(overlap.otherCamera)) {
                if (overlap.xMin <= feature.x && feature.x < overlap.xMax && overlap.yMin <= feature.y &&
                    feature.y < overlap.yMax) {
                    // The feature is flagged rather than erased, because erasing would shift the
                    // positions that the grid refers to. createTracks skips it, but it can still
                    // be given an id by a match.
                    feature.active = false;
                }
            }
        }
    }

    // Both frames are taken from the current frame set, even when the source list is the previous
    // one. sourceAge tells the cases apart: 1 for temporal matching, 0 for stereo. The grid has to
    // be the target camera's, since it indexes the target list.
    MatchContext context(const FeatureList &source, const FeatureList &target, std::size_t sourceCamera,
        std::size_t targetCamera, const std::vector<Frame *> &frames, int sourceAge, const FeaturePredictionHook &hook,
        int mode, odometry::FrameVisualization *visualization) {
        return MatchContext{source, target, searchGrids.at(targetCamera), *frames.at(sourceCamera),
            *frames.at(targetCamera), sourceCamera, targetCamera, sourceAge, 0, tracks, hook, *matcher, parameters,
            mode, visualization, scratch};
    }

    void matchTemporal(const std::vector<Frame *> &frames, const FeaturePredictionHook &hook,
        odometry::FrameVisualization *visualization, int frameNumber) {
        if (historyCount < 2) return;
        const std::size_t n = primaryCameraCount(frames.size());
        for (std::size_t i = 0; i < n; ++i) {
            FeatureList &previous = previousLists.at(i);
            FeatureList &current = currentLists.at(i);
            // matches is shared by all cameras and by the stereo step, so each result has to be
            // applied before the next matchFeatures call reuses it.
            context(previous, current, i, i, frames, 1, hook, MatchContext::TEMPORAL, visualization)
                .matchFeatures(matches);
            applyMatches(previous, current, i, frameNumber, true);
        }
    }

    void createTracks(const std::vector<Frame *> &frames, int frameNumber) {
        const std::size_t n = primaryCameraCount(frames.size());
        for (std::size_t i = 0; i < n; ++i) {
            FeatureList &list = currentLists[i];
            for (std::size_t k = 0; k < list.size(); ++k) {
                DescriptorFeature &feature = list[k];
                // Features that continued a track already carry its id, and inactive ones are left
                // to the lower camera that sees the same area.
                if (!feature.active || feature.trackId != -1) continue;
                Feature track;
                track.id = nextTrackId;
                nextTrackId = DescriptorTrackTable::nextId(nextTrackId);
                track.cameraIndex = {static_cast<std::int32_t>(i), -1};
                track.status = {TRACK_VALID, TRACK_NO_OBSERVATION};
                track.point[0] = {feature.x, feature.y};
                track.point[1] = {-1.0f, -1.0f};
                track.depth = -1.0f;
                // The age counts frame sets with an observation: 1 here, 2 after the first
                // temporal match.
                track.age = 1;
                track.frameNumber = frameNumber;
                // This is the position in the filtered list of this camera, not in the frame's
                // input list.
                track.keypointIndex = {static_cast<std::int32_t>(k), -1};
                feature.trackId = track.id;
                storeDescriptorObservations(feature, tracks.append(track));
            }
        }
    }

    void matchStereo(const std::vector<Frame *> &frames, const FeaturePredictionHook &hook,
        odometry::FrameVisualization *visualization, int frameNumber) {
        const std::size_t n = primaryCameraCount(frames.size());
        // The first pair to reach a camera claims its untracked features; the
        // shuffle spreads that precedence when more than two cameras overlap.
        shuffleWithEngine(overlapOrder, random);
        for (const std::size_t k : overlapOrder) {
            const std::size_t a = overlaps[k].camera;
            const std::size_t b = overlaps[k].otherCamera;
            // The source is always the lower camera and must be a primary one, while the target
            // may lie beyond the primary count. With n = 1, the record with camera 1 and
            // otherCamera 0 matches from 0 to 1, and its mirror image is skipped.
            if (!(b < a && b < n)) continue;
            FeatureList &source = currentLists.at(b);
            FeatureList &target = currentLists.at(a);
            context(source, target, b, a, frames, 0, hook, MatchContext::STEREO, visualization).matchFeatures(matches);
            applyMatches(source, target, a, frameNumber, false);
            if (b == 0 && a == 1 && visualization && parameters.tracker.stereoMatchingVisualization == 1) {
                visualizeStereoMatches(source, target, *frames.at(0), *frames.at(1), *visualization);
            }
        }
    }

    // Reads the pairs from matches, so it has to run before another camera pair is matched. The
    // empty status list makes epipolarVisualization record every pair.
    void visualizeStereoMatches(const FeatureList &source, const FeatureList &target, const Frame &frame0,
        const Frame &frame1, odometry::FrameVisualization &visualization) {
        epipolarSources.clear();
        epipolarTargets.clear();
        for (const DescriptorMatch &match : matches) {
            const DescriptorFeature &s = source[match.sourceIndex];
            const DescriptorFeature &t = target[match.targetIndex];
            epipolarSources.push_back({s.x, s.y});
            epipolarTargets.push_back({t.x, t.y});
        }
        epipolarVisualization(epipolarSources, epipolarTargets, frame0, frame1, noStatuses, visualization,
            static_cast<float>(parameters.odometry.minTriangulationDistance));
    }

    // Copies the source feature's id to the target feature and updates that track in place. Every
    // matched source feature must therefore carry the id of a track that is still in the table.
    void applyMatches(const FeatureList &source, FeatureList &target, std::size_t cameraIndex, int frameNumber,
        bool temporal) {
        for (const DescriptorMatch &match : matches) {
            const std::int32_t id = source[match.sourceIndex].trackId;
            DescriptorFeature &feature = target[match.targetIndex];
            feature.trackId = id;
            Feature &track = tracks.at(id);
            const Feature::Point pixel{feature.x, feature.y};
            const auto targetIndex = static_cast<std::int32_t>(match.targetIndex);
            if (temporal) {
                track.age += 1;
                // The second slot is reset on each continuation, so a stereo observation counts
                // only for the frame set in which it was matched and has to be found again in the
                // next.
                track.status = {TRACK_VALID, TRACK_NO_OBSERVATION};
                track.point[0] = pixel;
                track.point[1] = {-1.0f, -1.0f};
                track.frameNumber = frameNumber;
                track.keypointIndex[0] = targetIndex;
            } else {
                // A track has just one second slot, so if another camera pair matches the same id
                // later, its camera, pixel and index replace these.
                track.cameraIndex[1] = static_cast<std::int32_t>(cameraIndex);
                track.status[1] = TRACK_VALID;
                track.point[1] = pixel;
                track.keypointIndex[1] = targetIndex;
            }
            storeDescriptorObservations(feature, track);
        }
    }

    // Every slot with a valid observation gets the feature's descriptor, so a
    // stereo match leaves the second camera's descriptor in both slots.
    void storeDescriptorObservations(const DescriptorFeature &feature, const Feature &track) {
        for (std::size_t slot = 0; slot < 2; ++slot) {
            if (!isValidTrackStatus(track.status[slot])) continue;
            Observation observation;
            std::memcpy(observation.descriptor.data(), feature.descriptor, kDescriptorBytes);
            observation.viewDirection = {0.0f, 0.0f, 0.0f};
            // ORB features have size -1 and so get scale 1; a FREAK feature of size 12.5 keeps
            // 12.5.
            observation.scale = feature.size > 0 ? feature.size : 1.0f;
            observation.logDistance = -1.0f;
            // The stereo step calls this again for a track that already has an entry, so the entry
            // has to be overwritten, which a plain insert would not do.
            descriptorObservations[slot].insert_or_assign(track.id, observation);
        }
    }

    // Rejection runs on copies of the continued tracks and its verdict is written back to the
    // table. Culling then works on the table itself, and finally the ids collected by both are
    // purged from the feature lists.
    void rejectAndCull(
        const std::vector<Frame *> &frames, int frameNumber, odometry::FrameVisualization *visualization) {
        if (!pipeline) pipeline = RansacPipeline::create(parameters);

        // Tracks continued from the previous frame set, with their state there.
        continuedCurrent.clear();
        continuedPrevious.clear();
        for (const Feature &track : tracks) {
            if (track.frameNumber < frameNumber) continue;
            const Feature *before = previousTracks.find(track.id);
            // Tracks started in this frame set have no earlier state and skip the outlier check.
            if (!before || before->frameNumber != previousFrameNumber) continue;
            // The two lists are filled together, so equal positions in them hold the same track.
            continuedCurrent.push_back(track);
            continuedPrevious.push_back(*before);
        }
        // Both frame sets have the same cameras; only those are read.
        pipeline->rejectOutliers(continuedPrevious, continuedCurrent, frames, frames, overlaps, nullptr);

        removedTrackIds.clear();
        for (const Feature &checked : continuedCurrent) {
            for (std::size_t slot = 0; slot < 2; ++slot) {
                if (checked.status[slot] != TRACK_RANSAC_OUTLIER) continue;
                tracks.at(checked.id).status[slot] = TRACK_RANSAC_OUTLIER;
                // An outlier in either slot is enough to end the track: its features leave the
                // lists of all cameras, even if the other slot stayed valid.
                removedTrackIds.insert(checked.id);
            }
        }

        // Recorded after rejection but before culling, so the lists show the outlier statuses and
        // still contain tracks that the budget removes below.
        if (visualization && parameters.tracker.opticalFlowVisualization != 0) {
            visualization->previousTracks = continuedPrevious;
            visualization->currentTracks = continuedCurrent;
        }

        // A negative limit turns culling off, while 0 is a real budget of no tracks.
        if (maxTracks >= 0) {
            if (spatialCulling) {
                const Frame &first = *frames.at(0);
                culling.cullTracksSpatially(tracks, maxTracks, frames.size(), first.getWidth(), first.getHeight(),
                    frameNumber, removedTrackIds);
            } else {
                culling.cullTracksByAge(tracks, maxTracks, frameNumber, removedTrackIds);
            }
        }

        // Neither reported nor continued: the features of rejected and
        // culled tracks leave the current lists.
        if (removedTrackIds.empty()) return;
        for (FeatureList &list : currentLists) {
            // These lists are the source of the next temporal matching, so without a feature here
            // the track cannot continue. Features with trackId -1 stay. Erasing shifts positions
            // and makes the search grids stale, which is harmless only because nothing reads them
            // before prepareFeatures rebuilds them.
            list.erase(std::remove_if(list.begin(), list.end(),
                           [&](const DescriptorFeature &f) { return removedTrackIds.contains(f.trackId); }),
                list.end());
        }
    }

    void writeOutput(int frameNumber, odometry::TrackerControlOutput &output) {
        const bool notify = observer && parameters.tracker.trackerDebugObserver;
        output.features.clear();
        output.descriptors.clear();
        observed.clear();

        for (const Feature &track : tracks) {
            // The table also holds tracks that were last seen in earlier frame sets; these are not
            // reported.
            if (track.frameNumber < frameNumber) continue;
            if (notify) observed.push_back(track);
            // Tracks whose first slot is not valid are left out of the output, but the observer
            // has already been given them.
            if (!isValidTrackStatus(track.status[0])) continue;
            output.features.push_back(track);
            slam::StereoTrackDescriptorStore::ViewRecord views;
            for (std::size_t slot = 0; slot < 2; ++slot) {
                const auto it = descriptorObservations[slot].find(track.id);
                if (it == descriptorObservations[slot].end()) continue;
                const Observation &observation = it->second;
                views[slot].valid = true;
                views[slot].index =
                    output.descriptors.addKeyPoint(observation.header(), observation.data(), kDescriptorBytes);
            }
            // Pushed once for every entry of output.features, so the two lists stay parallel even
            // when a slot has no descriptor.
            output.descriptors.views.push_back(views);
        }
        if (notify) observer->onFeatureTracks(observed);

        // A track survives exactly cameraTrailLength frame numbers without a
        // continuation.
        const std::int64_t trail = parameters.odometry.cameraTrailLength;
        // With a trail of 20, a track last seen in frame 100 stays through frame 120 and goes at
        // 121. It cannot be continued in the meantime, since only the previous frame set's
        // features are matched. The 64-bit subtraction cannot overflow.
        tracks.eraseIf([&](const Feature &track) {
            return static_cast<std::int64_t>(frameNumber) - track.frameNumber > trail;
        });
    }

    // The id of the next track; ids go round (DescriptorTrackTable::nextId).
    std::int32_t nextTrackId;
    const odometry::Parameters &parameters;
    std::unique_ptr<RansacPipeline> pipeline;
    std::unique_ptr<util::UniqueMatcher> matcher;
    const std::vector<OverlapRect> overlaps;
    std::vector<std::size_t> overlapOrder;
    const bool spatialCulling;
    const int maxTracks;
    // Must stay declared before culling, because members are initialised in declaration order and
    // culling's constructor receives it. The configured seed makes the shuffles repeatable.
    std::mt19937 random;
    DescriptorTrackCulling culling;

    // The feature history: the previous and the current frame set's lists,
    // one per tracking frame; historyCount of them are filled.
    std::vector<FeatureList> previousLists;
    std::vector<FeatureList> currentLists;
    int historyCount = 0;
    // One grid per camera, holding positions in the currentLists entry of the same index.
    std::vector<util::BucketGrid> searchGrids;

    DescriptorTrackTable tracks;
    DescriptorTrackTable previousTracks;
    // Per camera slot, the descriptor of each track's observation in this
    // frame set.
    std::array<absl::flat_hash_map<std::int32_t, Observation>, 2> descriptorObservations;

    TrackIdSet removedTrackIds;
    std::vector<Feature> continuedCurrent;
    std::vector<Feature> continuedPrevious;
    std::vector<Feature> observed;
    std::vector<DescriptorMatch> matches;
    DescriptorMatchScratch scratch;
    std::vector<Feature::Point> epipolarSources;
    std::vector<Feature::Point> epipolarTargets;
    // Stays empty, which epipolarVisualization takes to mean that there are no statuses to filter
    // by.
    const std::vector<int> noStatuses;

    std::int32_t previousFrameNumber = -1;
    TrackObserver *observer = nullptr;
};

} // namespace

// Picks the feature type at run time; after this, all descriptor handling is fixed at compile
// time.
std::unique_ptr<DescriptorTracker> DescriptorTracker::create(int kind, bool spatialCulling,
    const std::vector<OverlapRect> &overlaps, const odometry::Parameters &parameters, std::int32_t firstTrackId) {
    VELMORA_ASSERT(firstTrackId >= 1);
    switch (kind) {
    case FRAME_DESCRIPTORS_ORB:
        return std::make_unique<DescriptorTrackerImpl<OrbDescriptorFeature>>(
            spatialCulling, overlaps, parameters, firstTrackId);
    case FRAME_DESCRIPTORS_FREAK:
        return std::make_unique<DescriptorTrackerImpl<odometry::FreakDescriptorFeature>>(
            spatialCulling, overlaps, parameters, firstTrackId);
    default:
        // No value is returned after this call, so the function relies on util::fatal not coming
        // back.
        util::fatal("Unknown FrameDescriptorKind.");
    }
}

} // namespace tracker
