#ifndef VELMORA_ODOMETRY_SLAM_REPORT_HPP
#define VELMORA_ODOMETRY_SLAM_REPORT_HPP

// What the SLAM stage did, for whoever runs the engine: counts the pipeline
// keeps up to date after every key-frame candidate and once more at its
// shutdown (after the final passes and the save, so that they describe the
// saved map), and the failures of that shutdown (a map or key-frame
// trajectory that could not be written). The shutdown runs inside the
// engine's destructor, which cannot throw: the engine's owner reads the
// failure here and raises it (the replay does, out of runReplay and close).
//
// The engine makes one report and hands it down to the SLAM stage; the
// report outlives the engine for whoever keeps a shared pointer to it.
// Written on the SLAM thread, read from any thread: every operation locks.
// Lives below the SLAM layer, beside the SLAM contract, because the engine
// above and the pipeline below both see it.

#include <cstdint>
#include <mutex>
#include <string>

namespace slam {

struct SlamCounts {
    // The SLAM pipeline was started (by the first key-frame candidate).
    bool started = false;
    // Key-frame candidates the pipeline processed.
    std::int64_t candidates = 0;
    // Key frames and map points in the map now; after the shutdown, those of
    // the map as it was saved.
    std::int64_t keyFrames = 0;
    std::int64_t mapPoints = 0;
    // Loop closures applied to the map.
    std::int64_t loopClosures = 0;
    // Times tracking against the map was regained by relocalisation (a
    // loaded map is relocalised against first, so each such start counts).
    std::int64_t relocalizations = 0;
    // Key frames of a loaded, fixed map that were given up as lost.
    std::int64_t lost = 0;
    // The map was loaded from mapLoadPath, saved to mapSavePath.
    bool mapLoaded = false;
    bool mapSaved = false;
};

class SlamReport {
public:
    void setCounts(const SlamCounts &counts);
    SlamCounts getCounts() const;
    // One failure of the shutdown; several are joined with "; ".
    void addShutdownFailure(const std::string &message);
    // Empty when the shutdown failed at nothing (or has not run).
    std::string getShutdownFailure() const;

private:
    mutable std::mutex mutex;
    SlamCounts counts;
    std::string shutdownFailure;
};

} // namespace slam

#endif
