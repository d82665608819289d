#ifndef VELMORA_TESTS_RECORDER_SUPPORT_RECORDING_FILES_HPP
#define VELMORA_TESTS_RECORDER_SUPPORT_RECORDING_FILES_HPP

// Making small recordings in a scratch folder and reading their data.jsonl
// back as text.

#include "recorder/recorder.hpp"

#include "codegen/parameters.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velmora_test {

// Parameters whose recorder writes raw streams (no ffmpeg needed).
odometry::Parameters rawStreamParameters();

// The lines of a text file without their line feeds; a last line without a
// line feed is kept as it is.
std::vector<std::string> readLines(const std::string &path);

// Creates a raw-stream recorder on `folder`, runs `record` with it, destroys
// it and returns the lines of data.jsonl after the header (which must be the
// first line).
std::vector<std::string> recordAndRead(
    const std::string &folder, const std::function<void(recorder::Recorder &)> &record);

} // namespace velmora_test

#endif
