#ifndef VELMORA_API_VISUALIZATION_VISUALIZATIONS_HPP
#define VELMORA_API_VISUALIZATION_VISUALIZATIONS_HPP

// The five views behind velmora::Visualization. They hold no drawing code:
// they keep the latest output and forward to the engine that made them (its
// visualisation helper, GNSS converter and covariance rendering). A view
// takes no lock; its caller keeps its calls from overlapping.

#include "api/visualization/pose_history.hpp"
#include "odometry/input_record.hpp"

#include <velmora/visualization.hpp>

#include <memory>
#include <string>

namespace api {

class VisualizationOwner;

class VisualizationImplementationBase : public velmora::Visualization {};

// The camera picture of the latest output's frame set with the overlays the
// engine's settings select.
class VisualizationVideo : public VisualizationImplementationBase {
public:
    explicit VisualizationVideo(VisualizationOwner &owner);
    // Shaped like the helper's latest composition; fatal before any frame.
    std::unique_ptr<velmora::Bitmap> createBitmap() override;
    void update(std::shared_ptr<const velmora::VioOutput> output) override;
    // Nothing before the first output or for an output without a frame
    // visualisation.
    void draw(velmora::Bitmap &bitmap) override;
    bool isReady() override;

private:
    VisualizationOwner &owner;
    std::shared_ptr<const velmora::VioOutput> latest;
};

// The trajectory from above, beside the other sources of its pose history.
class VisualizationPose : public VisualizationImplementationBase {
public:
    // A 500 x 1000 bitmap (width x height).
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 1000;

    explicit VisualizationPose(VisualizationOwner &owner);
    // Zero-filled RGB, kWidth x kHeight.
    std::unique_ptr<velmora::Bitmap> createBitmap() override;
    // Keeps the output and adds it to the pose history; an empty pointer
    // changes nothing.
    void update(std::shared_ptr<const velmora::VioOutput> output) override;
    // Draws into the bitmap's own pixels, at its size; nothing before the
    // first output.
    void draw(velmora::Bitmap &bitmap) override;
    bool isReady() override;

    // Loads reference tracks (a recording's, for a replay): the pose tracks
    // by ascending kind, then the GNSS tracks. With `disableRealignment`, a
    // kind-11 track (external poses, already in the engine's frame) first
    // switches the pose view's realignment off.
    void addTracks(const odometry::PoseTracks &poseTracks, const odometry::GnssTracks &gnssTracks,
        bool disableRealignment);

    PoseHistoryHandler &getPoseHistory() { return *history; }

private:
    VisualizationOwner &owner;
    std::shared_ptr<const velmora::VioOutput> latest;
    std::unique_ptr<PoseHistoryHandler> history;
};

// Where feature tracks begin and end. Has no bitmap of its own: draw into a
// bitmap of your own (it takes the picture's size and float type).
class VisualizationTrackStatistics : public VisualizationImplementationBase {
public:
    // Fatal: this view makes no bitmap.
    std::unique_ptr<velmora::Bitmap> createBitmap() override;
    // Keeps a non-empty output; ready from the first output whose frame
    // visualisation carries track statistics on.
    void update(std::shared_ptr<const velmora::VioOutput> output) override;
    // Nothing when the latest output carries no track statistics.
    void draw(velmora::Bitmap &bitmap) override;
    bool isReady() override;

private:
    std::shared_ptr<const velmora::VioOutput> latest;
    bool ready = false;
};

// The filter covariance: magnitudes (false) or correlations (true).
class VisualizationCovariance : public VisualizationImplementationBase {
public:
    // An empty float bitmap into which the magnitudes are rendered once, so
    // that it takes the picture's size.
    std::unique_ptr<velmora::Bitmap> createBitmap() override;
    // The covariance is the filter's current one, not an output's.
    void update(std::shared_ptr<const velmora::VioOutput> output) override;
    void draw(velmora::Bitmap &bitmap) override;
    bool isReady() override;

protected:
    VisualizationCovariance(VisualizationOwner &owner, bool correlation);

private:
    VisualizationOwner &owner;
    const bool correlation;
};

class VisualizationCovarianceMagnitudes : public VisualizationCovariance {
public:
    explicit VisualizationCovarianceMagnitudes(VisualizationOwner &owner);
};

class VisualizationCorrelation : public VisualizationCovariance {
public:
    explicit VisualizationCorrelation(VisualizationOwner &owner);
};

// A view by type name: "VIDEO" (which also switches the owner's video
// visualisation on), "POSE", "COVARIANCE_MAGNITUDES", "CORRELATION" or
// "TRACK_STATISTICS"; names are exact (case matters). Any other name is
// fatal: "Unsupported visualization type: <name>.". Every view but the
// track-statistics view refers to the owner and must not outlive it.
std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type, VisualizationOwner &owner);

} // namespace api

#endif
