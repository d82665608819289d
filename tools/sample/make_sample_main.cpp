// velmora-make-sample FOLDER [--mono | --rgbd] [--flight | --loop | --april-tags] [--png | --lossless] [--duration=SECONDS] [--seed=N] [--noise-seed=N]
// velmora-make-sample FOLDER --device [--resolution=400p|800p] [--truth] [--loop] [--png] [--duration=SECONDS] ...
//
// Writes the synthetic sample recording (see sample_recording.hpp) into
// FOLDER, which must not exist yet. Exit status 0 when the recording is
// complete, 1 on an error or an interruption (nothing is left behind), 2 on
// bad usage.
//
// The recording runs in a child process with a process group of its own: an
// interrupt from the terminal (sent to the whole foreground group) reaches
// only this process, which asks the child to stop. The ffmpeg encoders that
// the engine starts belong to the child's group, so they never see the
// interrupt half-way through a file or through the engine's check that ffmpeg
// runs; the child finishes the frame in hand, closes the engine and removes
// the partial recording.

#include "sample/device_capture.hpp"
#include "sample/sample_recording.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <type_traits>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted = true;
}

const char *const kUsage =
    "usage: velmora-make-sample FOLDER [--mono | --rgbd] [--flight | --loop | --april-tags] [--png | --lossless] [--duration=SECONDS] [--seed=N] [--noise-seed=N]\n"
    "       velmora-make-sample FOLDER --device [--resolution=400p|800p] [--truth] [--loop] [--png] [--duration=SECONDS] ...\n"
    "Renders a textured room seen by a stereo pair (one camera with --mono) at 20 fps,\n"
    "at rest for the first 2 s, with a simulated 200 Hz IMU, and records it with\n"
    "ground truth into FOLDER (default duration 20 s, seed 1).\n"
    "--rgbd: the first camera's picture with the depth it sees (16-bit millimetres, as a depth\n"
    "camera gives it) instead of both pictures of the stereo pair.\n"
    "--flight: a drone instead, resting on the floor for 2 s with its rotors running,\n"
    "then taking off and flying through the room at up to 1.5 m/s and 1.5 rad/s, with\n"
    "textureless stretches, large IMU biases and rotor vibration (default duration 80 s).\n"
    "--loop: laps of a 12 m circuit around the room at 0.5 m/s, after 2 s at rest,\n"
    "returning to the start view each lap, for loop closure (default duration 60 s).\n"
    "--april-tags: three AprilTags (tag36h11, 0.9 m) on the room's walls, and beside the\n"
    "recording april_tags.json, the marker file with their poses in the ground truth's world.\n"
    "--png: the pictures as numbered 8-bit grey PNG files (frames1/, frames2/) instead\n"
    "of video files (an RGB-D sample's depth stays a lossless video).\n"
    "--lossless: the videos in the lossless FFV1 codec instead of x264, which decode to\n"
    "the same pictures on every machine.\n"
    "--noise-seed=N: other sensor noise (IMU and pictures) in the same room on the same path\n"
    "(default: the noise follows --seed).\n"
    "--device: the room as a stereo depth camera sees it (board \"OAK-D-S2\"): a distorted,\n"
    "factory-calibrated mono pair 7.5 cm apart at --resolution=400p (640 x 400, default)\n"
    "or 800p (1280 x 800), a 400 Hz IMU where the board puts it, and beside the recording\n"
    "color/ (the colour camera's RGB PNG files) and device_calibration.json (the device's\n"
    "own calibration); not with --mono or --flight.\n"
    "--truth (with --device): also depth/ (16-bit PNG files of the left camera's true depth\n"
    "in millimetres) and truth_calibration.json (all three cameras).\n";

int usageError(const std::string &message) {
    std::cerr << "velmora-make-sample: " << message << "\n" << kUsage;
    return 2;
}

// The number after "--name=", or false when the argument is not that option.
template <typename T>
bool numberOption(const std::string &argument, const std::string &name, T &value, bool &bad) {
    const std::string prefix = "--" + name + "=";
    if (argument.rfind(prefix, 0) != 0) return false;
    const std::string text = argument.substr(prefix.size());
    try {
        size_t used = 0;
        const double number = std::stod(text, &used);
        bad = used != text.size() || !(number > 0) || (std::is_integral<T>::value && number != double(T(number)));
        value = T(number);
    } catch (const std::exception &) {
        bad = true;
    }
    return true;
}

int record(const std::string &folder, const sample::SampleOptions &options) {
    try {
        if (!sample::writeSampleRecording(folder, options, [] { return interrupted.load(); }, &std::cerr)) {
            std::cerr << "velmora-make-sample: interrupted; nothing was left in " << folder << "\n";
            return 1;
        }
    } catch (const std::exception &error) {
        std::cerr << "velmora-make-sample: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "velmora-make-sample: sample recording written to " << folder << "\n";
    return 0;
}

// Waits for the recording process, passing an interruption on to it once, and
// returns its exit status (1 when it did not exit normally). Polls, so that an
// interruption at any moment is seen within a twentieth of a second.
int waitForRecorder(pid_t recorder) {
    bool passedOn = false;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(recorder, &status, WNOHANG);
        if (done == recorder) break;
        if (done < 0 && errno != EINTR) return 1;
        if (interrupted && !passedOn) {
            kill(recorder, SIGTERM);
            passedOn = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
    sample::SampleOptions options;
    std::string folder;
    bool durationGiven = false;
    bool resolutionGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool bad = false;
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (argument == "--mono") {
            options.stereo = false;
        } else if (argument == "--rgbd") {
            options.rgbd = true;
        } else if (argument == "--flight") {
            options.flight = true;
        } else if (argument == "--loop") {
            options.loop = true;
        } else if (argument == "--april-tags") {
            options.aprilTags = true;
        } else if (argument == "--png") {
            options.png = true;
        } else if (argument == "--lossless") {
            options.lossless = true;
        } else if (argument == "--device") {
            options.device = true;
        } else if (argument == "--truth") {
            options.truth = true;
        } else if (argument.rfind("--resolution=", 0) == 0) {
            options.deviceResolution = argument.substr(std::string("--resolution=").size());
            if (!sample::isDeviceResolution(options.deviceResolution)) {
                return usageError("unknown resolution in " + argument + " (400p or 800p)");
            }
            resolutionGiven = true;
        } else if (numberOption(argument, "duration", options.duration, bad)) {
            if (bad) return usageError("bad value in " + argument);
            durationGiven = true;
        } else if (numberOption(argument, "seed", options.seed, bad)) {
            if (bad) return usageError("bad value in " + argument);
        } else if (std::uint32_t noiseSeed = 0; numberOption(argument, "noise-seed", noiseSeed, bad)) {
            if (bad) return usageError("bad value in " + argument);
            options.noiseSeed = noiseSeed;
        } else if (!argument.empty() && argument[0] == '-') {
            return usageError("unknown option " + argument);
        } else if (folder.empty()) {
            folder = argument;
        } else {
            return usageError("more than one folder given");
        }
    }
    if (folder.empty()) return usageError("no folder given");
    if (options.flight && options.loop) return usageError("--flight and --loop exclude each other");
    if (options.aprilTags && (options.flight || options.loop || options.device)) {
        return usageError("--april-tags is for the room sample, not with --flight, --loop or --device");
    }
    if (options.png && options.lossless) return usageError("--png and --lossless exclude each other");
    if (options.rgbd && !options.stereo) return usageError("--mono and --rgbd exclude each other");
    if (options.rgbd && options.device) return usageError("--rgbd and --device exclude each other");
    if (options.device && !options.stereo) return usageError("--device and --mono exclude each other");
    if (options.device && options.flight) return usageError("--device and --flight exclude each other");
    if (!options.device && (resolutionGiven || options.truth)) return usageError("--resolution and --truth need --device");
    if (options.flight && !durationGiven) options.duration = sample::kFlightDuration;
    if (options.loop && !durationGiven) options.duration = sample::kLoopDuration;

    // The handlers are in place before the fork, so the recording process
    // has them from its first instruction.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const pid_t recorder = fork();
    if (recorder < 0) return record(folder, options);
    if (recorder == 0) {
        setpgid(0, 0);
        // A parent that dies without passing on a stop still stops the recording.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) interrupted = true;
        std::exit(record(folder, options));
    }
    setpgid(recorder, recorder);
    return waitForRecorder(recorder);
}
