// The descriptor tracker on the EuRoC stereo clip (752x480, 95 frame sets)
// with 1,000 ORB features per camera computed by OpenCV, default parameters
// (budget 400), one thread. Reports the median and 95th-percentile time of
// one track call per frame set (stereo and mono; with and without the RANSAC
// stages, whose cost belongs to the outlier-rejection pipeline) and of one
// temporal or stereo matching of 1,000 features against 1,000 (the matching
// alone). Feature detection is done beforehand and not timed: the features
// arrive with the frames.
//
// The frames come from ../shared/data/euroc-v1-01-start beside the checkout;
// the benchmark reports an error when they are missing.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "codegen/parameters.hpp"
#include "core/util/bucket_grid.hpp"
#include "core/util/unique_matcher.hpp"
#include "support/data_paths.hpp"
#include "support/euroc_orb_clip.hpp"
#include "support/prediction_hooks.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/descriptor_matching.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace {

using tracker::Feature;

constexpr int kFeaturesPerCamera = 1000;

const velmora_test::EurocOrbClip &clip(int cameraCount) {
    const auto load = [](int cameras) {
        // One thread, as on the engine's back-end thread.
        cv::setNumThreads(1);
        return velmora_test::loadEurocOrbClip(velmora_test::eurocDataPath(), cameras, kFeaturesPerCamera);
    };
    static const auto mono = load(1);
    static const auto stereo = load(2);
    return cameraCount == 1 ? *mono : *stereo;
}

bool usable(const velmora_test::EurocOrbClip &clip) { return clip.frameSets.size() >= 3; }

void reportTimes(benchmark::State &state, std::vector<double> &times) {
    std::sort(times.begin(), times.end());
    const auto percentile = [&](double p) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(p * (times.size() - 1) + 0.5))];
    };
    state.counters["median_ms"] = percentile(0.5) * 1e3;
    state.counters["p95_ms"] = percentile(0.95) * 1e3;
}

void runTracker(benchmark::State &state, int cameraCount, bool ransac) {
    const velmora_test::EurocOrbClip &data = clip(cameraCount);
    if (!usable(data)) {
        state.SkipWithError("EuRoC clip not found beside the checkout");
        return;
    }
    odometry::Parameters parameters = data.parameters;
    parameters.tracker.monoRansacEnabled = ransac;
    parameters.tracker.stereoPoseRansacEnabled = ransac;
    // The stand-in for odometry's prediction: between cameras at 3 m.
    const tracker::FeaturePredictionHook hook = velmora_test::nominalDepthPredictionHook(3.0);
    std::vector<double> times;
    std::size_t trackCount = 0;
    std::vector<tracker::Frame *> frames;
    for (auto _ : state) {
        auto tracker =
            tracker::DescriptorTracker::create(tracker::FRAME_DESCRIPTORS_ORB, true, data.overlaps, parameters);
        double total = 0;
        for (std::size_t k = 0; k < data.frameSets.size(); ++k) {
            const tracker::FrameSet &frameSet = *data.frameSets[k];
            frameSet.getTrackingFrames(frames);
            odometry::TrackerControlOutput output;
            const auto start = std::chrono::steady_clock::now();
            tracker->track(frames, hook, frameSet.time, frameSet.frameNumber, output, nullptr);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            total += seconds;
            // The first frame set only starts tracks.
            if (k >= 1) {
                times.push_back(seconds);
                trackCount += output.features.size();
            }
        }
        state.SetIterationTime(total);
    }
    reportTimes(state, times);
    state.counters["tracks_per_frame"] = static_cast<double>(trackCount) / static_cast<double>(times.size());
    state.counters["features_per_camera"] = static_cast<double>(data.featureCount) /
        static_cast<double>(data.frameSets.size() * static_cast<std::size_t>(cameraCount));
}

void BM_DescriptorTrackerStereo(benchmark::State &state) { runTracker(state, 2, true); }
void BM_DescriptorTrackerMono(benchmark::State &state) { runTracker(state, 1, true); }
// The tracker's own share: the same calls with the RANSAC stages off.
void BM_DescriptorTrackerStereoWithoutRansac(benchmark::State &state) { runTracker(state, 2, false); }
void BM_DescriptorTrackerMonoWithoutRansac(benchmark::State &state) { runTracker(state, 1, false); }

// One matching of all 1,000 features of camera 0 of frame set k, each
// belonging to a track, against camera 0 of frame set k + 1 (temporal) or
// camera 1 of frame set k (stereo, with the epipolar test).
void runMatching(benchmark::State &state, bool stereo) {
    const velmora_test::EurocOrbClip &data = clip(2);
    if (!usable(data)) {
        state.SkipWithError("EuRoC clip not found beside the checkout");
        return;
    }
    // The stand-in for odometry's prediction: between cameras at 3 m.
    const tracker::FeaturePredictionHook hook = velmora_test::nominalDepthPredictionHook(3.0);
    auto matcher = util::UniqueMatcher::create();
    tracker::DescriptorMatchScratch scratch;
    util::BucketGrid grid;
    std::vector<tracker::DescriptorMatch> matches;
    std::vector<double> times;
    std::size_t matchCount = 0;
    std::size_t candidateCount = 0;
    std::size_t sourceCount = 0;
    std::vector<std::uint64_t> hits;
    std::vector<Feature::Point> predicted;
    for (auto _ : state) {
        double total = 0;
        for (std::size_t k = 0; k + 1 < data.frameSets.size(); ++k) {
            const tracker::Frame &sourceFrame = *data.frameSets[k]->frames[0];
            const tracker::Frame &targetFrame = stereo ? *data.frameSets[k]->frames[1] : *data.frameSets[k + 1]->frames[0];
            std::vector<tracker::OrbDescriptorFeature> source = sourceFrame.orbFeatures;
            tracker::DescriptorTrackTable tracks;
            for (std::size_t i = 0; i < source.size(); ++i) {
                tracker::Feature track;
                track.id = static_cast<int>(i) + 1;
                tracks.append(track);
                source[i].trackId = track.id;
            }
            const std::vector<tracker::OrbDescriptorFeature> &target = targetFrame.orbFeatures;
            grid.reset(targetFrame.getWidth(), targetFrame.getHeight(), data.parameters.tracker.descriptorBucketSize);
            for (std::size_t i = 0; i < target.size(); ++i) grid.add(target[i].x, target[i].y, i);
            grid.compact();
            const tracker::DescriptorMatchContext<tracker::OrbDescriptorFeature> context{source, target, grid,
                sourceFrame, targetFrame, 0, stereo ? 1u : 0u, stereo ? 0 : 1, 0, tracks, hook, *matcher,
                data.parameters, stereo ? 2 : 1, nullptr, scratch};
            const auto start = std::chrono::steady_clock::now();
            context.matchFeatures(matches);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            total += seconds;
            times.push_back(seconds);
            matchCount += matches.size();
            std::vector<Feature::Point> points;
            std::vector<int> ids;
            for (const tracker::OrbDescriptorFeature &feature : source) {
                points.push_back({feature.x, feature.y});
                ids.push_back(feature.trackId);
            }
            hook(points, ids, sourceFrame, targetFrame, stereo ? 0 : 1, 0, predicted);
            for (const Feature::Point &p : predicted) {
                grid.getNearby(p.x, p.y, hits);
                candidateCount += hits.size();
                ++sourceCount;
            }
        }
        state.SetIterationTime(total);
    }
    reportTimes(state, times);
    state.counters["matches_per_pair"] = static_cast<double>(matchCount) / static_cast<double>(times.size());
    // Target features in the four grid cells around each prediction.
    state.counters["cell_features_per_source"] =
        static_cast<double>(candidateCount) / static_cast<double>(sourceCount);
}

void BM_DescriptorMatchingTemporal(benchmark::State &state) { runMatching(state, false); }
void BM_DescriptorMatchingStereo(benchmark::State &state) { runMatching(state, true); }

BENCHMARK(BM_DescriptorTrackerStereo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorTrackerMono)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorTrackerStereoWithoutRansac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorTrackerMonoWithoutRansac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorMatchingTemporal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorMatchingStereo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
