// velmora-replay FOLDER [-o PATH] [-key=value ...]
//
// Replays a recording folder into a fresh engine through the public replay,
// writes every output as a JSON line when asked, and prints a summary with
// the trajectory error against the recording's ground truth when it has one.
//
// Exit status: 0 when the whole recording was replayed, 1 when the
// recording, an option file or the replay fails (with the error's text), 2
// on bad usage, 3 when the recording is damaged or cut short: the replay
// went on without what it could not read (lines of data.jsonl, frame records
// whose pictures are missing, damaged or cannot be matched to them), and
// the summary, printed first, says what was skipped and why.

#include "replay/tool/replay_summary.hpp"

#include "api/internal_api.hpp"
#include "odometry/slam_report.hpp"
#include "replay/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The recording is damaged or cut short: replayed without what could not be
// read.
constexpr int kIncompleteRecording = 3;

const char *const kUsageLine = "usage: velmora-replay FOLDER [-o PATH] [--speed=X] [-key=value ...]\n";
const char *const kUsage =
    "\n"
    "Replays the recording in FOLDER (data.jsonl, calibration.json, vio_config.yaml and\n"
    "one video or PNG folder per camera) through a fresh engine and prints a summary;\n"
    "with \"groundTruth\" lines in the recording, the summary gives the absolute\n"
    "trajectory error (ATE) of the TRACKING outputs.\n"
    "\n"
    "  -o PATH, -o=PATH        write each output as a JSON line to PATH (outside FOLDER)\n"
    "  --speed=X               play at X times the recording's pace (default: as fast as\n"
    "                          the engine goes)\n"
    "  --options-file=PATH     read developer options from a JSON file such as\n"
    "                          {\"maxFrames\": \"100\"} (nothing is read from the working\n"
    "                          directory unless named)\n"
    "  -h, --help              print this text and the options below\n"
    "  -KEY=VALUE              a developer option below, or any engine parameter\n"
    "                          (codegen/parameter_definitions, without the namespace,\n"
    "                          e.g. -useStereo=false); these override vio_config.yaml\n"
    "\n"
    "The program has no windows: display and visualisation options are refused.\n"
    "\n"
    "Exit status: 0 when the whole recording was replayed; 3 when it is damaged or\n"
    "cut short and parts were skipped (the summary says which and why); 1 when the\n"
    "replay fails; 2 on bad usage.\n"
    "\n";

// Developer options the program acts on, in listing order; the others are
// refused (see refusal).
const char *const kHonouredOptions[] = {"outputPath", "calibrationPath", "logLevel", "targetFrameWidthUpsample",
    "maxFrames", "useFrameSets", "useInputFrameSets"};

// Options the replay reads without the program doing anything with them
// (openvx is refused by the replay itself, with its own message).
const char *const kQuietOptions[] = {"openvx"};

const CommandLineOptionInfo *optionRow(const std::string &key) {
    for (const CommandLineOptionInfo &row : commandLineOptionTable) {
        if (row.name == key || (!row.alias.empty() && row.alias == key)) return &row;
    }
    return nullptr;
}

template <std::size_t N>
bool listed(const char *const (&names)[N], const std::string &name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Why the program refuses a developer option given as `key` (name or
// alias), or empty when it takes it (engine parameters included).
std::string refusal(const std::string &key) {
    const CommandLineOptionInfo *row = optionRow(key);
    if (!row || listed(kHonouredOptions, row->name)) return "";
    if (listed(kQuietOptions, row->name)) return "";
    const std::string &name = row->name;
    const bool windowed = name.rfind("display", 0) == 0 || name.rfind("visualize", 0) == 0 ||
                          name.rfind("window", 0) == 0 || name == "stepMode" || name == "showGrid" ||
                          name == "frameSize" || name == "theme" || name == "guiJumpFilterAlpha" ||
                          name == "full3dAlign";
    if (windowed) return "velmora-replay has no windows: -" + key + " is not supported";
    return "velmora-replay does not use -" + key + " (" + name + ")";
}

// The developer options the program takes, as "-name, -alias  help [default]"
// rows aligned on the help text.
void printOptionListing(std::ostream &out) {
    std::vector<std::pair<std::string, const CommandLineOptionInfo *>> rows;
    std::size_t width = 0;
    for (const char *name : kHonouredOptions) {
        const CommandLineOptionInfo *row = optionRow(name);
        if (!row) continue;
        std::string keys = "-" + row->name;
        if (!row->alias.empty()) keys += ", -" + row->alias;
        width = std::max(width, keys.size());
        rows.emplace_back(keys, row);
    }
    out << "Developer options:\n";
    for (const auto &[keys, row] : rows) {
        // The table's text for -o speaks of options this program lacks.
        const std::string help = row->name == "outputPath" ? "write each output as a JSON line to PATH" : row->help;
        out << "  " << keys << std::string(width - keys.size() + 2, ' ') << help << " [" << row->defaultText
            << "]\n";
    }
    out << "\n";
}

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

// Options whose value may also follow as the next argument ("-o PATH").
bool takesValue(const std::string &key) {
    return key == "o" || key == "outputPath" || key == "speed" || key == "options-file";
}

// Whether `next` can be the value of `key` given as a separate argument:
// not an option, except a negative speed.
bool valueFor(const std::string &key, const char *next) {
    if (next[0] == '\0') return false;
    if (next[0] != '-') return true;
    if (key != "speed") return false;
    char *end = nullptr;
    std::strtod(next, &end);
    return *end == '\0';
}

Arguments parseArguments(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const std::string key = keyOf(argument, value);
        if (takesValue(key) && argument.find('=') == std::string::npos) {
            if (i + 1 >= argc || !valueFor(key, argv[i + 1])) {
                const char *what = key == "speed" ? "X" : "PATH";
                throw Usage(argument + " needs a " + (key == "speed" ? "number" : "path") + ": " + argument + " " +
                            what + " or " + argument + "=" + what);
            }
            value = argv[++i];
            argument += "=" + value;
        }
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
        } else if (!key.empty()) {
            if (takesValue(key) && value.empty()) throw Usage("-" + key + " needs a path");
            const std::string refused = refusal(key);
            if (!refused.empty()) throw Usage(refused);
            arguments.developer.push_back(argument);
        } else if (!argument.empty() && argument[0] == '-') {
            // A lone "-" or "--": the replay's parser names it.
            arguments.developer.push_back(argument);
        } else if (arguments.folder.empty()) {
            arguments.folder = argument;
        } else {
            throw Usage("one recording folder at a time (got \"" + arguments.folder + "\" and \"" + argument +
                        "\"); options take their value after \"=\", as in -maxFrames=100");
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
        if (!arguments.optionsFile.empty()) {
            std::ifstream file(arguments.optionsFile);
            const nlohmann::json options = nlohmann::json::parse(file);
            for (const auto &entry : options.items()) {
                const std::string refused = refusal(entry.key());
                if (!refused.empty()) throw std::runtime_error(refused);
            }
        }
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
    std::shared_ptr<const slam::SlamReport> slamReport;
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
        // Taken now: the engine is gone once the records end, and SLAM's
        // counts of the map it saves are final only then.
        if (internal->getCommandLineParameters()->parameters.slam.useSlam) {
            if (const auto *engine = dynamic_cast<const api::InternalAPI *>(internal->getVio())) {
                slamReport = engine->getSlamReport();
            }
        }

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
    replay_tool::ReplaySummary summary = collector.finish(arguments.folder, wallSeconds,
        groundTruth == tracks.poses.end() ? std::vector<velmora::Pose>() : groundTruth->second);
    summary.report = replay->getReport();
    if (slamReport) summary.slam = slamReport->getCounts();
    replay_tool::printSummary(std::cout, summary);
    if (outputFile.is_open()) {
        outputFile.close();
        if (outputFailed || !outputFile) {
            std::cerr << "velmora-replay: writing " << outputPath << " failed\n";
            return 1;
        }
        std::cout << "outputs written to: " << outputPath << "\n";
    }
    if (!summary.report.complete()) {
        std::cout.flush();
        std::cerr << "velmora-replay: " << arguments.folder
                  << " was not replayed completely: it is damaged or cut short (see the summary)\n";
        return kIncompleteRecording;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Arguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const Usage &error) {
        const std::string text = error.what();
        // Texts that name the program already need no prefix.
        std::cerr << (text.rfind("velmora-replay ", 0) == 0 ? "" : "velmora-replay: ") << text << "\n"
                  << kUsageLine << "Run velmora-replay -h for the options.\n";
        return 2;
    }
    if (arguments.help) {
        std::cout << kUsageLine << kUsage;
        printOptionListing(std::cout);
        return 0;
    }
    return run(arguments);
}
