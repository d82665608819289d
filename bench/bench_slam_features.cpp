// SLAM's visual features per key frame, on one core (OpenCV's own threads
// off): ORB detection on a 640 x 480 image (500 features over 8 levels), stereo triangulation of those key points with optical flow into
// the second camera (pyramids built from the bitmaps, or already on the
// frames as the tracker leaves them), and a reprojection search of 500
// features against 3,000 candidate map points.
//
// Targets: detection under 6 ms, stereo triangulation under 3 ms, search
// under 1 ms.

#include "slam/features/descriptors.hpp"
#include "slam/features/reprojection_search.hpp"
#include "slam/features/triangulator.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/data_paths.hpp"
#include "support/image_euroc.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image_pyramid.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures three steps of SLAM's visual front end separately: detecting key points, triangulating
// them from a stereo pair, and matching features to map points by reprojection. The constants
// describe one pinhole camera that the rendered views and the synthetic map share. Each benchmark
// prepares its input first and then repeats a single call; triangulation gets its key points from
// a detector run made before its loop. The random input comes from a fixed seed, and the counters
// report how much work the last repetition found.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// With parallel cameras, a point at depth 2 shifts by 500 * 0.25 / 2 = 62.5 pixels between the two
// images.
constexpr double kBaseline = 0.25;

// Argument 0: a rendered view of the textured room (dense texture, about
// 5,000 FAST corners on level 0); 1: the middle 640 x 480 of the first EuRoC
// frame (about 1,700), skipped without the shared data.
void BM_OrbDetect(benchmark::State &state) {
    // This setting holds for the whole process, but a filter may run either image benchmark alone,
    // so both set it themselves.
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    cv::Mat image;
    if (state.range(0) == 0) {
        const velmora_test::SceneRenderer renderer;
        const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal);
        image = renderer.render(rig[0], velmora_test::makeTrajectory()[0].imuToWorld);
    } else {
        const std::string mav0 = velmora_test::eurocDataPath();
        const std::vector<std::string> paths = mav0.empty() ? std::vector<std::string>() : velmora_test::eurocImagePaths(mav0, 0);
        const cv::Mat frame = paths.empty() ? cv::Mat() : velmora_test::loadGreyPng(paths[0]);
        // A missing folder, an empty list of paths and an unreadable picture all end as an empty
        // matrix with 0 columns, so this one test covers them along with pictures that are too
        // small. It also guarantees that the crop below lies inside the frame.
        if (frame.cols < kWidth || frame.rows < kHeight) {
            state.SkipWithError("EuRoC sample data not found beside the checkout");
            return;
        }
        // The crop is centred: a frame 752 pixels wide loses 56 columns on each side. Without
        // clone() the image would be a view into the larger frame and keep its longer row step.
        image = frame(cv::Rect((frame.cols - kWidth) / 2, (frame.rows - kHeight) / 2, kWidth, kHeight)).clone();
    }
    auto descriptors = slam::Descriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(kWidth, kHeight, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    for (auto _ : state) {
        detector->detect(image, keyPoints);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["keyPoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_OrbDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Argument 1: the frames carry the tracker's pyramids.
void BM_TriangulateStereo(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    const velmora_test::SceneRenderer renderer;
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    const Eigen::Matrix4d pose = velmora_test::makeTrajectory()[0].imuToWorld;
    velmora_test::RigFrameSets frameSets(rig, parameters);
    const auto frameSet = frameSets.make({renderer.render(rig[0], pose), renderer.render(rig[1], pose)}, 0.0, 0);
    auto pyramidFactory = tracker::ImagePyramid::Factory::create(parameters.tracker);
    // Done before the loop, so for argument 1 the building of these pyramids stays out of the
    // measured time.
    if (state.range(0) == 1) {
        for (const auto &frame : frameSet->frames) frame->ensurePyramid(*pyramidFactory);
    }

    // The first camera keeps its default id and transform. The second takes the rig's
    // IMU-to-camera transform as keyFrameToCamera, which fits the key frame's pose being set from
    // the IMU-to-world matrix below.
    slam::Camera first, second;
    first.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[0].camera);
    second.id = 1;
    second.keyFrameToCamera = util::SE3::fromMatrix(rig[1].imuToCamera);
    second.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[1].camera);
    std::vector<slam::MultiLevelKeyPoint> detected;
    slam::Descriptors::create(parameters.slam)
        ->createDetector(kWidth, kHeight, parameters.tracker)
        ->detect(frameSet->frames[0]->bitmap->getMat(), detected);

    // The triangulator receives the address of this counter, so the counter must outlive it. It is
    // not reset between repetitions, although each one starts with a new map.
    unsigned int nextMapPointId = 0;
    auto triangulator = slam::Triangulator::create(*frameSet, &nextMapPointId, parameters);
    std::vector<slam::MultiLevelKeyPoint> keyPoints, nonStereo;
    std::vector<int> ids;
    std::size_t created = 0;
    for (auto _ : state) {
        // Each repetition needs an empty map with one key frame and an untouched copy of the
        // detected key points, because the call may change what it is given. Preparing them is not
        // part of the measurement.
        state.PauseTiming();
        auto map = slam::Map::create();
        slam::KeyFrame &keyFrame = map->addKeyFrame(1);
        keyFrame.pose = util::SE3::fromMatrix(pose);
        keyPoints = detected;
        state.ResumeTiming();
        created = triangulator->triangulateStereo(
            *map, *frameSet, first, second, static_cast<float>(kFocal), keyPoints, nonStereo, ids, keyFrame);
        // The map is freed here while the clock stands still; otherwise it would be destroyed at
        // the end of the loop body, with the timer running.
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.counters["keyPoints"] = static_cast<double>(detected.size());
    state.counters["mapPoints"] = static_cast<double>(created);
}
BENCHMARK(BM_TriangulateStereo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 3,000 map points in and around the view of a key frame, each with one or
// two random descriptors, and 500 features: noisy projections of visible
// points with a few flipped bits, 50 of them clutter.
void BM_ReprojectionSearch(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto map = slam::Map::create();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.pose = util::SE3::fromMatrix(velmora_test::makeTrajectory()[7].imuToWorld);
    slam::Camera camera;
    // Focal lengths first, then the principal point (319.5, 239.5), the image centre when pixel
    // centres have whole coordinates.
    const double intrinsics[4] = {kFocal, kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1)};
    camera.model = slam::Camera::Model::create(1, intrinsics, 4);

    std::mt19937 random(8);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto randomBytes = [&]() {
        std::array<std::uint8_t, 32> d;
        for (auto &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
        return d;
    };
    std::vector<int> ids;
    std::vector<Eigen::Vector2d> visiblePixels;
    std::vector<std::array<std::uint8_t, 32>> visibleDescriptors;
    for (int i = 0; i < 3000; ++i) {
        // Depths run from 1 to 8. Pixels cover x from -64 to 704 and y from -48 to 528, so about 1
        // / 1.2^2 = 69 % of the points, some 2,080, fall inside the image.
        const double depth = 1.0 + 7.0 * uniform(random);
        const Eigen::Vector2d pixel(1.2 * kWidth * uniform(random) - 0.1 * kWidth,
            1.2 * kHeight * uniform(random) - 0.1 * kHeight);
        // Inverts the pinhole projection: x = 569.5 at depth 4 gives (569.5 - 319.5) / 500 * 4 =
        // 2. The key frame's pose then takes the point to world coordinates.
        const Eigen::Vector3d inCamera(
            (pixel.x() - intrinsics[2]) / kFocal * depth, (pixel.y() - intrinsics[3]) / kFocal * depth, depth);
        map->addMapPoint(i).position = keyFrame.pose.transformPoint(inCamera);
        slam::DescriptorObservationImpl<32> observation;
        // Uses the distance from the camera centre, not the depth: a distance of 5 gives ln(5 /
        // 500) = -4.61.
        observation.logDistance = static_cast<float>(std::log(inCamera.norm() / kFocal));
        observation.descriptor = randomBytes();
        map->addDescriptor(i, observation, 32);
        if (i % 2) {
            observation.descriptor = randomBytes();
            map->addDescriptor(i, observation, 32);
        }
        ids.push_back(i);
        if (pixel.x() >= 0 && pixel.x() < kWidth && pixel.y() >= 0 && pixel.y() < kHeight) {
            visiblePixels.push_back(pixel);
            std::array<std::uint8_t, 32> firstDescriptor;
            // Read back from the map, because for odd i the local observation already holds the
            // second descriptor.
            std::copy_n(map->getDescriptors(i).begin()->data(), 32, firstDescriptor.begin());
            visibleDescriptors.push_back(firstDescriptor);
        }
    }
    // The features keep pointers to these elements. A deque leaves them in place on push_back,
    // whereas a growing vector would move them and leave the pointers dangling.
    std::deque<slam::DescriptorObservationImpl<32>> featureDescriptors;
    std::vector<slam::KeyPointWithDescriptorObservation> features;
    std::normal_distribution<double> noise(0.0, 0.5);
    for (int i = 0; i < 500; ++i) {
        slam::DescriptorObservationImpl<32> observation;
        Eigen::Vector2d pixel;
        if (i < 450) {
            // Spreads the 450 features evenly over the visible points: with 2,000 of them, i = 449
            // picks 449 * 2000 / 450 = 1995. The index stays below the size because i is below
            // 450.
            const std::size_t k = static_cast<std::size_t>(i) * visiblePixels.size() / 450;
            pixel = visiblePixels[k] + Eigen::Vector2d(noise(random), noise(random));
            observation.descriptor = visibleDescriptors[k];
            // The same bit can be drawn twice and flip back, so the distance to the original
            // descriptor is 6 bits or a smaller even number, against about 128 of 256 for
            // unrelated random ones. Bit 77, for example, is bit 5 of byte 9.
            for (int b = 0; b < 6; ++b) {
                const unsigned bit = random() % 256;
                observation.descriptor[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            }
        } else {
            pixel = Eigen::Vector2d(kWidth * uniform(random), kHeight * uniform(random));
            observation.descriptor = randomBytes();
        }
        featureDescriptors.push_back(observation);
        features.push_back({pixel.cast<float>(), i, &featureDescriptors.back()});
    }

    auto search = slam::ReprojectionSearch::create(parameters.slam);
    const auto acceptAll = [](const slam::MapPoint &) { return true; };
    std::size_t matches = 0;
    for (auto _ : state) {
        // Only the number of matches is kept, so destroying the returned container is part of the
        // measured time.
        matches = search->searchByReprojection(*map, keyFrame, camera, ids, features, acceptAll, true).size();
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_ReprojectionSearch)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
