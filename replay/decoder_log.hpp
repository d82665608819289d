#ifndef VELMORA_REPLAY_DECODER_LOG_HPP
#define VELMORA_REPLAY_DECODER_LOG_HPP

// What an ffmpeg decoder writes on its standard error while it decodes, run
// with "-loglevel level+info" and the filter "showinfo@velmora=checksum=0"
// at the end of its filter chain (see ffmpeg_reader.hpp):
//  - per delivered picture, in delivery order, one line of that filter with
//    the picture's presentation time stamp ("n: 0 pts: 33 ...");
//  - once, that filter's time base and frame rate ("config in time_base:
//    1/1000, frame_rate: 30/1");
//  - once, the input's description, whose "Duration: HH:MM:SS.ss, start:
//    S.SSSSSS" gives the stream's extent ("Duration: N/A" when the container
//    does not say, as in a file whose writer never finished it);
//  - "corrupt decoded frame in stream 0" right before the line of a picture
//    that the decoder could only conceal, not decode;
//  - ffmpeg's own warnings and errors (lines tagged "[warning]", "[error]",
//    "[fatal]", "[panic]").
// A picture is damaged when ffmpeg says so, and also every picture after an
// error or a gap in the positions (packets lost) up to the next key picture:
// in an inter-coded stream they are predicted from pictures that were lost
// or concealed, so their pixels drift from the recorded ones although the
// decoder reports nothing. (Intra-only streams, like the lossless depth
// streams, have only key pictures and lose nothing more.) Errors reported
// for a picture decoded ahead of its display taint the pictures shown before
// it as well: this errs on the side of dropping a picture.
// The log turns the picture lines into positions in the stream (time stamp
// times time base times frame rate, rounded: picture k of a stream recorded
// at a constant rate from time 0 is position k), gives each picture the
// positions the container says the stream spans (start plus duration times
// frame rate, rounded; see PictureFacts) and passes the warnings and
// errors on, rate-limited: the first five at once, then at most one every
// ten seconds with the number held back since, and the rest counted when
// the log ends.
//
// Not thread-safe: one decoder's reader uses it.

#include "replay/frame_reader.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

class DecoderLog {
public:
    // streamName names the stream in the messages passed on.
    explicit DecoderLog(std::string streamName);
    // Reports how many messages were held back and never shown.
    ~DecoderLog();

    DecoderLog(const DecoderLog &) = delete;
    DecoderLog &operator=(const DecoderLog &) = delete;

    // Takes text the decoder wrote; every complete line is handled at once.
    void add(const std::string &text);

    // The facts of the next delivered picture, in delivery order (position
    // -1 when it or the stream has no usable time: no time stamp, no frame
    // rate); false when no picture line is waiting.
    bool nextPicture(PictureFacts *facts);

    // Messages passed on and held back so far.
    int messagesShown() const { return shown_; }
    int messagesHeldBack() const { return heldTotal_; }

private:
    void handleLine(const std::string &line);
    void handlePictureLine(const std::string &message);
    void handleConfigLine(const std::string &message);
    void handleDurationLine(const std::string &message);
    // The positions the container says the stream spans; -1 unknown.
    std::int64_t streamPositions() const;
    void passOn(const std::string &context, const std::string &message);

    std::string streamName_;
    std::string partialLine_;
    std::deque<PictureFacts> pictures_;
    bool nextDamaged_ = false;
    // Pictures are predicted from lost or concealed ones until a key picture.
    bool tainted_ = false;
    std::int64_t lastPosition_ = -1;
    // Time base and frame rate of the showinfo filter's input.
    std::int64_t timeBaseNumerator_ = 0;
    std::int64_t timeBaseDenominator_ = 0;
    std::int64_t rateNumerator_ = 0;
    std::int64_t rateDenominator_ = 0;
    // Start plus duration of the input, microseconds; -1 until known.
    std::int64_t inputEndMicroseconds_ = -1;
    bool durationSeen_ = false;
    int shown_ = 0;
    int heldSinceShown_ = 0;
    int heldTotal_ = 0;
    std::chrono::steady_clock::time_point lastShown_;
};

// The position of a time stamp: round(pts * timeBase * frameRate), exact in
// integers; -1 when a rate or time base is not positive or the result is
// negative.
std::int64_t picturePosition(std::int64_t pts, std::int64_t timeBaseNumerator, std::int64_t timeBaseDenominator,
    std::int64_t rateNumerator, std::int64_t rateDenominator);

// The microseconds of ffmpeg's "Duration: HH:MM:SS.ss, start: S.SSSSSS, ..."
// (the text after "Duration: "): start plus duration. False for "N/A" and
// for text not in that form. A missing start counts as 0.
bool parseInputExtent(const std::string &text, std::int64_t *endMicroseconds);

#endif
