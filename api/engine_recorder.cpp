/*
 * Turns a missing recorder factory into a std::runtime_error that names the folder, where calling
 * an empty std::function would throw std::bad_function_call; otherwise returns the factory's
 * result.
 */
#include "api/engine_recorder.hpp"

#include <stdexcept>

namespace api {

EngineRecorder::~EngineRecorder() = default;

std::unique_ptr<EngineRecorder> createEngineRecorder(
    const EngineRecorder::Factory &factory, const std::string &folder, const odometry::Parameters &parameters) {
    if (!factory) {
        throw std::runtime_error("Cannot record into \"" + folder
            + "\": this engine was built without the recorder (the recording support of libvelmora)");
    }
    return factory(folder, parameters);
}

} // namespace api
