// Per-frame work of the image factory on the EuRoC stereo pair (752x480 grey):
// rectification of both images into pooled tracker images, then stereo depth
// (block matching) for the pair, as the tracker asks for it every frame.
// Also the first pair, which builds the rectifier, remap tables, detector,
// disparity and pools, and a single undistorted camera for comparison.
//
// The frames come from ../shared/data/euroc-v1-01-start beside the checkout;
// without them every benchmark reports an error and is skipped.

#include "tracker/undistort/image_factory.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"

#include "support/data_paths.hpp"
#include "support/euroc_rig.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <memory>

namespace {

const std::string kMav0 = velmora_test::eurocDataPath();

struct Rig {
    Rig() {
        for (int i = 0; i < 2; ++i) {
            const velmora_test::EurocCamera calibration = velmora_test::loadEurocCamera(kMav0, i);
            images[i] = velmora_test::loadEurocFirstImage(kMav0, i);
            if (calibration.width == 0 || images[i].empty()) return;
            cameras[i] = tracker::Camera::create(calibration.parameters, calibration.width, calibration.height);
            matrices.push_back(calibration.imuToCamera);
            bitmaps[i] = util::Bitmap::createReferenceToData(images[i].cols, images[i].rows, 1,
                util::DataType::UINT8, images[i].data, static_cast<int>(images[i].step[0]));
            cv::cvtColor(images[i], colour[i], cv::COLOR_GRAY2RGB);
            colourBitmaps[i] = util::Bitmap::createReferenceToData(colour[i].cols, colour[i].rows, 3,
                util::DataType::UINT8, colour[i].data, static_cast<int>(colour[i].step[0]));
        }
        ok = true;
        parameters.tracker.useRectification = true;
    }

    bool ok = false;
    std::array<cv::Mat, 2> images, colour;
    std::array<std::unique_ptr<util::Bitmap>, 2> bitmaps, colourBitmaps;
    std::array<std::shared_ptr<const tracker::Camera>, 2> cameras;
    std::vector<Eigen::Matrix4d> matrices;
    odometry::Parameters parameters;
};

const Rig &rig() {
    static const Rig instance;
    return instance;
}

#define REQUIRE_RIG(state)                                                         \
    if (!rig().ok) {                                                               \
        state.SkipWithError("EuRoC frames not found beside the checkout");        \
        return;                                                                    \
    }

// One frame's work on a warmed-up factory: rectified pair, optionally with
// stereo depth. The images are released at the end of each iteration, so
// pooled buffers are reused as in a running engine.
void stereoFrame(benchmark::State &state, bool colourInput, bool depth) {
    REQUIRE_RIG(state);
    const Rig &r = rig();
    const auto &input = colourInput ? r.colourBitmaps : r.bitmaps;
    auto factory = tracker::Image::Factory::create(r.parameters);
    factory->createStereoImages(*input[0], *input[1], r.cameras[0], r.cameras[1], r.matrices);
    for (auto _ : state) {
        auto pair = factory->createStereoImages(*input[0], *input[1], r.cameras[0], r.cameras[1], r.matrices);
        if (depth) pair.first->computeStereoDepth(*pair.second);
        benchmark::DoNotOptimize(pair.first->getBitmap()->getDataReadOnly());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StereoPairRectified(benchmark::State &state) {
    stereoFrame(state, false, false);
}
BENCHMARK(BM_StereoPairRectified)->Unit(benchmark::kMillisecond);

void BM_StereoPairRectifiedWithDepth(benchmark::State &state) {
    stereoFrame(state, false, true);
}
BENCHMARK(BM_StereoPairRectifiedWithDepth)->Unit(benchmark::kMillisecond);

void BM_ColourStereoPairRectifiedWithDepth(benchmark::State &state) {
    stereoFrame(state, true, true);
}
BENCHMARK(BM_ColourStereoPairRectifiedWithDepth)->Unit(benchmark::kMillisecond);

// The first pair builds everything the later ones reuse.
void BM_FirstStereoPair(benchmark::State &state) {
    REQUIRE_RIG(state);
    const Rig &r = rig();
    for (auto _ : state) {
        auto factory = tracker::Image::Factory::create(r.parameters);
        auto pair = factory->createStereoImages(*r.bitmaps[0], *r.bitmaps[1], r.cameras[0], r.cameras[1], r.matrices);
        benchmark::DoNotOptimize(pair.first->getBitmap()->getDataReadOnly());
    }
}
BENCHMARK(BM_FirstStereoPair)->Unit(benchmark::kMillisecond);

void BM_SingleCameraUndistorted(benchmark::State &state) {
    REQUIRE_RIG(state);
    const Rig &r = rig();
    odometry::Parameters mono = r.parameters;
    mono.tracker.useStereo = false;
    auto factory = tracker::Image::Factory::create(mono);
    factory->createImage(*r.bitmaps[0], r.cameras[0], 0, r.matrices);
    for (auto _ : state) {
        auto image = factory->createImage(*r.bitmaps[0], r.cameras[0], 0, r.matrices);
        benchmark::DoNotOptimize(image->getBitmap()->getDataReadOnly());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleCameraUndistorted)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
