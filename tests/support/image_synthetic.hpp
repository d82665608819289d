#ifndef VELMORA_TESTS_SUPPORT_IMAGE_SYNTHETIC_HPP
#define VELMORA_TESTS_SUPPORT_IMAGE_SYNTHETIC_HPP

// Deterministic textured grey images built from an analytic intensity
// function, so that a shifted copy is exact to sub-pixel precision (no
// resampling error): the texture is a sum of axis-aligned rectangles with
// smooth (tanh) edges, which gives plenty of corners for FAST and GFTT and
// enough local structure for block matching.

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace velmora_test {

struct TextureOptions {
    // Rectangles per 100 x 100 pixels of texture.
    double density = 12.0;
    float minSide = 4.0f;
    float maxSide = 40.0f;
    // Edge softness in pixels: the width of the tanh ramp.
    float edgeWidth = 1.2f;
};

// 8-bit single-channel image of the texture selected by `seed`, with its
// content moved by (shiftX, shiftY): pixel (x, y) shows texture point
// (x - shiftX, y - shiftY). The same seed and options give the same texture
// at every size and shift; images up to about 1900 pixels wide are covered.
cv::Mat makeTexturedImage(int width, int height, std::uint32_t seed,
    double shiftX = 0.0, double shiftY = 0.0, const TextureOptions &options = TextureOptions());

} // namespace velmora_test

#endif
