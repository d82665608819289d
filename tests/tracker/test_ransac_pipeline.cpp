/*
 * Builds synthetic feature tracks between two known camera poses, moves some of them far off, and
 * checks which ones the outlier rejection marks by setting their status to 4. makeScenario
 * projects points of a rendered scene into both poses and remembers which tracks were moved. The
 * fixture turns blank images into frame pointers, and run hands a copy of the tracks to the
 * pipeline together with those frames, the overlaps and optional predicted poses. Tests call
 * makeFrames before run and set the shared parameters before creating a pipeline. Some tests
 * compare rejection rates over a whole trajectory, others the exact statuses of very small groups.
 */
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/ransac/ransac_pipeline.hpp"

namespace test_ransac_pipeline {

namespace {

using tracker::Feature;
using tracker::RansacPipeline;
using velmora_test::RigFrameSets;
using velmora_test::SceneRenderer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Tracks of scene points between two poses, with sub-pixel noise, some of
// them made outliers by a sudden jump of observation 0 in the current frame.
struct Scenario {
    // The three vectors run in parallel: entry i of each belongs to the same track, so whoever
    // shortens previous has to shorten current as well.
    std::vector<Feature> previous;
    std::vector<Feature> current;
    // Ground truth for measure: true where the current point was moved on purpose.
    std::vector<bool> jumped;
};

Feature::Point toPoint(const Eigen::Vector2d &p) { return {static_cast<float>(p.x()), static_cast<float>(p.y())}; }

// Casts a jittered pixel grid of the first camera into the scene at pose0 and projects the hits
// again at pose1. A point that any needed view cannot see is dropped, so the number of tracks
// depends on the poses. With jumpFraction 0 no track is moved, because a draw is never below 0.
Scenario makeScenario(const SceneRenderer &renderer, const std::vector<velmora_test::RigCamera> &rig,
    const Eigen::Matrix4d &pose0, const Eigen::Matrix4d &pose1, double jumpFraction, unsigned seed) {
    std::mt19937 engine(seed);
    // The engine yields whole numbers from 0 to 2^32 - 1, so the quotient lies in [0, 1) and the
    // result starts at a and stays below b, apart from rounding. For example, a raw value of 2^31
    // with the range -5 to 5 gives 0.
    const auto uniform = [&](double a, double b) { return a + (b - a) * (engine() / 4294967296.0); };
    const bool stereo = rig.size() == 2;
    Scenario s;
    // Rows 20 to 452 and columns 20 to 596 in steps of 24 give at most 19 x 25 = 475 tracks. The
    // 20 pixel margin exceeds the 5 pixel jitter, so the starting pixels stay inside the image.
    for (int y = 20; y < kHeight - 20; y += 24) {
        for (int x = 20; x < kWidth - 20; x += 24) {
            const Eigen::Vector2d pixel(x + uniform(-5, 5), y + uniform(-5, 5));
            Eigen::Vector3d world;
            if (!renderer.pixelToWorld(rig[0], pose0, pixel, world)) continue;
            Eigen::Vector2d p1, c0, c1;
            if (!renderer.projectVisible(rig[0], pose1, world, c0)) continue;
            // A stereo track has four observations, so its point must also be visible to the
            // second camera at both poses. The short circuit leaves p1 and c1 unset for mono rigs,
            // which do not read them later.
            if (stereo && (!renderer.projectVisible(rig[1], pose0, world, p1) ||
                              !renderer.projectVisible(rig[1], pose1, world, c1))) {
                continue;
            }
            // Each call draws new noise of up to 0.3 pixels per axis, so the observations of one
            // point err independently of each other.
            const auto noisy = [&](const Eigen::Vector2d &p) {
                return toPoint(p + Eigen::Vector2d(uniform(-0.3, 0.3), uniform(-0.3, 0.3)));
            };
            Feature before;
            // Ids count the kept tracks from 1, so a track's id is its index plus one even when
            // grid pixels were skipped.
            before.id = static_cast<int>(s.previous.size()) + 1;
            // A mono track marks its empty second slot with camera index -1 and status 0.
            before.cameraIndex = {0, stereo ? 1 : -1};
            before.status = {1, stereo ? 1u : 0u};
            before.point[0] = noisy(pixel);
            if (stereo) before.point[1] = noisy(p1);
            // Copying keeps id, camera indices and status equal in both lists; only the points are
            // replaced by those seen from pose1.
            Feature after = before;
            after.point[0] = noisy(c0);
            if (stereo) after.point[1] = noisy(c1);
            s.previous.push_back(before);
            s.current.push_back(after);
            s.jumped.push_back(false);
        }
    }
    // The jumps come in a second pass over the finished tracks. Only slot 0 of the current frame
    // moves, so a jumped stereo track still has three observations that agree with the scene.
    for (std::size_t i = 0; i < s.current.size(); ++i) {
        if (uniform(0, 1) >= jumpFraction) continue;
        const double angle = uniform(0, 2 * M_PI);
        // A jump of 15 to 40 pixels in a random direction is far above the 0.3 pixel noise, so a
        // jumped track cannot be mistaken for a noisy one by its size.
        const double length = uniform(15, 40);
        s.current[i].point[0].x += static_cast<float>(length * std::cos(angle));
        s.current[i].point[0].y += static_cast<float>(length * std::sin(angle));
        s.jumped[i] = true;
    }
    return s;
}

class RansacPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        velmora_test::TrajectoryOptions options;
        options.frameCount = 12;
        trajectory = velmora_test::makeTrajectory(options);
    }

    // Frames of the rig at two instants (their images are not read).
    void makeFrames(const std::vector<velmora_test::RigCamera> &rig) {
        // Must run before run, which passes on the frame lists filled here.
        frameSets = std::make_unique<RigFrameSets>(rig, parameters);
        // The vector holds copies of one cv::Mat header, so the blank images of all cameras share
        // the same pixel buffer.
        const std::vector<cv::Mat> blank(rig.size(), cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0)));
        previousSet = frameSets->make(blank, 0.0, 0);
        currentSet = frameSets->make(blank, 0.05, 1);
        previousSet->getTrackingFrames(previousFrames);
        currentSet->getTrackingFrames(currentFrames);
    }

    void run(RansacPipeline &pipeline, const Scenario &s, std::vector<Feature> &current,
        const std::vector<tracker::OverlapRect> &overlaps, const Eigen::Matrix4d *predictedPoses = nullptr) {
        // The pipeline edits this copy, which leaves the scenario unchanged for comparison and for
        // further runs.
        current = s.current;
        pipeline.rejectOutliers(s.previous, current, previousFrames, currentFrames, overlaps, predictedPoses);
    }

    // The first rig camera's camera-to-world matrices at trajectory poses k
    // and k + 1, in a z-up world (the room's y axis points down).
    std::array<Eigen::Matrix4d, 2> predictedPoses(const std::vector<velmora_test::RigCamera> &rig, std::size_t k) const {
        // Maps (x, y, z) to (x, z, -y): the room's down direction (0, 1, 0) becomes (0, 0, -1).
        // The determinant is 1, so this is a pure rotation without mirroring.
        Eigen::Matrix4d zUpFromRoom = Eigen::Matrix4d::Identity();
        zUpFromRoom.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        // Needs k + 1 to be a valid trajectory index. The earlier pose comes first, matching the
        // order of the previous and current frames.
        return {zUpFromRoom * velmora_test::cameraToWorld(rig[0], trajectory[k].imuToWorld),
            zUpFromRoom * velmora_test::cameraToWorld(rig[0], trajectory[k + 1].imuToWorld)};
    }

    struct Rates {
        // Share of the jumped tracks that were rejected; higher is better.
        double flagged = 0;
        // Share of the unmoved tracks that were rejected; lower is better.
        double falseRejections = 0;
    };

    // Over every consecutive pose pair of the trajectory.
    // With withPredictedPoses the pipeline gets the true camera poses.
    Rates measure(const std::vector<velmora_test::RigCamera> &rig, const std::vector<tracker::OverlapRect> &overlaps,
        int slots, double jumpFraction = 0.1, bool withPredictedPoses = false) {
        // One pipeline serves every pose pair. It is created from the parameters as they stand
        // now, so a test has to set its switches before calling measure.
        auto pipeline = RansacPipeline::create(parameters);
        int jumps = 0, flagged = 0, good = 0, rejected = 0;
        // Written as k + 1 < size because size() - 1 would wrap around to a huge value for an
        // empty trajectory.
        for (std::size_t k = 0; k + 1 < trajectory.size(); ++k) {
            const Scenario s = makeScenario(
                renderer, rig, trajectory[k].imuToWorld, trajectory[k + 1].imuToWorld, jumpFraction, 100 + k);
            std::vector<Feature> current;
            // Held in a local variable because the pipeline receives a pointer into this array,
            // which has to live until run returns.
            const auto poses = predictedPoses(rig, k);
            run(*pipeline, s, current, overlaps, withPredictedPoses ? poses.data() : nullptr);
            for (std::size_t i = 0; i < current.size(); ++i) {
                const bool out = current[i].status[0] == 4;
                if (out) {
                    // A rejected track must be rejected in each slot its group judges: both for
                    // stereo, where slots is 2, and only slot 0 for mono.
                    for (int slot = 0; slot < slots; ++slot) EXPECT_EQ(current[i].status[slot], 4u);
                }
                if (s.jumped[i]) {
                    ++jumps;
                    flagged += out;
                } else {
                    ++good;
                    rejected += out;
                }
            }
        }
        // Guards against rates that rest on a handful of jumps. Without any jump the quotient
        // would be 0/0, a NaN, which also fails the callers' comparisons.
        EXPECT_GT(jumps, 100);
        return {static_cast<double>(flagged) / jumps, static_cast<double>(rejected) / good};
    }

    odometry::Parameters parameters;
    SceneRenderer renderer;
    std::vector<velmora_test::TrajectoryPose> trajectory;
    std::unique_ptr<RigFrameSets> frameSets;
    // The sets are held here for as long as the raw frame pointers below are in use.
    std::shared_ptr<tracker::FrameSet> previousSet;
    std::shared_ptr<tracker::FrameSet> currentSet;
    std::vector<tracker::Frame *> previousFrames;
    std::vector<tracker::Frame *> currentFrames;
};

TEST_F(RansacPipelineTest, StereoGroupsFlagJumpsByAbsolutePose) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    // The overlap is listed in both directions and covers the whole image, so no track falls
    // outside it.
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, kWidth, kHeight}, {1, 0, 0, 0, kWidth, kHeight}};
    const Rates rates = measure(rig, overlaps, 2);
    EXPECT_GE(rates.flagged, 0.9);
    EXPECT_LE(rates.falseRejections, 0.05);
}

TEST_F(RansacPipelineTest, StereoGroupsFlagJumpsByUprightModelWithPredictedPoses) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, kWidth, kHeight}};
    // Turning the absolute-pose stage off leaves the stereo groups to the upright model. Both
    // switches are set before the first pipeline is created.
    parameters.tracker.stereoPoseRansacEnabled = false;
    parameters.tracker.uprightRansacEnabled = true;
    // Creating a pipeline with this combination of switches must print nothing. The captured
    // output is fetched before measure runs, so later messages appear as usual.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    RansacPipeline::create(parameters);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Three tracks in ten jump here instead of one in ten, and the limit for false rejections is
    // 0.1 instead of 0.05.
    const Rates rates = measure(rig, overlaps, 2, 0.3, true);
    EXPECT_GE(rates.flagged, 0.9);
    EXPECT_LE(rates.falseRejections, 0.1);

    auto pipeline = RansacPipeline::create(parameters);
    const auto poses = predictedPoses(rig, 0);
    // No track jumps, so at least nine tenths must count as inliers. The limit is integer
    // arithmetic: 55 tracks would require 55 * 9 / 10 = 49.
    const Scenario s = makeScenario(renderer, rig, trajectory[0].imuToWorld, trajectory[1].imuToWorld, 0.0, 17);
    std::vector<Feature> current;
    run(*pipeline, s, current, overlaps, poses.data());
    EXPECT_EQ(pipeline->getLastResult().modelKind, RansacPipeline::ModelKind::UPRIGHT_STEREO);
    EXPECT_GE(pipeline->getLastResult().inlierCount, s.current.size() * 9 / 10);

    // Two tracks: the only sample is the pair, whose model fits both.
    Scenario small;
    small.previous.assign(s.previous.begin(), s.previous.begin() + 2);
    small.current.assign(s.current.begin(), s.current.begin() + 2);
    run(*pipeline, small, current, overlaps, poses.data());
    for (const Feature &f : current) EXPECT_EQ(f.status, (std::array<std::uint32_t, 2>{1, 1}));
    EXPECT_EQ(pipeline->getLastResult().inlierCount, 2u);
    // One track: no RANSAC, rejected on both observations.
    small.previous.resize(1);
    small.current.resize(1);
    run(*pipeline, small, current, overlaps, poses.data());
    EXPECT_EQ(current[0].status, (std::array<std::uint32_t, 2>{4, 4}));
    // A previous stereo pair that triangulates behind camera A (the second
    // camera's point to the right of the first's) leaves the track out.
    small.previous.assign(s.previous.begin(), s.previous.begin() + 3);
    small.current.assign(s.current.begin(), s.current.begin() + 3);
    // The disparity of this track becomes -5 in the previous frame while its current points stay
    // as they were. Tracks 0 and 2 remain, which is just enough for the two-track sample used
    // above.
    small.previous[1].point[1].x = small.previous[1].point[0].x + 5;
    run(*pipeline, small, current, overlaps, poses.data());
    EXPECT_EQ(current[0].status, (std::array<std::uint32_t, 2>{1, 1}));
    EXPECT_EQ(current[1].status, (std::array<std::uint32_t, 2>{4, 4}));
    EXPECT_EQ(current[2].status, (std::array<std::uint32_t, 2>{1, 1}));

    // Without predicted poses stereo groups go to the two-view stage.
    run(*pipeline, s, current, overlaps);
    // The scenario and the pipeline are the same as before; only the missing poses change the
    // model that is chosen.
    EXPECT_NE(pipeline->getLastResult().modelKind, RansacPipeline::ModelKind::UPRIGHT_STEREO);
}

TEST_F(RansacPipelineTest, MonoGroupsFlagJumpsByTwoViewModels) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0);
    makeFrames(rig);
    // A jump along its epipolar line fits any two-view model, so some jumps
    // always pass; OpenCV's essential-matrix RANSAC (75 iterations at 2 px
    // here) catches somewhat fewer than the five-point RANSAC.
    for (bool fivePoint : {true, false}) {
        parameters.tracker.useFivePointRansac = fivePoint;
        // Without overlaps there are no stereo groups, so only slot 0 is checked. measure creates
        // its own pipeline and so picks up the switch set just above.
        const Rates rates = measure(rig, {}, 1);
        EXPECT_GE(rates.flagged, fivePoint ? 0.9 : 0.85) << fivePoint;
        EXPECT_LE(rates.falseRejections, 0.05) << fivePoint;
    }
}

TEST_F(RansacPipelineTest, RepeatsExactlyAndLeavesEverythingButStatusAlone) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, kWidth, kHeight}};
    Scenario s = makeScenario(renderer, rig, trajectory[0].imuToWorld, trajectory[1].imuToWorld, 0.1, 7);
    // Half of the tracks mono, so both group kinds run.
    for (std::size_t i = 0; i < s.current.size(); i += 2) s.current[i].status[1] = 3;
    std::vector<Feature> first, second;
    // Two separately created pipelines get the same input, so equal results show that the random
    // sampling does not differ from one instance to the next.
    auto a = RansacPipeline::create(parameters);
    run(*a, s, first, overlaps);
    auto b = RansacPipeline::create(parameters);
    run(*b, s, second, overlaps);
    // Fatal on a mismatch, because the loop indexes all lists by the same i.
    ASSERT_EQ(first.size(), s.current.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].status, second[i].status);
        EXPECT_EQ(first[i].id, s.current[i].id);
        // Exact float equality is meant: the point must be left untouched, not merely close.
        EXPECT_EQ(first[i].point[0].x, s.current[i].point[0].x);
        EXPECT_EQ(first[i].cameraIndex, s.current[i].cameraIndex);
        for (int slot = 0; slot < 2; ++slot) {
            // A status may either stay as it was or become 4; no other change is allowed.
            EXPECT_TRUE(first[i].status[slot] == s.current[i].status[slot] || first[i].status[slot] == 4u);
        }
        // Mono-group rejection touches only observation 0.
        if (i % 2 == 0) {
            EXPECT_EQ(first[i].status[1], 3u);
        }
    }
}

TEST_F(RansacPipelineTest, GroupRulesAndSwitches) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    const Scenario s = makeScenario(renderer, rig, trajectory[0].imuToWorld, trajectory[1].imuToWorld, 0.0, 9);
    // Tracks 3 and 5 are addressed by index below, so the test stops here if the scene yields too
    // few.
    ASSERT_GT(s.current.size(), 50u);
    std::vector<Feature> current;

    // Every stage off: nothing changes, even for a wild track.
    parameters.tracker.stereoPoseRansacEnabled = false;
    parameters.tracker.monoRansacEnabled = false;
    parameters.tracker.uprightRansacEnabled = false;
    Scenario wild = s;
    wild.current[3].point[0].x += 100;
    // The temporary pipeline lives until the end of the full statement, so dereferencing it in the
    // argument list is valid.
    run(*RansacPipeline::create(parameters), wild, current, {{0, 1, 0, 0, kWidth, kHeight}});
    for (std::size_t i = 0; i < current.size(); ++i) EXPECT_EQ(current[i].status, wild.current[i].status);

    // Only the absolute-pose stage: mono groups are covered by no stage and
    // keep their tracks; stereo groups are still verified.
    parameters.tracker.stereoPoseRansacEnabled = true;
    Scenario mixed = wild;
    // Status 3 in the second slot takes track 5 out of the stereo group. It is also moved by 100
    // pixels, so its survival shows that nobody judged it.
    mixed.current[5].status[1] = 3;
    mixed.current[5].point[0].x += 100;
    run(*RansacPipeline::create(parameters), mixed, current, {{0, 1, 0, 0, kWidth, kHeight}});
    EXPECT_EQ(current[3].status, (std::array<std::uint32_t, 2>{4, 4}));
    EXPECT_EQ(current[5].status, (std::array<std::uint32_t, 2>{1, 3}));

    // An overlap listed only as (1, 0) makes no stereo group: all tracks go
    // to the mono group of camera 0, where only observation 0 is judged.
    parameters.tracker.monoRansacEnabled = true;
    run(*RansacPipeline::create(parameters), wild, current, {{1, 0, 0, 0, kWidth, kHeight}});
    EXPECT_EQ(current[3].status, (std::array<std::uint32_t, 2>{4, 1}));
    // A pipeline that has not yet processed any tracks reports no model.
    EXPECT_EQ(RansacPipeline::create(parameters)->getLastResult().modelKind, RansacPipeline::ModelKind::NO_MODEL);
}

TEST_F(RansacPipelineTest, SmallGroups) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, kWidth, kHeight}};
    // No track jumps, so the rejections below come from the group size alone.
    const Scenario s = makeScenario(renderer, rig, trajectory[0].imuToWorld, trajectory[1].imuToWorld, 0.0, 11);
    auto pipeline = RansacPipeline::create(parameters);
    std::vector<Feature> current;

    // Two stereo tracks cannot give an absolute pose: both are rejected on
    // both observations.
    Scenario two;
    two.previous.assign(s.previous.begin(), s.previous.begin() + 2);
    two.current.assign(s.current.begin(), s.current.begin() + 2);
    run(*pipeline, two, current, overlaps);
    for (const Feature &f : current) EXPECT_EQ(f.status, (std::array<std::uint32_t, 2>{4, 4}));

    // Mono groups: one track is always rejected (no rotation sample, too few
    // for a relative pose); three agreeing tracks pass by the rotation model
    // when the motion is a pure rotation.
    Scenario mono = two;
    // Clearing the second status in the current list is enough to make these tracks mono; the
    // previous list still has 1 there.
    for (Feature &f : mono.current) f.status[1] = 0;
    mono.current.resize(1);
    mono.previous.resize(1);
    run(*pipeline, mono, current, overlaps);
    EXPECT_EQ(current[0].status[0], 4u);

    const auto monoRig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0);
    Eigen::Matrix4d turned = trajectory[0].imuToWorld;
    // Multiplying on the right turns the pose by 0.02 rad about its own y axis and leaves the
    // translation column as it is. Eigen evaluates the product into a temporary first, so the
    // block can be both read and written.
    turned.topLeftCorner<3, 3>() =
        turned.topLeftCorner<3, 3>() * Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix();
    Scenario rotation = makeScenario(renderer, monoRig, trajectory[0].imuToWorld, turned, 0.0, 13);
    rotation.previous.resize(3);
    rotation.current.resize(3);
    // The frames still come from the stereo rig. These tracks refer only to camera 0 and no
    // overlap is given, so they form a mono group.
    run(*pipeline, rotation, current, {});
    for (const Feature &f : current) EXPECT_EQ(f.status[0], 1u);
    EXPECT_EQ(pipeline->getLastResult().modelKind, RansacPipeline::ModelKind::ROTATION);
    EXPECT_EQ(pipeline->getLastResult().inlierCount, 3u);
}

TEST_F(RansacPipelineTest, IndicesBeyondTheListsThrowOutOfRange) {
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, 400.0, 0.1);
    makeFrames(rig);
    const Scenario s = makeScenario(renderer, rig, trajectory[0].imuToWorld, trajectory[1].imuToWorld, 0.0, 5);
    auto pipeline = RansacPipeline::create(parameters);
    std::vector<Feature> current = s.current;
    // One entry short, so the last current track has no previous partner at its index.
    std::vector<Feature> shortPrevious(s.previous.begin(), s.previous.end() - 1);
    EXPECT_THROW(pipeline->rejectOutliers(shortPrevious, current, previousFrames, currentFrames,
                     {{0, 1, 0, 0, kWidth, kHeight}}, nullptr),
        std::out_of_range);
    // A stereo group whose second camera is not in the frame lists.
    current = s.current;
    // The tracks name cameras 0 and 1 but the list ends at index 0. The current list was copied
    // afresh because the failed call above had write access to it.
    const std::vector<tracker::Frame *> onlyFirst = {previousFrames[0]};
    EXPECT_THROW(pipeline->rejectOutliers(s.previous, current, onlyFirst, onlyFirst,
                     {{0, 1, 0, 0, kWidth, kHeight}}, nullptr),
        std::out_of_range);
}

} // namespace

} // namespace test_ransac_pipeline
