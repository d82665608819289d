/*
 * Runs a caller's function against a live raw-stream recorder, then reads the finished data.jsonl
 * back as lines that tests compare as text.
 */
#include "recording_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora_test {

odometry::Parameters rawStreamParameters() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawStreams = true;
    return parameters;
}

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> recordAndRead(
    const std::string &folder, const std::function<void(recorder::Recorder &)> &record) {
    {
        // The scope ends the recorder before the file is read, since lines still queued could
        // otherwise be missing.
        const odometry::Parameters parameters = rawStreamParameters();
        auto recorder = recorder::Recorder::create(folder, parameters);
        record(*recorder);
    }
    std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    EXPECT_FALSE(lines.empty());
    // front() and erase() need at least one line.
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front(), R"({"version":"1.0.0"})");
    lines.erase(lines.begin());
    return lines;
}

} // namespace velmora_test
