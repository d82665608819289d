#ifndef VELMORA_REPLAY_VIDEO_SETUP_HPP
#define VELMORA_REPLAY_VIDEO_SETUP_HPP

// The video inputs of a replay with their image sizes, built when a replay is
// assembled and then owned by its image filter.

#include "replay/video_input.hpp"

#include <map>
#include <memory>

struct CameraInfo {
    // The size delivered to the engine; the video's own size when the scale
    // is 1.
    int scaledWidth = 0;
    int scaledHeight = 0;
    // The video's own size.
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

struct VideoSetup {
    // Every n-th video frame is replayed; -1 until decided.
    int frameStride = -1;
    std::map<int, CameraInfo> cameraInfos;
    std::map<int, std::unique_ptr<VideoInput>> videoInputs;
};

#endif
