#ifndef VELMORA_REPLAY_RECORD_FEEDER_HPP
#define VELMORA_REPLAY_RECORD_FEEDER_HPP

// Turns one replayed record into calls of the engine's input operations,
// in this order, each part only when the record has it: gyroscope,
// accelerometer, altitude, VPS, GNSS (at the GNSS sample's own time),
// lidar, external pose, trigger (tag above 0), frames.
//
// Frames take one route:
//  - useFrameSets: one reused tracker frame set, frame i from entry i's
//    features and the image of the i-th listed camera (as its depth map
//    when the entry has a depth scale), through addTrackerFrameSet;
//  - useInputFrameSets: a velmora::InputFrameSet with the same content,
//    through addFrameSet (the replay chooses it also for recorded FREAK
//    features, which only frame sets carry);
//  - otherwise the first matching row:
//      mono without stereo and with a depth scale, or an entry without a
//      colour format                          -> addMonoFeatures
//      one camera, no depth scale             -> addMonoFrame
//      two cameras, entry 1 with depth scale  -> addRGBDFrame or
//                                                addUnalignedRGBDFrame
//      entry 0 with depth scale               -> addMonoFeaturesWithDepth or
//                                                ...WithUnalignedDepth
//      two or more cameras                    -> addStereoFrames
//      none of these                          -> input error
//    Pixel data is passed with the size and format of the decoded picture
//    (which scaling and grey conversion may have changed), never the sizes
//    the line recorded, so no operation reads past a picture.
//
// Input errors, thrown out of feed: a frame record without frame entries
// (std::out_of_range "invalid vector subscript"); a listed camera without a
// picture where a route needs one (std::out_of_range "invalid map<K, T>
// key"); a depth picture with more than one channel, stereo pictures that
// differ in size or format, and a frame record no route takes
// ("Unknown data/video combination") (std::runtime_error).

#include "odometry/input_record.hpp"
#include "replay/replay_engine.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tracker {
class FrameSet;
}
namespace util {
class TimingStats;
}

// Trigger tags with the wall time of the last gyroscope sample fed before
// them: the output carrying the tag measures the end-to-end latency.
class LatencyQueue {
public:
    void push(int tag, double wallTime);
    // Drops pairs of smaller tags; the wall time of the pair with this tag
    // (removed), or a negative value when there is none.
    double take(int tag);

private:
    std::mutex mutex;
    std::deque<std::pair<int, double>> pairs;
};

// What the output handler needs to know of the frames fed so far.
struct FeedFlags {
    std::atomic<bool> depthFeaturesFed{false};
    std::atomic<bool> alignedDepthFed{false};
};

struct FeedSettings {
    // The cameras whose pictures the image filter reads, in order; the
    // replay's own list (the image filter may fill it), so referenced.
    const std::vector<int> *cameraIndices = nullptr;
    bool useStereo = true;
    bool useFrameSets = false;
    bool useInputFrameSets = false;
    // Cameras that calibration.json describes; -1 when unknown. A stereo
    // frame needs two.
    int calibratedCameras = -1;
};

class RecordFeeder {
public:
    // `now` gives the monotonic wall time of latency stamps; `latency` and
    // `replayStats` may be null (no measurement). All must outlive this.
    RecordFeeder(ReplayEngine &engine, FeedSettings settings, FeedFlags &flags, std::function<double()> now,
        LatencyQueue *latency, util::TimingStats *replayStats);
    ~RecordFeeder();

    // Feeds the record. Frames carry the frames-fed counter as their tag
    // when tagWithCounter is set, else the record's frame number.
    void feed(const odometry::InputRecord &record, bool tagWithCounter);

    // Frame records fed so far, plus 1.
    int framesFed() const { return framesFedCounter; }

private:
    void feedFrames(const odometry::InputRecord &record, int tag);
    void feedTrackerFrameSet(const odometry::InputRecord &record, int tag);
    void feedInputFrameSet(const odometry::InputRecord &record, int tag);
    void feedByRow(const odometry::InputRecord &record, int tag);

    ReplayEngine &engine;
    FeedSettings settings;
    FeedFlags &flags;
    std::function<double()> now;
    LatencyQueue *latency;
    util::TimingStats *replayStats;
    int framesFedCounter = 1;
    double lastGyroWallTime = -1.0;
    // Reused for every frame record on the useFrameSets route.
    std::unique_ptr<tracker::FrameSet> frameSet;
    // Scratch lists of the conversions.
    std::vector<std::vector<velmora::MonocularFeature>> features;
    std::vector<velmora::InputFrame> inputFrames;
    std::vector<velmora::InputFreakFeatures> freakLists;
};

#endif
