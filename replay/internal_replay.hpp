#ifndef VELMORA_REPLAY_INTERNAL_REPLAY_HPP
#define VELMORA_REPLAY_INTERNAL_REPLAY_HPP

// The replay's full interface: velmora::Replay and the operations of the
// library's developer tools (a record filter, a per-record callback, input
// filters switched while playing, access to the engine and to the developer
// parameters), with the builder's settings record.
//
// Threads: the reading thread (startReplay's own thread, or the caller of
// runReplay / replayOneLine) pulls records through the filter chain and
// queues one job per record on "replayQueue" (at most 4 ahead); the queue's
// single worker paces each job and feeds the engine, whose processing runs
// inside that call (the engine's "vio" thread is off). One thread reads at a
// time. The output callbacks may be set at any time; the record filter and
// the auxiliary callback before the replay starts; toggleInputFilter on the
// reading thread (from the record filter, say).

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "odometry/input_record.hpp"
#include "replay/command_line_parameters.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct DebugAPI;
}

class ReplayClock;
class ReplayEngine;

class InternalReplay : public velmora::Replay {
public:
    using RecordFilter = std::function<bool(const odometry::InputRecord &)>;
    // The record and the seconds pacing waited for it.
    using AuxiliaryCallback = std::function<void(const odometry::InputRecord &, double)>;

    // Every record read passes it before a job is queued; false drops it.
    // Runs on the reading thread.
    virtual void setRecordFilter(RecordFilter filter) = 0;
    // Called by every job last, on the queue's worker, also in dry run.
    virtual void setAuxiliaryCallback(AuxiliaryCallback callback) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugAPI) = 0;
    // 0: GNSS pause (records lose their GNSS and pose parts), 1: simulated
    // occlusion (pictures at 5 % brightness); other kinds do nothing. The
    // first use puts the filter at the head of the chain; every use flips it
    // (off at first, so the first use switches it on).
    virtual void toggleInputFilter(int kind) = 0;
    // Shared with the engine.
    virtual CommandLineParameters *getCommandLineParameters() = 0;
    // The engine being fed; null once the records have ended.
    virtual velmora::Vio *getVio() = 0;
    // True once the records have ended.
    virtual bool getQueueState() = 0;

    // The engine's view of the type (velmora::Vio::createVisualization); a
    // "POSE" view also gets the recording's reference tracks, read here (a
    // RecordingFormatError for a line that cannot be read). With external
    // poses fused into the filter (useExternalPoseFusion and
    // externalPoseUpdateFilter) the engine's track is in their frame, so the
    // view does not realign them. Make views before the replay starts; they
    // refer to the engine, so use them only until the records end (the
    // engine is released then): from the output callback, say. Fatal when
    // the replay has no engine (any more).
    virtual std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type) = 0;

    // The recording's reference tracks (ground truth, external and device
    // poses; GNSS and altitude), for a pose view to draw beside the output.
    struct ReferenceTracks {
        odometry::PoseTracks poses;
        odometry::GnssTracks gnss;
    };
    virtual ReferenceTracks readReferenceTracks() const = 0;
};

// The settings of Replay::builder, shared by a builder and its copies.
struct ReplayBuilderData : velmora::Replay::Builder::Data {
    std::string dataFolder;
    // Used in place of the folder's vio_config.yaml when set.
    std::string configurationPath;
    velmora::Vio::Builder vioBuilder;
    bool ffmpeg = true;
    // Created by the replay when null.
    std::shared_ptr<CommandLineParameters> commandLineParameters;
    // Developer arguments, parsed after every configuration source.
    int argc = 0;
    char **argv = nullptr;
    // Replace the targetFrameRate and targetFrameWidth parameters when set.
    double targetFrameRate = -1.0;
    std::vector<std::int32_t> targetWidths;

    // For tests: the engine to feed, made from the settled Vio builder
    // instead of building it, and the pacing clock.
    std::function<std::unique_ptr<ReplayEngine>(const velmora::Vio::Builder &)> engineFactory;
    std::shared_ptr<ReplayClock> clock;
};

// build() without the public builder's casts.
std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data);

#endif
