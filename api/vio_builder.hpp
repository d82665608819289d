#ifndef VELMORA_API_VIO_BUILDER_HPP
#define VELMORA_API_VIO_BUILDER_HPP

// Builds the engine from a builder's settings. Vio::Builder::build calls it
// from the layer above the recorder with the recorder's factory
// (recorder/vio_build.cpp); tests call it with stand-ins.

#include <velmora/vio.hpp>

#include "api/engine_recorder.hpp"

#include <memory>

namespace api {

// Reads and checks the settings (prepareEngineSetup), refuses what this build
// cannot run, writes the recording folder's copies of the texts when a
// folder is set, then makes the engine. Errors are exceptions, thrown before
// anything is started; with a folder set and no factory,
// std::runtime_error.
std::unique_ptr<velmora::Vio> buildEngine(const velmora::Vio::Builder &builder, EngineRecorder::Factory recorderFactory);

} // namespace api

#endif
