#ifndef VELMORA_CORE_UTIL_COLORS_HPP
#define VELMORA_CORE_UTIL_COLORS_HPP

// Colour column of a point cloud: one grey byte or three RGB bytes per point
// in one flat list, so a cloud without colours costs nothing. The first push
// fixes the kind (grey or RGB) until clear(); later pushes are not checked
// against it, so a cloud keeps to one kind.

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

class Colors {
public:
    void pushGray(std::uint8_t gray);
    void pushRgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Nominally 0..1 per channel: scaled by 255 in single precision, truncated
    // toward zero and clamped to 0..255; NaN gives 0.
    void pushRgbFloat(float red, float green, float blue);
    void clear();
    // True when there is not one whole colour.
    bool empty() const;
    std::size_t size() const;
    // Writes point i's colour as three bytes into rgb (grey repeated) and
    // returns rgb; without colours rgb is left untouched. Throws
    // std::out_of_range past the stored colours.
    std::uint8_t *getRgb(std::uint8_t *rgb, std::size_t index) const;
    // Point i's colour with each byte / 255; (0, 0, 0) without colours.
    // Throws std::out_of_range past the stored colours.
    Eigen::Vector3f getRgbFloat(std::size_t index) const;

private:
    std::uint8_t byteAt(std::size_t position) const;

    int channelCount = 0; // 0 no colours yet, 1 grey, 3 RGB
    std::vector<std::uint8_t> bytes;
};

} // namespace util

#endif
