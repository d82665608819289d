// velmora-make-sample FOLDER [--mono] [--duration=SECONDS] [--seed=N]
//
// Writes the synthetic sample recording (see sample_recording.hpp) into
// FOLDER, which must not exist yet. Exit status 0 when the recording is
// complete, 1 on an error or an interruption (nothing is left behind), 2 on
// bad usage.

#include "sample/sample_recording.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted = true;
}

const char *const kUsage =
    "usage: velmora-make-sample FOLDER [--mono] [--duration=SECONDS] [--seed=N]\n"
    "Renders a textured room seen by a stereo pair (one camera with --mono) at 20 fps,\n"
    "at rest for the first 2 s, with a simulated 200 Hz IMU, and records it with\n"
    "ground truth into FOLDER (default duration 20 s, seed 1).\n";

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

} // namespace

int main(int argc, char **argv) {
    sample::SampleOptions options;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool bad = false;
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (argument == "--mono") {
            options.stereo = false;
        } else if (numberOption(argument, "duration", options.duration, bad) ||
                   numberOption(argument, "seed", options.seed, bad)) {
            if (bad) return usageError("bad value in " + argument);
        } else if (!argument.empty() && argument[0] == '-') {
            return usageError("unknown option " + argument);
        } else if (folder.empty()) {
            folder = argument;
        } else {
            return usageError("more than one folder given");
        }
    }
    if (folder.empty()) return usageError("no folder given");

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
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
