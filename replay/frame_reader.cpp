#include "replay/frame_reader.hpp"

#include "core/util/logging.hpp"
#include "replay/ffmpeg_reader.hpp"
#include "replay/image_reader.hpp"

#include <stdexcept>

Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::reopen() const { return nullptr; }

std::unique_ptr<Reader> createReader(const VideoInputOptions &options) {
    std::unique_ptr<Reader> reader;
    if (options.isImageFolder) {
        reader = createImageReader(options.path);
    } else {
        if (!options.useFfmpeg) util::fatal("Only ImageReader is supported in this build.");
        reader = createFfmpegReader(options.path, options.videoFilter);
    }
    // A recording that cannot be read is the caller's input error, not ours:
    // it must not take the host down.
    if (!reader->isOpen()) throw std::runtime_error("Could not open video: " + options.path);
    return reader;
}
