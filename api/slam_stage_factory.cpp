#include "api/slam_stage_factory.hpp"

#include "slam/pipeline/mapper_output_sink.hpp"
#include "slam/worker/slam_stage.hpp"

namespace api {
namespace {

class SlamStageFactory : public odometry::SlamFactory {
public:
    explicit SlamStageFactory(slam::MapperOutputSink *outputSink) : outputSink(outputSink) {}

    std::unique_ptr<slam::Slam> create(const odometry::Parameters &parameters) override {
        return slam::createSlamStage(parameters, outputSink);
    }

private:
    slam::MapperOutputSink *const outputSink;
};

} // namespace

std::unique_ptr<odometry::SlamFactory> createSlamStageFactory(slam::MapperOutputSink *outputSink) {
    return std::make_unique<SlamStageFactory>(outputSink);
}

} // namespace api
