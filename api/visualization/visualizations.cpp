/*
 * Makes a view by type name and carries its calls to the engine. For the video, pose and
 * track-statistics views, update stores a shared pointer to the output and a later draw reads it,
 * so the picture follows the last update. The covariance views store no output and have the owner
 * render at draw time. Each draw first narrows the caller's bitmap to the library's class, so a
 * foreign bitmap is rejected even when there is nothing to draw.
 */
#include "api/visualization/visualizations.hpp"

#include "api/visualization/track_statistics_view.hpp"
#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_owner.hpp"
#include "api/visualization/visualized_output.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <opencv2/core.hpp>

#include <stdexcept>

namespace velmora {

Visualization::~Visualization() = default;

} // namespace velmora

namespace api {
namespace {

// Every bitmap the library makes is a util::Bitmap; one of a caller's own
// classes has no matrix to draw into.
util::Bitmap &libraryBitmap(velmora::Bitmap &bitmap) {
    // The pointer form of the cast gives null on a mismatch, which lets the caller get the message
    // below instead of a bare std::bad_cast.
    auto *own = dynamic_cast<util::Bitmap *>(&bitmap);
    if (!own) {
        throw std::invalid_argument(
            "Visualization::draw needs a bitmap made by the library (Bitmap::create or createBitmap).");
    }
    return *own;
}

api_visualization_helpers::VisualizationHelper &helperOf(VisualizationOwner &owner) {
    api_visualization_helpers::VisualizationHelper *helper = owner.getVisualizationHelper();
    VELMORA_ASSERT(helper != nullptr);
    return *helper;
}

} // namespace

VisualizationOwner::~VisualizationOwner() = default;

VisualizationVideo::VisualizationVideo(VisualizationOwner &owner) : owner(owner) {}

std::unique_ptr<velmora::Bitmap> VisualizationVideo::createBitmap() {
    return helperOf(owner).createBitmap();
}

// An empty pointer is stored too, unlike in the pose and track-statistics views: it clears the
// picture's source, and draw then leaves the bitmap untouched.
void VisualizationVideo::update(std::shared_ptr<const velmora::VioOutput> output) {
    latest = std::move(output);
}

void VisualizationVideo::draw(velmora::Bitmap &bitmap) {
    util::Bitmap &target = libraryBitmap(bitmap);
    const odometry::FrameVisualization *visualization = frameVisualizationOf(latest.get());
    if (!visualization) return;
    helperOf(owner).draw(*visualization, target);
}

bool VisualizationVideo::isReady() {
    return true;
}

VisualizationPose::VisualizationPose(VisualizationOwner &owner)
    : owner(owner), history(PoseHistoryHandler::create()) {}

std::unique_ptr<velmora::Bitmap> VisualizationPose::createBitmap() {
    // The size is fixed, so this needs neither the helper nor a frame and works before any input.
    return util::Bitmap::createZeroedFromFormat(kWidth, kHeight, velmora::ColorFormat::RGB);
}

void VisualizationPose::update(std::shared_ptr<const velmora::VioOutput> output) {
    if (!output) return;
    // The history must read the output before the move below, which leaves the parameter empty.
    history->addOutput(*output, owner.getGnssConverter());
    latest = std::move(output);
}

void VisualizationPose::draw(velmora::Bitmap &bitmap) {
    util::Bitmap &target = libraryBitmap(bitmap);
    helperOf(owner).drawPoses(target.getMat(), latest.get(), *history);
}

bool VisualizationPose::isReady() {
    // Asking makes the helper when there is none, so a call before the first frame settles its
    // size at 320 x 200.
    return owner.getVisualizationHelper() != nullptr;
}

void VisualizationPose::addTracks(
    const odometry::PoseTracks &poseTracks, const odometry::GnssTracks &gnssTracks, bool disableRealignment) {
    for (const auto &[kind, poses] : poseTracks) {
        // The switch comes before this track's poses are stored, but after those of lower kinds:
        // with kinds 3 and 11, kind 3 is already in the history. Nothing here switches realignment
        // back on.
        if (kind == 11 && disableRealignment) history->setRealignmentDisabled(true);
        history->setPoses(kind, poses);
    }
    for (const auto &[kind, fixes] : gnssTracks) history->setGnssFixes(kind, fixes, owner.getGnssConverter());
}

std::unique_ptr<velmora::Bitmap> VisualizationTrackStatistics::createBitmap() {
    util::fatal("The TRACK_STATISTICS visualization has no bitmap of its own: draw it into a bitmap you create.");
}

void VisualizationTrackStatistics::update(std::shared_ptr<const velmora::VioOutput> output) {
    if (!output) return;
    const odometry::FrameVisualization *visualization = frameVisualizationOf(output.get());
    // Ready is never reset: a later output without statistics leaves it true, and draw then does
    // nothing.
    if (visualization && visualization->trackStatistics) ready = true;
    latest = std::move(output);
}

void VisualizationTrackStatistics::draw(velmora::Bitmap &bitmap) {
    util::Bitmap &target = libraryBitmap(bitmap);
    const odometry::FrameVisualization *visualization = frameVisualizationOf(latest.get());
    if (!visualization || !visualization->trackStatistics) return;
    api_visualization_helpers::drawTrackStatistics(target.getMat(), *visualization->trackStatistics);
}

bool VisualizationTrackStatistics::isReady() {
    return ready;
}

VisualizationCovariance::VisualizationCovariance(VisualizationOwner &owner, bool correlation)
    : owner(owner), correlation(correlation) {}

std::unique_ptr<velmora::Bitmap> VisualizationCovariance::createBitmap() {
    // Starts at 0 x 0 because the size is known only once the owner has rendered. The correlation
    // view also gets magnitudes here; its own flag counts only in draw.
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::create(0, 0, 1, util::DataType::FLOAT32);
    owner.visualizeCovariance(bitmap->getMat(), false);
    return bitmap;
}

void VisualizationCovariance::update(std::shared_ptr<const velmora::VioOutput>) {}

void VisualizationCovariance::draw(velmora::Bitmap &bitmap) {
    owner.visualizeCovariance(libraryBitmap(bitmap).getMat(), correlation);
}

bool VisualizationCovariance::isReady() {
    return true;
}

VisualizationCovarianceMagnitudes::VisualizationCovarianceMagnitudes(VisualizationOwner &owner)
    : VisualizationCovariance(owner, false) {}

VisualizationCorrelation::VisualizationCorrelation(VisualizationOwner &owner)
    : VisualizationCovariance(owner, true) {}

std::shared_ptr<velmora::Visualization> createVisualization(const std::string &type, VisualizationOwner &owner) {
    if (type == "VIDEO") {
        auto view = std::make_shared<VisualizationVideo>(owner);
        // Enabled only after the view exists, so a failed construction does not leave the engine's
        // lasting video work switched on.
        owner.enableVideoVisualization();
        return view;
    }
    if (type == "POSE") return std::make_shared<VisualizationPose>(owner);
    if (type == "COVARIANCE_MAGNITUDES") return std::make_shared<VisualizationCovarianceMagnitudes>(owner);
    if (type == "CORRELATION") return std::make_shared<VisualizationCorrelation>(owner);
    if (type == "TRACK_STATISTICS") return std::make_shared<VisualizationTrackStatistics>();
    util::fatal("Unsupported visualization type: %s.", type.c_str());
}

} // namespace api
