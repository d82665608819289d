// Remapping a 1280x720 image through a precomputed table, against OpenCV's
// bilinear remap with fixed-point maps (CV_16SC2 + CV_16UC1) in the same run.
#include "core/util/image_remap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

// Undistortion-like mapping: radial distortion around the image centre.
util::ImageRemap::Point lensPoint(int x, int y) {
    // For 1280x720 this gives cx = 640, cy = 360 and f = 1024, so r2 is at most about 0.514, at
    // the corner (0, 0). There k is about 0.885 and the result about (73.8, 41.5). As k never
    // exceeds 1 over the image, points only move towards the centre and stay inside the source.
    const double cx = 0.5 * WIDTH, cy = 0.5 * HEIGHT, f = 0.8 * WIDTH;
    const double nx = (x - cx) / f, ny = (y - cy) / f;
    const double r2 = nx * nx + ny * ny;
    const double k = 1.0 - 0.25 * r2 + 0.05 * r2 * r2;
    return {float(cx + f * k * nx), float(cy + f * k * ny)};
}

// Both remappers get their tables from the same lensPoint values and read the same random images,
// so their timings compare like with like.
struct Fixture {
    Fixture() {
        remap = util::ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, lensPoint);
        cv::Mat mapX(HEIGHT, WIDTH, CV_32F), mapY(HEIGHT, WIDTH, CV_32F);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                const auto p = lensPoint(x, y);
                mapX.at<float>(y, x) = p.x;
                mapY.at<float>(y, x) = p.y;
            }
        }
        cv::convertMaps(mapX, mapY, fixedXY, fixedFraction, CV_16SC2);
        for (int channels : {1, 3}) {
            cv::Mat &img = channels == 1 ? grey : rgb;
            img.create(HEIGHT, WIDTH, CV_8UC(channels));
            // The upper bound of randu is exclusive, so 256 lets the bytes take the full range 0
            // to 255.
            cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
        }
    }
    std::unique_ptr<util::ImageRemap> remap;
    cv::Mat fixedXY, fixedFraction, grey, rgb;
};

const Fixture &fixture() {
    // Built on the first call. The benchmarks call this before their timing loops, which keeps
    // table building and image filling out of the measured time.
    static Fixture f;
    return f;
}

void BM_ImageRemap(benchmark::State &state) {
    const Fixture &f = fixture();
    const cv::Mat &src = state.range(0) == 1 ? f.grey : f.rgb;
    cv::Mat out(HEIGHT, WIDTH, src.type());
    for (auto _ : state) {
        f.remap->remap(src.data, src.channels(), 1, true, out.data);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    // An item is one pixel whatever the channel count: 921600 per iteration.
    state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

void BM_OpenCvRemapFixedPoint(benchmark::State &state) {
    const Fixture &f = fixture();
    const cv::Mat &src = state.range(0) == 1 ? f.grey : f.rgb;
    cv::Mat out(HEIGHT, WIDTH, src.type());
    // One thread, as the table remap runs on one thread.
    const int threads = cv::getNumThreads();
    // This setting holds for the whole process, so the old count is put back after the loop.
    cv::setNumThreads(1);
    for (auto _ : state) {
        // The output already has the map's size and the source's type, so remap reuses its buffer
        // instead of allocating inside the loop.
        cv::remap(src, out, f.fixedXY, f.fixedFraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(threads);
    state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

void BM_ImageRemapNearest(benchmark::State &state) {
    const Fixture &f = fixture();
    const cv::Mat &src = state.range(0) == 1 ? f.grey : f.rgb;
    cv::Mat out(HEIGHT, WIDTH, src.type());
    for (auto _ : state) {
        f.remap->remap(src.data, src.channels(), 1, false, out.data);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

void BM_ImageRemapBuildTable(benchmark::State &state) {
    for (auto _ : state) {
        // The table is also freed within each iteration, so the time covers building and
        // destruction.
        auto remap = util::ImageRemap::create(WIDTH, HEIGHT, WIDTH, HEIGHT, lensPoint);
        benchmark::DoNotOptimize(remap.get());
    }
}

} // namespace

// Argument: channels (1 grey, 3 RGB).
BENCHMARK(BM_ImageRemap)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvRemapFixedPoint)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRemapNearest)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
// Takes no argument, as the function reads no state.range(0).
BENCHMARK(BM_ImageRemapBuildTable)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
