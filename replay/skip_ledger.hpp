#ifndef VELMORA_REPLAY_SKIP_LEDGER_HPP
#define VELMORA_REPLAY_SKIP_LEDGER_HPP

// What a replay left out of its recording, gathered where it is found (the
// lines of data.jsonl that could not be read, the frame records whose
// pictures could not be read or matched, how the records ended) and turned
// into the replay's report. Written on the reading thread, read from any:
// every operation locks.

#include <velmora/replay.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

class SkipLedger {
public:
    // One camera's reason for leaving a frame record's pictures out.
    struct FrameReason {
        int camera = 0;
        std::string reason;
        // The recording itself says it holds no picture.
        bool declared = false;
    };

    // A line of data.jsonl (numbered from 1; 0 when not known) skipped.
    void addLine(std::size_t lineNumber, const std::string &reason);
    // A frame record skipped, with every camera's reason: counted once, as
    // damage unless every reason is declared by the recording.
    void addFrameRecord(int frameNumber, const std::vector<FrameReason> &reasons);
    // data.jsonl was found cut short (see velmora::ReplayReport::cutShort).
    void setCutShort();
    // The records ran to their end.
    void setPlayedToEnd();

    velmora::ReplayReport report() const;

private:
    struct Group {
        std::int64_t count = 0;
        // Those known: a line's number may not be.
        std::vector<std::int64_t> numbers;
        bool declared = false;
    };

    mutable std::mutex mutex_;
    // By (camera, reason); camera -1 for lines. Ordered: lines first.
    std::map<std::tuple<int, std::string>, Group> groups_;
    std::int64_t lines_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t framesDeclared_ = 0;
    bool cutShort_ = false;
    bool playedToEnd_ = false;
};

#endif
