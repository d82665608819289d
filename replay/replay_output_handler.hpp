#ifndef VELMORA_REPLAY_REPLAY_OUTPUT_HANDLER_HPP
#define VELMORA_REPLAY_REPLAY_OUTPUT_HANDLER_HPP

// The replay's own output callback on the engine: it measures the latency
// from a trigger's last gyroscope sample to the output carrying its tag
// (with timing statistics), calls the caller's output callback, and for the
// extended callback pairs each output with the pictures of the frame set
// that produced it (matched by tag) and, with an auxiliary colour stream,
// the colour picture of that frame.
//
// Frames handed to the extended callback hold copies of the pictures: the
// caller may keep any number of them.
//
// Threads: onOutput runs on the engine's output thread, onFrameSet on the
// thread that processes frames inside the engine, the setters on any thread
// at any time (a replay in progress included). The two callbacks are kept
// behind one mutex and taken out for each output, so a setter never changes
// a callback while it runs: an output that is being delivered finishes with
// the callback it started with, and the replaced one is released by the last
// thread that used it. The recent frame sets are guarded by one mutex, held
// also while their pictures are copied; no lock is held while a caller's
// callback runs. The colour stream and undistorter are used by onOutput only.

#include "odometry/input_record.hpp"
#include "replay/record_feeder.hpp"
#include "replay/video_input.hpp"

#include <velmora/camera.hpp>
#include <velmora/frame.hpp>
#include <velmora/replay.hpp>
#include <velmora/types.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace odometry {
struct TrackerParameters;
}
namespace tracker {
class Camera;
class FrameSet;
class Frame;
class Undistorter;
} // namespace tracker
namespace util {
class Bitmap;
class TimingStats;
} // namespace util

// The recording's auxiliary colour stream ("rgb_video.mp4") with the
// colour camera of calibration.json's "auxiliary" entry.
struct ColourStream {
    std::unique_ptr<VideoInput> video;
    std::shared_ptr<const tracker::Camera> camera;
    // Colour camera to primary camera.
    velmora::Matrix4d rgbToPrimary{};
};

class ReplayOutputHandler {
public:
    // `latency`, `latencyStats` and `colour` may be null; the rest must
    // outlive the handler. `now` is the monotonic clock of the latency.
    // `queuedOutputs` is the capacity of the engine's output queue: that many
    // outputs can wait for delivery while their frame sets are kept.
    ReplayOutputHandler(const FeedFlags &flags, LatencyQueue *latency, util::TimingStats *latencyStats,
        std::function<double()> now, const odometry::TrackerParameters &trackerParameters,
        std::unique_ptr<ColourStream> colour, std::size_t queuedOutputs);
    ~ReplayOutputHandler();

    // An empty callback clears it.
    void setOutputCallback(velmora::Replay::OutputCallback callback);
    void setExtendedOutputCallback(velmora::Replay::ExtendedOutputCallback callback);
    bool hasExtendedOutputCallback() const;
    bool hasColourStream() const { return static_cast<bool>(colour); }

    // Keeps the newest frame sets (5 beyond the output queue's capacity)
    // while an extended callback is set.
    void onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
    void onOutput(std::shared_ptr<const velmora::VioOutput> output);

    // A copy of the picture owned by the caller.
    static std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &bitmap);

private:
    void addColourFrame(const velmora::VioOutput &output, std::vector<std::shared_ptr<const velmora::Frame>> &list);
    void addCameraFrames(const velmora::VioOutput &output, std::vector<std::shared_ptr<const velmora::Frame>> &list);

    const FeedFlags &flags;
    LatencyQueue *latency;
    util::TimingStats *latencyStats;
    std::function<double()> now;
    const odometry::TrackerParameters &trackerParameters;

    mutable std::mutex callbackMutex;
    std::shared_ptr<const velmora::Replay::OutputCallback> outputCallback;
    std::shared_ptr<const velmora::Replay::ExtendedOutputCallback> extendedCallback;

    std::mutex frameSetMutex;
    const std::size_t recentFrameSetCapacity;
    std::deque<std::shared_ptr<const tracker::FrameSet>> recentFrameSets;
    std::vector<tracker::Frame *> cameraFrames;

    std::unique_ptr<ColourStream> colour;
    int colourFramesRead = 1;
    bool colourUndistorterMade = false;
    std::unique_ptr<tracker::Undistorter> colourUndistorter;
    std::shared_ptr<const velmora::Camera> colourCamera;
    std::shared_ptr<const velmora::Camera> undistortedCamera;
};

#endif
