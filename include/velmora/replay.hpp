#ifndef VELMORA_REPLAY_HPP
#define VELMORA_REPLAY_HPP

// Plays a recording folder (data.jsonl, calibration.json, vio_config.yaml
// and one video or PNG folder per camera, as the engine's recorder writes
// them) back into a freshly built engine, as if the samples arrived live:
//
//     std::unique_ptr<velmora::Replay> replay =
//         velmora::Replay::builder("recordings/run1", velmora::Vio::builder()).build();
//     replay->setPlaybackSpeed(-1.0); // as fast as the engine takes input
//     replay->setOutputCallback([](std::shared_ptr<const velmora::VioOutput> output) { ... });
//     replay->runReplay();
//
// The engine is built from the folder's configuration, then the Vio
// builder's own configuration text, then the replay's developer arguments;
// the engine's processing thread is always off, so every record is processed
// inside its input call on the replay's worker.
//
// Errors in the folder (no data.jsonl, no or invalid calibration, a bad
// configuration) are exceptions out of build. A damaged recording is played
// as far as it can be: a line of data.jsonl that cannot be read is skipped,
// and so is the frame record whose pictures cannot be read or matched to it
// (a stream file missing, cut short, damaged, or lacking pictures), each
// with a warning; a data.jsonl that cannot be read any further (an
// input/output error) ends the records there. getReport() says what was
// left out and whether the whole recording was played. Errors that stop
// the replay (a record the engine refuses, a precomputed feature file that
// cannot be read) are raised to the caller: out of runReplay or
// replayOneLine on the thread that reads the records, or, after
// startReplay, out of close(). The process goes on.

#include <velmora/export.hpp>
#include <velmora/frame.hpp>
#include <velmora/vio.hpp>
#include <velmora/vio_output.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// What a replay left out of its recording (Replay::getReport).
struct ReplayReport {
    // One kind of thing left out for one reason.
    struct Skipped {
        // -1: lines of data.jsonl; 0 or more: frame records, for the
        // pictures of this camera (stream number).
        int camera = -1;
        // Why, in words: "not valid JSON", "picture missing from data.mkv".
        std::string reason;
        // How many lines or frame records.
        std::int64_t count = 0;
        // Which: data.jsonl line numbers (from 1) or frame numbers, as
        // ranges ("200-259, 301").
        std::string which;
        // The recording itself says it holds no picture for these frame
        // records (its recorder could not store them): not found damaged by
        // the replay.
        bool declared = false;
    };

    // The records ran to their end (the end of data.jsonl, or a limit the
    // replay was given), not stopped by close() or an error.
    bool playedToEnd = false;
    // data.jsonl ends inside its last line, or without the end line that
    // its recorder writes last: the recording was cut short (what it holds
    // was played).
    bool cutShort = false;
    std::int64_t linesSkipped = 0;
    // Frame records whose pictures could not be read or matched (their other
    // samples were played).
    std::int64_t framesSkipped = 0;
    // Frame records skipped because the recording stored no picture for them.
    std::int64_t framesWithoutPictures = 0;
    // Lines first, then frame records by camera.
    std::vector<Skipped> skipped;

    // The whole recording was played: to its end, not cut short, nothing
    // skipped but what the recording itself says it lacks.
    bool complete() const { return playedToEnd && !cutShort && linesSkipped == 0 && framesSkipped == 0; }
};

class VELMORA_API Replay {
public:
    class Builder;

    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    // Each output with one Frame per camera image of the frame it was made
    // at (two for a stereo recording, one for mono, colour and depth for
    // RGB-D); the images are the callback's own copies.
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    // A folder (empty: fatal) and the builder of the engine to feed. The
    // replay changes the builder's settings: a builder reused for a second
    // engine gets the replay's configuration and calibration.
    static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);

    // Closes first (see close). Destroying a replay inside one of its own
    // callbacks is allowed: the teardown then continues on a thread of its
    // own after the destructor has returned.
    virtual ~Replay();

    // Records are read by one thread at a time: startReplay, runReplay and
    // replayOneLine called while another thread reads (a startReplay thread
    // or a runReplay in progress) throw std::logic_error.

    // Runs the replay on a thread of its own and returns at once; a second
    // call does nothing.
    virtual void startReplay() = 0;
    // Runs the replay on the calling thread until the records end or close()
    // is called (from another thread); at the end every record has reached
    // the engine and the engine has been released, so no callback runs
    // afterwards. When the records ran out (or the frame limit was reached),
    // every output the engine made has been through the output callbacks
    // before this returns (a replay started with startReplay reaches its end
    // the same way); after close(), outputs still queued are dropped.
    virtual void runReplay() = 0;
    // Reads one record and queues it for the engine; false once the records
    // have ended (the last call waited for everything queued and, as
    // runReplay does, for the delivery of the engine's outputs).
    virtual bool replayOneLine() = 0;
    // 1.0 plays at the recording's pace, 2.0 twice as fast; 0 or less plays
    // as fast as the engine takes input. Taken when the first frame record is
    // played; later changes do not count.
    virtual void setPlaybackSpeed(double speed) = 0;
    // Records are still read and paced but nothing reaches the engine.
    virtual void setDryRun(bool dryRun) = 0;
    // Called on the engine's output thread. May be set, replaced or cleared
    // (an empty function) at any time, from any thread, a callback of this
    // replay included; an output already being delivered finishes with the
    // callback it started with.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Waits for the records already queued, stops reading and joins the
    // replay's thread. Raises the error that stopped a replay started with
    // startReplay (once). From a callback it only asks the replay to stop.
    virtual void close() = 0;
    // What was left out so far: complete() once runReplay has returned (or
    // replayOneLine returned false) tells whether the whole recording was
    // played. Any thread, any time.
    virtual ReplayReport getReport() const = 0;

protected:
    Replay() = default;
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;
};

class VELMORA_API Replay::Builder {
public:
    // The settings a builder shares with the builders made from it.
    class VELMORA_API Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    // Video files are decoded by an ffmpeg child process (the default); off,
    // only recordings whose streams are PNG folders can be played.
    Builder setFfmpeg(bool ffmpeg) const;

    // Reads the folder and builds the engine. Errors are exceptions
    // (std::exception) and no replay is made.
    std::unique_ptr<Replay> build() const;

    const std::shared_ptr<Data> &getData() const { return data; }

private:
    std::shared_ptr<Data> data;
};

} // namespace velmora

#endif
