// What the end of data.jsonl says about a recording's image streams: the
// end line's stored counts, else one past the highest picture index of the
// last frame records; nothing for recordings that do not say.

#include "replay/recorded_streams.hpp"

#include "recording_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace test_recorded_streams {

namespace {

std::string frame(int number, int position0, int position1) {
    return R"({"frames":[{"cameraInd":0,"pictureIndex":)" + std::to_string(position0) +
        R"(},{"cameraInd":1,"pictureIndex":)" + std::to_string(position1) + R"(}],"number":)" +
        std::to_string(number) + R"(,"time":1.0})" + "\n";
}

const std::string kGyro = R"({"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":1.0})" "\n";

std::map<int, std::int64_t> counts(const std::string &text) {
    const std::string folder = velmora_test::writeRecording("streams", text);
    std::map<int, std::int64_t> result;
    for (const auto &[stream, recorded] : readRecordedStreams(folder + "/data.jsonl")) {
        result[stream] = recorded.pictures;
    }
    return result;
}

TEST(RecordedStreams, FromTheEndLineOrTheLastFrameRecords) {
    struct Case {
        const char *name;
        std::string text;
        std::map<int, std::int64_t> expected;
    };
    std::string manyLines;
    // More than the 1 MiB read from the end: the frame record before them
    // is out of reach, the one after them is not.
    for (int i = 0; i < 20000; ++i) manyLines += kGyro;
    const std::string endLine = R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.mkv","handedOver":9,)"
                                R"("lostFrames":[[7,8]],"stored":7},{"cameraInd":1,"stored":9}]},"time":1.0})" "\n";
    const Case cases[] = {
        {"EndLine", frame(0, 0, 0) + frame(1, 8, 8) + kGyro + endLine, {{0, 7}, {1, 9}}},
        {"FrameRecords", frame(0, 0, 0) + frame(1, 1, 1) + frame(2, 2, -1) + kGyro, {{0, 3}, {1, 2}}},
        // A stream whose entries say "none" is named, its count unknown.
        {"NoneStored", frame(0, 4, -1) + frame(1, -1, -1), {{0, 5}, {1, -1}}},
        {"LastLineCut", frame(0, 0, 0) + frame(1, 1, 1) + frame(2, 2, 2).substr(0, 40), {{0, 2}, {1, 2}}},
        {"BeyondTheTail", frame(0, 50, 50) + manyLines + frame(1, 3, 3), {{0, 4}, {1, 4}}},
        {"NothingInTheTail", frame(0, 50, 50) + manyLines, {}},
        {"OlderRecorder", R"({"frames":[{"cameraInd":0}],"number":0,"time":1.0})" "\n" + kGyro, {}},
        {"Empty", "", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(counts(c.text), c.expected) << c.name;
    EXPECT_TRUE(readRecordedStreams(velmora_test::scratchFolder() + "/none/data.jsonl").empty());
}

} // namespace

} // namespace test_recorded_streams
