// The mapping output's per-call work and the mesh writer: undistortion of a
// 640x480 grey and RGB frame (targets 1 ms and 3 ms), alignment of 640x480
// depth into a 1280x720 colour frame (3 ms), and writeObj of a 200,000-face
// mesh without a texture page (300 ms) and with a 7680x5760 page (10 s).
// The undistorter and aligner are built before timing, as the mapper's
// caches keep them from the first call on.
#include "core/util/bitmap.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/mapping/frame_set_wrapper.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::shared_ptr<const velmora::Camera> camera(int model, double fx, double fy, double cx, double cy, int width,
    int height, std::vector<double> coefficients = {}) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = fx;
    parameters.focalLengthY = fy;
    parameters.principalPointX = cx;
    parameters.principalPointY = cy;
    parameters.model = model;
    parameters.distortionCoefficients = std::move(coefficients);
    return std::make_shared<tracker::CameraImpl>(tracker::Camera::create(parameters, width, height));
}

std::shared_ptr<velmora::mapping::Frame> frame(
    std::shared_ptr<const velmora::Camera> camera, const cv::Mat &pixels, double x, double depthScale = -1) {
    auto f = std::make_shared<velmora::mapping::Frame>();
    f->cameraPose.camera = std::move(camera);
    f->cameraPose.pose.position.x = x;
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());
    f->image = bitmap;
    f->depthScale = depthScale;
    return f;
}

std::shared_ptr<slam::FrameSetWrapper> wrapper() {
    tracker::FrameSet frameSet;
    slam::MappingCameras cameras;
    return slam::FrameSetWrapper::create(frameSet, cameras, std::make_shared<slam::AlignerCache>(),
        std::make_shared<slam::UndistorterCache>());
}

void BM_UndistortFrame(benchmark::State &state) {
    const int type = state.range(0) == 1 ? CV_8UC1 : CV_8UC3;
    cv::Mat pixels(480, 640, type);
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
    const auto source = frame(camera(1, 420, 418, 322.4, 238.1, 640, 480, {-0.01, 0.04, -0.035, 0.007}), pixels, 0);
    const auto frameSet = wrapper();
    benchmark::DoNotOptimize(frameSet->getUndistortedFrame(source));
    for (auto _ : state) {
        std::shared_ptr<velmora::mapping::Frame> undistorted = frameSet->getUndistortedFrame(source);
        benchmark::DoNotOptimize(undistorted.get());
    }
}
BENCHMARK(BM_UndistortFrame)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_AlignDepth(benchmark::State &state) {
    // A slanted surface 1 to 3 m away, seen by a depth camera 5 cm beside
    // the colour camera.
    cv::Mat depth(480, 640, CV_16UC1);
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1000 + 3 * x + y);
    }
    const auto frameSet = wrapper();
    frameSet->depthFrame = frame(camera(0, 380, 380, 319.5, 239.5, 640, 480), depth, 0.05, 0.001);
    const auto target = frame(camera(0, 900, 900, 639.5, 359.5, 1280, 720), cv::Mat(720, 1280, CV_8UC3), 0);
    benchmark::DoNotOptimize(frameSet->getAlignedDepthFrame(target));
    for (auto _ : state) {
        std::shared_ptr<velmora::mapping::Frame> aligned = frameSet->getAlignedDepthFrame(target);
        benchmark::DoNotOptimize(aligned.get());
    }
}
BENCHMARK(BM_AlignDepth)->Unit(benchmark::kMillisecond);

// A wavy 317 x 317 grid: 100,489 vertices with normals and texture
// coordinates and 200,000 faces, on one page when asked.
reconstruction::Mesh gridMesh(bool withPage) {
    constexpr int kSide = 317;
    constexpr std::size_t kFaces = 200000;
    reconstruction::Mesh mesh;
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            const float x = 0.01f * column, y = 0.01f * row;
            mesh.vertices.push_back({x, y, 0.1f * std::sin(5 * x) * std::cos(3 * y)});
            mesh.normals.push_back({0.1f * std::cos(5 * x), 0.2f, 0.97f});
            mesh.texCoords.push_back({column / float(kSide - 1), 1 - row / float(kSide - 1)});
        }
    }
    for (int row = 0; row + 1 < kSide && mesh.faces.size() < kFaces; ++row) {
        for (int column = 0; column + 1 < kSide && mesh.faces.size() < kFaces; ++column) {
            const std::uint32_t a = row * kSide + column, b = a + 1, c = a + kSide, d = c + 1;
            mesh.faces.push_back({a, c, b});
            if (mesh.faces.size() < kFaces) mesh.faces.push_back({b, c, d});
        }
    }
    mesh.normalIndices = mesh.faces;
    mesh.texCoordIndices = mesh.faces;
    if (withPage) {
        mesh.textureIds.assign(mesh.faces.size(), 0);
        // Smooth colours with some texture, as rendered key-frame images are.
        cv::Mat page(5760, 7680, CV_8UC3);
        cv::randu(page, cv::Scalar::all(0), cv::Scalar::all(256));
        cv::GaussianBlur(page, page, cv::Size(7, 7), 2.0);
        mesh.textures.push_back(page);
    }
    return mesh;
}

void BM_WriteObj(benchmark::State &state) {
    const reconstruction::Mesh mesh = gridMesh(state.range(0) != 0);
    const std::string folder = (std::filesystem::temp_directory_path() / "velmora_bench_mesh").string();
    for (auto _ : state) mesh.writeObj(folder + "/mesh.obj");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteObj)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteObj)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
