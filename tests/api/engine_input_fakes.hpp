/*
 * Runs inputs through a real engine whose setup has both factories replaced, so what would reach a
 * recording and an estimator ends in memory. LoggingEngine owns the InputCallLog; its recorder and
 * control each hold a reference to it, append the name of the called method to `calls` and, for
 * some methods, keep arguments in a typed list. No lock guards the log, so read it only while no
 * engine thread can be writing to it.
 */
#ifndef VELMORA_TESTS_API_ENGINE_INPUT_FAKES_HPP
#define VELMORA_TESTS_API_ENGINE_INPUT_FAKES_HPP

// An engine whose recorder and odometry are stand-ins that write every call
// into one shared log, so tests see what each input records and hands over,
// and in which order.

#include "api/builder_data.hpp"
#include "api/engine_recorder.hpp"
#include "api/engine_setup.hpp"
#include "api/internal_api_implementation.hpp"
#include "core/util/lidar_sample.hpp"
#include "odometry/session/control.hpp"
#include "support/test_data.hpp"
#include "tracker/frame/frame_set.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

struct InputCallLog {
    // Recorder and odometry calls in one sequence, so a test can tell whether recordGnss came
    // before addGnss. Four methods leave no entry: recordVioOutput, getDebugStatus, resetBackEnd
    // and enqueueAndWaitVisualizationHelper.
    std::vector<std::string> calls;

    // addGnss fills this by position with braces, so the order of the members matters.
    struct Gnss {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    };

    // What the recorder was given.
    std::vector<double> recordedAccuracies;
    // Filled by recordJson only; text passed to recordJsonString shows up just as a name in
    // `calls`.
    std::vector<nlohmann::json> recordedJson;
    std::vector<velmora::Pose> recordedPoses;
    // What the odometry was given.
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    // Parallel to frameSets: each one's visualisation record.
    std::vector<std::shared_ptr<odometry::FrameVisualization>> visualizations;
    std::vector<std::pair<double, Eigen::Vector3d>> accelerometer;
    std::vector<std::pair<double, Eigen::Vector3d>> gyroscope;
    std::vector<Gnss> gnss;
    std::vector<odometry::SampleSync::PoseSample> poses;
    // Shares ownership of the samples, so they stay readable after the engine has dropped them.
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    std::vector<std::pair<double, float>> altitudes;
    std::vector<std::pair<double, int>> triggers;
};

// Writes no file. Image and feature pointers are dropped unread, so an entry from a frame method
// proves only that the call came, not what was in it.
class LoggingRecorder : public api::EngineRecorder {
public:
    explicit LoggingRecorder(InputCallLog &log) : log(log) {}
    void writeCalibration(const std::string &) override { log.calls.push_back("writeCalibration"); }
    void writeConfiguration(const std::string &) override { log.calls.push_back("writeConfiguration"); }
    void writeVioConfig(const std::string &) override { log.calls.push_back("writeVioConfig"); }
    void recordAcc(double, const velmora::Vector3d &) override { log.calls.push_back("recordAcc"); }
    void recordGyro(double, const velmora::Vector3d &) override { log.calls.push_back("recordGyro"); }
    void recordAltitude(double, float) override { log.calls.push_back("recordAltitude"); }
    void recordGnss(double, const velmora::WgsCoordinates &, const velmora::Matrix3d &, double accuracy) override {
        log.calls.push_back("recordGnss");
        log.recordedAccuracies.push_back(accuracy);
    }
    void recordVps(double, const std::vector<velmora::CameraRayTo3DMatch> &) override {
        log.calls.push_back("recordVps");
    }
    void recordExternalPose(const velmora::Pose &pose, const velmora::Matrix3d &, double) override {
        log.calls.push_back("recordExternalPose");
        log.recordedPoses.push_back(pose);
    }
    void recordMonoFrame(double, int, int, const std::uint8_t *, const util::CameraParameters *, velmora::ColorFormat,
        double) override {
        log.calls.push_back("recordMonoFrame");
    }
    void recordStereoFrame(double, int, int, const std::uint8_t *, const std::uint8_t *,
        const util::CameraParameters *, const util::CameraParameters *, velmora::ColorFormat, double) override {
        log.calls.push_back("recordStereoFrame");
    }
    void recordRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *, velmora::ColorFormat,
        velmora::ColorFormat, double, double, bool) override {
        log.calls.push_back("recordRGBDFrame");
    }
    void recordMonoFeaturesWithDepth(double, int, int, const velmora::MonocularFeature *, std::size_t,
        const std::uint8_t *, velmora::ColorFormat, const std::uint8_t *, const std::uint8_t *, velmora::ColorFormat,
        double, double) override {
        log.calls.push_back("recordMonoFeaturesWithDepth");
    }
    void recordUnalignedStereoDepth(double, int, int, const velmora::MonocularFeature *, std::size_t, int, int,
        const std::uint8_t *, velmora::ColorFormat, double, const std::uint8_t *, velmora::ColorFormat,
        double) override {
        log.calls.push_back("recordUnalignedStereoDepth");
    }
    void recordStereoFeatures(double, int, int, const velmora::StereoFeature *, std::size_t) override {
        log.calls.push_back("recordStereoFeatures");
    }
    void recordFrameSet(const velmora::InputFrameSet &, double) override { log.calls.push_back("recordFrameSet"); }
    // Makes no entry, so delivered outputs cannot break up the sequence of inputs in `calls`.
    void recordVioOutput(std::shared_ptr<const velmora::VioOutput>) override {}
    void recordJsonString(const std::string &) override { log.calls.push_back("recordJsonString"); }
    void recordJson(const nlohmann::json &json) override {
        log.calls.push_back("recordJson");
        log.recordedJson.push_back(json);
    }

private:
    InputCallLog &log;
};

// Takes the place of the odometry without estimating anything: input calls are noted, some with
// their values, and no result is computed from them.
class LoggingControl : public odometry::Control {
public:
    explicit LoggingControl(InputCallLog &log) : log(log) {}
    void lockBiases() override { log.calls.push_back("lockBiases"); }
    void conditionOnLastPose() override { log.calls.push_back("conditionOnLastPose"); }
    void connectDebugAPI(odometry::DebugAPI &) override { log.calls.push_back("connectDebugAPI"); }
    std::string getDebugStatus() override { return ""; }
    void resetBackEnd(bool) override {}
    void addGyro(double time, const Eigen::Vector3d &value) override {
        log.calls.push_back("addGyro");
        log.gyroscope.emplace_back(time, value);
    }
    void addAcc(double time, const Eigen::Vector3d &value) override {
        log.calls.push_back("addAcc");
        log.accelerometer.emplace_back(time, value);
    }
    void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        log.calls.push_back("addGnss");
        log.gnss.push_back({time, position, covariance});
    }
    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        log.calls.push_back("addLidar");
        log.lidar.push_back(std::move(sample));
    }
    void addAltitude(double time, float altitude) override {
        log.calls.push_back("addAltitude");
        log.altitudes.emplace_back(time, altitude);
    }
    void addVps(double, const std::vector<velmora::CameraRayTo3DMatch> &) override { log.calls.push_back("addVps"); }
    void addAbsolutePose(const odometry::SampleSync::PoseSample &pose) override {
        log.calls.push_back("addAbsolutePose");
        log.poses.push_back(pose);
    }
    // Only notes the poll; there is nothing to deliver.
    void pollOutputs() override { log.calls.push_back("pollOutputs"); }
    using odometry::Control::addFrameSet;
    // The using-declaration above keeps any other addFrameSet overloads of the base callable,
    // which this override would otherwise hide.
    void addFrameSet(
        std::shared_ptr<tracker::FrameSet> frameSet, tracker::FrameVisualizationPtr visualization) override {
        log.calls.push_back("addFrameSet");
        log.frameSets.push_back(std::move(frameSet));
        // The deleter is copied before release() so that the shared pointer frees the record the
        // same way the unique one would have. A null record still gets an entry, which keeps both
        // lists at the same length.
        const auto deleter = visualization.get_deleter();
        log.visualizations.emplace_back(visualization.release(), deleter);
    }
    void addTrigger(double time, int tag) override {
        log.calls.push_back("addTrigger");
        log.triggers.emplace_back(time, tag);
    }
    // The function is never run, as there is no BackEnd to pass to it, so a caller must not count
    // on its effects.
    void enqueueAndWaitVisualizationHelper(const std::function<void(const odometry::BackEnd &)> &) override {}

private:
    InputCallLog &log;
};

// Two pinhole cameras 10 cm apart; the second is given without a principal
// point.
inline const std::string kRig = R"({"cameras":[
    {"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":50,"focalLengthY":52,"principalPointX":30,"principalPointY":20},
    {"model":"pinhole","imuToCamera":[[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
     "focalLengthX":50,"focalLengthY":52}]})";

// An input frame set at `time` of grey frames over the caller's pixels, one
// per entry of `pixels`. `frames` receives the frame records the set points
// to and must outlive it.
inline velmora::InputFrameSet greyFrameSet(std::vector<velmora::InputFrame> &frames,
    const std::vector<const std::uint8_t *> &pixels, int width, int height, double time) {
    // Clears records left from an earlier call and gives the vector its final size before its
    // address is taken.
    frames.assign(pixels.size(), velmora::InputFrame());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        frames[i].data = pixels[i];
        frames[i].width = width;
        frames[i].height = height;
        frames[i].colorFormat = velmora::ColorFormat::GRAY;
    }
    velmora::InputFrameSet set;
    // Points into `frames`: growing that vector afterwards may move the records and leave the set
    // dangling.
    set.frames = frames.data();
    set.count = frames.size();
    set.time = time;
    return set;
}

struct LoggingEngineOptions {
    std::string calibration;
    std::string configuration; // YAML
    bool recordingOnly = false;
    // Separate from `recording`: this one goes into the debug parameters, while `recording`
    // decides whether a recording folder is given.
    bool recordInputs = true;
    bool recording = true;
    // Makes the caller's front end; empty: none.
    std::function<std::unique_ptr<velmora::Frontend>()> makeFrontend;
};

// The engine with the logging stand-ins.
class LoggingEngine {
public:
    // The setup is prepared from the builder data and then patched, in that order, since
    // prepareEngineSetup returns a whole new setup; the engine takes it last, by move.
    explicit LoggingEngine(const LoggingEngineOptions &options) {
        api::BuilderData data;
        data.calibrationJson = options.calibration;
        data.configurationYaml = options.configuration;
        if (options.recording) data.recordingFolder = scratchFolder() + "/logging engine";
        data.recordingOnly = options.recordingOnly;
        if (options.makeFrontend) data.frontend = options.makeFrontend();
        api::EngineSetup setup = api::prepareEngineSetup(data);
        setup.debugParameters.recordInputs = options.recordInputs;
        // Captures `this`, which stays valid for the engine's life: the unique_ptr member rules
        // out copying a LoggingEngine, and the declared destructor keeps an implicit move from
        // existing.
        setup.recorderFactory = [this](const std::string &, const odometry::Parameters &) {
            return std::make_unique<LoggingRecorder>(log);
        };
        // The output callback and the SLAM factory are ignored, so this control sends no outputs
        // back and makes no SLAM stage.
        setup.controlFactory = [this](const odometry::Parameters &, const odometry::Control::OutputCallback &, odometry::SlamFactory *) {
            return std::make_unique<LoggingControl>(log);
        };
        engine = std::make_unique<api::InternalAPIImplementation>(std::move(setup));
    }
    ~LoggingEngine() { engine.reset(); }

    api::InternalAPI &operator*() { return *engine; }
    api::InternalAPI *operator->() { return engine.get(); }

    InputCallLog log;

private:
    std::unique_ptr<api::InternalAPIImplementation> engine;
};

} // namespace velmora_test

#endif
