#include "recorder/recording_pipe.hpp"

namespace recorder {

RecordingPipe::~RecordingPipe() = default;

} // namespace recorder
