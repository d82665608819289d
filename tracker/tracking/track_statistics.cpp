#include "tracker/tracking/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>

namespace tracker {
namespace {

// Events older than this many seconds leave the recent grids.
constexpr double kRecentWindowSeconds = 15.0;
constexpr int kCellsOnLongerSide = 15;

struct Cell {
    std::int32_t column = 0;
    std::int32_t row = 0;
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(std::int32_t width, std::int32_t height) {
        const double w = width;
        const double h = height;
        int rows;
        int columns;
        if (w >= h) {
            columns = kCellsOnLongerSide;
            cellWidth = w / columns;
            rows = static_cast<int>(std::round(h / cellWidth));
            cellHeight = h / rows;
        } else {
            rows = kCellsOnLongerSide;
            cellHeight = h / rows;
            columns = static_cast<int>(std::round(w / cellHeight));
            cellWidth = w / columns;
        }
        // An image more than 30 times wider than high (or the reverse) would
        // round the short side to no cells; keep one so every position has a
        // cell to land in.
        if (rows < 1) {
            rows = 1;
            cellHeight = h;
        }
        if (columns < 1) {
            columns = 1;
            cellWidth = w;
        }
        allOrigin = Eigen::MatrixXd::Zero(rows, columns);
        allLost = allOrigin;
        recentOrigin = allOrigin;
        recentLost = allOrigin;
    }

    void addNewTrack(double, const Feature &feature) final {
        // emplace leaves an existing origin where it is.
        origins.emplace(feature.id, Eigen::Vector2d(feature.point[0].x, feature.point[0].y));
    }

    void addLostTrack(double time, const Feature &feature) final {
        const auto it = origins.find(feature.id);
        if (it == origins.end()) throw std::out_of_range("invalid map<K, T> key");
        const Eigen::Vector2d origin = it->second;
        const Eigen::Vector2d position(feature.point[0].x, feature.point[0].y);
        // The square root of the distance, so that long tracks do not drown
        // the many short ones.
        const double weight = std::sqrt((position - origin).norm());
        const Cell originCell = cellOf(origin);
        const Cell lostCell = cellOf(position);
        allOrigin(originCell.row, originCell.column) += weight;
        allLost(lostCell.row, lostCell.column) += weight;
        events.push_back({time, weight, originCell, lostCell});
        origins.erase(it);
    }

    std::unique_ptr<Histograms> getHistograms(double time) final {
        while (!events.empty() && events.front().time <= time - kRecentWindowSeconds) events.pop_front();
        recentOrigin.setZero();
        recentLost.setZero();
        for (const Event &event : events) {
            recentOrigin(event.origin.row, event.origin.column) += event.weight;
            recentLost(event.lost.row, event.lost.column) += event.weight;
        }
        auto histograms = std::make_unique<Histograms>();
        histograms->cellWidth = cellWidth;
        histograms->cellHeight = cellHeight;
        histograms->allOrigin = allOrigin;
        histograms->allLost = allLost;
        histograms->recentOrigin = recentOrigin;
        histograms->recentLost = recentLost;
        return histograms;
    }

private:
    struct Event {
        double time;
        double weight;
        Cell origin;
        Cell lost;
    };

    // Tracks lost after leaving the image lie outside it; their cell is
    // clamped to the border so that they count where they left.
    Cell cellOf(const Eigen::Vector2d &position) const {
        const auto clampIndex = [](double value, Eigen::Index count) {
            if (!(value > 0)) return 0; // negative or NaN
            if (value >= static_cast<double>(count)) return static_cast<int>(count - 1);
            return static_cast<int>(value);
        };
        Cell cell;
        cell.column = clampIndex(position.x() / cellWidth, allOrigin.cols());
        cell.row = clampIndex(position.y() / cellHeight, allOrigin.rows());
        return cell;
    }

    double cellWidth = 0;
    double cellHeight = 0;
    std::map<std::int32_t, Eigen::Vector2d> origins;
    std::deque<Event> events;
    Eigen::MatrixXd allOrigin;
    Eigen::MatrixXd allLost;
    Eigen::MatrixXd recentOrigin;
    Eigen::MatrixXd recentLost;
};

} // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::create(std::int32_t width, std::int32_t height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
