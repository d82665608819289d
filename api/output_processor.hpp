#ifndef VELMORA_API_OUTPUT_PROCESSOR_HPP
#define VELMORA_API_OUTPUT_PROCESSOR_HPP

// Output delivery: VIO outputs (from the odometry thread or the caller's
// input thread) and mapping outputs (from the SLAM thread) wait in bounded
// queues of their own and reach the caller's callbacks on output threads the
// processor owns: one thread "allOutput", or "vioOutput" and "mapperOutput".
//
// - Within a queue, entries are delivered in push order. With one thread,
//   VIO and mapping outputs alternate while both queues hold entries.
// - A full queue discards its oldest entry with a warning (drop-oldest) or
//   makes the producer wait for room.
// - Outputs pushed while no callback is set are discarded without a word.
// - The VIO callback runs under the callback lock: replacing it from another
//   thread waits for a running call; replacing it from inside the VIO
//   callback takes effect when that call returns, before the next output.
//   Producers never wait for a running callback, only (in blocking mode) for
//   room. The mapper callback runs without that lock.
// - An exception thrown by a callback is written as a warning; delivery goes
//   on (a mapper task is still completed).
// - Destroying the processor closes both queues, drops what is still queued
//   (a dropped mapper task is never completed) and joins the threads, with
//   one warning that counts the outputs dropped. Destroying it from one of
//   its own output threads is fatal.
// - An owner that wants every VIO output delivered before it destroys the
//   processor waits for that first (waitForVioDelivery).

#include <velmora/vio_output.hpp>

#include "slam/pipeline/mapper_output_sink.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace velmora {
namespace mapping {
struct MapperOutput;
} // namespace mapping
} // namespace velmora

namespace api {

// One mapping output with the mapper's completion function, which the
// processor calls after the mapper callback has returned.
struct MapperOutputTask {
    std::shared_ptr<const velmora::mapping::MapperOutput> output;
    std::function<void()> onDelivered;
};

// The SLAM pipeline sees the processor only as its mapping-output sink.
class OutputProcessor : public slam::MapperOutputSink {
public:
    using VioOutputCallback = std::function<void(std::shared_ptr<const velmora::VioOutput>)>;
    using MapperOutputCallback = std::function<void(std::shared_ptr<const velmora::mapping::MapperOutput>)>;

    virtual ~OutputProcessor() = default;

    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    virtual void addVioOutput(std::shared_ptr<const velmora::VioOutput> output) = 0;
    virtual void setVioOutputCallback(VioOutputCallback callback) = 0;
    virtual void setMapperOutputCallback(MapperOutputCallback callback) = 0;
    bool hasMapperOutputCallback() const override = 0;
    // The sink's hand-over: one MapperOutputTask through addMapperOutput.
    void deliverMapperOutput(std::shared_ptr<const velmora::mapping::MapperOutput> output,
        std::function<void()> onDelivered) final;
    // Stops the delivery of VIO outputs for good: the queued ones are dropped,
    // a producer waiting for room returns, later outputs are dropped at once,
    // and the output thread delivers none after the callback it may be
    // running. The engine calls it first when it is destroyed, so that its
    // odometry stops without waiting for the caller's callback. The
    // processor's destruction names the number of outputs so dropped in one
    // warning.
    virtual void closeVioOutputs() = 0;
    // Waits at most `timeout` until every VIO output added so far has been
    // handed to the VIO callback and the callback has returned (outputs
    // discarded on the way, for want of a callback or room, count as done),
    // or until closeVioOutputs. True when that holds, false when the time ran
    // out first. Mapping outputs are not waited for. Called from one of the
    // output threads it would wait for itself: the caller must refuse that
    // (isOutputThread). This default, for processors that hand outputs on
    // before addVioOutput returns, has nothing to wait for.
    virtual bool waitForVioDelivery(std::chrono::milliseconds /*timeout*/) { return true; }
    // Whether the calling thread is one of this processor's output threads,
    // i.e. runs inside one of the callbacks: operations that would wait for
    // these threads use it to refuse such calls.
    virtual bool isOutputThread() const = 0;

    // The queue capacities must be at least 1 (std::invalid_argument
    // otherwise; they come from the configuration's outputQueueSize and
    // mapperOutputQueueSize). The output threads run when this returns;
    // failing to start one is a std::system_error.
    static std::unique_ptr<OutputProcessor> create(int vioQueueCapacity, int mapperQueueCapacity,
        bool dropOldest, bool separateThreads);
};

} // namespace api

#endif
