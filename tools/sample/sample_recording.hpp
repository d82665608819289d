#ifndef VELMORA_TOOLS_SAMPLE_SAMPLE_RECORDING_HPP
#define VELMORA_TOOLS_SAMPLE_SAMPLE_RECORDING_HPP

// A synthetic sample recording, made the way a user records a run: the
// rendered textured room seen by a stereo pair (or one camera) and a
// simulated IMU with EuRoC-like noise are pushed into an engine that only
// records, with the true IMU pose of every frame as a "groundTruth" line.
// The flight sample is the harder clip of synthetic/flight_clip.hpp instead:
// a drone resting on the floor, taking off and flying through the room, with
// textureless stretches, large IMU biases and rotor vibration. The loop
// sample walks laps of the closed circuit of synthetic/loop_trajectory.hpp
// through a room whose panels stand clear of it, coming back to its start
// view every 12 m, for loop closure.
//
// The RGB-D sample records the first camera's grey picture with the depth it
// sees, as a depth camera gives it, instead of both pictures of the pair
// (the calibration keeps the pair, as a depth camera's does).
//
// The recording is written into a temporary folder beside the destination
// and renamed to it once complete, so the destination either holds a whole
// recording or does not exist.

#include "synthetic/scene_renderer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sample {

struct SampleOptions {
    bool stereo = true;
    // The first camera's picture with its depth instead of both pictures of
    // the stereo pair (stereo is then not read): the renderer's depth of
    // every pixel, 16-bit millimetres registered to the grey picture, as the
    // recording stores depth.
    bool rgbd = false;
    // The flight clip instead of the hand-held room; its rest on the floor
    // lasts restDuration.
    bool flight = false;
    // The loop circuit instead of the hand-held room (not with flight); it
    // rests for restDuration, then walks its laps.
    bool loop = false;
    double duration = 20.0;    // seconds of recording (kFlightDuration suits a flight)
    double frameRate = 20.0;   // frames per second
    double restDuration = 2.0; // seconds at rest before the motion starts
    std::uint32_t seed = 1;
    // Seeds the sensor noise alone (IMU noise and picture noise) when set:
    // the same room and path as `seed` gives, recorded again with other
    // noise. Unset, the noise follows `seed`.
    std::optional<std::uint32_t> noiseSeed;
    int width = 640;
    int height = 400;
    double focalLength = 380.0; // pixels
    double baseline = 0.11;     // metres between the two cameras
    double imageNoiseStd = 2.0; // grey levels
    double imuRate = 200.0;     // samples per second
    // Worker threads that render frames ahead of the engine.
    int renderThreads = 4;
    // The pictures as numbered 8-bit grey PNG files, one folder per camera
    // (frames1/, frames2/), instead of one video file per camera: the
    // lossless kind of recording a dataset converted from image files is.
    // An RGB-D sample's depth stays a video (lossless, 16 bits).
    bool png = false;
    // The videos in the lossless FFV1 codec instead of x264 (not with png):
    // pictures that decode to the same bytes on every machine. x264's own
    // choices depend on the processor's vector instructions, so its lossy
    // videos differ slightly from one machine to another.
    bool lossless = false;
    // The device capture (sample/device_capture.hpp) instead of the plain
    // stereo pair: the depth camera's distorted, not quite parallel mono
    // pair at deviceResolution ("400p" or "800p"), its IMU mounted as the
    // "OAK-D-S2" board table says, and beside the recording color/ (the
    // colour camera's RGB PNG files) and device_calibration.json. Not with
    // mono or flight. Its IMU runs at kDeviceImuRate, whatever imuRate says.
    bool device = false;
    std::string deviceResolution = "400p";
    // With device: also depth/ (16-bit PNG files of the left camera's true
    // depth, millimetres, 0 for none) and truth_calibration.json (the
    // calibration.json form of the left, right and colour cameras).
    bool truth = false;
    // Three AprilTags (family tag36h11) on the room's walls in view of the
    // hand-held path, and beside the recording kAprilTagFileName, the marker
    // file with their poses in the ground truth's z-up world. Only for the
    // room: not with flight, loop or device.
    bool aprilTags = false;
};

// The marker file of a sample with aprilTags, in the recording folder.
constexpr const char *kAprilTagFileName = "april_tags.json";

// The IMU rate of a device capture, samples per second.
constexpr double kDeviceImuRate = 400.0;

// The default length of a flight sample, seconds.
constexpr double kFlightDuration = 80.0;
// The default length of a loop sample, seconds: two laps and a bit.
constexpr double kLoopDuration = 60.0;

// The marker file's text for the tags of a sample with aprilTags (a JSON
// array of markers with "id", "size", "family" and "tagToWorld").
std::string sampleAprilTagFile();

// The calibration.json and configuration texts of the sample's rig.
std::string sampleCalibrationJson(const SampleOptions &options);
std::string sampleConfigurationYaml(const SampleOptions &options);

// What the sample is rendered from, for checks against the truth: the rig's
// cameras (the depth of an RGB-D sample is that of the first), the path of
// the IMU and the room, in the renderer's world (y down).
std::vector<velmora_test::RigCamera> sampleRig(const SampleOptions &options);
velmora_test::Trajectory sampleTrajectory(const SampleOptions &options);
velmora_test::SceneOptions sampleScene(const SampleOptions &options);

// Writes the sample recording to `folder`, which must not exist yet (its
// parent is created when missing). `cancelled` is polled between frames:
// when it returns true the partial recording is removed and false is
// returned. Progress lines go to `progress` when it is not null. Failures
// (an existing destination, a folder that cannot be made, both flight and
// loop asked for, a mono or flight device capture, an unknown device
// resolution, AprilTags outside the room sample, an engine error) are
// exceptions, after the partial recording has been removed.
bool writeSampleRecording(const std::string &folder, const SampleOptions &options,
    const std::function<bool()> &cancelled = {}, std::ostream *progress = nullptr);

} // namespace sample

#endif
