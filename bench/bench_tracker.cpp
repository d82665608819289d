// The optical-flow tracker on the EuRoC stereo clip (752x480, 95 frame sets)
// with the default parameters (200 tracks), on one thread. Reports the
// median and 95th-percentile time of one track call per stereo frame set,
// pyramids, flow, stereo matching, outlier rejection and detection included.
//
// The frames come from ../shared/data/euroc-v1-01-start beside the checkout;
// the benchmark reports an error when they are missing.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>

#include <Eigen/LU>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codegen/parameters.hpp"
#include "support/data_paths.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/tracking/tracker_control_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/tracker.hpp"

namespace {

const std::string kClip = velmora_test::eurocDataPath();

struct Camera {
    std::shared_ptr<const tracker::Camera> model;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

// A width of 0 is how a camera that could not be loaded shows itself; the output then keeps its
// null model, which Clip::ok() tests.
bool loadCamera(int index, Camera &camera) {
    const velmora_test::EurocCamera euroc = velmora_test::loadEurocCamera(kClip, index);
    if (euroc.width == 0) return false;
    camera.model = tracker::Camera::create(euroc.parameters, euroc.width, euroc.height);
    camera.imuToCamera = euroc.imuToCamera;
    return true;
}

struct Clip {
    Camera cameras[2];
    std::vector<cv::Mat> images[2];

    // Stops at the first camera that fails to load, so a second camera with a model implies that
    // the first has one too.
    Clip() {
        for (int c = 0; c < 2; ++c) {
            if (!loadCamera(c, cameras[c])) return;
            for (const std::string &path : velmora_test::eurocImagePaths(kClip, c)) {
                images[c].push_back(velmora_test::loadGreyPng(path));
            }
        }
    }
    // Testing the second model is enough for both cameras. Equal image counts let the benchmark
    // index both lists with the same k.
    bool ok() const {
        return cameras[1].model && !images[0].empty() && images[0].size() == images[1].size() &&
            !images[0][0].empty();
    }
};

// The images are decoded on the first call and kept until exit, so later calls cost no file
// reading.
const Clip &clip() {
    static const Clip c;
    return c;
}

// One iteration plays the whole clip through a new tracker. Only the track calls are clocked;
// building frame sets and configuring them stays outside the reported time.
void BM_TrackerStereoFrameSet(benchmark::State &state) {
    if (!clip().ok()) {
        state.SkipWithError("EuRoC clip not found beside the checkout");
        return;
    }
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    const Clip &data = clip();
    const std::vector<Eigen::Matrix4d> imuToCameras = {data.cameras[0].imuToCamera, data.cameras[1].imuToCamera};
    // Predicts that every feature stays where it was, so no motion estimate from odometry enters
    // the measurement.
    const tracker::FeaturePredictionHook hook = [](const std::vector<tracker::Feature::Point> &source,
                                                    const std::vector<int> &, const tracker::Frame &,
                                                    const tracker::Frame &, int, int,
                                                    std::vector<tracker::Feature::Point> &predicted) {
        predicted = source;
    };
    std::vector<double> times;
    std::size_t trackCount = 0;
    for (auto _ : state) {
        // Created anew for each pass, so that no tracks carry over from the end of the clip to its
        // start.
        auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
        std::vector<tracker::OverlapRect> overlaps;
        auto tracker = tracker::Tracker::create(parameters);
        double total = 0;
        for (std::size_t k = 0; k < data.images[0].size(); ++k) {
            auto frameSet = std::make_shared<tracker::FrameSet>();
            // Sets are 0.05 s apart: k = 10 gets the time 0.5 s.
            frameSet->reset(0.05 * k, static_cast<int>(k), config);
            frameSet->frameNumber = static_cast<int>(k);
            frameSet->resizeFrames(2);
            for (int c = 0; c < 2; ++c) {
                const cv::Mat &image = data.images[c][k];
                // Each pass copies the pixels into a new bitmap, which keeps the shared clip
                // images out of the tracker's hands.
                std::shared_ptr<util::Bitmap> bitmap =
                    util::Bitmap::create(image.cols, image.rows, 1, util::DataType::UINT8);
                image.copyTo(bitmap->getMat());
                frameSet->frames[c]->bitmap = bitmap;
                frameSet->frames[c]->camera = data.cameras[c].model;
            }
            config->configure(*frameSet, imuToCameras, {}, parameters);
            // Joins the overlaps of all frame infos into one list, once per pass: after a set
            // yields some, later sets reuse them.
            if (overlaps.empty()) {
                for (std::size_t i = 0; i < config->getFrameInfoCount(); ++i) {
                    const auto &o = config->getFrameInfo(i).overlaps;
                    overlaps.insert(overlaps.end(), o.begin(), o.end());
                }
            }
            tracker::TrackerInput input;
            input.frameSet = frameSet;
            // The input holds plain pointers to the overlaps and the hook; both are locals that
            // outlive the track call.
            input.overlaps = &overlaps;
            input.predictionHook = &hook;
            odometry::TrackerControlOutput output;
            const auto start = std::chrono::steady_clock::now();
            tracker->track(input, output);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The iteration time includes the first two sets, unlike the percentiles and the track
            // count below.
            total += seconds;
            // The first two frame sets track nothing.
            if (k >= 2) {
                // Samples gather over all iterations: five passes of 95 sets give 5 * 93 = 465.
                times.push_back(seconds);
                trackCount += output.features.size();
            }
        }
        state.SetIterationTime(total);
    }
    std::sort(times.begin(), times.end());
    // Picks the nearest rank without interpolation, so times must be sorted first. With 465
    // samples, 0.5 gives index 232 and 0.95 gives 440.8 + 0.5, cut to 441.
    const auto percentile = [&](double p) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(p * (times.size() - 1) + 0.5))];
    };
    state.counters["median_ms"] = percentile(0.5) * 1e3;
    state.counters["p95_ms"] = percentile(0.95) * 1e3;
    state.counters["tracks_per_frame"] = static_cast<double>(trackCount) / times.size();
}
BENCHMARK(BM_TrackerStereoFrameSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
