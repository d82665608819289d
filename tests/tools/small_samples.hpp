#ifndef VELMORA_TESTS_TOOLS_SMALL_SAMPLES_HPP
#define VELMORA_TESTS_TOOLS_SMALL_SAMPLES_HPP

// The sample recordings the tools tests render, small enough to render in a
// second or two, and a listing of what one leaves in its folder.

#include "sample/sample_recording.hpp"

#include <filesystem>
#include <set>
#include <string>

namespace velmora_test {

// 1 s of the room at 160 x 100 pixels (the sample's focal length scaled
// alike), at rest for the first half second: 21 frames, for what lands in
// the folder.
inline sample::SampleOptions tinySample() {
    sample::SampleOptions options;
    options.duration = 1.0;
    options.restDuration = 0.5;
    options.width = 160;
    options.height = 100;
    options.focalLength = 95.0;
    options.renderThreads = 2;
    return options;
}

// The quarter-size rig (320 x 200 pixels, the focal length scaled alike), at
// rest for 1 s and then moving until `duration`, for replays through the
// engine.
inline sample::SampleOptions quarterSizeSample(double duration) {
    sample::SampleOptions options;
    options.duration = duration;
    options.restDuration = 1.0;
    options.width = 320;
    options.height = 200;
    options.focalLength = 190.0;
    options.renderThreads = 2;
    return options;
}

// The names of the files and folders directly in `folder`.
inline std::set<std::string> folderEntries(const std::filesystem::path &folder) {
    std::set<std::string> names;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace velmora_test

#endif
