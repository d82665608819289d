#include "odometry/session/duplicate_frame_check.hpp"

#include "codegen/parameters.hpp"
#include "core/util/timing_stats.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/image/image_utils.hpp"

#include <vector>

namespace odometry {
namespace {

// Seconds after the last accepted frame set from which a duplicate passes.
constexpr double kMaxRejectedGap = 0.1;

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(parameters), pyramidFactory(tracker::ImagePyramid::Factory::create(parameters.tracker)) {}

    bool check(std::shared_ptr<tracker::FrameSet> current) override {
        const bool differs = !previous || differsFromPrevious(*current);
        const double t = current->time;
        previous = std::move(current);
        if (differs || t - lastAcceptedTime > kMaxRejectedGap) {
            lastAcceptedTime = t;
            return true;
        }
        return false;
    }

private:
    bool differsFromPrevious(tracker::FrameSet &current) {
        if (current.images[0]) return wholeSetImagesDiffer(current);
        if (current.hasCameraFrames()) return cameraFramesDiffer(current);
        // Frame sets of neither kind (descriptors only, depth only) carry
        // no image to compare.
        return true;
    }

    bool wholeSetImagesDiffer(tracker::FrameSet &current) const {
        for (std::size_t i = 0; i < current.images.size(); ++i) {
            if (!previous->images[i]) continue;
            // A frame set that lacks an image the previous one had cannot
            // repeat it.
            if (!current.images[i]) continue;
            if (!current.images[i]->differsFrom(*previous->images[i])) return false;
        }
        return true;
    }

    bool cameraFramesDiffer(tracker::FrameSet &current) {
        previous->getCameraFrames(previousFrames);
        current.getCameraFrames(currentFrames);
        // With fewer cameras than before the sets are of different makes;
        // they count as differing rather than comparing the cameras that
        // happen to share a position.
        if (currentFrames.size() < previousFrames.size()) return true;
        const double tolerance = parameters.tracker.duplicateFrameThreshold;
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            tracker::Frame &before = *previousFrames[i];
            tracker::Frame &now = *currentFrames[i];
            ensurePyramids(before, now);
            if (!tracker::imagePyramidsDiffer(before.pyramid->getLevels(), now.pyramid->getLevels(), tolerance)) {
                return false;
            }
        }
        return true;
    }

    // The pyramids built here are the ones tracking uses next; developer
    // timing shows their cost apart, so that it is not taken for the back
    // end's own.
    void ensurePyramids(tracker::Frame &before, tracker::Frame &now) {
        util::timeInSharedStats(util::SharedTimingStats::VioFunctions, "image pyramid", [&] {
            before.ensurePyramid(*pyramidFactory);
            now.ensurePyramid(*pyramidFactory);
        });
    }

    const Parameters &parameters;
    std::shared_ptr<tracker::FrameSet> previous;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    double lastAcceptedTime = 0;
    std::vector<tracker::Frame *> previousFrames;
    std::vector<tracker::Frame *> currentFrames;
};

} // namespace

DuplicateFrameCheck::~DuplicateFrameCheck() = default;

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::create(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
