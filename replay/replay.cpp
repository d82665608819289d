#include "replay/internal_replay.hpp"

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/visualization/visualizations.hpp"
#include "codegen/parameter_parser.hpp"
#include "core/util/bounded_processing_queue.hpp"
#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "core/util/process_utils.hpp"
#include "core/util/timing_stats.hpp"
#include "odometry/slam_report.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/record_feeder.hpp"
#include "replay/reference_tracks.hpp"
#include "replay/replay_engine.hpp"
#include "replay/replay_output_handler.hpp"
#include "replay/replay_pacing.hpp"
#include "replay/replay_setup.hpp"
#include "replay/skip_ledger.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

velmora::Replay::~Replay() = default;
velmora::Replay::Builder::Data::~Data() = default;

namespace {

// Jobs queued ahead of the engine: reading runs at most this many records
// ahead of feeding.
constexpr std::size_t kJobsInFlight = 4;

// Skipped lines of data.jsonl warned about one by one; the rest are counted
// in one warning at the end (the report lists them all).
constexpr std::size_t kLinesWarnedAbout = 5;

// At the end of the records the replay waits for the engine's last outputs
// in slices of this length, looking for a stop request (close) in between:
// close() then returns this soon, plus the callback that may be running.
constexpr std::chrono::milliseconds kDeliverySlice{5};

// Set while this thread runs one of the replay's callers' callbacks or jobs,
// where close() may only ask for the stop (waiting would wait for itself).
thread_local int callbackDepth = 0;

struct CallbackScope {
    CallbackScope() { ++callbackDepth; }
    ~CallbackScope() { --callbackDepth; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

std::string describe(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Everything a replay is and does; the object behind the caller's handle
// (InternalReplayImpl below), so that a replay dropped on one of its own
// threads can be torn down on another one.
class ReplayCore : public InternalReplay {
public:
    explicit ReplayCore(ReplayBuilderData &data);
    ~ReplayCore() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override { playbackSpeed = speed; }
    void setDryRun(bool dryRun) override { feed = !dryRun; }
    void setOutputCallback(OutputCallback callback) override;
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void close() override;
    velmora::ReplayReport getReport() const override { return ledger->report(); }

    void setRecordFilter(RecordFilter filter) override { recordFilter = std::move(filter); }
    void setAuxiliaryCallback(AuxiliaryCallback callback) override { auxiliaryCallback = std::move(callback); }
    void connectDebugAPI(odometry::DebugAPI &debugAPI) override;
    void toggleInputFilter(int kind) override;
    CommandLineParameters *getCommandLineParameters() override { return parameters.get(); }
    velmora::Vio *getVio() override { return vio.load(); }
    bool getQueueState() override { return finished; }
    ReferenceTracks readReferenceTracks() const override;
    std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type) override;

    // Whether the calling thread is one the replay runs on or waits for: its
    // reading thread, the queue's worker, or a thread inside one of its
    // callbacks (the engine's output thread). Closing or destroying the
    // replay there would wait for the calling thread itself.
    bool runsOnThisThread();

private:
    // The one thread that reads records at a time. A thread that holds the
    // claim may claim again (runReplay steps through replayOneLine).
    class ReaderClaim {
    public:
        explicit ReaderClaim(ReplayCore &replay);
        ~ReaderClaim();
        ReaderClaim(const ReaderClaim &) = delete;
        ReaderClaim &operator=(const ReaderClaim &) = delete;

    private:
        ReplayCore &replay;
        bool owned = false;
    };
    static std::logic_error secondReaderError();
    void releaseReader();
    void waitUntilNoReader();

    // Waits for every queued job, releases the engine and marks the end;
    // raises the first error of a job that had not been raised yet. With
    // `deliverOutputs` (the records ran out), every output the engine made is
    // handed to the callbacks before the engine goes, unless a stop is
    // requested meanwhile or a job failed.
    void endLoop(bool deliverOutputs);
    void waitForOutputDelivery();
    void runJob(const odometry::InputRecord &record, bool feedRecord);
    void installOutputHandler();
    // A line the reader could not read is left out, and the replay goes on.
    void skipLine(const RecordingLineError &error);
    void warnAboutUnwarnedLines();

    std::unique_ptr<util::BoundedProcessingQueue> queue;
    std::thread::id queueThread;
    std::shared_ptr<CommandLineParameters> parameters;
    std::shared_ptr<ReplayClock> clock;

    std::atomic<bool> feed{true};
    std::atomic<double> playbackSpeed{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    RecordFilter recordFilter;
    AuxiliaryCallback auxiliaryCallback;

    std::shared_ptr<odometry::InputI> reader;
    std::shared_ptr<SkipLedger> ledger = std::make_shared<SkipLedger>();
    std::size_t linesWarnedAbout = 0;
    std::size_t linesNotWarnedAbout = 0;
    InputFilterPtr head;
    std::shared_ptr<odometry::InputFilterGnssPause> gnssPause;
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusion;
    std::vector<int> cameraIndices;

    std::shared_ptr<util::TimingStats> replayStats;
    std::shared_ptr<util::TimingStats> latencyStats;
    LatencyQueue latency;
    FeedFlags flags;
    std::unique_ptr<ReplayOutputHandler> outputHandler;

    // Released at the end of the loop; feeder and pacer are used by jobs only.
    // engineMutex guards the pointer (not the calls through it, which the
    // engine serialises itself) against the release by the reading thread
    // while a callback setter on another thread installs the handler.
    std::mutex engineMutex;
    bool outputHandlerInstalled = false;
    std::unique_ptr<ReplayEngine> engine;
    std::atomic<velmora::Vio *> vio{nullptr};
    std::unique_ptr<RecordFeeder> feeder;
    std::unique_ptr<ReplayPacer> pacer;

    std::mutex readerMutex;
    std::condition_variable readerReleased;
    // Default (no thread) while nobody reads.
    std::thread::id readingThread;

    std::mutex threadMutex;
    std::thread worker;
    // The error that ended the loop of startReplay's thread, for close().
    std::exception_ptr workerError;
};

ReplayCore::ReplayCore(ReplayBuilderData &data)
    : queue(std::make_unique<util::BoundedProcessingQueue>(kJobsInFlight, "replayQueue")) {
    queue->enqueue([this] { queueThread = std::this_thread::get_id(); }, true);
    clock = data.clock ? data.clock : createSteadyReplayClock();
    parameters = data.commandLineParameters ? data.commandLineParameters : std::make_shared<CommandLineParameters>();

    api::BuilderData *vioSettings = dynamic_cast<api::BuilderData *>(data.vioBuilder.getData().get());
    if (!vioSettings) throw std::invalid_argument("The replay needs a Vio builder made with Vio::builder().");
    settleParameters(data, *vioSettings, parameters);
    odometry::Parameters &p = parameters->parameters;

    if (p.odometry.timingStatistics) {
        util::createSharedTimingStats(p.odometry.timingPerIteration);
        replayStats = std::make_shared<util::TimingStats>("Replay", p.odometry.timingPerIteration);
        latencyStats = std::make_shared<util::TimingStats>("Latency", p.odometry.timingPerIteration);
    }

    reader = createInputJSONL(data.dataFolder, &p);
    head = reader;
    VideoSetup videoSetup = openVideoInputs(*reader, data, *parameters, cameraIndices);
    std::unique_ptr<ColourStream> colour = openColourStream(data, *parameters);
    settleCalibration(data, *vioSettings, *parameters, videoSetup, colour);
    if (vioSettings->mapperCallback) {
        // Mapping output is one of the replay's callbacks: close() called
        // from it (on the engine's output thread, or while the engine's
        // release delivers the final map) may only ask for the stop, since
        // waiting would wait for this very delivery.
        vioSettings->mapperCallback = [callback = std::move(vioSettings->mapperCallback)](
                                          std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            CallbackScope scope;
            callback(std::move(output));
        };
    }

    if (data.engineFactory) {
        engine = data.engineFactory(data.vioBuilder);
    } else {
        engine = createReplayEngine(data.vioBuilder.build());
    }
    vio = engine->getVio();

    head = buildFilterChain(head, data.dataFolder, std::move(videoSetup), cameraIndices, *parameters, ledger);

    if (!p.odometry.cpuAffinity.empty()) {
        const std::string cpus = p.odometry.cpuAffinity;
        queue->enqueue([cpus] { util::setCpuAffinity(cpus); }, true);
    }

    FeedSettings feedSettings;
    feedSettings.cameraIndices = &cameraIndices;
    feedSettings.useStereo = p.tracker.useStereo;
    feedSettings.useFrameSets = parameters->options.useFrameSets;
    // Recorded FREAK features reach the engine only with a frame set: by the
    // row operations every frame would come without them and be dropped.
    feedSettings.useInputFrameSets = parameters->options.useInputFrameSets ||
        (p.tracker.useRecordedFreakFeatures && !parameters->options.useFrameSets);
    const nlohmann::json calibration = nlohmann::json::parse(vioSettings->calibrationJson, nullptr, false);
    if (calibration.is_object() && calibration.contains("cameras") && calibration["cameras"].is_array()) {
        feedSettings.calibratedCameras = static_cast<int>(calibration["cameras"].size());
    }
    ReplayClock *clockSource = clock.get();
    auto now = [clockSource] { return clockSource->now(); };
    feeder = std::make_unique<RecordFeeder>(
        *engine, feedSettings, flags, now, latencyStats ? &latency : nullptr, replayStats.get());
    outputHandler = std::make_unique<ReplayOutputHandler>(
        flags, &latency, latencyStats.get(), now, p.tracker, std::move(colour), p.odometry.outputQueueSize);
    pacer = std::make_unique<ReplayPacer>(clock);
    // Installed before any frame is fed: the engine calls it on the queue's
    // worker without a lock, so it is never replaced while frames flow. The
    // handler keeps frame sets only while an extended callback is set.
    ReplayOutputHandler *handler = outputHandler.get();
    engine->setFrameSetCallback(
        [handler](std::shared_ptr<const tracker::FrameSet> frameSet) { handler->onFrameSet(std::move(frameSet)); });
}

ReplayCore::~ReplayCore() {
    try {
        close();
    } catch (const std::exception &e) {
        util::logWarn("The replay ended with an error: %s", e.what());
    }
    // A reader on a thread of the caller's (runReplay, replayOneLine) ends at
    // its next record now that the stop is requested.
    waitUntilNoReader();
    // Jobs may still be queued when the replay was never run to its end.
    try {
        endLoop(false);
    } catch (const std::exception &e) {
        util::logWarn("The replay ended with an error: %s", e.what());
    }
}

ReplayCore::ReaderClaim::ReaderClaim(ReplayCore &replay) : replay(replay) {
    std::lock_guard<std::mutex> lock(replay.readerMutex);
    const std::thread::id self = std::this_thread::get_id();
    if (replay.readingThread == self) return;
    if (replay.readingThread != std::thread::id()) throw secondReaderError();
    replay.readingThread = self;
    owned = true;
}

ReplayCore::ReaderClaim::~ReaderClaim() {
    if (owned) replay.releaseReader();
}

std::logic_error ReplayCore::secondReaderError() {
    return std::logic_error("The replay is already being played on another thread (startReplay or runReplay): "
                            "one reader at a time; wait for it to end or close() it.");
}

void ReplayCore::releaseReader() {
    std::lock_guard<std::mutex> lock(readerMutex);
    readingThread = std::thread::id();
    // Notified under the lock: the waiter may destroy the replay as soon as
    // it can take the lock.
    readerReleased.notify_all();
}

void ReplayCore::waitUntilNoReader() {
    std::unique_lock<std::mutex> lock(readerMutex);
    readerReleased.wait(lock, [this] { return readingThread == std::thread::id(); });
}

bool ReplayCore::runsOnThisThread() {
    const std::thread::id self = std::this_thread::get_id();
    if (callbackDepth > 0 || self == queueThread) return true;
    {
        std::lock_guard<std::mutex> lock(readerMutex);
        if (self == readingThread) return true;
    }
    std::lock_guard<std::mutex> lock(threadMutex);
    return worker.joinable() && self == worker.get_id();
}

void ReplayCore::startReplay() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (worker.joinable()) return;
    // The worker holds the reader claim from its start: a runReplay called
    // right after this returns finds it taken.
    std::lock_guard<std::mutex> claim(readerMutex);
    if (readingThread != std::thread::id()) throw secondReaderError();
    try {
        worker = std::thread([this] {
            try {
                runReplay();
            } catch (...) {
                workerError = std::current_exception();
            }
            releaseReader();
        });
    } catch (const std::system_error &) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
            "The replay thread could not be started");
    }
    readingThread = worker.get_id();
}

void ReplayCore::runReplay() {
    ReaderClaim claim(*this);
    while (replayOneLine()) {
    }
}

bool ReplayCore::replayOneLine() {
    if (finished) return false;
    ReaderClaim claim(*this);
    started = true;
    try {
        odometry::InputRecord record;
        bool read = false;
        if (!stopRequested) {
            try {
                read = head->next(record);
            } catch (const RecordingLineError &error) {
                skipLine(error);
                return true;
            }
            if (!read) ledger->setPlayedToEnd();
        }
        if (!read) {
            warnAboutUnwarnedLines();
            endLoop(!stopRequested);
            return false;
        }
        bool accepted = true;
        if (recordFilter) {
            CallbackScope scope;
            accepted = recordFilter(record);
        }
        if (accepted) {
            auto job = std::make_shared<odometry::InputRecord>(std::move(record));
            const bool feedRecord = feed;
            queue->enqueue([this, job, feedRecord] { runJob(*job, feedRecord); }, false);
        }
        return true;
    } catch (...) {
        // A failure ends the replay: what was queued runs, the engine is
        // released, and the first error goes to the caller.
        const std::exception_ptr error = std::current_exception();
        try {
            endLoop(false);
        } catch (const std::exception &e) {
            util::logWarn("A later replay error was not reported: %s", e.what());
        }
        std::rethrow_exception(error);
    }
}

void ReplayCore::skipLine(const RecordingLineError &error) {
    using Problem = RecordingLineError::Problem;
    const Problem problem = error.problem();
    if (problem == Problem::CUT_SHORT || problem == Problem::NO_END_LINE) ledger->setCutShort();
    if (problem == Problem::NO_END_LINE) {
        util::logWarn("%s. The lines it has were all replayed.", error.what());
        return;
    }
    ledger->addLine(error.line(), error.reason());
    if (linesWarnedAbout < kLinesWarnedAbout) {
        ++linesWarnedAbout;
        util::logWarn("Skipping %s.", error.what());
    } else {
        ++linesNotWarnedAbout;
    }
}

void ReplayCore::warnAboutUnwarnedLines() {
    if (linesNotWarnedAbout == 0) return;
    util::logWarn("%zu more lines of %s were skipped.", linesNotWarnedAbout, reader->getPath().c_str());
    linesNotWarnedAbout = 0;
}

void ReplayCore::runJob(const odometry::InputRecord &record, bool feedRecord) {
    CallbackScope scope;
    const double waited = pacer->pace(record, playbackSpeed);
    if (feedRecord) {
        const bool tagWithCounter = outputHandler->hasExtendedOutputCallback() || outputHandler->hasColourStream();
        feeder->feed(record, tagWithCounter);
    }
    if (auxiliaryCallback) auxiliaryCallback(record, waited);
}

void ReplayCore::endLoop(bool deliverOutputs) {
    // An empty job in every slot: each waits for the job it replaces, so
    // every job has run and every error in them has been raised here.
    std::exception_ptr firstError;
    std::size_t submitted = 0;
    while (submitted < kJobsInFlight) {
        try {
            queue->enqueue([] {}, false);
            ++submitted;
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            } else {
                util::logWarn("A later replay error was not reported: %s", describe(std::current_exception()).c_str());
            }
        }
    }
    queue->enqueue([] {}, true);
    if (!finished) {
        if (deliverOutputs && !firstError) waitForOutputDelivery();
        std::unique_ptr<ReplayEngine> released;
        std::shared_ptr<const slam::SlamReport> slamReport;
        {
            std::lock_guard<std::mutex> lock(engineMutex);
            // SLAM saves its map while the engine is destroyed; what failed
            // there is raised here, as the destructor cannot.
            if (const auto *internal = dynamic_cast<const api::InternalAPI *>(vio.load())) {
                slamReport = internal->getSlamReport();
            }
            vio = nullptr;
            released = std::move(engine);
        }
        // Outside the lock: the engine's destruction waits for its output
        // thread, whose callback may be setting a callback right now.
        released.reset();
        finished = true;
        const std::string slamFailure = slamReport ? slamReport->getShutdownFailure() : std::string();
        if (!slamFailure.empty()) {
            const std::runtime_error failure("SLAM could not save its results: " + slamFailure);
            if (!firstError) {
                firstError = std::make_exception_ptr(failure);
            } else {
                util::logWarn("A later replay error was not reported: %s", failure.what());
            }
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}

void ReplayCore::waitForOutputDelivery() {
    // Every input has been fed (the engine runs no thread of its own for
    // them), so what it made is queued or being delivered; releasing the
    // engine now would drop the queued outputs. Only this thread releases
    // the engine, so the pointer holds without the lock.
    ReplayEngine *fed = engine.get();
    if (!fed) return;
    while (!stopRequested && !fed->waitForOutputs(kDeliverySlice)) {
    }
}

void ReplayCore::installOutputHandler() {
    // Installed once: the handler reads the caller's callbacks at every
    // output, so later setters need not touch the engine.
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!engine || outputHandlerInstalled) return;
    outputHandlerInstalled = true;
    ReplayOutputHandler *handler = outputHandler.get();
    engine->setOutputCallback([handler](std::shared_ptr<const velmora::VioOutput> output) {
        CallbackScope scope;
        handler->onOutput(std::move(output));
    });
}

void ReplayCore::setOutputCallback(OutputCallback callback) {
    outputHandler->setOutputCallback(std::move(callback));
    installOutputHandler();
}

void ReplayCore::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    outputHandler->setExtendedOutputCallback(std::move(callback));
    installOutputHandler();
}

void ReplayCore::close() {
    // From a callback or a job (an engine or replay thread) waiting would
    // wait for this very thread: only ask for the stop.
    if (runsOnThisThread()) {
        stopRequested = true;
        return;
    }

    std::exception_ptr jobError;
    try {
        queue->enqueue([] {}, true);
    } catch (...) {
        jobError = std::current_exception();
    }
    stopRequested = true;
    std::thread joined;
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        joined = std::move(worker);
    }
    if (joined.joinable()) {
        if (started) {
            while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        joined.join();
    }
    std::exception_ptr error = workerError ? workerError : jobError;
    workerError = nullptr;
    if (error) std::rethrow_exception(error);
}

void ReplayCore::connectDebugAPI(odometry::DebugAPI &debugAPI) {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (engine) engine->connectDebugAPI(debugAPI);
}

void ReplayCore::toggleInputFilter(int kind) {
    if (kind == 0) {
        if (!gnssPause) {
            gnssPause = createInputFilterGnssPause(head);
            head = gnssPause;
        }
        gnssPause->toggle();
    } else if (kind == 1) {
        if (!occlusion) {
            occlusion = createInputFilterSimulatedOcclusion(head);
            head = occlusion;
        }
        occlusion->toggle();
    }
}

InternalReplay::ReferenceTracks ReplayCore::readReferenceTracks() const {
    ReferenceTracks tracks;
    tracks.poses = readPoseTracks(reader->getPath());
    tracks.gnss = readGnssTracks(reader->getPath());
    return tracks;
}

std::shared_ptr<velmora::Visualization> ReplayCore::createVisualization(const std::string &type) {
    velmora::Vio *engine = vio.load();
    if (!engine) util::fatal("createVisualization: the replay has no engine (its records have ended).");
    std::shared_ptr<velmora::Visualization> view = engine->createVisualization(type);
    if (type == "POSE") {
        const ReferenceTracks tracks = readReferenceTracks();
        const odometry::VioParameters &o = parameters->parameters.odometry;
        dynamic_cast<api::VisualizationPose &>(*view).addTracks(
            tracks.poses, tracks.gnss, o.useExternalPoseFusion && o.externalPoseUpdateFilter);
    }
    return view;
}

// Replays destroyed on one of their own threads, each torn down on a thread
// of its own. The threads are joined as they finish and, for those still
// running, when the library's statics are destroyed at exit.
class DeferredTeardowns {
public:
    void add(std::unique_ptr<ReplayCore> core) {
        std::lock_guard<std::mutex> lock(mutex);
        joinFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Owned by the new thread; held raw so that a failed start does not
        // destroy it here, on the replay's own thread.
        ReplayCore *replay = core.release();
        try {
            std::thread thread([replay, done] {
                pthread_setname_np(pthread_self(), "replayTeardown");
                delete replay;
                *done = true;
            });
            running.push_back({std::move(thread), done});
        } catch (const std::system_error &e) {
            // The replay stops at its next record; its threads and memory
            // are not reclaimed.
            util::logWarn("A replay destroyed from its own thread could not be torn down: %s", e.what());
        }
    }

    ~DeferredTeardowns() {
        std::lock_guard<std::mutex> lock(mutex);
        for (Teardown &teardown : running) teardown.thread.join();
    }

private:
    struct Teardown {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void joinFinished() {
        for (auto it = running.begin(); it != running.end();) {
            if (*it->done) {
                it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex;
    std::vector<Teardown> running;
};

DeferredTeardowns &deferredTeardowns() {
    static DeferredTeardowns teardowns;
    return teardowns;
}

// The caller's handle. Destroying it closes the replay and waits for its
// threads, which cannot be done on one of them (an output callback or the
// record filter that drops the last reference): there the teardown moves to
// a thread of its own, and the destructor returns at once.
class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data) : core(std::make_unique<ReplayCore>(data)) {
        // Made now, so that it is destroyed after every replay's handle.
        deferredTeardowns();
    }

    ~InternalReplayImpl() override {
        if (core->runsOnThisThread()) {
            core->close(); // on its own thread only requests the stop
            deferredTeardowns().add(std::move(core));
        }
    }

    void startReplay() override { core->startReplay(); }
    void runReplay() override { core->runReplay(); }
    bool replayOneLine() override { return core->replayOneLine(); }
    void setPlaybackSpeed(double speed) override { core->setPlaybackSpeed(speed); }
    void setDryRun(bool dryRun) override { core->setDryRun(dryRun); }
    void setOutputCallback(OutputCallback callback) override { core->setOutputCallback(std::move(callback)); }
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override {
        core->setExtendedOutputCallback(std::move(callback));
    }
    void close() override { core->close(); }
    velmora::ReplayReport getReport() const override { return core->getReport(); }
    void setRecordFilter(RecordFilter filter) override { core->setRecordFilter(std::move(filter)); }
    void setAuxiliaryCallback(AuxiliaryCallback callback) override { core->setAuxiliaryCallback(std::move(callback)); }
    void connectDebugAPI(odometry::DebugAPI &debugAPI) override { core->connectDebugAPI(debugAPI); }
    void toggleInputFilter(int kind) override { core->toggleInputFilter(kind); }
    CommandLineParameters *getCommandLineParameters() override { return core->getCommandLineParameters(); }
    velmora::Vio *getVio() override { return core->getVio(); }
    bool getQueueState() override { return core->getQueueState(); }
    ReferenceTracks readReferenceTracks() const override { return core->readReferenceTracks(); }
    std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type) override {
        return core->createVisualization(type);
    }

private:
    std::unique_ptr<ReplayCore> core;
};

} // namespace

std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data) {
    if (data.dataFolder.empty()) throw std::invalid_argument("no dataFolder");
    return std::make_unique<InternalReplayImpl>(data);
}

namespace velmora {

namespace {

ReplayBuilderData &replayDataOf(const std::shared_ptr<Replay::Builder::Data> &data) {
    auto *settings = dynamic_cast<ReplayBuilderData *>(data.get());
    if (!settings) util::fatal("This Replay::Builder holds no settings: make builders with Replay::builder().");
    return *settings;
}

} // namespace

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
    auto data = std::make_shared<ReplayBuilderData>();
    data->dataFolder = dataFolder;
    data->vioBuilder = std::move(vioBuilder);
    return Builder(data);
}

Replay::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) const {
    replayDataOf(data).ffmpeg = ffmpeg;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() const {
    return createInternalReplay(replayDataOf(data));
}

} // namespace velmora
