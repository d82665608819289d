// Key-frame creation for one stereo candidate on one core (OpenCV's own
// threads off): a 640 x 480 rendered stereo frame set with 150 tracked
// features (measured distances) and the default 500 ORB features, after one
// committed key frame that made the tracks' map points. Each iteration
// builds the pending key frame (poses, link, observations, ORB detection,
// stereo triangulation, re-association search); discarding it again is not
// timed.
//
// Target: under 10 ms.

#include "slam/map/map.hpp"
#include "slam/pipeline/key_frame_creator.hpp"

#include "codegen/parameters.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// With the focal length of 500 pixels, a point at depth Z has a disparity of 500 * 0.25 / Z, so 25
// pixels at depth 5.
constexpr double kBaseline = 0.25;
// An upper limit: the grid below offers 10 * 20 = 200 pixels, which leaves 50 spare for rays that
// find no surface.
constexpr int kTracks = 150;

// The frame set is the same object as input->frameSet, held here as well because creating the
// key-frame creator needs it directly.
struct Candidate {
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::shared_ptr<slam::Slam::Input> input;
};

void BM_CreateKeyFrame(benchmark::State &state) {
    // Set before any rendering or detection; the setting holds for the whole process, not just
    // this benchmark.
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    const velmora_test::SceneRenderer renderer;
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    const std::vector<velmora_test::TrajectoryPose> trajectory = velmora_test::makeTrajectory();
    velmora_test::RigFrameSets frameSets(rig, parameters);

    // Surface points seen on a grid of the first view; the tracks follow
    // them into the later view.
    std::vector<Eigen::Vector3d> points;
    // The pixels run from 40 to 572 across and 40 to 418 down, inside the image. If each ray hits,
    // the limit is reached halfway through the eighth row (7 * 20 + 10 = 150).
    for (int row = 0; row < 10 && static_cast<int>(points.size()) < kTracks; ++row) {
        for (int column = 0; column < 20 && static_cast<int>(points.size()) < kTracks; ++column) {
            Eigen::Vector3d world;
            const Eigen::Vector2d pixel(40.0 + 28.0 * column, 40.0 + 42.0 * row);
            if (renderer.pixelToWorld(rig[0], trajectory[0].imuToWorld, pixel, world)) points.push_back(world);
        }
    }

    // Builds the SLAM input for one trajectory frame as the tracker would deliver it. Feature ids
    // are indices into points, so the same id means the same world point in both candidates, and
    // that is what ties the second one's tracks to the first one's map points.
    auto candidate = [&](int frame, int trailLength) {
        Candidate c;
        const Eigen::Matrix4d &imuToWorld = trajectory.at(frame).imuToWorld;
        c.frameSet = frameSets.make(
            {renderer.render(rig[0], imuToWorld), renderer.render(rig[1], imuToWorld)}, trajectory.at(frame).time, frame);
        c.input = std::make_shared<slam::Slam::Input>();
        c.input->frameSet = c.frameSet;
        c.input->frameNumber = frame;
        const Eigen::Vector3d centre = velmora_test::cameraToWorld(rig[0], imuToWorld).topRightCorner<3, 1>();
        for (std::size_t n = 0; n < points.size(); ++n) {
            Eigen::Vector2d first, second;
            // A point hidden from the first camera gives no feature, but its id stays unused, so
            // the later ids do not shift.
            if (!renderer.projectVisible(rig[0], imuToWorld, points[n], first)) continue;
            tracker::Feature f;
            f.id = static_cast<int>(n);
            f.cameraIndex = {0, 1};
            // The second camera starts without an observation and becomes valid only if the point
            // is visible there too.
            f.status = {tracker::TRACK_VALID, tracker::TRACK_NO_OBSERVATION};
            f.point[0] = {static_cast<float>(first.x()), static_cast<float>(first.y())};
            if (renderer.projectVisible(rig[1], imuToWorld, points[n], second)) {
                f.status[1] = tracker::TRACK_VALID;
                f.point[1] = {static_cast<float>(second.x()), static_cast<float>(second.y())};
            }
            // The straight-line distance from the camera centre, not the z coordinate: an offset
            // of (3, 0, 4) gives 5, not 4.
            f.depth = static_cast<float>((points[n] - centre).norm());
            c.input->features.push_back(f);
        }
        // Runs from the newest pose back and stops at frame 0: candidate(3, 4) yields frames 3, 2,
        // 1, 0, and candidate(0, 1) just frame 0.
        for (int j = frame; j > frame - trailLength && j >= 0; --j) {
            slam::Slam::Input::TrailPose pose;
            // Read right to left: world to IMU by the inverse, then IMU to the first camera.
            pose.worldToCamera = rig[0].imuToCamera * trajectory.at(j).imuToWorld.inverse();
            pose.motionUncertainty = Eigen::Matrix<double, 3, 6>::Constant(1e-4);
            pose.time = trajectory.at(j).time;
            pose.frameId = j;
            c.input->poseTrail.push_back(pose);
        }
        return c;
    };

    const Candidate first = candidate(0, 1);
    const Candidate second = candidate(3, 4);
    auto map = slam::Map::create();
    // Declared before the creator, which receives its address, so it is destroyed after it.
    unsigned int counter = 0;
    auto creator = slam::KeyFrameCreator::create(&counter, *first.frameSet, parameters, nullptr);
    // The first key frame has to be committed before the loop, as the timed one finds its existing
    // map points there. finishKeyFrame closes each creation, after a commit here and after a
    // discard in the loop.
    creator->createKeyFrame(*map, *first.input, false);
    map->commitPendingKeyFrame();
    creator->finishKeyFrame();

    std::size_t observations = 0;
    for (auto _ : state) {
        creator->createKeyFrame(*map, *second.input, false);
        state.PauseTiming();
        // Must be read before the discard, while the pending key frame still exists.
        observations = map->getMapPointIdsOfKeyFrame(map->getPendingKeyFrame()->id).size();
        // Discarding brings the map back to the one committed key frame, so that iterations do not
        // build on each other.
        map->discardPendingKeyFrame();
        creator->finishKeyFrame();
        state.ResumeTiming();
    }
    // Can be below 150, since points not visible from frame 3 are left out.
    state.counters["tracks"] = static_cast<double>(second.input->features.size());
    state.counters["observations"] = static_cast<double>(observations);
}
BENCHMARK(BM_CreateKeyFrame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
