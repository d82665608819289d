#ifndef VELMORA_TRACKER_TRACKING_TRACK_STATISTICS_HPP
#define VELMORA_TRACKER_TRACKING_TRACK_STATISTICS_HPP

// Where in the image feature tracks begin and end, as coarse histograms over
// a grid of image cells, over the whole run and over the last 15 seconds.
// Visualisation only: nothing in tracking reads it.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

class TrackStatistics {
public:
    // Grid rows follow image rows (y), columns image columns (x). Each cell
    // holds the sum of sqrt(track displacement in pixels) of its tracks.
    struct Histograms {
        double cellWidth = 0;
        double cellHeight = 0;
        Eigen::MatrixXd allOrigin;
        Eigen::MatrixXd allLost;
        Eigen::MatrixXd recentOrigin;
        Eigen::MatrixXd recentLost;
    };

    // Image size in pixels; the longer side gets 15 cells.
    static std::unique_ptr<TrackStatistics> create(std::int32_t width, std::int32_t height);
    virtual ~TrackStatistics() = default;

    // Times are frame-set times in seconds, non-decreasing from call to call.
    // Only the id and point 0 of the feature are read.
    virtual void addNewTrack(double time, const Feature &feature) = 0;
    // Throws std::out_of_range for an id that is not a reported, still open
    // track.
    virtual void addLostTrack(double time, const Feature &feature) = 0;
    virtual std::unique_ptr<Histograms> getHistograms(double time) = 0;
};

} // namespace tracker

#endif
