#ifndef VELMORA_INPUT_FRAME_HPP
#define VELMORA_INPUT_FRAME_HPP

// Caller-side records of a frame set: the frames of one time instant, each
// with its own pixels or pre-tracked features and descriptors. Everything
// here is owned by the caller; the engine copies what it keeps.

#include <velmora/bitmap.hpp>
#include <velmora/types.hpp>

#include <cstddef>
#include <cstdint>

namespace velmora {

// extraDataType of InputFrame whose extraData is an InputFreakFeatures.
constexpr int INPUT_EXTRA_DATA_FREAK = 7;

struct InputFreakFeature {
    std::uint8_t descriptor[64] = {};
    float x = 0;
    float y = 0;
    std::int32_t trackId = -1; // carried over unchanged
    std::int32_t reserved = -1; // not read
    std::int32_t size = 0;      // key-point size in pixels
};

struct InputFreakFeatures {
    const InputFreakFeature *features = nullptr;
    std::size_t count = 0;
};

struct InputFrame {
    const std::uint8_t *data = nullptr; // null when the frame has no picture
    int width = 0;
    int height = 0;
    int stride = 0; // bytes per row; 0: packed rows
    ColorFormat colorFormat = ColorFormat::NONE;
    bool depth = false;     // the picture is a depth map
    float depthScale = 1.0f;
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    const void *extraData = nullptr; // interpreted by extraDataType
    int extraDataType = 0;
};

struct InputFrameSet {
    const InputFrame *frames = nullptr;
    std::size_t count = 0;
    double time = 0; // seconds
    int number = 0;  // the caller's frame-set number
};

} // namespace velmora

#endif
