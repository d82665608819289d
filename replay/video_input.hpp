#ifndef VELMORA_REPLAY_VIDEO_INPUT_HPP
#define VELMORA_REPLAY_VIDEO_INPUT_HPP

// One camera's decoded images for the replay, one util::Bitmap per frame.
//
// Two kinds, chosen by options.preload:
//  - queued: decodes in stream order through a Reader (frame_reader.hpp) on a
//    bounded queue named "videoInput": four frames ahead on its own worker
//    with options.decodeAhead, otherwise on the thread that asks, one call
//    ahead. readFrame ignores the frame number and gives the next image.
//  - preloaded: decodes the stream (frames 0 to options.preloadLast, or all
//    when that is below 1) into memory in `preload`, as grey images, and then
//    serves any stored frame by number, shared, not copied.
//
// On the way, images become:
//  - with convertToGray: one 8-bit channel (the reader's red-green-blue
//    pictures with the red-green-blue weights 0.299, 0.587, 0.114, as live
//    colour input is converted); 16-bit depth images stay 16-bit;
//  - otherwise red-green-blue: pictures a reader delivers in blue-green-red
//    order (format 5, or 6 with alpha) are reordered, alpha dropped;
//  - with an output size set (width 1 or more), resized to it: nearest
//    neighbour for 16-bit depth, bicubic otherwise.
//
// The end of the stream, and a frame that cannot be decoded, is an empty
// image (0 x 0); a queued input keeps giving empty images after the end.
//
// Errors: a stream that cannot be opened throws from the constructor (see
// createReader); a preloaded readFrame of a frame that was not decoded
// throws std::runtime_error "Frame <n> missing from preloaded video input",
// and of a negative number "Negative frame number <n> given to preloaded
// video input". A reader delivering pictures of 2 or more than 4 channels
// for grey conversion is a broken reader: fatal "invalid color format".
//
// Not thread-safe: one thread uses an input (the decoding worker is the
// input's own). setOutputSize belongs before the first readFrame.

#include "core/util/bitmap.hpp"
#include "replay/frame_reader.hpp"
#include "replay/video_input_options.hpp"

#include <functional>
#include <memory>

class VideoInput {
public:
    virtual ~VideoInput();
    virtual void getSize(int *width, int *height) = 0;
    // False when the stream has no known frame rate.
    virtual bool getFps(double *fps) = 0;
    // The velmora::ColorFormat code of the delivered images (blue-green-red
    // formats reported as RGB, the order delivered); false when unknown.
    virtual bool getColorFormat(int *format) = 0;
    virtual std::shared_ptr<util::Bitmap> readFrame(int frameNumber) = 0;
    // Images decoded after the call are resized to this size; a width below 1
    // turns resizing off. A preloaded input takes it only before `preload`.
    virtual void setOutputSize(int width, int height) = 0;
    // Preloaded input: decodes everything it keeps. Queued input: nothing.
    virtual void preload() = 0;
    // Queued input: decoding starts again at the first frame. Preloaded
    // input: nothing.
    virtual void reset() = 0;
};

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options);

// The same with the frame source made by `makeReader` (createReader by
// default), for sources other than files.
using ReaderFactory = std::function<std::unique_ptr<Reader>(const VideoInputOptions &)>;
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options, ReaderFactory makeReader);

#endif
