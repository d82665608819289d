// The engine as a whole: what build creates and starts, how outputs of the
// odometry reach the caller and the recording, the control and recording
// operations, glCleanup and teardown.

#include <velmora/vio.hpp>

#include "api/builder_data.hpp"
#include "api/engine_recorder.hpp"
#include "api/engine_setup.hpp"
#include "api/internal_api.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/vio_builder.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/control.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/odometry_output.hpp"
#include "output_collector.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_engine {

namespace {

namespace fs = std::filesystem;
using velmora::Vio;

// The tests compare the recorded calibration with this text byte for byte, and one test strips its
// last character to append a lidar list, so it must end with the closing brace of the outer
// object.
const std::string kRig = R"({"cameras":[
    {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":240,"imageWidth":640}]})";

// IMU-only odometry, so that triggers give outputs without camera frames;
// full queues make the producer wait instead of dropping outputs.
const std::string kImuOnly = "useVisualUpdate: false\ndropOldestOutputs: false\n";

// A file that cannot be opened gives an empty string and no error. threadNames relies on this,
// since a thread may end between the directory listing and the read.
std::string readFile(const fs::path &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses one JSON document per line and throws on a line that is cut short, so the callers destroy
// the engine first, which finishes the file. A missing file gives an empty list.
std::vector<nlohmann::json> readRecording(const fs::path &folder) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(folder / "data.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Thread names of this process, counted. Threads name themselves once they
// run, so counts are awaited rather than read once.
std::map<std::string, int> threadNames() {
    // Linux has one directory per thread under /proc/self/task, and its comm file holds the
    // thread's name followed by a newline, which is removed so that names compare equal. A thread
    // that has just ended may be counted under the empty name, which no test looks up.
    std::map<std::string, int> names;
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) {
        std::string name = readFile(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        ++names[name];
    }
    return names;
}

// Scans the threads anew on each call, so two calls in a row may differ while threads start or
// end.
int threadsNamed(const std::string &name) {
    const std::map<std::string, int> names = threadNames();
    const auto found = names.find(name);
    return found == names.end() ? 0 : found->second;
}

// Polls every millisecond for up to ten seconds until the count is exactly the wanted one. Too
// many threads therefore fail just like too few, after the full wait.
bool waitForThreadCount(const std::string &name, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadsNamed(name) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The cast to a reference throws std::bad_cast if the engine does not implement the internal
// interface. The result refers to the engine itself and must not be used after the engine is
// destroyed.
api::InternalAPI &internal(Vio &vio) {
    return dynamic_cast<api::InternalAPI &>(vio);
}

using velmora_test::OutputCollector;

// A still device at 200 Hz from `start` for `seconds`, with a trigger every
// `triggerInterval` samples tagged 1, 2, ...; returns the trigger times.
std::vector<double> feedStillImu(Vio &vio, double start, double seconds, int triggerInterval) {
    // The end of the interval is left out: 0.5 s from 0 gives 100 samples, the last at 0.495, so a
    // following call can start at 0.5 without repeating a stamp. Tests use such a second call to
    // push the last trigger through.
    std::vector<double> triggerTimes;
    const int samples = static_cast<int>(seconds * 200);
    for (int i = 0; i < samples; ++i) {
        // Computed from the index instead of summed up, so rounding errors do not grow along the
        // stream.
        const double t = start + i / 200.0;
        vio.addGyro(t, {0, 0, 0});
        vio.addAcc(t, {0, 0, 9.81});
        // An interval of zero means no triggers, and testing it first also avoids a modulo by
        // zero. The first sample never gets a trigger: 1 s at an interval of 20 has 200 samples
        // and triggers at 20, 40, ... 180, which makes 9, not 10.
        if (triggerInterval > 0 && i > 0 && i % triggerInterval == 0) {
            triggerTimes.push_back(t);
            // The time was pushed just before, so the size is already the 1-based tag, and the
            // output with tag k belongs to element k - 1 of the returned list.
            vio.addTrigger(t, static_cast<int>(triggerTimes.size()));
        }
    }
    return triggerTimes;
}

TEST(Engine, BuildStartsTheThreadsOfItsComponentsAndDestructionJoinsThem) {
    struct Case {
        const char *name;
        std::string configuration;
        bool recordingOnly;
        std::map<std::string, int> threads;
    };
    // The map lists the threads each configuration adds. A watched name that is absent from it
    // must not gain a thread, so the case with separate output threads also checks that no
    // "allOutput" thread starts.
    const Case cases[] = {
        {"defaults", "", false, {{"allOutput", 1}, {"vio", 1}}},
        {"separate output threads", "separateOutputThreads: true\n", false,
            {{"vioOutput", 1}, {"mapperOutput", 1}, {"vio", 1}}},
        {"odometry in the input calls", "vioThread: false\n", false, {{"allOutput", 1}}},
        {"recording only: no odometry", "", true, {{"allOutput", 1}}},
    };
    const std::vector<std::string> watched = {"allOutput", "vioOutput", "mapperOutput", "vio"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> before;
        // Counts are taken as differences from this state, so threads of the same name that
        // already run in the test process do not disturb the check.
        for (const std::string &name : watched) before[name] = threadsNamed(name);
        Vio::Builder builder = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(c.configuration);
        if (c.recordingOnly) {
            builder.setRecordingFolder(velmora_test::scratchFolder() + "/threads").setRecordingOnly(true);
        }
        std::unique_ptr<Vio> vio = builder.build();
        for (const std::string &name : watched) {
            const auto expected = c.threads.find(name);
            const int added = expected == c.threads.end() ? 0 : expected->second;
            // Waiting is needed here because a new thread carries its own name only once it has
            // begun to run.
            EXPECT_TRUE(waitForThreadCount(name, before[name] + added)) << name << ": " << threadsNamed(name);
        }
        vio.reset();
        // Joined: gone at once.
        for (const std::string &name : watched) EXPECT_EQ(threadsNamed(name), before[name]) << name;
    }
}

TEST(Engine, ComponentsThatRefuseTheirSettingsLeaveNothingRunning) {
    struct Case {
        const char *name;
        std::string configuration;
        std::string error;
        // Cases that give no fourth value use the plain rig; only the lidar case needs another
        // calibration.
        std::string calibration = kRig;
    };
    // The rig with a lidar that has no scan grid to take normals from.
    const std::string withLivox = kRig.substr(0, kRig.size() - 1) +
        R"(,"lidars":[{"model":"Livox MID-70","imuToLidar":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
    // Each entry gives one component a setting it must reject while the engine is being built. The
    // error is a part of the expected text; "stoi" is what the standard library's number parser
    // reports for a processor list that is not numeric.
    const Case cases[] = {
        {"empty output queue", "outputQueueSize: 0\n", "outputQueueSize must be at least 1"},
        {"empty mapping output queue", "mapperOutputQueueSize: 0\n", "mapperOutputQueueSize must be at least 1"},
        {"auto exposure", "aeEnabled: true\naeStride: 0\n", "Auto-exposure: aeStride must be > 0"},
        {"processor list of the vio thread", "cpuAffinity: first\n", "stoi"},
        {"lidar normals", "useLidar: true\npointCloudNormalsEnabled: true\n",
            "Point cloud normal computation only supported for HESAI lidar.", withLivox},
    };
    const int before = threadsNamed("allOutput");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Vio::builder().setCalibrationJSON(c.calibration).setConfigurationYAML(c.configuration).build();
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument &e) {
            // Only std::invalid_argument is caught, so an exception of another type also fails the
            // test.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // No waiting here: when build throws, an output thread that had been started must already
        // be joined. The "vio" count is compared with zero, which assumes that no other engine is
        // alive in the process.
        EXPECT_EQ(threadsNamed("allOutput"), before);
        EXPECT_EQ(threadsNamed("vio"), 0);
    }
}

TEST(Engine, TheImageLibraryUsesNoMoreThreadsThanTheTrackerMay) {
    // The thread count of OpenCV is a setting of the whole process. It is raised to 4 so that the
    // engine's limit of 1 is visible, and put back at the end so that later tests see the earlier
    // value.
    const int previous = cv::getNumThreads();
    cv::setNumThreads(4);
    {
        std::unique_ptr<Vio> vio =
            Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML("imageProcessingThreads: 1\n").build();
        EXPECT_EQ(cv::getNumThreads(), 1);
    }
    cv::setNumThreads(previous);
}

TEST(Engine, OdometryOutputsReachTheCallbackInOrderAndStayTheCallersOwn) {
    OutputCollector collector;
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
    int thrown = 0;
    Vio::OutputCallback collect = collector.callback();
    // A callback that throws now and then ends nothing: delivery goes on.
    vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        // The output is collected before the throw, so the outputs whose callback fails are still
        // counted below.
        collect(output);
        if (output->tag % 250 == 0) {
            // A plain int is enough: the output thread writes it, and the test reads it after
            // vio.reset() has joined that thread.
            ++thrown;
            throw std::runtime_error("caller's own failure");
        }
    });
    testing::internal::CaptureStderr();
    // Six seconds at 200 Hz are 1200 samples, and all but the first carry a trigger, so 1199
    // outputs are expected. The callback throws at tags 250, 500, 750 and 1000, four times in all.
    const std::vector<double> triggers = feedStillImu(*vio, 100.0, 6.0, 1);
    // The last trigger is processed once a later IMU sample arrives.
    feedStillImu(*vio, 106.0, 0.1, 0);
    ASSERT_TRUE(collector.waitFor(triggers.size()));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The engine goes before the outputs are examined, so the checks below also show that outputs
    // held by the caller outlive it.
    vio.reset();

    // Every output kept: more than a pool would hold, none changed later.
    const std::vector<std::shared_ptr<const velmora::VioOutput>> outputs = collector.taken();
    ASSERT_EQ(outputs.size(), triggers.size());
    ASSERT_GT(outputs.size(), 1000u);
    // All outputs are held at the same time, so two equal addresses could only mean that one
    // object was delivered twice, for example after being reused.
    std::set<const velmora::VioOutput *> distinct;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i]->tag, static_cast<int>(i + 1));
        EXPECT_DOUBLE_EQ(outputs[i]->pose.time, triggers[i]);
        distinct.insert(outputs[i].get());
    }
    EXPECT_EQ(distinct.size(), outputs.size());
    EXPECT_EQ(thrown, static_cast<int>(outputs.size() / 250));
    EXPECT_NE(warnings.find("caller's own failure"), std::string::npos) << warnings;
}

TEST(Engine, RecordingFolderHoldsTheCopiesBeforeBuildReturnsThenInputsAndOutputs) {
    const std::string yaml = kImuOnly + "maxTracks: 100\n";
    const std::string json = R"({"maxTracks": "100"})";
    struct Case {
        const char *name;
        std::string yaml;
        std::string json;
        bool recordingOnly;
    };
    // Between them the cases cover both configuration formats, each with the other left empty, and
    // an engine with and without odometry.
    const Case cases[] = {
        {"YAML, processing", yaml, "", false},
        {"JSON, recording only", "", json, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(velmora_test::scratchFolder()) / "recording" / c.name;
        // A file left by an earlier run would upset the checks below that a configuration copy
        // does not exist.
        fs::remove_all(folder);
        OutputCollector collector;
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(kRig)
                                       .setConfigurationYAML(c.yaml)
                                       .setConfigurationJSON(c.json)
                                       .setRecordingFolder(folder.string())
                                       .setRecordingOnly(c.recordingOnly)
                                       .build();
        // Checked before any input is given, so the copies must be written by build itself. Each
        // copy is the caller's text plus one newline.
        EXPECT_EQ(readFile(folder / "calibration.json"), kRig + "\n");
        EXPECT_EQ(fs::exists(folder / "vio_config.yaml"), !c.yaml.empty());
        EXPECT_EQ(fs::exists(folder / "configuration.json"), !c.json.empty());
        if (!c.yaml.empty()) {
            EXPECT_EQ(readFile(folder / "vio_config.yaml"), c.yaml + "\n");
        }
        if (!c.json.empty()) {
            EXPECT_EQ(readFile(folder / "configuration.json"), c.json + "\n");
        }

        vio->setOutputCallback(collector.callback());
        // One second at an interval of 20 gives 200 samples and 9 triggers. The next call adds 20
        // samples without triggers, which makes 220 of each sensor and lets the last trigger come
        // due.
        const std::vector<double> triggers = feedStillImu(*vio, 10.0, 1.0, 20);
        feedStillImu(*vio, 11.0, 0.1, 0);
        // A recording-only engine makes no outputs, so waiting for them could only end in a
        // timeout.
        if (!c.recordingOnly) {
            ASSERT_TRUE(collector.waitFor(triggers.size()));
        }
        // Destroying the engine completes the recording; data.jsonl must not be parsed before
        // this.
        vio.reset();

        std::size_t accelerometer = 0, gyroscope = 0, outputLines = 0;
        std::vector<nlohmann::json> triggerLines;
        for (const nlohmann::json &line : readRecording(folder)) {
            if (line.contains("sensor")) {
                const std::string type = line["sensor"]["type"];
                // The comparison adds 1 or 0. Lines are told apart by the key they contain:
                // "sensor" for samples, "trigger" for triggers and "status" for outputs.
                accelerometer += type == "accelerometer";
                gyroscope += type == "gyroscope";
            }
            if (line.contains("trigger")) triggerLines.push_back(line);
            if (line.contains("status")) ++outputLines;
        }
        EXPECT_EQ(accelerometer, 220u);
        EXPECT_EQ(gyroscope, 220u);
        ASSERT_EQ(triggerLines.size(), triggers.size());
        // Compares the whole line, so an additional field would fail as well. The first trigger is
        // sample 20, at 10.1 s with tag 1.
        EXPECT_EQ(triggerLines[0], nlohmann::json({{"time", triggers[0]}, {"trigger", {{"tag", 1}}}}));
        // Every output assembled is recorded; recording-only makes none.
        EXPECT_EQ(outputLines, c.recordingOnly ? 0u : triggers.size());
        EXPECT_EQ(collector.taken().size(), c.recordingOnly ? 0u : triggers.size());
    }
}

TEST(Engine, RefusesWhatWouldNeedTheSlamStageBeforeWritingAnything) {
    struct Case {
        const char *name;
        // The builder's setters can be called on a const object, so a function that takes a const
        // reference can still change the settings that build() uses afterwards.
        std::function<void(const Vio::Builder &)> configure;
        std::string error; // empty: builds
    };
    const Case cases[] = {
        {"mapper callback",
            [](const Vio::Builder &b) { b.setMapperCallback([](std::shared_ptr<const velmora::mapping::MapperOutput>) {}); },
            ""},
        {"useSlam", [](const Vio::Builder &b) { b.setConfigurationYAML("useSlam: true\n"); }, ""},
        // The trail must hold a candidate until its result is due.
        {"useSlam with too short a trail", [](const Vio::Builder &b) {
             // The sum 8 + 4 + 1 is 13 and equality is refused too, so with these delays a trail
             // of 14 is the shortest that passes this check.
             b.setConfigurationYAML("useSlam: true\ncameraTrailLength: 13\n");
         }, "Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
            "slam.waitForResultsFrames (4) + 1"},
        {"useSlam with a map to load but no fixedMap", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\nmapLoadPath: some.bin\n");
         }, "mapLoadPath requires: -fixedMap"},
        {"SLAM feedback without map-point updates", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\nslamFeedback: true\nslamFeedbackIterations: 0\n");
         }, "slamFeedbackIterations must be at least 1 (it is 0)"},
        {"useSlam while only recording", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\n").setRecordingOnly(true);
         }, ""},
        // The next-generation back end's estimator comes from outside this
        // build; it is refused first, with or without SLAM.
        {"useNextGenBackEnd", [](const Vio::Builder &b) { b.setConfigurationYAML("useNextGenBackEnd: true\n"); },
            "Not built with support"},
        {"useNextGenBackEnd with useSlam", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useNextGenBackEnd: true\nuseSlam: true\n");
         }, "Not built with support"},
        {"useNextGenBackEnd while only recording", [](const Vio::Builder &b) {
             // The same setting is refused above when the engine is to process; while only
             // recording no back end is needed, so the build must succeed.
             b.setConfigurationYAML("useNextGenBackEnd: true\n").setRecordingOnly(true);
         }, ""},
        // Dense reconstruction switches that would otherwise do nothing.
        {"denseReconstruction with useSlam", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\ndenseReconstruction: true\nmeshTextures: true\nmeshOutputPath: m.obj\n");
         }, ""},
        {"denseReconstruction with a mapper callback", [](const Vio::Builder &b) {
             // Without useSlam this would be refused, as a later case shows; the mapper callback
             // alone is enough to make the setting valid.
             b.setConfigurationYAML("denseReconstruction: true\n")
                 .setMapperCallback([](std::shared_ptr<const velmora::mapping::MapperOutput>) {});
         }, ""},
        {"denseReconstruction without useSlam", [](const Vio::Builder &b) {
             b.setConfigurationYAML("denseReconstruction: true\n");
         }, "denseReconstruction meshes the SLAM map: set useSlam"},
        {"meshTextures without denseReconstruction", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\nmeshTextures: true\n");
         }, "meshTextures textures the dense reconstruction's mesh: set denseReconstruction"},
        // Lidar clouds are coloured only by intensity, and texturing needs
        // coloured clouds.
        {"meshTextures with uncoloured lidar clouds", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\ndenseReconstruction: true\nmeshTextures: true\nuseLidar: true\n");
         }, "meshTextures needs coloured key-frame point clouds, which lidar clouds are only with "
            "lidarIntensityColors: set lidarIntensityColors"},
        {"meshTextures with lidar clouds coloured by intensity", [](const Vio::Builder &b) {
             b.setConfigurationYAML(
                 "useSlam: true\ndenseReconstruction: true\nmeshTextures: true\nuseLidar: true\nlidarIntensityColors: true\n");
         }, ""},
        {"meshOutputPath without denseReconstruction", [](const Vio::Builder &b) {
             b.setConfigurationYAML("useSlam: true\nmeshOutputPath: m.obj\n");
         }, "meshOutputPath is where the dense reconstruction writes its mesh: set denseReconstruction"},
        {"denseReconstruction without useSlam while only recording", [](const Vio::Builder &b) {
             // Recording alone lifts the demand for useSlam, just as it lifts the refusal of the
             // next-generation back end.
             b.setConfigurationYAML("denseReconstruction: true\n").setRecordingOnly(true);
         }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(velmora_test::scratchFolder()) / "refused" / c.name;
        const Vio::Builder builder = Vio::builder().setCalibrationJSON(kRig).setRecordingFolder(folder.string());
        c.configure(builder);
        if (c.error.empty()) {
            // The engine is a temporary that ends with this statement, so the next check looks at
            // what it left on disk.
            EXPECT_NE(builder.build(), nullptr);
            EXPECT_TRUE(fs::exists(folder / "calibration.json"));
        } else {
            try {
                builder.build();
                ADD_FAILURE() << "built";
            } catch (const std::invalid_argument &e) {
                // rfind with start position 0 matches only at the beginning, so the error must
                // start with the expected text but may go on after it.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            // Not even the folder may exist: the settings have to be checked before the recording
            // is set up.
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

TEST(Engine, ARecordingFolderWithoutTheRecorderIsAClearError) {
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "no recorder";
    fs::remove_all(folder);
    const Vio::Builder builder = Vio::builder().setCalibrationJSON(kRig).setRecordingFolder(folder.string());
    try {
        // The second argument supplies the recorder. Passing null while a recording folder is set
        // must give a std::runtime_error, not an engine that silently records nothing.
        api::buildEngine(builder, nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("built without the recorder"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(folder));
    // The public build hands the engine the recorder.
    EXPECT_NE(builder.build(), nullptr);
    // The data file is there although the engine received no input at all.
    EXPECT_TRUE(fs::exists(folder / "data.jsonl"));
}

TEST(Engine, RecordsFramesWithoutProcessingThemAndCallersLines) {
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "record frames";
    std::unique_ptr<Vio> vio =
        Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML("recordRawStreams: true\n")
            .setRecordingFolder(folder.string()).build();
    api::InternalAPI &engine = internal(*vio);
    std::unique_ptr<velmora::Bitmap> left = velmora::Bitmap::create(4, 2, velmora::ColorFormat::GRAY);
    std::unique_ptr<velmora::Bitmap> right = velmora::Bitmap::create(4, 2, velmora::ColorFormat::GRAY);
    // The secondary focal length is not used without a secondary bitmap.
    engine.recordFramesWithFocalLengths(1.5, 99.0, 500, 0, velmora::ColorFormat::GRAY, 7, left.get(), nullptr);
    // The values are the focal lengths in x and y, then the principal point. Each camera has its
    // own focal lengths, so the check for 311 below would notice if the primary parameters were
    // written for the secondary camera.
    util::CameraParameters leftParameters{300, 301, 2, 1};
    util::CameraParameters rightParameters{310, 311, 2, 1};
    engine.recordFrames(2.5, 99.0, &leftParameters, &rightParameters, velmora::ColorFormat::GRAY, 7, left.get(),
        right.get());
    // The two forms, text and JSON object, must end up in the recording as equal kinds of line and
    // in the order of the calls.
    engine.recordJsonString(R"({"note":"caller"})");
    engine.recordJson({{"note", 2}});
    vio.reset();

    const std::vector<nlohmann::json> lines = readRecording(folder);
    std::vector<nlohmann::json> frames;
    std::vector<nlohmann::json> notes;
    for (const nlohmann::json &line : lines) {
        if (line.contains("frames")) frames.push_back(line);
        if (line.contains("note")) notes.push_back(line);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["time"], 1.5);
    ASSERT_EQ(frames[0]["frames"].size(), 1u);
    EXPECT_EQ(frames[0]["frames"][0]["width"], 4);
    EXPECT_EQ(frames[0]["frames"][0]["height"], 2);
    // The single focal length given is written for both axes, and the principal point, which this
    // call cannot state, is written as -1.
    EXPECT_EQ(frames[0]["frames"][0]["cameraParameters"],
        nlohmann::json({{"focalLengthX", 500.0}, {"focalLengthY", 500.0}, {"principalPointX", -1.0},
            {"principalPointY", -1.0}}));
    EXPECT_EQ(frames[1]["time"], 2.5);
    ASSERT_EQ(frames[1]["frames"].size(), 2u);
    EXPECT_EQ(frames[1]["frames"][1]["cameraParameters"]["focalLengthY"], 311.0);
    EXPECT_EQ(notes, (std::vector<nlohmann::json>{{{"note", "caller"}}, {{"note", 2}}}));
}

// The engine calls publishOutputPose while the test thread may call seen(), so both take the
// mutex, and seen() returns a copy that stays valid after the lock is released.
class RecordingObserver : public odometry::DebugObserver {
public:
    void publishOutputPose(double time, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(time);
    }
    std::vector<double> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    std::mutex mutex;
    std::vector<double> times;
};

TEST(Engine, ControlOperationsReachTheOdometryOrDoNothingWithoutIt) {
    // Declared outside the blocks so that it outlives the engines: debugAPI holds a plain pointer
    // to it.
    RecordingObserver observer;
    odometry::DebugAPI debugAPI;
    debugAPI.observer = &observer;
    {
        // Without a recording folder the recording lines go nowhere.
        OutputCollector collector;
        std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
        api::InternalAPI &engine = internal(*vio);
        engine.recordJson({{"note", 1}});
        engine.recordJsonString("{}");
        // Connected before the first sample, because the observer is later expected to have seen
        // every trigger time, the first included.
        engine.connectDebugAPI(debugAPI);
        engine.lockBiases();
        engine.conditionOnLastPose();
        vio->setOutputCallback(collector.callback());
        const std::vector<double> triggers = feedStillImu(*vio, 0.0, 0.5, 10);
        feedStillImu(*vio, 0.5, 0.1, 0);
        ASSERT_TRUE(collector.waitFor(triggers.size()));
        // The times are compared exactly, so the trigger stamps must come through the odometry
        // unrounded and in order, with no pose published in between.
        EXPECT_EQ(observer.seen(), triggers);
        // Two calls must return the same object, so callers can keep the reference while the
        // engine lives.
        EXPECT_EQ(&engine.getGnssConverter(), &engine.getGnssConverter());
    }
    {
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(kRig)
                                       .setRecordingFolder(velmora_test::scratchFolder() + "/control")
                                       .setRecordingOnly(true)
                                       .build();
        // Connecting debug hooks to an engine without odometry is allowed and does nothing,
        // whereas conditionOnLastPose on such an engine ends the process, as the death tests below
        // show.
        internal(*vio).connectDebugAPI(debugAPI);
    }
}

TEST(Engine, AfterGlCleanupNothingMoreIsDeliveredAndTheEngineGoesQuietly) {
    // Both collectors are declared before the engine and so are destroyed after it, which keeps
    // the callbacks' targets alive during teardown.
    OutputCollector later;
    OutputCollector collector;
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
    vio->setOutputCallback(collector.callback());
    const std::vector<double> triggers = feedStillImu(*vio, 0.0, 0.5, 10);
    feedStillImu(*vio, 0.5, 0.1, 0);
    ASSERT_TRUE(collector.waitFor(triggers.size()));
    internal(*vio).glCleanup();
    // A second cleanup must have no effect. Input and commands after cleanup are fatal, but
    // replacing the callback is still allowed.
    internal(*vio).glCleanup();
    // Still allowed, and nothing arrives any more.
    vio->setOutputCallback(later.callback());
    vio.reset();
    // The counts are compared after destruction, so an output delivered late, during teardown,
    // would be noticed too.
    EXPECT_EQ(collector.taken().size(), triggers.size());
    EXPECT_TRUE(later.taken().empty());
}

// A still device's outputs at every sample; its step at `failAt` throws.
class FailingBackEnd : public odometry::BackEnd {
public:
    explicit FailingBackEnd(double failAt) : failAt(failAt) {}
    void lockBiases() override {}
    void conditionOnLastPose() override {}
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string getDebugStatus() const override { return ""; }
    int processSyncedSample(odometry::SyncedSample &sample, odometry::Output &out) override {
        // The stamp is compared exactly, so failAt must be a value that the feed really produces;
        // sample 200 has 200 / 200.0, which is exactly 1.0. The throw comes before the assignment,
        // so the time stays that of the previous sample.
        if (sample.imu.time == failAt) throw std::out_of_range("invalid vector subscript");
        time = sample.imu.time;
        out.label = 1;
        return 1;
    }
    void addPoseSample(const odometry::SampleSync::PoseSample &) override {}
    void computeOutput(double, odometry::Output &, bool) override {}
    void setInitialPose(const Eigen::Vector3d &, const Eigen::Vector4d &) override {}
    // Reports false until the first sample is processed, because the time starts at -1.
    bool getTime(double &t) const override {
        t = time;
        return time >= 0;
    }
    double getTimeShift() const override { return 0; }
    Eigen::Vector3d getLastGoodPosition() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
    Eigen::MatrixXd copyCovariance() const override { return Eigen::MatrixXd(); }
    int getTrackStateStart() const override { return 0; }
    void copyOutputState(Eigen::VectorXd &, Eigen::MatrixXd &) const override {}

private:
    const double failAt;
    double time = -1;
};

// An exception of the odometry on the engine's "vio" thread reaches the
// caller from the next input call, with its own type and text; the engine
// goes on delivering outputs.
TEST(Engine, AnExceptionOnTheVioThreadReachesTheCallerAtTheNextInput) {
    // The settings are prepared by hand instead of through the builder, so that the factory which
    // makes the odometry can be replaced before the engine exists.
    api::BuilderData settings;
    settings.calibrationJson = kRig;
    // Every IMU step gives an output; none is dropped for want of frames.
    settings.configurationYaml =
        "useVisualUpdate: false\noutputAlways: true\nimuQueueBeforeFirstFrame: -1\ndropOldestOutputs: false\n";
    api::EngineSetup setup = api::prepareEngineSetup(settings);
    // The test is about passing an exception from one thread to another, so it makes sense only
    // when the odometry has its own thread.
    ASSERT_TRUE(setup.debugParameters.parameters.odometry.vioThread);
    setup.controlFactory = [](const odometry::Parameters &parameters,
                               const odometry::Control::OutputCallback &callback, odometry::SlamFactory *) {
        // The real control, with its thread and queues, is kept. The last argument receives the
        // back end it would have used, lets it be destroyed and returns the failing one, so the
        // exception takes the same path as one from the real odometry.
        return odometry::Control::create(parameters, callback, [](std::unique_ptr<odometry::BackEnd>) {
            return std::unique_ptr<odometry::BackEnd>(std::make_unique<FailingBackEnd>(1.0));
        });
    };
    OutputCollector collector;
    auto vio = std::make_unique<api::InternalAPIImplementation>(std::move(setup));
    vio->setOutputCallback(collector.callback());
    // The failing step (of the 224 the samples up to 1.2 s allow) is passed
    // without the caller's help; the next inputs that reach the
    // synchroniser report it, once.
    feedStillImu(*vio, 0.0, 1.2, 0);
    // Of the 224 possible steps one throws and gives no output, which leaves 223. Reaching that
    // number shows that the steps after the failure were processed before any exception was handed
    // to the caller.
    ASSERT_TRUE(collector.waitFor(223));
    int reported = 0;
    // Each sample has its own try block, so the loop goes on after the exception and would count a
    // second report. The stamps continue where the first feed stopped, at 1.2 s.
    for (int i = 0; i < 100; ++i) {
        try {
            vio->addGyro(1.2 + i / 200.0, {0, 0, 0});
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
            ++reported;
        }
    }
    EXPECT_EQ(reported, 1);
    feedStillImu(*vio, 1.7, 0.5, 0);
    // Well above the 223 from before, so outputs must still be made after the error was reported.
    ASSERT_TRUE(collector.waitFor(400));
}

// One gyroscope sample stamped 1e9 s used to become the stream's last time,
// after which every sample was refused and no output came again.
TEST(Engine, AFarAheadImuStampDoesNotStopTheOutputs) {
    OutputCollector collector;
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
    vio->setOutputCallback(collector.callback());
    // A failed ASSERT inside the lambda leaves only the lambda; the check of the log below runs
    // all the same.
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        feedStillImu(*vio, 0.0, 0.5, 0);
        // Sent between two ordinary feeds: the first half second sets the time of the stream, and
        // the samples from 0.5 s on must be accepted as if this one had not been sent.
        vio->addGyro(1e9, {0, 0, 0});
        const std::vector<double> triggers = feedStillImu(*vio, 0.5, 1.0, 20);
        feedStillImu(*vio, 1.5, 0.1, 0);
        ASSERT_TRUE(collector.waitFor(triggers.size()));
        // One second at an interval of 20 gives 9 triggers, so the last output must have tag 9;
        // none was lost after the stray stamp.
        EXPECT_EQ(collector.taken().back()->tag, static_cast<int>(triggers.size()));
        vio.reset();
    });
    EXPECT_NE(output.err.find("Ignoring gyroscope sample at 1000000000.000000 s: too far ahead"), std::string::npos)
        << output.err;
}

// A frame size other than the first is refused on both input routes, as is
// an empty frame: exceptions of the input call, after which the engine takes
// frames of its size as before. (Other sizes used to end the process on the
// "vio" thread.)
TEST(Engine, FramesOfAnotherSizeAreRefusedOnBothInputRoutes) {
    // Unlike kRig this calibration states no image width, so the size that later frames are held
    // to is that of the first frame, 320 by 240.
    const std::string monoRig = R"({"cameras":[
        {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
         "focalLengthX":200,"focalLengthY":200}]})";
    cv::Mat small(240, 320, CV_8UC1), large(480, 640, CV_8UC1);
    cv::randu(small, 0, 255);
    cv::randu(large, 0, 255);
    for (const char *route : {"useDirectImageInput: true\n", "useDirectImageInput: false\n"}) {
        SCOPED_TRACE(route);
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(monoRig)
                                       .setConfigurationYAML(std::string("useStereo: false\n") + route)
                                       .build();
        // Atomic, so that it counts correctly whichever thread the engine calls back on.
        std::atomic<int> handedOver{0};
        internal(*vio).setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet>) { ++handedOver; });
        for (int k = 0; k < 6; ++k) {
            const double t = 0.1 * k;
            feedStillImu(*vio, t, 0.1, 0);
            // By now two frames of 320 by 240 were accepted. Step 2 offers one of another size and
            // one of width zero, and both must throw out of the input call itself.
            if (k == 2) {
                EXPECT_THROW(vio->addMonoFrame(t, 640, 480, large.data, velmora::ColorFormat::GRAY, k),
                    std::invalid_argument);
                EXPECT_THROW(vio->addMonoFrame(t, 0, 240, small.data, velmora::ColorFormat::GRAY, k),
                    std::invalid_argument);
            } else {
                vio->addMonoFrame(t, 320, 240, small.data, velmora::ColorFormat::GRAY, k);
            }
        }
        // Five of the six steps hand over a frame. The refused frames of step 2 must not reach the
        // callback, and the steps after it must work as before.
        EXPECT_EQ(handedOver.load(), 5);
        // handedOver is declared after the engine and would be destroyed before it, so the engine
        // is ended first, while the callback can still use the counter.
        vio.reset();
    }
}

// Destroying an engine whose blocking output queue is full and whose
// callback is slow waits for the callback already running, not for every
// output the odometry still makes: those are dropped, counted in one warning.
TEST(Engine, DestructionWaitsForNoMoreThanTheRunningCallback) {
    // IMU-only odometry gives an output at every trigger; the triggers of the
    // steps before tracking started all come due in one step.
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
    std::atomic<bool> destroying{false};
    std::atomic<int> delivered{0};
    std::atomic<int> startedWhileDestroying{0};
    vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) {
        if (destroying) ++startedWhileDestroying;
        // Makes the callback slower than the odometry, so the output queue fills up and, as
        // kImuOnly forbids dropping, the producer has to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++delivered;
    });
    // Three seconds are 600 samples and 599 triggers, far more than the 40 deliveries waited for
    // below, so many outputs are still due when the engine is destroyed.
    feedStillImu(*vio, 0.0, 3.0, 1);
    while (delivered < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string err = velmora_test::captureOutput([&] {
        // Set before the reset, so a callback that starts from here on is counted.
        destroying = true;
        vio.reset();
    }).err;
    // One is allowed, because a callback may begin between setting the flag and the moment the
    // engine stops delivery.
    EXPECT_LE(startedWhileDestroying.load(), 1);
    const std::size_t at = err.find("Velmora WARN: Output delivery stopped with the engine: ");
    ASSERT_NE(at, std::string::npos) << err;
    // stoi reads the digits right after the prefix and stops at the first other character, which
    // gives the number of dropped outputs.
    EXPECT_GT(std::stoi(err.substr(at + std::strlen("Velmora WARN: Output delivery stopped with the engine: "))), 100)
        << err;
}

TEST(EngineDeathTest, UsageErrorsEndTheProcessWithTheirMessage) {
    // In this style the child process runs the test program anew up to the statement under test
    // instead of continuing from a plain fork, which matters because the engines start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto build = [](bool recordingOnly) {
        Vio::Builder builder = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly);
        if (recordingOnly) {
            builder.setRecordingFolder(velmora_test::scratchFolder() + "/death").setRecordingOnly(true);
        }
        return builder.build();
    };
    // The engine is returned as a temporary, which lives to the end of the full expression in each
    // case, long enough for the call made on it.
    const auto cleaned = [&] {
        std::unique_ptr<Vio> vio = build(false);
        internal(*vio).glCleanup();
        return vio;
    };
    util::CameraParameters parameters;
    std::unique_ptr<velmora::Bitmap> bitmap = velmora::Bitmap::create(4, 2, velmora::ColorFormat::GRAY);
    const struct {
        const char *name;
        // Each engine is created inside this function, so it is built in the child process that is
        // meant to die, not in the test process.
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {"input after glCleanup", [&] { cleaned()->addAcc(1.0, {0, 0, 9.81}); }, "input after GL cleanup"},
        {"trigger after glCleanup", [&] { cleaned()->addTrigger(1.0, 1); }, "input after GL cleanup"},
        {"command after glCleanup", [&] { internal(*cleaned()).lockBiases(); }, "lockBiases after GL cleanup"},
        {"debug hooks after glCleanup",
            [&] {
                odometry::DebugAPI debugAPI;
                internal(*cleaned()).connectDebugAPI(debugAPI);
            },
            "connectDebugAPI after GL cleanup"},
        {"command while only recording", [&] { internal(*build(true)).conditionOnLastPose(); },
            "conditionOnLastPose: a recording-only engine has no odometry"},
        {"frames without a recording",
            [&] { internal(*build(false)).recordFrames(0, 0, &parameters, nullptr, velmora::ColorFormat::GRAY, 0, bitmap.get(), nullptr); },
            "recordFrames: the engine has no recording folder"},
        {"frames without intrinsics",
            [&] { internal(*build(true)).recordFrames(0, 0, nullptr, nullptr, velmora::ColorFormat::GRAY, 0, bitmap.get(), nullptr); },
            "recordFrames: the primary camera parameters are missing"},
        {"pair without a primary bitmap",
            [&] { internal(*build(true)).recordFrames(0, 0, &parameters, &parameters, velmora::ColorFormat::GRAY, 0, nullptr, bitmap.get()); },
            "recordFrames: a secondary bitmap needs a primary one"},
        {"pair without secondary intrinsics",
            [&] { internal(*build(true)).recordFrames(0, 0, &parameters, nullptr, velmora::ColorFormat::GRAY, 0, bitmap.get(), bitmap.get()); },
            "recordFrames: the secondary camera parameters are missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The message is used as a regular expression and may appear anywhere in the child's error
        // output. A call that returns normally fails the check as well.
        EXPECT_DEATH(c.call(), std::string("Velmora ERROR: ") + c.message);
    }
}

TEST(EngineDeathTest, GlCleanupOrDestructionInsideAnOutputCallbackIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The action receives the owning pointer by reference, so that it can also destroy the engine
    // from within the engine's own callback.
    const auto insideCallback = [](const std::function<void(std::unique_ptr<Vio> &)> &action) {
        std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
        std::mutex mutex;
        std::condition_variable done;
        vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) { action(vio); });
        feedStillImu(*vio, 0.0, 0.5, 10);
        // The action ends the process on the output thread.
        std::unique_lock<std::mutex> lock(mutex);
        // Nothing notifies the condition. The wait only keeps the engine alive while the output
        // thread reaches the callback; if the action were allowed, the function would return in
        // the end and the death check would fail.
        done.wait_for(lock, std::chrono::seconds(30));
    };
    EXPECT_DEATH(insideCallback([](std::unique_ptr<Vio> &vio) { internal(*vio).glCleanup(); }),
        "Velmora ERROR: glCleanup inside an output callback");
    // Destruction joins the output thread, and here that is the thread doing the destroying, so it
    // could never finish; the engine must end with a message instead.
    EXPECT_DEATH(insideCallback([](std::unique_ptr<Vio> &vio) { vio.reset(); }),
        "Velmora ERROR: Destroying the engine inside an output callback");
}

// Waiting for the delivery of outputs would wait for the callback's own
// thread.
TEST(EngineDeathTest, WaitingForOutputDeliveryInsideAnOutputCallbackIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(kRig).setConfigurationYAML(kImuOnly).build();
            vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) {
                // The call has a limit of one second, yet it must not simply time out and return:
                // asking from this thread is a usage error that ends the process.
                internal(*vio).waitForOutputDelivery(std::chrono::seconds(1));
            });
            feedStillImu(*vio, 0.0, 0.5, 10);
            // The wait ends the process on the output thread.
            std::mutex mutex;
            std::condition_variable done;
            std::unique_lock<std::mutex> lock(mutex);
            done.wait_for(lock, std::chrono::seconds(30));
        },
        "Velmora ERROR: Waiting for output delivery inside an output callback");
}

} // namespace

} // namespace test_engine
