// velmora-replay FOLDER [-key=value ...]
//
// Replays a recording folder into a fresh engine through the public replay,
// writes every output as a JSON line when asked, and prints a summary with
// the trajectory error against the recording's ground truth when it has one.
//
// Exit status: 0 on success, 1 when the recording, an option file or the
// replay fails (with the error's text), 2 on bad usage.

#include "replay/tool/replay_summary.hpp"

#include "replay/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char *const kUsageLine = "usage: velmora-replay FOLDER [-key=value ...]\n";
const char *const kUsage =
    "\n"
    "Replays the recording in FOLDER (data.jsonl, calibration.json, vio_config.yaml and\n"
    "one video or PNG folder per camera) through a fresh engine and prints a summary;\n"
    "with \"groundTruth\" lines in the recording, the summary gives the absolute\n"
    "trajectory error (ATE) of the TRACKING outputs.\n"
    "\n"
    "  -o=PATH              write each output as a JSON line to PATH (outside FOLDER)\n"
    "  --speed=X            play at X times the recording's pace (default: as fast as\n"
    "                       the engine goes)\n"
    "  --options-file=PATH  read developer options from a JSON file such as\n"
    "                       {\"maxFrames\": \"100\"} (nothing is read from the working\n"
    "                       directory unless named)\n"
    "  -h, --help           print this text and the options below\n"
    "  -KEY=VALUE           a developer option below, or any engine parameter\n"
    "\n";

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Arguments {
    std::string folder;
    double speed = -1.0;
    std::string optionsFile;
    bool help = false;
    // Program name first, then every argument for the replay's parameters.
    std::vector<std::string> developer = {"velmora-replay"};
};

// The key of "-key=value" (any number of leading dashes), or empty for an
// argument that is not an option.
std::string keyOf(const std::string &argument, std::string &value) {
    const size_t start = argument.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) return "";
    const size_t equals = argument.find('=', start);
    value = equals == std::string::npos ? "" : argument.substr(equals + 1);
    return argument.substr(start, equals == std::string::npos ? std::string::npos : equals - start);
}

Arguments parseArguments(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        const std::string key = keyOf(argument, value);
        if (key == "h" || key == "help") {
            arguments.help = true;
        } else if (key == "speed") {
            try {
                size_t used = 0;
                arguments.speed = std::stod(value, &used);
                if (used != value.size()) throw std::invalid_argument(value);
            } catch (const std::exception &) {
                throw Usage("--speed needs a number, not \"" + value + "\"");
            }
        } else if (key == "options-file") {
            if (value.empty()) throw Usage("--options-file needs a path");
            arguments.optionsFile = value;
        } else if (!argument.empty() && argument[0] == '-') {
            arguments.developer.push_back(argument);
        } else if (arguments.folder.empty()) {
            arguments.folder = argument;
        } else {
            throw Usage("one recording folder at a time (got \"" + arguments.folder + "\" and \"" + argument + "\")");
        }
    }
    if (!arguments.help && arguments.folder.empty()) throw Usage("no recording folder given");
    return arguments;
}

std::vector<char *> argumentVector(std::vector<std::string> &arguments) {
    std::vector<char *> vector;
    for (std::string &argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    return vector;
}

// Whether `path` lies in `folder` or below it (both resolved through links).
bool insideFolder(const std::string &path, const std::string &folder) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error).parent_path();
    const std::filesystem::path recording = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), error);
    if (error) return false;
    for (std::filesystem::path p = parent; !p.empty(); p = p.parent_path()) {
        if (p == recording) return true;
        if (p == p.root_path()) break;
    }
    return false;
}

int run(const Arguments &arguments) {
    // The developer options as the replay will settle them: the option file,
    // then the arguments. The file is checked first so that its errors are
    // told apart from those of the command line.
    std::shared_ptr<CommandLineParameters> fromFile;
    try {
        fromFile = std::make_shared<CommandLineParameters>(0, nullptr, true, arguments.optionsFile);
    } catch (const std::exception &error) {
        std::cerr << "velmora-replay: " << arguments.optionsFile << ": " << error.what() << "\n"
                  << "(a developer-option file holds one JSON object of option names and text values, "
                     "such as {\"maxFrames\": \"100\"})\n";
        return 1;
    }
    std::vector<std::string> developer = arguments.developer;
    std::vector<char *> developerArgv = argumentVector(developer);
    const int developerArgc = static_cast<int>(developer.size());
    std::string outputPath;
    try {
        CommandLineParameters settled = *fromFile;
        settled.parseArguments(developerArgc, developerArgv.data(), true);
        outputPath = settled.options.outputPath;
    } catch (const std::exception &error) {
        std::cerr << "velmora-replay: " << error.what() << "\n" << kUsageLine << "Run velmora-replay -h for the options.\n";
        return 2;
    }

    if (!outputPath.empty() && insideFolder(outputPath, arguments.folder)) {
        // Truncating it could destroy the very recording being read.
        std::cerr << "velmora-replay: -o names " << outputPath << ", inside the recording folder; write it elsewhere\n"
                  << kUsageLine;
        return 2;
    }
    std::ofstream outputFile;
    if (!outputPath.empty()) {
        outputFile.open(outputPath, std::ios::out | std::ios::trunc);
        if (!outputFile) {
            std::cerr << "velmora-replay: cannot write " << outputPath << "\n";
            return 1;
        }
    }

    replay_tool::SummaryCollector collector;
    std::mutex outputMutex;
    bool outputFailed = false;
    std::unique_ptr<velmora::Replay> replay;
    InternalReplay *internal = nullptr;
    double wallSeconds = 0;
    try {
        velmora::Replay::Builder builder = velmora::Replay::builder(arguments.folder, velmora::Vio::builder());
        ReplayBuilderData *data = dynamic_cast<ReplayBuilderData *>(builder.getData().get());
        if (!data) throw std::logic_error("the replay builder carries no developer settings");
        data->commandLineParameters = fromFile;
        data->argc = developerArgc;
        data->argv = developerArgv.data();
        replay = builder.build();
        internal = dynamic_cast<InternalReplay *>(replay.get());
        if (!internal) throw std::logic_error("the replay offers no per-record callback");

        replay->setPlaybackSpeed(arguments.speed);
        replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
            collector.addOutput(*output);
            if (!outputFile.is_open()) return;
            std::lock_guard<std::mutex> lock(outputMutex);
            outputFile << output->asJson() << '\n';
            if (!outputFile) outputFailed = true;
        });
        internal->setAuxiliaryCallback([&](const odometry::InputRecord &record, double) {
            if (record.frames) collector.addFrame(record.time);
        });
        const auto start = std::chrono::steady_clock::now();
        replay->runReplay();
        wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const std::exception &error) {
        std::cerr << "velmora-replay: " << arguments.folder << ": " << error.what() << "\n";
        return 1;
    }

    InternalReplay::ReferenceTracks tracks;
    try {
        tracks = internal->readReferenceTracks();
    } catch (const std::exception &error) {
        std::cerr << "velmora-replay: the ground truth of " << arguments.folder << " cannot be read: " << error.what()
                  << "\n";
        return 1;
    }
    const auto groundTruth = tracks.poses.find(1);
    const replay_tool::ReplaySummary summary = collector.finish(arguments.folder, wallSeconds,
        groundTruth == tracks.poses.end() ? std::vector<velmora::Pose>() : groundTruth->second);
    replay_tool::printSummary(std::cout, summary);
    if (outputFile.is_open()) {
        outputFile.close();
        if (outputFailed || !outputFile) {
            std::cerr << "velmora-replay: writing " << outputPath << " failed\n";
            return 1;
        }
        std::cout << "outputs written to: " << outputPath << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Arguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const Usage &error) {
        std::cerr << "velmora-replay: " << error.what() << "\n" << kUsageLine << "Run velmora-replay -h for the options.\n";
        return 2;
    }
    if (arguments.help) {
        std::cout << kUsageLine << kUsage;
        printCommandLineOptionListing(std::cout);
        return 0;
    }
    return run(arguments);
}
