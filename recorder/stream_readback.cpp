/*
 * Turns the packet times that ffprobe prints for a video file into picture positions.
 * storedPicturePositions runs the probe and passes its text to picturePositionsFromTimes, which
 * works on the text alone.
 */
#include "recorder/stream_readback.hpp"

#include "core/util/child_process.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace recorder {

std::vector<std::uint64_t> picturePositionsFromTimes(const std::string &probeOutput, double fps) {
    std::vector<std::uint64_t> positions;
    std::istringstream lines(probeOutput);
    std::uint64_t counted = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream field(line);
        // Under a global locale with a decimal comma, reading would stop at the dot.
        field.imbue(std::locale::classic());
        double seconds = 0;
        if (!(field >> seconds) || !std::isfinite(seconds)) continue;
        if (!(fps > 0)) {
            positions.push_back(counted++);
            continue;
        }
        // Printed times are rounded: at 30 fps, 0.033333 gives 0.99999, which a bare cast would
        // turn into 0 instead of 1.
        const double position = std::round(seconds * fps);
        if (position < 0 || position > 9.0e15) continue;
        positions.push_back(static_cast<std::uint64_t>(position));
    }
    // Packets can be listed in decoding order, so their times need not ascend; unique also needs
    // equal positions side by side.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

std::optional<std::vector<std::uint64_t>> storedPicturePositions(const std::string &path, double fps) {
    util::CommandOutput probe;
    try {
        probe = util::runCommandCapturingOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "packet=pts_time", "-of", "csv=p=0", "file:" + path});
    } catch (const util::ChildProcessError &) {
        return std::nullopt;
    }
    // A file cut short still lists the packets before the cut (with a
    // failing status); one without a readable header lists none.
    return picturePositionsFromTimes(probe.output, fps);
}

} // namespace recorder
