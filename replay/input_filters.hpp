#ifndef VELMORA_REPLAY_INPUT_FILTERS_HPP
#define VELMORA_REPLAY_INPUT_FILTERS_HPP

// The input filters between the recording reader and the replay loop. Each
// pulls the next record from the filter before it (its upstream) and passes
// it on, changed, blanked or not at all; the first `false` from upstream ends
// the input (only the repeat filter goes on). A blanked record has every part
// absent, time 0 and frame number and trigger tag -1: it flows on and feeds
// nothing. Filters keep their counters when the reader is rewound.
//
// Every filter runs on the thread that reads records. None changes a picture
// in place: an altered image replaces the record's image, so images that an
// input keeps (a preloaded video's frames) are never changed.
//
// The replay builds the chain in this order, each filter over the previous
// one: repeat (count not 1), read images (always), consecutive check (count
// 1), frame stride, IMU subsampling, pause, skip, frame limit, intensity
// matching of camera 0, then of camera 1; filters of precomputed features
// follow them. The GNSS-pause and occlusion filters are put at the head on
// demand.

#include "odometry/input_record.hpp"
#include "replay/skip_ledger.hpp"
#include "replay/video_setup.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {

// A filter that can be switched on and off while the replay runs.
class InputFilterToggle : public InputFilter {
public:
    // Flips the state (off at first) and returns the new one.
    virtual bool toggle() = 0;
};

// While on, records lose their GNSS and pose parts.
class InputFilterGnssPause : public InputFilterToggle {};

// While on, every image is scaled to 5 % of its values (saturated).
class InputFilterSimulatedOcclusion : public InputFilterToggle {};

} // namespace odometry

using InputFilterPtr = std::shared_ptr<odometry::InputFilter>;

// Repeats the input: at the end the upstream is rewound and read again, its
// times shifted to start 0.1 ms after the last time passed and its feature
// ids shifted above every id passed so far. Trigger tags become -1 (the
// outputs of a repeated input are not the ones asked for). repeatCount 0 or
// less repeats until the replay stops.
InputFilterPtr createFilterRepeatInput(InputFilterPtr upstream, int repeatCount);

// Turns frame records into records with camera images, read from the video
// inputs of `cameraIndices` (the replay's list, which this filter fills with
// every frame entry's camera when it is empty and images are read: a
// recording without video). Each entry's picture is the one at its position
// in the camera's stream: the entry's "pictureIndex" when the line gives it,
// else the one after the camera's previous picture. A record whose frame
// number restarts at 0 rewinds the videos. Without reading images
// (readImages off, or no video), frame entries get the cameras' sizes
// instead. A frame that cannot be read (the recording stored no picture for
// it, the stream lacks it, it is damaged, the stream ends before it or cannot
// be read at all, an unknown format for a missing picture) drops the
// record's frames and images and sets its frame number to -1; its other
// parts pass. Skipped frames are reported per camera and reason as one
// warning naming their frame numbers ("Skipping frames 21-119 of camera 0
// (99 frame records): their pictures are missing from data.mkv."), at the
// latest ten seconds after the first and at the end of the input, and into
// the ledger when one is given. Reasons besides those above: the stream lost
// pictures that its time stamps do not place (see video_input.hpp), and the
// recording has no stream file for the camera.
// rotateSecondCamera turns camera 1's images by 180 degrees. A listed camera
// without a video input or camera info: std::out_of_range "invalid map<K, T>
// key" from `next`.
InputFilterPtr createFilterReadImages(InputFilterPtr upstream, std::vector<int> *cameraIndices,
    VideoSetup videoSetup, bool readImages, bool rotateSecondCamera, std::shared_ptr<SkipLedger> ledger = nullptr);

// Warns about frame numbers that do not follow each other ("First frame
// number is <n>.", "Frame metadata indices are not consecutive: <expected>
// -> <n>", "missing / duplicate / out-of-order frame <n>"); passes every
// record unchanged.
InputFilterPtr createFilterConsecutiveCheck(InputFilterPtr upstream);

// Keeps the frames (and images) of frame numbers that are multiples of
// stride. stride must be at least 1 (std::invalid_argument).
InputFilterPtr createFilterFrameSub(InputFilterPtr upstream, int stride);

// Keeps the 1st, (n+1)-th, (2n+1)-th, ... accelerometer and gyroscope sample,
// counted per sensor. n must be at least 1 (std::invalid_argument).
InputFilterPtr createFilterImuSub(InputFilterPtr upstream, int n);

// Drops parts of records during intervals measured from the first frame
// record's time. The text holds groups separated by ":", each a kind and
// pairs of start and end times in seconds separated by "," (end "end": open):
// "frames,10,20:gyro,5,end". Kinds: "all" (the whole record; an open "all"
// interval ends the input), "imu", "acc", "gyro", "frames", "gnss" or "gps",
// "lidar", "external" or "externalPose", "jsonl" (reference-pose lines),
// "features". Groups with an even token count or an unknown kind, and pairs
// ending before they start, are warned about and skipped; a time that is not
// a number throws std::invalid_argument (std::out_of_range when too large)
// from here.
InputFilterPtr createFilterPauseData(InputFilterPtr upstream, const std::string &text);

// Blanks every record until the first frame record at least `seconds` after
// the first frame record.
InputFilterPtr createFilterSkipUntil(InputFilterPtr upstream, double seconds);

// Ends the input at the frame record after the first `limit` ones.
InputFilterPtr createFilterMaxFrames(InputFilterPtr upstream, std::int64_t limit);

// Camera 0 (secondCamera false): image 0 becomes 8-bit grey and is matched in
// mean and standard deviation, blended by factor, to the previous matched
// image (the first one is its own reference). Camera 1: when a record has
// images of cameras 0 and 1 only, both become grey and image 1 is matched
// fully to image 0. Images that are not 8-bit pass unchanged.
InputFilterPtr createFilterMatchIntensities(InputFilterPtr upstream, bool secondCamera, double factor);

std::shared_ptr<odometry::InputFilterGnssPause> createInputFilterGnssPause(InputFilterPtr upstream);
std::shared_ptr<odometry::InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    InputFilterPtr upstream);

#endif
