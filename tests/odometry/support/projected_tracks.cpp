/*
 * Simulates a feature tracker on a synthetic clip: for each frame it projects a persistent set of
 * surface points through the true pose, adds Gaussian noise and wraps the result as pre-tracked
 * images. The landmark list carries over from one frame to the next, which is what makes an id a
 * track. Points that leave the view of any rig camera are dropped, and randomly placed ones refill
 * the list. Placement and noise draw from one random generator, so a frame's output depends on the
 * frames made before it.
 */
#include "projected_tracks.hpp"

#include "synthetic/scene_random.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/pre_tracked_image.hpp"

namespace velmora_test {

namespace {

// Tracks closer to the image border than this (pixels) end, so that the
// noise cannot carry an observation off the image.
constexpr double kBorder = 3.0;
// Random pixels tried per missing track before the frame gives up.
constexpr int kPlacementTries = 20;

struct Landmark {
    int id = 0;
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

} // namespace

class ProjectedTracks::Implementation {
public:
    Implementation(const SyntheticClip &clip, const odometry::Parameters &parameters,
        const ProjectedTrackOptions &options)
        : clip(clip), options(options), random(options.seed),
          factory(tracker::Image::PreTrackedFactory::create(parameters)) {}

    std::shared_ptr<tracker::FrameSet> makeFrameSet(int k, RigFrameSets &frameSets) {
        const std::vector<RigCamera> &rig = clip.rig();
        const double t = clip.frameTime(k);
        const Eigen::Matrix4d pose = clip.trajectory().pose(t).imuToWorld;
        const std::vector<tracker::Feature> features = observe(pose);
        std::vector<std::shared_ptr<tracker::Image>> images;
        if (rig.size() >= 2) {
            // Both images share one feature list, in which each feature holds its pixel for camera
            // c at point[c].
            auto pair = factory->createStereoImages(rig[0].width, rig[0].height, features, rig[0].camera,
                rig[1].camera, nullptr, nullptr, frameSets.imuToCameras());
            images = {std::move(pair.first), std::move(pair.second)};
        } else {
            images = {factory->createImage(
                rig[0].width, rig[0].height, features, rig[0].camera, frameSets.imuToCameras())};
        }
        return frameSets.makeFromImages(images, t, k);
    }

private:
    // The true pixel of a point in a rig camera, kept clear of the border.
    bool project(const RigCamera &camera, const Eigen::Matrix4d &pose, const Eigen::Vector3d &point,
        Eigen::Vector2d &pixel) const {
        if (!clip.scene().projectVisible(camera, pose, point, pixel)) return false;
        // The margin applies to the true pixel, before noise. For a width of 640, x may run from 3
        // to 636; at a noise deviation of 0.5 the margin is six deviations.
        return pixel.x() >= kBorder && pixel.y() >= kBorder && pixel.x() <= camera.width - 1 - kBorder &&
            pixel.y() <= camera.height - 1 - kBorder;
    }

    // Seen by every camera of the rig, with the true pixels.
    bool seen(const Eigen::Matrix4d &pose, const Eigen::Vector3d &point, std::vector<Eigen::Vector2d> &pixels) const {
        // On a false return pixels is only partly updated, so callers may use it only after true.
        const std::vector<RigCamera> &rig = clip.rig();
        pixels.resize(rig.size());
        for (std::size_t c = 0; c < rig.size(); ++c) {
            if (!project(rig[c], pose, point, pixels[c])) return false;
        }
        return true;
    }

    std::vector<tracker::Feature> observe(const Eigen::Matrix4d &pose) {
        const std::vector<RigCamera> &rig = clip.rig();
        std::vector<Landmark> kept;
        std::vector<Eigen::Vector2d> pixels;
        std::vector<tracker::Feature> features;
        // Reads the pixels left by the latest successful seen() call, so it must directly follow
        // one for the same landmark.
        const auto add = [&](const Landmark &landmark) {
            tracker::Feature feature;
            feature.id = landmark.id;
            for (std::size_t c = 0; c < pixels.size(); ++c) {
                // Noise goes on the true projection and is not stored with the landmark, so errors
                // do not build up along a track.
                const double x = pixels[c].x() + options.noiseStd * random.gaussian();
                const double y = pixels[c].y() + options.noiseStd * random.gaussian();
                feature.point[c] = {static_cast<float>(x), static_cast<float>(y)};
            }
            features.push_back(feature);
            kept.push_back(landmark);
        };
        // A landmark not seen here is missing from kept and so ends for good; if its point comes
        // back into view, it can only return under a new id.
        for (const Landmark &landmark : landmarks) {
            if (seen(pose, landmark.point, pixels)) add(landmark);
        }
        const RigCamera &first = rig.front();
        // Bounds the whole frame: 150 wanted tracks allow 3000 tries, after which the frame goes
        // out with fewer.
        const int maxTries = kPlacementTries * options.trackCount;
        for (int tries = 0; static_cast<int>(kept.size()) < options.trackCount && tries < maxTries; ++tries) {
            const Eigen::Vector2d pixel(random.uniform(kBorder, first.width - 1 - kBorder),
                random.uniform(kBorder, first.height - 1 - kBorder));
            Landmark landmark;
            if (!clip.scene().pixelToWorld(first, pose, pixel, landmark.point)) continue;
            // The pixel was drawn in the first camera only; this checks the others too and fills
            // pixels for add().
            if (!seen(pose, landmark.point, pixels)) continue;
            // Ids are taken only on acceptance and never reused, so a new point cannot continue an
            // ended track.
            landmark.id = nextId++;
            add(landmark);
        }
        landmarks.swap(kept);
        return features;
    }

    const SyntheticClip &clip;
    const ProjectedTrackOptions options;
    SceneRandom random;
    std::unique_ptr<tracker::Image::PreTrackedFactory> factory;
    std::vector<Landmark> landmarks;
    int nextId = 0;
};

ProjectedTracks::ProjectedTracks(
    const SyntheticClip &clip, const odometry::Parameters &parameters, const ProjectedTrackOptions &options)
    : implementation(std::make_unique<Implementation>(clip, parameters, options)) {}

// Defined here because unique_ptr needs the complete Implementation type to delete it.
ProjectedTracks::~ProjectedTracks() = default;

std::shared_ptr<tracker::FrameSet> ProjectedTracks::makeFrameSet(int k, RigFrameSets &frameSets) {
    return implementation->makeFrameSet(k, frameSets);
}

} // namespace velmora_test
