/*
 * Resamples the images of one camera or one camera pair into extra frames placed after the input
 * frames of a frame set. The constructor decides from the first frame set which frames are
 * processed and stores one undistorter slot for each, possibly empty. rectify walks the same
 * frames in the same order, with separate counters for slots and derived frames. That shared order
 * is all that ties a slot to its camera, so both walks must change together.
 */
#include "tracker/undistort/frame_rectifier.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/undistort/stereo_rectifier.hpp"
#include "tracker/undistort/undistorter.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace tracker {
namespace {

class FrameRectifierImpl : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet &first, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const odometry::Parameters &parameters)
        : parameters(parameters) {
        // Images after the second are ignored: with images in frames 0, 2 and 3 the pair is {0,
        // 2}. With no image, `processing` stays empty and no frame is resampled.
        for (std::size_t i = 0; i < first.frames.size(); ++i) {
            if (first.frames[i]->bitmap) framesWithImages.push_back(int(i));
        }
        if (framesWithImages.size() == 1) {
            processing.push_back({framesWithImages[0], -1});
        } else if (framesWithImages.size() >= 2) {
            processing.push_back({framesWithImages[0], framesWithImages[1]});
        }
        inputFrameCount = int(first.frames.size());
        // Grows by one in add for each real undistorter. With three input frames, images in 0 and
        // 2 and both resampled, it ends at 5 and the derived frames are 3 and 4.
        targetFrameCount = inputFrameCount;

        for (const auto &[a, b] : processing) {
            const Frame &frameA = *first.frames[std::size_t(a)];
            const int width = frameA.bitmap->getWidth();
            const int height = frameA.bitmap->getHeight();
            if (b < 0) {
                requireCamera(frameA, a);
                add(Undistorter::createFromParameters(width, height, float(frameA.camera->getFocalLength()),
                    parameters.tracker));
                continue;
            }
            const Frame &frameB = *first.frames[std::size_t(b)];
            requireCamera(frameA, a);
            requireCamera(frameB, b);
            // The first image's width and height are used for both cameras.
            const std::unique_ptr<StereoRectifier> rectifier = StereoRectifier::create(width, height,
                {frameA.camera->getParameters(), frameB.camera->getParameters()},
                {imuToCameras.at(std::size_t(a)), imuToCameras.at(std::size_t(b))}, parameters);
            // The cameras must come in the order first, second, because rectify reads the slots in
            // that order.
            for (const auto &camera : rectifier->getCameras()) {
                add(Undistorter::create(width, height, camera, parameters.tracker));
            }
            disparityToDepth = rectifier->getDisparityToDepth();
        }
    }

    void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        // Makes room before any frame is looked up, so every derived index below targetFrameCount
        // exists. A larger set is not shrunk.
        if (frameSet.frames.size() < std::size_t(targetFrameCount)) frameSet.resizeFrames(std::size_t(targetFrameCount));
        std::size_t slot = 0;
        // Advances only when a frame is resampled, while `slot` advances for each processed
        // camera. If only the second camera of a pair has an undistorter, its output still goes to
        // the first derived position.
        int derived = inputFrameCount;
        for (const auto &[a, b] : processing) {
            for (const int c : {a, b}) {
                if (c < 0) continue;
                const bool firstOfPair = b >= 0 && c == a;
                Frame &input = *frameSet.frames.at(std::size_t(c));
                Undistorter *undistorter = undistorters.at(slot).get();
                if (undistorter) {
                    // The layout was fixed by the first frame set; a set
                    // without this image cannot be resampled.
                    if (!input.bitmap) util::fatal("Frame rectifier: frame %d of this frame set has no image", c);
                    Undistorter::Result result = undistorter->undistort(*input.bitmap, input.camera);
                    // Taken from this call's list, so the derived frame follows the current
                    // extrinsics, while the undistorters keep those given at construction.
                    const Eigen::Matrix4d &imuToCamera = imuToCameras.at(std::size_t(c));
                    Frame &output = *frameSet.frames.at(std::size_t(derived));
                    // Must come before the setters below, or it would wipe what they store.
                    output.clear();
                    output.setDerived(true);
                    output.setSourceIndex(c);
                    output.bitmap = std::move(result.bitmap);
                    output.camera = std::move(result.camera);
                    output.setImuToCamera(imuToCamera);
                    if (firstOfPair) output.disparityToDepth = disparityToDepth;
                    ++derived;
                } else if (firstOfPair) {
                    // Already rectified input: the pair's own first frame
                    // carries the matrix.
                    input.disparityToDepth = disparityToDepth;
                }
                ++slot;
            }
        }
    }

private:
    // Called before the camera pointer is read for its focal length or parameters.
    static void requireCamera(const Frame &frame, int index) {
        if (!frame.camera) util::fatal("Frame rectifier: frame %d has an image but no camera", index);
    }

    // An empty undistorter is stored too; leaving it out would shift later slots onto the wrong
    // camera.
    void add(std::unique_ptr<Undistorter> undistorter) {
        if (undistorter) ++targetFrameCount;
        undistorters.push_back(std::move(undistorter));
    }

    const odometry::Parameters &parameters;
    // (first, second) frame indices; second = -1 for a single camera.
    std::vector<std::pair<int, int>> processing;
    // Stays zero for a single camera, in which case it is handed to no frame.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    // One slot per processed camera, in processing order; empty slots leave
    // their camera's images as they are.
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> framesWithImages;
    int inputFrameCount = 0;
    int targetFrameCount = 0;
};

} // namespace

std::unique_ptr<FrameRectifier> FrameRectifier::create(const FrameSet &firstFrameSet,
    const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(firstFrameSet, imuToCameras, parameters);
}

} // namespace tracker
