#ifndef VELMORA_SLAM_PIPELINE_MAPPER_OUTPUT_SINK_HPP
#define VELMORA_SLAM_PIPELINE_MAPPER_OUTPUT_SINK_HPP

// Where the SLAM pipeline's mapping output goes. The delivery itself (queues,
// output threads, the caller's callback) belongs to the API layer above this
// one, which implements the interface over its output processor; SLAM only
// asks whether anyone listens and hands each output over.

#include <functional>
#include <memory>

namespace velmora {
namespace mapping {
struct MapperOutput;
} // namespace mapping
} // namespace velmora

namespace slam {

class SlamReport;

class MapperOutputSink {
public:
    virtual ~MapperOutputSink() = default;

    // A mapping-output callback is registered: without one (and without dense
    // reconstruction) the pipeline makes no mapping output at all.
    virtual bool hasMapperOutputCallback() const = 0;
    // Queues one output for delivery from any thread; `onDelivered` (may be
    // empty) runs after the caller's callback has returned, on the delivering
    // thread. An output that is never delivered (no callback, or dropped at
    // shutdown) never runs it.
    virtual void deliverMapperOutput(
        std::shared_ptr<const velmora::mapping::MapperOutput> output, std::function<void()> onDelivered) = 0;
    // Where the pipeline reports its work (counts, shutdown failures), or
    // null when nobody reads it. Lives as long as the sink.
    virtual SlamReport *getSlamReport() { return nullptr; }
};

} // namespace slam

#endif
