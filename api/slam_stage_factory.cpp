/*
 * Lets a SLAM stage deliver through the engine by standing in as the stage's own output sink: each
 * stage made here receives the factory itself, whose sink methods pass calls on to the wrapped
 * sink and hand out the report.
 */
#include "api/slam_stage_factory.hpp"

#include "odometry/slam_report.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/worker/slam_stage.hpp"

#include <utility>

namespace api {
namespace {

// The stages see the engine's output delivery with the report beside it.
class SlamStageFactory : public odometry::SlamFactory, public slam::MapperOutputSink {
public:
    SlamStageFactory(slam::MapperOutputSink *outputSink, std::shared_ptr<slam::SlamReport> report)
        : outputSink(outputSink), report(std::move(report)) {}

    std::unique_ptr<slam::Slam> create(const odometry::Parameters &parameters) override {
        // The stage is handed a pointer to this object, so the factory must live as long as a
        // stage may still use it.
        return slam::createSlamStage(parameters, this);
    }

    bool hasMapperOutputCallback() const override { return outputSink && outputSink->hasMapperOutputCallback(); }

    void deliverMapperOutput(
        std::shared_ptr<const velmora::mapping::MapperOutput> output, std::function<void()> onDelivered) override {
        // Without a sink the output is released and onDelivered is not called;
        // hasMapperOutputCallback answers false in that case.
        if (outputSink) outputSink->deliverMapperOutput(std::move(output), std::move(onDelivered));
    }

    slam::SlamReport *getSlamReport() override { return report.get(); }

private:
    slam::MapperOutputSink *const outputSink;
    const std::shared_ptr<slam::SlamReport> report;
};

} // namespace

std::unique_ptr<odometry::SlamFactory> createSlamStageFactory(
    slam::MapperOutputSink *outputSink, std::shared_ptr<slam::SlamReport> report) {
    return std::make_unique<SlamStageFactory>(outputSink, std::move(report));
}

} // namespace api
