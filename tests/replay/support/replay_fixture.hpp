#ifndef VELMORA_TESTS_REPLAY_SUPPORT_REPLAY_FIXTURE_HPP
#define VELMORA_TESTS_REPLAY_SUPPORT_REPLAY_FIXTURE_HPP

// Recording folders written line by line (with PNG folders as camera
// streams, so no ffmpeg is needed), a pacing clock that only moves when
// slept on, and replays built over a call-recording engine.

#include "replay/internal_replay.hpp"
#include "replay/replay_pacing.hpp"

#include "recording_engine.hpp"
#include "support/test_data.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_test {

// Two pinhole cameras of 64 x 48, the second 10 cm to the right.
extern const char *const kReplayStereoCalibration;

// A folder below the test's scratch folder with data.jsonl made of the
// lines, calibration.json (unless empty) and vio_config.yaml (unless empty).
std::string writeReplayFolder(const std::string &name, const std::vector<std::string> &lines,
    const std::string &calibration = kReplayStereoCalibration, const std::string &configuration = "");

// The grey picture of frame k of a camera: a texture that moves with k, so
// that every frame differs.
cv::Mat replayPicture(int k, int camera, int width = 64, int height = 48);

// PNG pictures 00000000.png ... of frames 0 .. count-1 into frames<camera+1>.
void writePngStream(const std::string &folder, int camera, int count, int width = 64, int height = 48);
// The same with picture(k) as frame k.
void writePngFolder(const std::string &folder, int camera, const std::function<cv::Mat(int)> &picture, int count);

// A frame line of `cameras` grey entries.
std::string frameLine(int number, double time, int cameras = 2, int width = 64, int height = 48);
std::string gyroLine(double time);
std::string accLine(double time);

class ManualClock : public ReplayClock {
public:
    double now() override;
    void sleepUntil(double deadline) override;
    void advance(double seconds);
    std::vector<double> sleeps() const;

private:
    mutable std::mutex mutex;
    double time = 1000.0;
    std::vector<double> slept;
};

struct FakeReplay {
    std::shared_ptr<ReplayBuilderData> data;
    std::shared_ptr<EngineLog> log;
    std::shared_ptr<ManualClock> clock;
    // The builder handed to the replay: its settings show what the replay
    // settled for the engine.
    velmora::Vio::Builder vioBuilder;
    std::unique_ptr<InternalReplay> replay;
};

// Settings for a replay of the folder over a RecordingEngine and a
// ManualClock; change them, then call buildFake.
FakeReplay fakeReplaySettings(const std::string &folder);
void buildFake(FakeReplay &fake);
FakeReplay buildFakeReplay(const std::string &folder);

} // namespace velmora_test

#endif
