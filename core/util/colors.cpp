/*
 * Keeps colours as bytes in one flat list and hands them back as bytes or floats. The first push
 * into an empty object sets channelCount, which then serves as the stride for size() and both
 * getters. The getters fetch each byte through byteAt(), so an index past the list throws instead
 * of reading foreign memory.
 */
#include "core/util/colors.hpp"

#include "core/util/logging.hpp"

namespace util {
namespace {

std::uint8_t toByte(float value) {
    const float scaled = value * 255.0f;
    // Clamping before the conversion keeps out-of-range floats (and NaN,
    // which fails the first test) away from an undefined float-to-int cast.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    // Truncates: 0.5 scales to 127.5 and is stored as 127, which getRgbFloat() returns as about
    // 0.498.
    return static_cast<std::uint8_t>(static_cast<int>(scaled));
}

} // namespace

void Colors::pushGray(std::uint8_t gray) {
    if (channelCount == 0) channelCount = 1;
    bytes.push_back(gray);
}

void Colors::pushRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (channelCount == 0) channelCount = 3;
    bytes.push_back(red);
    bytes.push_back(green);
    bytes.push_back(blue);
}

void Colors::pushRgbFloat(float red, float green, float blue) {
    pushRgb(toByte(red), toByte(green), toByte(blue));
}

void Colors::clear() {
    bytes.clear();
    // Forgetting the kind as well lets the next push choose grey or RGB afresh.
    channelCount = 0;
}

bool Colors::empty() const {
    return size() == 0;
}

std::size_t Colors::size() const {
    // Integer division ignores an incomplete last colour: 7 bytes at 3 channels count as 2.
    return channelCount == 0 ? 0 : bytes.size() / channelCount;
}

std::uint8_t Colors::byteAt(std::size_t position) const {
    if (position >= bytes.size()) throwInvalidSubscript();
    return bytes[position];
}

std::uint8_t *Colors::getRgb(std::uint8_t *rgb, std::size_t index) const {
    if (channelCount == 0) return rgb;
    // Position of the point's first byte: point 2 starts at byte 6 for RGB, at byte 2 for grey.
    const std::size_t first = index * channelCount;
    if (channelCount == 1) {
        rgb[0] = rgb[1] = rgb[2] = byteAt(first);
    } else {
        // Read all three before writing so a bad index leaves rgb untouched.
        const std::uint8_t r = byteAt(first), g = byteAt(first + 1), b = byteAt(first + 2);
        rgb[0] = r;
        rgb[1] = g;
        rgb[2] = b;
    }
    return rgb;
}

Eigen::Vector3f Colors::getRgbFloat(std::size_t index) const {
    if (channelCount == 0) return Eigen::Vector3f::Zero();
    const std::size_t first = index * channelCount;
    if (channelCount == 1) {
        const float gray = byteAt(first) / 255.0f;
        return Eigen::Vector3f(gray, gray, gray);
    }
    return Eigen::Vector3f(byteAt(first) / 255.0f, byteAt(first + 1) / 255.0f, byteAt(first + 2) / 255.0f);
}

} // namespace util
