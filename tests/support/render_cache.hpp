#ifndef VELMORA_TESTS_SUPPORT_RENDER_CACHE_HPP
#define VELMORA_TESTS_SUPPORT_RENDER_CACHE_HPP

// Rendered clips kept on disk. ctest runs every test in a process of its
// own, and many of them render the same clip (same options, same seed)
// before feeding it to the odometry: the first one to need it renders it and
// stores it, the others read it. Free of GoogleTest, like the clips.
//
// An entry is named by a key that the caller builds from everything that
// decides the pictures, together with a digest of the code that draws them
// (built in). Written to a temporary file and renamed into place, so that a
// reader never sees half a file; checked on read (sizes and a checksum), and
// a few of its frames are drawn again and compared, so that pictures from a
// renderer changed in code outside the digest are never served. An entry
// that is absent, damaged or stale is rendered again and replaced; storing
// one removes the entries of other drawing code that no one used for an
// hour (the folder may be shared by clones of other commits, which are
// running now). Processes that want the same absent entry take turns (an
// advisory lock that dies with its holder): one renders, the others read
// what it stored. Keys hold no path: clones of one commit share entries.

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace velmora_test {

// Folder of the test programs' render cache: "render-cache" in
// testCacheFolder() (data_paths.hpp), or an empty string in programs built
// without one (defined beside the data folders, the one source that knows
// the tree's paths).
std::string renderCacheFolder();

// The images (one per rig camera) of each frame of a clip.
using ClipFrames = std::vector<std::vector<cv::Mat>>;

// Frames 0 to frameCount - 1 drawn by `renderFrame` on `threads` threads
// (the caller's among them); each frame is drawn alike on any thread.
ClipFrames renderFramesOnThreads(int frameCount, int threads, const std::function<std::vector<cv::Mat>(int)> &renderFrame);

class RenderCache {
public:
    // Entries go into `folder` (created when needed); an empty folder keeps
    // nothing and renders every time.
    explicit RenderCache(std::string folder);

    // The test programs' cache (renderCacheFolder()); none in programs built
    // without one (benchmarks, whose timings must not depend on what ran
    // before them).
    static const RenderCache &forTests();

    // The frames stored under `key`, or those `renderAll` makes, stored.
    // `renderFrame(k)` draws frame k alone, exactly as `renderAll` does, for
    // the comparison; `frameCount` is the number of frames.
    ClipFrames frames(const std::string &key, int frameCount, const std::function<ClipFrames()> &renderAll,
        const std::function<std::vector<cv::Mat>(int)> &renderFrame) const;

    // The file that holds the entry of `key`; empty without a folder.
    std::string entryPath(const std::string &key) const;

    // Where the last frames() call got its frames.
    enum class Source { RENDERED, STORED };
    static Source lastSource();

private:
    // The key with the digest of the drawing code.
    static std::string fullKey(const std::string &key);

    std::string folder;
};

} // namespace velmora_test

#endif
