// The composition root of the public builder: it sits above both the engine
// and the recorder, so that the engine gets its recordings from here rather
// than reaching up for them.

#include <velmora/vio.hpp>

#include "api/vio_builder.hpp"
#include "recorder/recorder.hpp"

#include <memory>
#include <string>

namespace velmora {

std::unique_ptr<Vio> Vio::Builder::build() const {
    return api::buildEngine(*this, [](const std::string &folder, const odometry::Parameters &parameters) {
        return std::unique_ptr<api::EngineRecorder>(recorder::Recorder::create(folder, parameters));
    });
}

} // namespace velmora
