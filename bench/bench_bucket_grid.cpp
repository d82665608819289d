// Neighbourhood queries on a bucket grid against a brute-force scan of all
// items, for a frame's worth of features on a 1280x720 image.
#include "core/util/bucket_grid.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr float FRACTION = 0.1f;

struct Points {
    explicit Points(int count) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> ux(0.0f, WIDTH), uy(0.0f, HEIGHT);
        for (int i = 0; i < count; ++i) {
            xs.push_back(ux(rng));
            ys.push_back(uy(rng));
        }
        for (int i = 0; i < 1024; ++i) {
            qx.push_back(ux(rng));
            qy.push_back(uy(rng));
        }
    }
    std::vector<float> xs, ys, qx, qy;
};

void BM_BucketGridQuery(benchmark::State &state) {
    const Points p(int(state.range(0)));
    util::BucketGrid grid;
    grid.reset(WIDTH, HEIGHT, FRACTION);
    for (std::size_t i = 0; i < p.xs.size(); ++i) grid.add(p.xs[i], p.ys[i], i);
    grid.compact();
    std::vector<std::uint64_t> items;
    std::size_t q = 0;
    for (auto _ : state) {
        grid.getNearby(p.qx[q], p.qy[q], items);
        benchmark::DoNotOptimize(items.data());
        q = (q + 1) & 1023;
    }
}

// The same guarantee by brute force: every item within the block reach of the
// query (one cell in each direction around the nearest corner).
void BM_BruteForceQuery(benchmark::State &state) {
    const Points p(int(state.range(0)));
    const float reachX = float(WIDTH) / 18, reachY = float(HEIGHT) / 11;
    std::vector<std::uint64_t> items;
    std::size_t q = 0;
    for (auto _ : state) {
        items.clear();
        for (std::size_t i = 0; i < p.xs.size(); ++i) {
            if (std::abs(p.xs[i] - p.qx[q]) < reachX && std::abs(p.ys[i] - p.qy[q]) < reachY) items.push_back(i);
        }
        benchmark::DoNotOptimize(items.data());
        q = (q + 1) & 1023;
    }
}

// A frame's rebuild: reset, add every item, compact.
void BM_BucketGridRebuild(benchmark::State &state) {
    const Points p(int(state.range(0)));
    util::BucketGrid grid;
    for (auto _ : state) {
        grid.reset(WIDTH, HEIGHT, FRACTION);
        for (std::size_t i = 0; i < p.xs.size(); ++i) grid.add(p.xs[i], p.ys[i], i);
        grid.compact();
        benchmark::ClobberMemory();
    }
}

} // namespace

// Argument: number of items in the grid.
BENCHMARK(BM_BucketGridQuery)->Arg(500)->Arg(2000)->Arg(10000);
BENCHMARK(BM_BruteForceQuery)->Arg(500)->Arg(2000)->Arg(10000);
BENCHMARK(BM_BucketGridRebuild)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
