#include "support/image_synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velmora_test {

namespace {

// Uniform double in [0, 1) from one generator word; written out so the
// texture is the same with every standard library.
double uniform(std::mt19937 &engine) {
    return engine() / 4294967296.0;
}

} // namespace

cv::Mat makeTexturedImage(int width, int height, std::uint32_t seed,
    double shiftX, double shiftY, const TextureOptions &options)
{
    std::mt19937 engine(seed);
    std::vector<double> intensity(static_cast<size_t>(width) * height, 110.0);
    std::vector<double> rampX, rampY;
    const double w = options.edgeWidth;
    const double reach = 6.0 * w + 1.0;
    // Rectangles are placed over a fixed area independent of the image size
    // so that the texture is a property of the seed alone.
    const double extent = 2048.0;
    const int count = static_cast<int>(options.density * extent * extent / 10000.0);
    for (int i = 0; i < count; ++i) {
        const double sideX = options.minSide + uniform(engine) * (options.maxSide - options.minSide);
        const double sideY = options.minSide + uniform(engine) * (options.maxSide - options.minSide);
        const double x0 = uniform(engine) * extent - 64.0;
        const double y0 = uniform(engine) * extent - 64.0;
        const double amplitude = (uniform(engine) - 0.5) * 160.0;
        const double x1 = x0 + sideX, y1 = y0 + sideY;
        const int px0 = std::max(0, static_cast<int>(std::floor(x0 + shiftX - reach)));
        const int px1 = std::min(width - 1, static_cast<int>(std::ceil(x1 + shiftX + reach)));
        const int py0 = std::max(0, static_cast<int>(std::floor(y0 + shiftY - reach)));
        const int py1 = std::min(height - 1, static_cast<int>(std::ceil(y1 + shiftY + reach)));
        if (px0 > px1 || py0 > py1) continue;
        // The rectangle is separable: a product of two smooth box profiles.
        rampX.resize(px1 - px0 + 1);
        for (int x = px0; x <= px1; ++x) {
            const double u = x - shiftX;
            rampX[x - px0] = 0.25 * (1.0 + std::tanh((u - x0) / w)) * (1.0 + std::tanh((x1 - u) / w));
        }
        rampY.resize(py1 - py0 + 1);
        for (int y = py0; y <= py1; ++y) {
            const double v = y - shiftY;
            rampY[y - py0] = 0.25 * (1.0 + std::tanh((v - y0) / w)) * (1.0 + std::tanh((y1 - v) / w));
        }
        for (int y = py0; y <= py1; ++y) {
            double *row = &intensity[static_cast<size_t>(y) * width];
            const double a = amplitude * rampY[y - py0];
            for (int x = px0; x <= px1; ++x) row[x] += a * rampX[x - px0];
        }
    }
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        unsigned char *row = image.ptr<unsigned char>(y);
        for (int x = 0; x < width; ++x) {
            const double v = std::round(intensity[static_cast<size_t>(y) * width + x]);
            row[x] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
        }
    }
    return image;
}

} // namespace velmora_test
