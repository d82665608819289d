#ifndef VELMORA_REPLAY_RECORDED_STREAMS_HPP
#define VELMORA_REPLAY_RECORDED_STREAMS_HPP

// What a recording's data.jsonl says about its image streams, read from the
// end of the file only (a replay opens its streams before it reads the
// lines):
//  - the end line its recorder writes last ({"recordingEnd":{"streams":
//    [{"cameraInd":S,"stored":K,..},..]},..}) gives the pictures each
//    stream file holds;
//  - otherwise the last frame records give them: one more than the highest
//    "pictureIndex" of the stream's entries.
// A stream named by either has pictures in the recording, so a missing
// stream file is a fault, not a camera the recording lacks. Recordings whose
// lines carry no "pictureIndex" (older recorders) say nothing here.
//
// At most the last 1 MiB of the file is read; lines that do not parse are
// passed over.

#include <cstdint>
#include <map>
#include <string>

struct RecordedStream {
    // Pictures the stream file holds by the recording's account; -1 when the
    // lines read do not tell.
    std::int64_t pictures = -1;
};

// By stream number ("cameraInd"); empty when the file cannot be read or
// says nothing.
std::map<int, RecordedStream> readRecordedStreams(const std::string &dataPath);

#endif
