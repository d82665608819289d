#include "api/engine_recorder.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace api {
namespace {

// A function-local registry: the recorder registers from a static
// initialiser of another translation unit, whose order against this one's
// is not defined.
struct FactoryRegistry {
    std::mutex mutex;
    EngineRecorder::Factory factory;
};

FactoryRegistry &registry() {
    static FactoryRegistry instance;
    return instance;
}

} // namespace

EngineRecorder::~EngineRecorder() = default;

EngineRecorder::Factory EngineRecorder::registerFactory(Factory factory) {
    FactoryRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::swap(r.factory, factory);
    return factory;
}

std::unique_ptr<EngineRecorder> EngineRecorder::create(
    const std::string &folder, const odometry::Parameters &parameters) {
    Factory factory;
    {
        FactoryRegistry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        factory = r.factory;
    }
    if (!factory) {
        throw std::runtime_error("Cannot record into \"" + folder
            + "\": this program was linked without the recorder (the recording support of libvelmora)");
    }
    return factory(folder, parameters);
}

} // namespace api
