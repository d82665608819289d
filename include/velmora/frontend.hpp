#ifndef VELMORA_FRONTEND_HPP
#define VELMORA_FRONTEND_HPP

// A caller's own feature detection and frame-to-frame tracking, used by the
// engine's optical-flow tracker in place of its detector and optical flow.
// The engine owns the object once it is handed over and calls it from the
// thread that processes frames, one call at a time.
//
// Images are 8-bit single-channel, width bytes per row, rows top to bottom.
// Pixel positions put the centre of the top-left pixel at (0, 0).

#include <velmora/export.hpp>
#include <velmora/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class VELMORA_API Frontend {
public:
    virtual ~Frontend();

    // Fills `features` (empty on entry) with the positions of new features
    // in the image.
    virtual void detectFeatures(int width, int height, const std::uint8_t *pixels,
        std::vector<PixelCoordinates> &features) = 0;

    // Follows each of `previousPoints` from the previous image into the
    // current one: writes one position into `currentPoints` and one flag into
    // `tracked` per previous point, in order; a set flag means the point was
    // tracked. With `useInitialGuess` set, `currentPoints` holds a guess per
    // previous point on entry. Positions or flags missing at the end count
    // as lost.
    virtual void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
        const std::uint8_t *currentPixels, const std::vector<PixelCoordinates> &previousPoints,
        std::vector<PixelCoordinates> &currentPoints, std::vector<bool> &tracked, bool useInitialGuess) = 0;

    // Receives the engine's configuration YAML text once, while the engine
    // is built, so that the frontend can take settings of its own from it.
    // The default ignores the text.
    virtual void configure(const std::string &configurationYaml);
};

} // namespace velmora

#endif
