// Image core on a 752x480 EuRoC frame: pyramid building, FAST detection (on
// the whole frame and among existing tracks) and optical flow of 200 points,
// each beside the raw OpenCV call it wraps, so the overhead of the wrapping
// layer shows in one run.
//
// The frames come from ../shared/data/euroc-v1-01-start beside the checkout;
// every benchmark reports an error when they are missing.

#include <benchmark/benchmark.h>

#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/util/bitmap.hpp"
#include "support/data_paths.hpp"
#include "support/image_euroc.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"

namespace {

// Ends with a slash because the file names are appended to it directly.
const std::string kFramePath = velmora_test::eurocDataPath() + "/cam0/data/";
// EuRoC names its images by nanosecond timestamp. These two lie about 50 ms apart (…262142976 to
// …312143104), and index 0 is the earlier, so flow runs forward in time from frame 0 to frame 1.
const char *kFrames[2] = {"1403715273262142976.png", "1403715273312143104.png"};

// Input shared by the benchmarks here: default tracker parameters, the two frames and the feature
// spacing. The spacing rounds to the nearest pixel by adding 0.5 before the cast: 480 * 0.0667 =
// 32.016, plus 0.5 is 32.516, which truncates to 32.
struct Fixture {
    odometry::TrackerParameters parameters;
    cv::Mat frames[2];
    // The tracker's spacing for a 480-pixel short side (minFeatureDistance).
    int minDistance = static_cast<int>(480 * 0.0667 + 0.5);

    Fixture() {
        for (int i = 0; i < 2; ++i) frames[i] = velmora_test::loadGreyPng(kFramePath + kFrames[i]);
    }
    // An empty matrix counts as a missing frame. Both are needed even by benchmarks that read only
    // one, so one missing file skips them all.
    bool ok() const { return !frames[0].empty() && !frames[1].empty(); }
};

// The frames are loaded on the first call and kept until the process ends. That first call comes
// from REQUIRE_FRAMES, ahead of the timed loop, so file reading and PNG decoding stay out of the
// results.
const Fixture &fixture() {
    static const Fixture f;
    return f;
}

// Passes the matrix's own pixel pointer and row stride, so rows with padding are read correctly.
// The cv::Mat's reference count is not raised, so the image must stay alive while the bitmap is in
// use. Only 8-bit single-channel images fit the format given here.
std::unique_ptr<util::Bitmap> referenceTo(const cv::Mat &image) {
    return util::Bitmap::createReferenceToData(image.cols, image.rows, 1, util::DataType::UINT8,
        image.data, static_cast<int>(image.step));
}

// A macro rather than a function because the return has to leave the benchmark itself:
// SkipWithError only marks the state, and the setup after it would go on to work with empty
// images.
#define REQUIRE_FRAMES(state)                                                     \
    if (!fixture().ok()) {                                                        \
        state.SkipWithError("EuRoC frames not found beside the checkout");        \
        return;                                                                   \
    }

void BM_PyramidVelmora(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    // Made ahead of the loop, so its construction is not timed. Each pyramid is released at the
    // end of its iteration, so that release is part of the measured time.
    auto factory = tracker::ImagePyramid::Factory::create(f.parameters);
    for (auto _ : state) {
        auto pyramid = factory->createPyramid(f.frames[0]);
        benchmark::DoNotOptimize(pyramid.get());
    }
}
BENCHMARK(BM_PyramidVelmora)->Unit(benchmark::kMicrosecond);

void BM_PyramidOpenCv(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    const int w = f.parameters.opticalFlowWindowSize;
    // Kept across iterations so that OpenCV can write into the matrices of the previous run
    // instead of allocating new ones.
    std::vector<cv::Mat> levels;
    for (auto _ : state) {
        // The level count is OpenCV's highest level index, so a value of 3 gives up to 4 images.
        // With derivatives on, each image is followed by its gradient matrix, making up to 8
        // entries in the vector.
        cv::buildOpticalFlowPyramid(f.frames[0], levels, cv::Size(w, w), f.parameters.opticalFlowPyramidLevels,
            true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        benchmark::DoNotOptimize(levels.data());
    }
}
BENCHMARK(BM_PyramidOpenCv)->Unit(benchmark::kMicrosecond);

void BM_DetectVelmora(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    const cv::Mat &image = f.frames[0];
    auto bitmap = referenceTo(image);
    auto detector = tracker::FeatureDetector::create(image.cols, image.rows, f.parameters, nullptr, 0);
    std::vector<tracker::Feature::Point> points;
    const std::vector<tracker::Feature::Point> existing;
    for (auto _ : state) {
        detector->detect(*bitmap, points, existing, f.minDistance, nullptr);
        benchmark::DoNotOptimize(points.data());
    }
    // Read after the loop, so it is the size the last detection left.
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_DetectVelmora)->Unit(benchmark::kMicrosecond);

// Detection as the tracker runs it on most frames: among the tracks it
// already has, whose squares close most of the mask. The tracks are the
// previous frame's detection with every fourth one lost.
void BM_DetectVelmoraAmongTracks(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    const cv::Mat &image = f.frames[1];
    auto detector = tracker::FeatureDetector::create(image.cols, image.rows, f.parameters, nullptr, 0);
    std::vector<tracker::Feature::Point> points;
    // The temporary bitmap lives until the end of this statement, which covers the call; the
    // pixels belong to the fixture.
    detector->detect(*referenceTo(f.frames[0]), points, {}, f.minDistance, nullptr);
    std::vector<tracker::Feature::Point> tracks;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Drops indices 3, 7, 11 and so on: 10 points leave 8 tracks. The copy is needed because
        // the timed loop reuses points as its output, while tracks must stay the same in each
        // iteration.
        if (i % 4 != 3) tracks.push_back(points[i]);
    }
    auto bitmap = referenceTo(image);
    for (auto _ : state) {
        detector->detect(*bitmap, points, tracks, f.minDistance, nullptr);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["tracks"] = static_cast<double>(tracks.size());
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_DetectVelmoraAmongTracks)->Unit(benchmark::kMicrosecond);

// The raw FAST call with the same threshold and an all-pass mask, without the
// strongest-first spacing filter of our layer.
void BM_DetectOpenCv(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    // The second argument turns on non-maximum suppression, which leaves one corner where
    // neighbouring pixels would all respond.
    auto fast = cv::FastFeatureDetector::create(f.parameters.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16);
    // Any non-zero mask value lets a pixel through, so 1 is enough.
    const cv::Mat mask(f.frames[0].size(), CV_8UC1, cv::Scalar(1));
    std::vector<cv::KeyPoint> keyPoints;
    for (auto _ : state) {
        fast->detect(f.frames[0], keyPoints, mask);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["points"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_DetectOpenCv)->Unit(benchmark::kMicrosecond);

// Members are destroyed in reverse order, so the pyramids go before the factory that made them.
// The unique_ptr makes the struct movable but not copyable.
struct FlowSetup {
    std::unique_ptr<tracker::ImagePyramid::Factory> factory;
    std::shared_ptr<tracker::ImagePyramid> pyramids[2];
    std::vector<tracker::Feature::Point> points;
};

// Both flow benchmarks take their input from here, so they track the same points through equally
// built pyramids and differ only in the call they time.
FlowSetup makeFlowSetup(const Fixture &f) {
    FlowSetup s;
    s.factory = tracker::ImagePyramid::Factory::create(f.parameters);
    for (int i = 0; i < 2; ++i) s.pyramids[i] = s.factory->createPyramid(f.frames[i]);
    const cv::Mat &image = f.frames[0];
    auto bitmap = referenceTo(image);
    auto detector = tracker::FeatureDetector::create(image.cols, image.rows, f.parameters, nullptr, 0);
    detector->detect(*bitmap, s.points, {}, 0, nullptr);
    // The minimum keeps resize from growing the vector: 150 detections stay 150 instead of being
    // padded with 50 default points.
    s.points.resize(std::min<size_t>(s.points.size(), 200));
    return s;
}

void BM_FlowVelmora(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    FlowSetup s = makeFlowSetup(f);
    auto flow = tracker::OpticalFlow::create(f.parameters);
    std::vector<tracker::Feature::Point> target;
    std::vector<int> status;
    for (auto _ : state) {
        flow->compute(*s.pyramids[0], *s.pyramids[1], s.points, target, status, false);
        benchmark::DoNotOptimize(target.data());
    }
    state.counters["points"] = static_cast<double>(s.points.size());
}
BENCHMARK(BM_FlowVelmora)->Unit(benchmark::kMicrosecond);

void BM_FlowOpenCv(benchmark::State &state) {
    REQUIRE_FRAMES(state);
    const Fixture &f = fixture();
    FlowSetup s = makeFlowSetup(f);
    const odometry::TrackerParameters &p = f.parameters;
    std::vector<cv::Point2f> source, target;
    // Converted once ahead of the loop, so the raw call's time contains no change of point type.
    for (const auto &q : s.points) source.emplace_back(q.x, q.y);
    std::vector<unsigned char> success;
    std::vector<float> errors;
    const int w = p.opticalFlowWindowSize;
    for (auto _ : state) {
        // Taking ready pyramid levels keeps pyramid building out of the time. Iteration stops at
        // the iteration limit or the epsilon, whichever comes first. Flags of 0 start each search
        // at the source position, not at what target holds from the previous iteration.
        cv::calcOpticalFlowPyrLK(s.pyramids[0]->getLevels(), s.pyramids[1]->getLevels(), source, target, success,
            errors, cv::Size(w, w), p.opticalFlowPyramidLevels,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, p.opticalFlowMaxIterations,
                p.opticalFlowEpsilon),
            0, p.opticalFlowMinEigenThreshold);
        benchmark::DoNotOptimize(target.data());
    }
    // Counts the points put in, not those tracked successfully.
    state.counters["points"] = static_cast<double>(source.size());
}
BENCHMARK(BM_FlowOpenCv)->Unit(benchmark::kMicrosecond);

} // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
