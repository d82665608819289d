// Drawing cost of the visualisations, on the caller's thread:
//  - the video view of a 752x480 stereo frame with every overlay of mode 2
//    on and a busy frame (200 features and flow tracks, 100 track
//    histories, 40 visual-update tracks, masks, overlaps, 20 epipolar
//    curves, 20 VPS points);
//  - the pose view with 7500 poses of the engine and 7500 of ground truth;
//  - both covariance views at the default state size (157 states).

#include <benchmark/benchmark.h>

#include "api/output.hpp"
#include "api/visualization/covariance_view.hpp"
#include "api/visualization/pose_history.hpp"
#include "api/visualization/pose_view.hpp"
#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// The size is shared by the images, the masks and the random points, so the points land inside the
// frame and the overlays are really drawn.
constexpr int kWidth = 752;
constexpr int kHeight = 480;

// Makes a four-channel image of random bytes. The upper bound of cv::RNG's uniform fill is
// exclusive, so 256 gives values from 0 to 255. The seed fixes the content: runs can be compared,
// and seeds 1 and 2 give the two cameras different images.
std::shared_ptr<util::Bitmap> texture(std::uint64_t seed) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(kWidth, kHeight, 4, util::DataType::UINT8);
    cv::RNG(seed).fill(bitmap->getMat(), cv::RNG::UNIFORM, 0, 256);
    return bitmap;
}

// Whole-pixel coordinates, x from 0 to 751 and y from 0 to 479. The braces fix the order of
// evaluation, so x always takes the earlier draw and a seed gives the same points with every
// compiler.
tracker::Feature::Point randomPoint(std::mt19937 &random) {
    return {static_cast<float>(random() % kWidth), static_cast<float>(random() % kHeight)};
}

// Every third id has no second camera: id 6 gets camera index -1 and status 0. The others cycle
// through the status values 1 to 8, for example 8 for id 7 and 1 for id 8. The second point is
// filled in either case, so each feature takes the same number of draws.
tracker::Feature randomFeature(std::mt19937 &random, int id) {
    tracker::Feature feature;
    feature.id = id;
    feature.cameraIndex = {0, id % 3 == 0 ? -1 : 1};
    feature.status = {1, id % 3 == 0 ? 0u : 1u + static_cast<std::uint32_t>(id % 8)};
    feature.point = {randomPoint(random), randomPoint(random)};
    feature.age = static_cast<std::uint64_t>(id % 15);
    return feature;
}

// Appends to the lists it is given, so it must run once on a fresh visualisation; a second call
// would double most of the load.
void busyFrame(odometry::FrameVisualization &v) {
    std::mt19937 random(7);
    v.overlapAreas = std::make_shared<std::vector<tracker::OverlapRect>>(std::vector<tracker::OverlapRect>{
        {0, 1, 0, 0, 500, 480}, {1, 0, 250, 0, 752, 480}});
    v.detectionMasks = {cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(1)), cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(1))};
    // The loop below indexes these by camera slot, so both slots must exist first. Predictions go
    // into slot 0 only and slot 1 stays empty.
    v.predictions.resize(2);
    v.corners.resize(2);
    for (int i = 0; i < 200; ++i) {
        v.features.push_back(randomFeature(random, i));
        v.previousTracks.push_back(randomFeature(random, i));
        v.currentTracks.push_back(randomFeature(random, i));
        v.predictions[0][i] = randomPoint(random);
        v.corners[0].push_back(randomPoint(random));
        v.corners[1].push_back(randomPoint(random));
        // An odd entry holds its own number, which is also the index of the corner pushed in the
        // same pass; even entries hold -1. That splits the 200 features evenly.
        v.featureCorner.push_back(i % 2 ? i : -1);
    }
    for (int i = 0; i < 100; ++i) {
        // The keys 0 to 99 are also the ids of the first 100 features.
        std::vector<tracker::Feature::Point> &history = v.trackHistories[i];
        for (int k = 0; k < 20; ++k) history.push_back(randomPoint(random));
    }
    for (int i = 0; i < 40; ++i) {
        odometry::VisualUpdateTrack track;
        // The periods 3 and 4 have no common factor, so the 40 tracks cover all 12 pairs of stage
        // and selection at least three times. Every fifth track is not accepted, which leaves 32
        // accepted.
        track.stage = static_cast<std::uint8_t>(i % 3);
        track.selection = i % 4;
        track.accepted = i % 5 != 0;
        track.region = {0, i % 2 ? 1 : -1};
        for (int slot = 0; slot < 2; ++slot) {
            for (int k = 0; k < 20; ++k) {
                const tracker::Feature::Point p = randomPoint(random);
                // Points are stored flat as x, y, so 20 of them make 40 numbers per slot. The
                // estimate lies 2 px right and 1 px below the history, which keeps the two lines
                // apart.
                track.history[slot].insert(track.history[slot].end(), {p.x, p.y});
                track.estimate[slot].insert(track.estimate[slot].end(), {p.x + 2.0, p.y + 1.0});
            }
        }
        v.visualUpdateTracks.push_back(track);
    }
    for (int i = 0; i < 20; ++i) {
        v.epipolarSources.push_back(randomPoint(random));
        v.epipolarTargets.push_back(randomPoint(random));
        std::vector<tracker::Feature::Point> curve;
        // Runs from (0, 200) to (725, 287), inside the frame. All 20 curves are the same.
        for (int k = 0; k < 30; ++k) curve.push_back({25.0f * k, 200.0f + 3.0f * k});
        v.epipolarCurves.push_back(curve);
        v.vpsProjected.push_back(randomPoint(random));
        v.vpsFirst.push_back(randomPoint(random));
        v.vpsSecond.push_back(randomPoint(random));
        v.vpsFlags.push_back(i % 2);
    }
    v.segments = {{0, 10, 10, 300, 200}, {1, 20, 30, 400, 100}};
}

void BM_VideoStereoEveryOverlay(benchmark::State &state) {
    odometry::Parameters parameters;
    api::VisualizationSettings settings;
    settings.showCorners = settings.showVisualUpdates = settings.showOverlap = settings.showDetectionMask = true;
    settings.showTracks = settings.showAllTracks = settings.showFlowPrediction = settings.showOpticalFlow = true;
    settings.showEpipolarCurves = settings.showVps = true;
    auto helper = api_visualization_helpers::createVisualizationHelper(kWidth, kHeight, parameters, settings);
    // The frames and their overlays are prepared once, before the loop, so only draw() is timed.
    // The bitmap is reused as well, which keeps its allocation out of the result.
    tracker::FrameVisualizationPtr visualization = helper->visualizeStereoFrames(texture(1), texture(2));
    busyFrame(*visualization);
    std::unique_ptr<util::Bitmap> bitmap = helper->createBitmap();
    for (auto _ : state) {
        helper->draw(*visualization, *bitmap);
        benchmark::DoNotOptimize(bitmap->getMat().data);
    }
}
// Wall-clock time, because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_VideoStereoEveryOverlay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoseView7500Poses(benchmark::State &state) {
    auto history = api::PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    std::vector<velmora::Pose> truth;
    api::InternalAPI::Output output;
    for (int i = 0; i < 7500; ++i) {
        // 7500 steps of 0.05 s make a path of about 375 s.
        const double t = 0.05 * i;
        output.pose.time = t;
        output.pose.position = {20 * std::cos(0.01 * t), 15 * std::sin(0.013 * t), 0.1 * std::sin(t)};
        output.pose.orientation = {0, 0, std::sin(0.005 * t), std::cos(0.005 * t)};
        // One output object is rewritten for each step. Its trail, points and covariance are
        // filled after the loop, so they are absent while the history is built, and the output
        // drawn later holds the last pose.
        history->addOutput(output, *converter);
        velmora::Pose p = output.pose;
        // Shifts the second path by up to 0.3 along x, so that the two do not coincide.
        p.position.x += 0.3 * std::sin(0.2 * t);
        truth.push_back(p);
    }
    history->setPoses(1, truth);
    // The last 20 poses, indices 7480 to 7499; both numbers depend on the 7500 above.
    for (int i = 0; i < 20; ++i) output.poseTrail.push_back(truth[7480 + i]);
    std::mt19937 random(3);
    for (int i = 0; i < 200; ++i) {
        // Points lie 0 to 4.95 from the last pose along x and y, and the last field cycles through
        // 0 to 5.
        output.pointFeatures.push_back({i, {output.pose.position.x + (random() % 100) * 0.05,
            output.pose.position.y + (random() % 100) * 0.05, 0}, i % 6});
    }
    // A variance of 0.04 is a standard deviation of 0.2 along x and y.
    output.positionCovariance[0][0] = output.positionCovariance[1][1] = 0.04;
    // cv::Mat takes rows first: the view is 500 wide and 1000 high.
    cv::Mat target(1000, 500, CV_8UC3);
    for (auto _ : state) {
        api_visualization_helpers::drawPoseView(target, &output, *history, false);
        benchmark::DoNotOptimize(target.data);
    }
}
BENCHMARK(BM_PoseView7500Poses)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: magnitudes, 1: correlations.
void BM_CovarianceDefaultState(benchmark::State &state) {
    odometry::Parameters parameters;
    const int n = static_cast<int>(odometry::EkfStateLayout(parameters).size());
    const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
    // The product is symmetric and positive semidefinite, and the small diagonal term makes it
    // positive definite, so no variance is zero when correlations are formed. With entries uniform
    // in [-1, 1] the variances are near 157 / 3 * 1e-3 = 0.05.
    const Eigen::MatrixXd covariance = a * a.transpose() * 1e-3 + Eigen::MatrixXd::Identity(n, n) * 1e-6;
    cv::Mat target;
    for (auto _ : state) {
        api_visualization_helpers::renderCovariance(target, covariance, n, state.range(0) == 1, &parameters);
        benchmark::DoNotOptimize(target.data);
    }
    // Reports the size actually used, which follows the default parameters.
    state.SetLabel(std::to_string(n) + " states");
}
BENCHMARK(BM_CovarianceDefaultState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Defines main(), so it has to stay outside the namespace.
BENCHMARK_MAIN();
