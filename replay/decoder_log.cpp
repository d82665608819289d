/*
 * Turns ffmpeg's error text, arriving in arbitrary pieces, into a queue of picture facts and a
 * thinned stream of warnings. Text is cut into lines, and each line is routed by its level and
 * context tags to the duration, configuration, picture or warning handling. The handlers share
 * state, so order matters: time base and frame rate must be known before a picture line can get a
 * position, and damage noted by a message is applied to the picture lines that follow it.
 */
#include "replay/decoder_log.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Name of our showinfo instance in ffmpeg's messages (set in the filter text).
constexpr const char *kShowinfoContext = "showinfo@velmora";
constexpr int kBurstMessages = 5;
constexpr auto kMessageInterval = std::chrono::seconds(10);

// A text shorter than the prefix compares unequal, but compare throws if at lies beyond the end of
// the text.
bool startsWith(const std::string &text, std::size_t at, const char *prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The integer after "<key>" (blanks skipped) in the text; false when none.
bool integerAfter(const std::string &text, const char *key, std::int64_t *value) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    at += std::strlen(key);
    while (at < text.size() && text[at] == ' ') ++at;
    const char *begin = text.data() + at;
    const char *end = text.data() + text.size();
    // Parsing stops at the first character that is not part of the number, so "33 pts_time" gives
    // 33. A minus sign is accepted, and value stays untouched on failure.
    return std::from_chars(begin, end, *value).ec == std::errc();
}

// "N/D" after the key.
bool fractionAfter(const std::string &text, const char *key, std::int64_t *numerator, std::int64_t *denominator) {
    if (!integerAfter(text, key, numerator)) return false;
    // The slash is sought from the key onwards: in "time_base: 1/1000, frame_rate: 30/1" the rate
    // must not pick up the slash of the time base.
    const std::size_t slash = text.find('/', text.find(key));
    if (slash == std::string::npos) return false;
    return integerAfter(text.substr(slash), "/", denominator);
}

bool isLevel(const std::string &word) {
    for (const char *level : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"}) {
        if (word == level) return true;
    }
    return false;
}

} // namespace

std::int64_t picturePosition(std::int64_t pts, std::int64_t timeBaseNumerator, std::int64_t timeBaseDenominator,
    std::int64_t rateNumerator, std::int64_t rateDenominator) {
    if (timeBaseNumerator <= 0 || timeBaseDenominator <= 0 || rateNumerator <= 0 || rateDenominator <= 0) return -1;
    // Widened because the product of three 64-bit factors can exceed 64 bits. Time stamp 33 with
    // time base 1/1000 and rate 30/1 gives 990 over 1000, then (1980 + 1000) / 2000 = 1.
    const __int128 numerator = static_cast<__int128>(pts) * timeBaseNumerator * rateNumerator;
    const __int128 denominator = static_cast<__int128>(timeBaseDenominator) * rateDenominator;
    // Integer division truncates towards zero, so a slightly negative time would otherwise come
    // out as position 0.
    if (numerator < 0) return -1;
    const __int128 rounded = (2 * numerator + denominator) / (2 * denominator);
    if (rounded > INT64_MAX) return -1;
    return static_cast<std::int64_t>(rounded);
}

namespace {

// Reads exactly `digits` decimal digits at pos.
bool fixedDigits(const std::string &text, std::size_t &pos, int digits, std::int64_t *value) {
    // Both pos and value change only on success.
    if (pos + static_cast<std::size_t>(digits) > text.size()) return false;
    std::int64_t result = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(digits);
    *value = result;
    return true;
}

} // namespace

bool parseInputExtent(const std::string &text, std::int64_t *endMicroseconds) {
    // ffmpeg prints the duration as %02d:%02d:%02d.%02d (hours may grow
    // beyond two digits) and the start as %d.%06d with its sign.
    std::size_t pos = 0;
    std::int64_t hours = 0;
    const auto hoursEnd = std::from_chars(text.data(), text.data() + text.size(), hours);
    // "N/A" ends here, having no leading number. The upper bound keeps the later conversion to
    // microseconds well inside 64 bits.
    if (hoursEnd.ec != std::errc() || hours < 0 || hours > 1000000) return false;
    pos = static_cast<std::size_t>(hoursEnd.ptr - text.data());
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t hundredths = 0;
    if (pos >= text.size() || text[pos++] != ':' || !fixedDigits(text, pos, 2, &minutes)) return false;
    if (pos >= text.size() || text[pos++] != ':' || !fixedDigits(text, pos, 2, &seconds)) return false;
    if (pos >= text.size() || text[pos++] != '.' || !fixedDigits(text, pos, 2, &hundredths)) return false;
    // For "00:00:10.50, start: 0.033000" this is 10500000, and the start below raises it to
    // 10533000.
    std::int64_t end = ((hours * 60 + minutes) * 60 + seconds) * 1000000 + hundredths * 10000;
    const std::size_t startAt = text.find(", start: ", pos);
    if (startAt != std::string::npos) {
        pos = startAt + std::strlen(", start: ");
        // The sign is read separately because "-0.021000" has a whole part of 0, which cannot
        // carry it.
        bool negative = false;
        if (pos < text.size() && text[pos] == '-') {
            negative = true;
            ++pos;
        }
        std::int64_t whole = 0;
        const auto wholeEnd = std::from_chars(text.data() + pos, text.data() + text.size(), whole);
        if (wholeEnd.ec != std::errc() || whole < 0 || whole > 1000000000) return false;
        pos = static_cast<std::size_t>(wholeEnd.ptr - text.data());
        std::int64_t fraction = 0;
        if (pos >= text.size() || text[pos++] != '.' || !fixedDigits(text, pos, 6, &fraction)) return false;
        const std::int64_t start = whole * 1000000 + fraction;
        end += negative ? -start : start;
    }
    *endMicroseconds = end;
    return true;
}

DecoderLog::DecoderLog(std::string streamName) : streamName_(std::move(streamName)) {}

DecoderLog::~DecoderLog() {
    // An unterminated last line is handled first, since it may itself be held back and must then
    // be in the count below.
    if (!partialLine_.empty()) handleLine(partialLine_);
    if (heldSinceShown_ > 0) {
        util::logWarn("ffmpeg reading %s: %d more messages were not shown.", streamName_.c_str(), heldSinceShown_);
    }
}

void DecoderLog::add(const std::string &text) {
    std::size_t start = 0;
    while (true) {
        // Either character ends a line, so "\r\n" yields an empty second line, which is skipped.
        // An unfinished tail waits in partialLine_ for the next call.
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        partialLine_.append(text, start, end - start);
        if (!partialLine_.empty()) handleLine(partialLine_);
        partialLine_.clear();
        start = end + 1;
    }
    partialLine_.append(text, start, std::string::npos);
}

bool DecoderLog::nextPicture(PictureFacts *facts) {
    if (pictures_.empty()) return false;
    *facts = pictures_.front();
    pictures_.pop_front();
    return true;
}

void DecoderLog::handleLine(const std::string &line) {
    // "[context @ 0x...] [level] message" or "[level] message"; lines
    // without a level tag continue an earlier message and are not ours.
    std::string context;
    std::string level;
    std::size_t at = 0;
    // At most two tags are read, and a level ends the search so that brackets in the message
    // itself survive. "[showinfo@velmora @ 0x55] [info] n: 0" gives that context without its
    // address, level "info" and message "n: 0".
    for (int tag = 0; tag < 2 && at < line.size() && line[at] == '['; ++tag) {
        const std::size_t close = line.find(']', at);
        if (close == std::string::npos) break;
        const std::string inside = line.substr(at + 1, close - at - 1);
        at = close + 1;
        while (at < line.size() && line[at] == ' ') ++at;
        if (isLevel(inside)) {
            level = inside;
            break;
        }
        context = inside.substr(0, inside.find(" @ "));
    }
    const std::string message = line.substr(at);
    // The input's description comes once, before any picture; the output's
    // has no duration line.
    if (level == "info" && context.empty() && !durationSeen_ && startsWith(message, 0, "Duration: ")) {
        handleDurationLine(message);
        return;
    }
    if (level == "info" && context == kShowinfoContext) {
        if (startsWith(message, 0, "n:")) handlePictureLine(message);
        if (startsWith(message, 0, "config in")) handleConfigLine(message);
        return;
    }
    // Lines without a level tag are dropped here too, as their level is empty.
    if (level != "warning" && level != "error" && level != "fatal" && level != "panic") return;
    // Printed between the decoding of a concealed picture and its filter line.
    if (message.find("corrupt decoded frame") != std::string::npos) nextDamaged_ = true;
    // An ordinary warning does not taint. An error does, and so does a warning that arrives while
    // a concealed picture is pending.
    if (nextDamaged_ || level != "warning") tainted_ = true;
    passOn(context, message);
}

void DecoderLog::handlePictureLine(const std::string &message) {
    PictureFacts facts;
    std::int64_t pts = 0;
    // "pts: NOPTS" has no number.
    if (integerAfter(message, "pts:", &pts)) {
        facts.position =
            picturePosition(pts, timeBaseNumerator_, timeBaseDenominator_, rateNumerator_, rateDenominator_);
    }
    // Pictures before this one are missing: the first ones, or a gap.
    if (facts.position > lastPosition_ + 1) tainted_ = true;
    // Must follow the gap test: with last position 4, a key picture at 7 first taints and then
    // clears it, so it counts as good, while a non-key picture there stays damaged. A concealed
    // key picture clears nothing, as later ones are predicted from it.
    if (message.find(" iskey:1") != std::string::npos && !nextDamaged_) tainted_ = false;
    facts.damaged = nextDamaged_ || tainted_;
    facts.streamPositions = streamPositions();
    // This mark covers one picture, whereas tainted_ lasts until a good key picture.
    nextDamaged_ = false;
    // Never moves back, so a picture without a position or out of order does not make the next one
    // look like a gap.
    lastPosition_ = std::max(lastPosition_, facts.position);
    pictures_.push_back(facts);
}

void DecoderLog::handleConfigLine(const std::string &message) {
    // Zero parts are stored as read, and picturePosition then answers -1.
    fractionAfter(message, "time_base:", &timeBaseNumerator_, &timeBaseDenominator_);
    fractionAfter(message, "frame_rate:", &rateNumerator_, &rateDenominator_);
}

void DecoderLog::handleDurationLine(const std::string &message) {
    // Set even when the text proves unreadable, so only the first such line is ever considered. An
    // end of zero or less leaves the extent unknown.
    durationSeen_ = true;
    std::int64_t end = 0;
    if (parseInputExtent(message.substr(std::strlen("Duration: ")), &end) && end > 0) inputEndMicroseconds_ = end;
}

std::int64_t DecoderLog::streamPositions() const {
    if (inputEndMicroseconds_ < 0) return -1;
    // ffmpeg rounds the duration it prints to 10 ms: the stream may end up
    // to 5 ms later, and that is the extent taken (a stream is never made
    // shorter than it is). Positions count like picture positions: time
    // times frame rate.
    constexpr std::int64_t kPrintedRounding = 5000;
    // The end is in microseconds, hence the time base 1/1000000. An end of 10500000 at 30/1
    // becomes 10505000 * 30 / 1000000 = 315.15, so 315 positions. Before the frame rate is known
    // the result is -1.
    return picturePosition(inputEndMicroseconds_ + kPrintedRounding, 1, 1000000, rateNumerator_, rateDenominator_);
}

void DecoderLog::passOn(const std::string &context, const std::string &message) {
    const std::string text = context.empty() ? message : "[" + context + "] " + message;
    const auto now = std::chrono::steady_clock::now();
    // shown_ is never reset, so the opening burst is granted once per log. Held messages leave
    // lastShown_ alone, so a steady flood cannot postpone the next shown message.
    if (shown_ >= kBurstMessages && now - lastShown_ < kMessageInterval) {
        ++heldSinceShown_;
        ++heldTotal_;
        return;
    }
    if (heldSinceShown_ > 0) {
        util::logWarn("ffmpeg reading %s: %s (%d more messages since the last one shown)", streamName_.c_str(),
            text.c_str(), heldSinceShown_);
    } else {
        util::logWarn("ffmpeg reading %s: %s", streamName_.c_str(), text.c_str());
    }
    ++shown_;
    // Only the count since the last shown message restarts; heldTotal_ keeps growing for
    // messagesHeldBack.
    heldSinceShown_ = 0;
    lastShown_ = now;
}
