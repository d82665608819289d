#ifndef VELMORA_VISUALIZATION_HPP
#define VELMORA_VISUALIZATION_HPP

// Live pictures of the engine's state, made by the engine by type name:
//   "VIDEO"                  the camera picture with the tracker's overlays
//   "POSE"                   the trajectory from above, beside other tracks
//   "TRACK_STATISTICS"       where feature tracks begin and end
//   "COVARIANCE_MAGNITUDES"  the filter covariance, magnitudes
//   "CORRELATION"            the filter covariance, correlations
//
// Use: make a bitmap with createBitmap, pass every output to update, and
// draw into the bitmap when isReady says so. Pictures are bitmaps; the
// engine opens no window.
//
// A view takes no lock: keep its calls from overlapping (also when update
// runs on the output thread and draw on another), and do not draw a "VIDEO"
// view while frames are being input on another thread. A view must not
// outlive the engine that made it.

#include <velmora/bitmap.hpp>
#include <velmora/export.hpp>

#include <memory>

namespace velmora {

class VioOutput;

class VELMORA_API Visualization {
public:
    // A bitmap shaped for this view's pictures. "VIDEO": the size of the
    // composed camera picture, available only once a frame has been input
    // (asking earlier ends the process); "POSE": 500 x 1000 RGB; the
    // covariance views: a float bitmap sized by the filter's state.
    // "TRACK_STATISTICS" has none (asking ends the process): draw it into a
    // bitmap of your own, such as Bitmap::create(1, 1, ColorFormat::GRAY32F).
    virtual std::unique_ptr<Bitmap> createBitmap() = 0;
    // Keeps the output (the newest one is drawn).
    virtual void update(std::shared_ptr<const VioOutput> output) = 0;
    // Draws into a bitmap made by the library (createBitmap or
    // Bitmap::create; std::invalid_argument for one of another making).
    // "POSE" draws at the bitmap's own size and type; the other views give
    // the bitmap the picture's size and type.
    virtual void draw(Bitmap &bitmap) = 0;
    // Whether draw has something to show.
    virtual bool isReady() = 0;
    virtual ~Visualization();
};

} // namespace velmora

#endif
