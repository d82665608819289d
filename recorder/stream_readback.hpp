#ifndef VELMORA_RECORDER_STREAM_READBACK_HPP
#define VELMORA_RECORDER_STREAM_READBACK_HPP

// Reading a finished encoded stream file back: which of the pictures handed
// to its encoder the file holds.
//
// The encoder was fed raw pictures at a constant rate, so picture k carries
// the presentation time k / fps from 0; the packets the file holds give the
// positions back. Runs
//   ffprobe -v error -select_streams v:0 -show_entries packet=pts_time
//           -of csv=p=0 file:<path>
// as an argument list (no shell), standard error discarded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// Positions (ascending, without repeats) of the pictures the file holds, from
// its packets' presentation times at `fps` pictures a second. A file that
// cannot be read (empty, cut before its header, not a video) holds none.
// nullopt when ffprobe cannot be started. With an fps that is not positive
// the packets are counted in file order instead.
std::optional<std::vector<std::uint64_t>> storedPicturePositions(const std::string &path, double fps);

// The positions parsed from the probe's output (one presentation time in
// seconds per line; lines that are no number are skipped).
std::vector<std::uint64_t> picturePositionsFromTimes(const std::string &probeOutput, double fps);

} // namespace recorder

#endif
