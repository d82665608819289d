/*
 * Lists the positions a file lacks at its end: stored 3 and handedOver 5 give 3 and 4.
 */
#include "recorder/recording_pipe.hpp"

namespace recorder {

RecordingPipe::~RecordingPipe() = default;

std::vector<std::uint64_t> lostAfter(std::uint64_t stored, std::uint64_t handedOver) {
    std::vector<std::uint64_t> lost;
    for (std::uint64_t position = stored; position < handedOver; ++position) lost.push_back(position);
    return lost;
}

} // namespace recorder
