#ifndef VELMORA_FRAME_HPP
#define VELMORA_FRAME_HPP

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>

#include <memory>

namespace velmora {

// One camera's image with its pose.
struct Frame {
    // Camera index: 0 primary, 1 secondary.
    int index = 0;
    CameraPose cameraPose;
    // Empty when no image is available.
    std::shared_ptr<const Bitmap> image;
};

} // namespace velmora

#endif
