#ifndef VELMORA_REPLAY_VIDEO_INPUT_HPP
#define VELMORA_REPLAY_VIDEO_INPUT_HPP

// One camera's decoded images for the replay, one util::Bitmap per frame.
//
// readFrame(n) gives the picture at position n of the stream: the reader
// tells each picture's position (frame_reader.hpp; from its presentation
// time for video files), so a picture the file lost or the decoder could not
// decode leaves a gap instead of shifting the pictures after it onto the
// wrong frames. Asking for a position the stream does not have gives an
// empty image (0 x 0), and lastState() says why: the stream has no picture
// there, the one there is damaged, the stream ended before it, or the
// stream cannot be read at all. Positions are asked for in increasing order
// (a position below one asked before is not delivered any more). With
// options.matchByPosition off, readFrame ignores n and gives the next
// picture.
//
// A stream whose container says it spans fewer positions than the recording
// names (options.recordedPictures; at least two fewer, so that the rounding
// of a stated duration is no loss) has lost pictures that its time stamps,
// made anew when it was re-encoded, do not place: matching its pictures by
// those time stamps would put later pictures on earlier frame records. Such
// an input delivers none (state UNMATCHED), with one warning that gives the
// two counts. A container that states no duration (a file whose writer never
// finished it) is taken at its time stamps.
//
// Two kinds, chosen by options.preload:
//  - queued: decodes in stream order through a Reader on a bounded queue
//    named "videoInput": four frames ahead on its own worker with
//    options.decodeAhead, otherwise on the thread that asks, one call ahead.
//  - preloaded: decodes the stream (positions 0 to options.preloadLast, or
//    all when that is below 1) into memory in `preload`, as grey images, and
//    then serves any stored position, shared, not copied.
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
// Errors: a stream that cannot be opened throws from the constructor (see
// createReader; the replay then uses createUnreadableVideoInput); a
// preloaded readFrame of a negative number throws std::runtime_error
// "Negative frame number <n> given to preloaded video input", and of one
// beyond preloadLast (never decoded on purpose) "Frame <n> missing from
// preloaded video input". A reader delivering pictures of 2 or more than 4
// channels for grey conversion is a broken reader: fatal "invalid color
// format".
//
// Not thread-safe: one thread uses an input (the decoding worker is the
// input's own). setOutputSize belongs before the first readFrame.

#include "core/util/bitmap.hpp"
#include "replay/frame_reader.hpp"
#include "replay/video_input_options.hpp"

#include <functional>
#include <memory>
#include <string>

// What the last readFrame found.
enum class PictureState {
    DECODED,    // the picture was delivered
    MISSING,    // the stream has no picture at that position
    DAMAGED,    // the picture there could not be decoded as recorded
    ENDED,      // the stream ends before that position
    UNREADABLE, // the stream cannot be read at all
    UNMATCHED,  // the stream lost pictures that its time stamps do not place
    ABSENT,     // the recording has no stream file for the camera
};

class VideoInput {
public:
    virtual ~VideoInput();
    virtual void getSize(int *width, int *height) = 0;
    // False when the stream has no known frame rate.
    virtual bool getFps(double *fps) = 0;
    // The velmora::ColorFormat code of the delivered images (blue-green-red
    // formats reported as RGB, the order delivered); false when unknown.
    virtual bool getColorFormat(int *format) = 0;
    // The picture at that position of the stream (see above); empty when
    // there is none.
    virtual std::shared_ptr<util::Bitmap> readFrame(int position) = 0;
    // Why the last readFrame gave what it gave.
    virtual PictureState lastState() const = 0;
    // The stream's path, for messages.
    virtual const std::string &path() const = 0;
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

// An input for a stream that cannot be read: no size (0 x 0), frame rate or
// colour format, and every readFrame gives an empty image in the state given
// (UNREADABLE, or ABSENT for a stream file the recording lacks; path then
// names the file it would be).
std::unique_ptr<VideoInput> createUnreadableVideoInput(
    const std::string &path, PictureState state = PictureState::UNREADABLE);

#endif
