// The descriptor tracker on the EuRoC stereo clip (752x480, 95 frame sets)
// with 1,000 ORB features per camera computed by OpenCV, default parameters
// (budget 400), one thread. Reports the median and 95th-percentile time of
// one track call per frame set (stereo and mono) and of one temporal
// matching of 1,000 features against 1,000 (the matching alone). Feature
// detection is done beforehand and not timed: the features arrive with the
// frames.
//
// The frames come from ../shared/data/euroc-v1-01-start beside the checkout;
// the benchmark reports an error when they are missing.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/bucket_grid.hpp"
#include "core/util/unique_matcher.hpp"
#include "support/data_paths.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/prediction_hooks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/descriptor_matching.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace {

constexpr int kFeaturesPerCamera = 1000;

// Configured frame sets of the clip with their ORB features, for one or two
// cameras.
struct Clip {
    odometry::Parameters parameters;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    std::vector<tracker::OverlapRect> overlaps;
    std::size_t featureCount = 0;

    explicit Clip(int cameraCount) {
        parameters.tracker.useOrbDescriptors = true;
        const std::string path = velmora_test::eurocDataPath();
        std::shared_ptr<const tracker::Camera> cameras[2];
        std::vector<Eigen::Matrix4d> imuToCameras;
        std::vector<std::string> images[2];
        for (int c = 0; c < cameraCount; ++c) {
            const velmora_test::EurocCamera euroc = velmora_test::loadEurocCamera(path, c);
            if (euroc.width == 0) return;
            cameras[c] = tracker::Camera::create(euroc.parameters, euroc.width, euroc.height);
            imuToCameras.push_back(euroc.imuToCamera);
            images[c] = velmora_test::eurocImagePaths(path, c);
            if (images[c].empty()) return;
        }
        cv::setNumThreads(1);
        cv::Ptr<cv::ORB> orb = cv::ORB::create(kFeaturesPerCamera);
        auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
        for (std::size_t k = 0; k < images[0].size(); ++k) {
            auto frameSet = std::make_shared<tracker::FrameSet>();
            frameSet->reset(0.05 * static_cast<double>(k), static_cast<int>(k), config);
            frameSet->frameNumber = static_cast<int>(k);
            frameSet->resizeFrames(static_cast<std::size_t>(cameraCount));
            for (int c = 0; c < cameraCount; ++c) {
                const cv::Mat image = velmora_test::loadGreyPng(images[c].at(k));
                tracker::Frame &frame = *frameSet->frames[static_cast<std::size_t>(c)];
                frame.bitmap = util::Bitmap::create(image.cols, image.rows, 1, util::DataType::UINT8);
                image.copyTo(frame.bitmap->getMat());
                frame.camera = cameras[c];
                std::vector<cv::KeyPoint> keyPoints;
                cv::Mat descriptors;
                orb->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
                for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                    tracker::OrbDescriptorFeature feature;
                    std::copy_n(descriptors.ptr<std::uint8_t>(static_cast<int>(i)), 32, feature.descriptor);
                    feature.x = keyPoints[i].pt.x;
                    feature.y = keyPoints[i].pt.y;
                    frame.orbFeatures.push_back(feature);
                }
                featureCount += keyPoints.size();
            }
            config->configure(*frameSet, imuToCameras, {}, parameters);
            if (overlaps.empty()) {
                for (std::size_t i = 0; i < config->getFrameInfoCount(); ++i) {
                    const auto &o = config->getFrameInfo(i).overlaps;
                    overlaps.insert(overlaps.end(), o.begin(), o.end());
                }
            }
            frameSets.push_back(frameSet);
        }
    }

    bool ok() const { return frameSets.size() >= 3; }
};

const Clip &clip(int cameraCount) {
    static const Clip mono(1);
    static const Clip stereo(2);
    return cameraCount == 1 ? mono : stereo;
}

void reportTimes(benchmark::State &state, std::vector<double> &times) {
    std::sort(times.begin(), times.end());
    const auto percentile = [&](double p) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(p * (times.size() - 1) + 0.5))];
    };
    state.counters["median_ms"] = percentile(0.5) * 1e3;
    state.counters["p95_ms"] = percentile(0.95) * 1e3;
}

void runTracker(benchmark::State &state, int cameraCount) {
    const Clip &data = clip(cameraCount);
    if (!data.ok()) {
        state.SkipWithError("EuRoC clip not found beside the checkout");
        return;
    }
    // The stand-in for odometry's prediction: between cameras at 3 m.
    const tracker::FeaturePredictionHook hook = velmora_test::nominalDepthPredictionHook(3.0);
    std::vector<double> times;
    std::size_t trackCount = 0;
    std::vector<tracker::Frame *> frames;
    for (auto _ : state) {
        auto tracker =
            tracker::DescriptorTracker::create(tracker::FRAME_DESCRIPTORS_ORB, true, data.overlaps, data.parameters);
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

void BM_DescriptorTrackerStereo(benchmark::State &state) { runTracker(state, 2); }
void BM_DescriptorTrackerMono(benchmark::State &state) { runTracker(state, 1); }

// Camera 0 of frame set k against frame set k + 1, every source feature
// belonging to a track.
void BM_DescriptorMatchingTemporal(benchmark::State &state) {
    const Clip &data = clip(2);
    if (!data.ok()) {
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
    for (auto _ : state) {
        double total = 0;
        for (std::size_t k = 0; k + 1 < data.frameSets.size(); ++k) {
            const tracker::Frame &previous = *data.frameSets[k]->frames[0];
            const tracker::Frame &current = *data.frameSets[k + 1]->frames[0];
            std::vector<tracker::OrbDescriptorFeature> source = previous.orbFeatures;
            tracker::DescriptorTrackTable tracks;
            for (std::size_t i = 0; i < source.size(); ++i) {
                tracker::Feature track;
                track.id = static_cast<int>(i) + 1;
                tracks.append(track);
                source[i].trackId = track.id;
            }
            const std::vector<tracker::OrbDescriptorFeature> &target = current.orbFeatures;
            grid.reset(current.getWidth(), current.getHeight(), data.parameters.tracker.descriptorBucketSize);
            for (std::size_t i = 0; i < target.size(); ++i) grid.add(target[i].x, target[i].y, i);
            grid.compact();
            const tracker::DescriptorMatchContext<tracker::OrbDescriptorFeature> context{source, target, grid,
                previous, current, 0, 0, 1, 0, tracks, hook, *matcher, data.parameters, 1, nullptr, scratch};
            const auto start = std::chrono::steady_clock::now();
            context.matchFeatures(matches);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            total += seconds;
            times.push_back(seconds);
            matchCount += matches.size();
            for (const tracker::OrbDescriptorFeature &feature : source) {
                grid.getNearby(feature.x, feature.y, hits);
                candidateCount += hits.size();
                ++sourceCount;
            }
        }
        state.SetIterationTime(total);
    }
    reportTimes(state, times);
    state.counters["matches_per_pair"] = static_cast<double>(matchCount) / static_cast<double>(times.size());
    // Target features in the four grid cells searched per source feature.
    state.counters["candidates_per_feature"] = static_cast<double>(candidateCount) / static_cast<double>(sourceCount);
}

BENCHMARK(BM_DescriptorTrackerStereo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorTrackerMono)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DescriptorMatchingTemporal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
