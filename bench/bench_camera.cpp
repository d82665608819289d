// Pixel-to-ray and ray-to-pixel throughput per camera model, 100k points per
// iteration.

#include "tracker/camera/camera.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Shared by the input builders and the item counts: pixels() and raysOf() yield exactly this many
// entries, so the reported rate is right only while both use it.
constexpr int kPoints = 100000;

struct ModelSetup {
    const char *name;
    tracker::CameraModelParameters parameters;
};

// The vertical focal length is 0.2 % larger than the horizontal one, e.g. 450 gives 450.9, so the
// two axes differ. The principal point is the middle of the 640x480 image that the benchmarks pass
// to Camera::create.
tracker::CameraModelParameters makeParameters(double f, int model, std::vector<double> coefficients) {
    tracker::CameraModelParameters p;
    p.focalLengthX = f;
    p.focalLengthY = f * 1.002;
    p.principalPointX = 320;
    p.principalPointY = 240;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return p;
}

std::vector<ModelSetup> setups() {
    // Same model number and focal length as "fisheye", but with 18 coefficients instead of 4;
    // entries not set below stay zero.
    std::vector<double> full(18, 0.0);
    full[0] = -0.012; full[1] = 0.004; full[4] = 0.002; full[7] = 0.0015;
    full[10] = 0.3; full[11] = -0.2; full[14] = -0.25; full[15] = 0.15;
    return {
        {"pinhole", makeParameters(450, 0, {})},
        {"pinholeRadial", makeParameters(450, 0, {-0.28, 0.074, 0.001})},
        {"fisheye", makeParameters(250, 1, {0.0034, 0.0007, -0.0020, 0.0002})},
        {"fullKannalaBrandt", makeParameters(250, 1, full)},
        {"brownConrady", makeParameters(450, 2, {-0.28, 0.074, 0.0002, 0.00002, 0.001, 0.01, 0.002, 0.0001})},
        {"cylindrical", makeParameters(250, 3, {})},
        {"omnidir", makeParameters(300, 4, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001})},
    };
}

// A deterministic spread of pixels over a 640x480 image.
std::vector<Eigen::Vector2d> pixels() {
    std::vector<Eigen::Vector2d> result;
    result.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        // Both coordinates wrap at the image border: i = 101 gives x = 643.37 - 640 = 3.37 and y =
        // 495.91 - 480 = 15.91. i / 640 is an integer division, so y gains another half pixel
        // after every 640 points.
        result.emplace_back(std::fmod(i * 6.37, 640.0), std::fmod(i * 4.91 + 0.5 * (i / 640), 480.0));
    }
    return result;
}

// The rays of those pixels; a pixel the model rejects keeps the optical axis.
std::vector<Eigen::Vector3d> raysOf(const tracker::Camera &camera) {
    std::vector<Eigen::Vector3d> rays;
    rays.reserve(kPoints);
    for (const auto &pixel : pixels()) {
        // Initialised anew for every pixel, so a rejected one does not carry over the previous
        // ray.
        Eigen::Vector3d ray(0, 0, 1);
        camera.pixelToRay(pixel, ray);
        rays.push_back(ray);
    }
    return rays;
}

void pixelToRay(benchmark::State &state, const ModelSetup &setup) {
    auto camera = tracker::Camera::create(setup.parameters, 640, 480);
    // Built before the timed loop, so only the conversions are measured.
    const auto input = pixels();
    for (auto _ : state) {
        int accepted = 0;
        Eigen::Vector3d ray;
        // Summing the return values and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the calls.
        for (const auto &pixel : input) accepted += camera->pixelToRay(pixel, ray);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(ray);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void rayToPixel(benchmark::State &state, const ModelSetup &setup) {
    auto camera = tracker::Camera::create(setup.parameters, 640, 480);
    // Each model projects rays obtained from its own pixels, so the directions differ between
    // models.
    const auto rays = raysOf(*camera);
    for (auto _ : state) {
        int accepted = 0;
        Eigen::Vector2d pixel;
        for (const auto &ray : rays) accepted += camera->rayToPixel(ray, pixel);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(pixel);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void rayToPixelWithJacobian(benchmark::State &state, const ModelSetup &setup) {
    auto camera = tracker::Camera::create(setup.parameters, 640, 480);
    const auto rays = raysOf(*camera);
    for (auto _ : state) {
        int accepted = 0;
        Eigen::Vector2d pixel;
        Eigen::Matrix<double, 2, 3> jacobian;
        // The Jacobian argument is the only difference from the calls in rayToPixel, so the gap
        // between the two timings is its cost.
        for (const auto &ray : rays) accepted += camera->rayToPixel(ray, pixel, &jacobian);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(jacobian);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// Initialising this constant registers three benchmarks per setup before main runs.
// RegisterBenchmark keeps its own copy of setup, which must outlive the temporary vector.
const bool registered = [] {
    for (const auto &setup : setups()) {
        benchmark::RegisterBenchmark((std::string("PixelToRay/") + setup.name).c_str(), pixelToRay, setup)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("RayToPixel/") + setup.name).c_str(), rayToPixel, setup)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("RayToPixelJacobian/") + setup.name).c_str(), rayToPixelWithJacobian, setup)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
