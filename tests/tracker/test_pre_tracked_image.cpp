// Pre-tracked feature images: a caller's feature tracks answer the tracker's
// detection and flow calls, on their own and driving the optical-flow
// tracker's legacy worker.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/frame_builders.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/pre_tracked_image.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace test_pre_tracked_image {

namespace {

using frame_test::bitmapOf;
using tracker::Feature;
using tracker::Image;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
constexpr double kBaseline = 0.1;
constexpr double kMetresPerDepthUnit = 0.001;

Feature record(int id, Feature::Point first, Feature::Point second = {-1, -1}) {
    Feature f;
    f.id = id;
    f.point = {first, second};
    return f;
}

bool samePoint(const Feature::Point &a, const Feature::Point &b) { return a.x == b.x && a.y == b.y; }

class PreTrackedImageTest : public ::testing::Test {
protected:
    std::unique_ptr<Image> primary(const std::vector<Feature> &features) {
        return factory->createImage(kWidth, kHeight, features, rig[0].camera, matrices);
    }

    odometry::Parameters parameters;
    const std::vector<velmora_test::RigCamera> rig =
        velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    const std::vector<Eigen::Matrix4d> matrices = {rig[0].imuToCamera, rig[1].imuToCamera};
    std::unique_ptr<Image::PreTrackedFactory> factory = Image::PreTrackedFactory::create(parameters);
};

TEST_F(PreTrackedImageTest, DetectionShufflesTheUnmatchedIdsWithTheSeed) {
    const std::vector<Feature> features = {
        record(5, {10, 20}), record(3, {30, 40}), record(9, {50, 60}), record(1, {70, 80})};
    // Ascending ids, then the seeded Fisher-Yates shuffle, one engine output
    // per step from the last element down.
    const auto expected = [&](std::uint32_t seed) {
        std::vector<Feature::Point> points = {{70, 80}, {30, 40}, {10, 20}, {50, 60}};
        std::mt19937 engine(seed);
        for (std::size_t i = points.size() - 1; i >= 1; --i) std::swap(points[i], points[engine() % (i + 1)]);
        return points;
    };
    for (int seed : {0, 1, 77}) {
        SCOPED_TRACE(seed);
        parameters.odometry.randomSeed = seed;
        for (int repeat = 0; repeat < 2; ++repeat) {
            // A fresh factory and the same list give the same order.
            factory = Image::PreTrackedFactory::create(parameters);
            auto image = primary(features);
            std::vector<Feature::Point> detected = {{1, 1}};
            image->detectFeatures({{10, 20}}, 50, detected, nullptr);
            const auto want = expected(static_cast<std::uint32_t>(seed));
            ASSERT_EQ(detected.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(samePoint(detected[i], want[i])) << i;
        }
    }
}

TEST_F(PreTrackedImageTest, FlowFollowsIdsByExactPosition) {
    // Ids 4 and 6 share a position: the later record owns it.
    auto previous = primary({record(3, {30, 40}), record(5, {10, 20}), record(7, {1, 2}), record(4, {5, 5}),
        record(6, {5, 5})});
    auto current = primary({record(3, {31, 41}), record(5, {11, 21}), record(4, {7, 7}), record(6, {8, 8}),
        record(8, {90, 90})});
    struct Case {
        Feature::Point source;
        Feature::Point expected;
        int status;
    };
    const std::vector<Case> cases = {
        {{30, 40}, {31, 41}, 1},
        {{10, 20}, {11, 21}, 1},
        {{5, 5}, {8, 8}, 1},
        // Id 7 is missing in the current frame set.
        {{1, 2}, {1, 2}, 3},
        // Not bitwise equal to a reported position.
        {{std::nextafter(30.0f, 31.0f), 40}, {std::nextafter(30.0f, 31.0f), 40}, 3},
        {{-3, 0}, {-3, 0}, 3},
    };
    std::vector<Feature::Point> sources;
    for (const Case &c : cases) sources.push_back(c.source);
    std::vector<Feature::Point> targets = {{0, 0}};
    std::vector<int> status = {9, 9};
    current->computeOpticalFlow(*previous, sources, targets, status, false, -1);
    ASSERT_EQ(targets.size(), cases.size());
    ASSERT_EQ(status.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(samePoint(targets[i], cases[i].expected)) << i;
        EXPECT_EQ(status[i], cases[i].status) << i;
    }
    // Matched ids (3, 5, 6) are no longer offered; 4 and 8 still are.
    std::vector<Feature::Point> detected;
    current->detectFeatures({}, 10, detected, nullptr);
    ASSERT_EQ(detected.size(), 2u);
    std::sort(detected.begin(), detected.end(), [](const Feature::Point &a, const Feature::Point &b) { return a.x < b.x; });
    EXPECT_TRUE(samePoint(detected[0], {7, 7}));
    EXPECT_TRUE(samePoint(detected[1], {90, 90}));
}

TEST_F(PreTrackedImageTest, ImagesKeepTheFirstSizeAndAnswerWithoutPixels) {
    auto first = primary({record(1, {1, 1})});
    auto later = factory->createImage(320, 200, {record(1, {1, 1})}, rig[0].camera, matrices);
    for (const Image *image : {first.get(), later.get()}) {
        EXPECT_EQ(image->width, kWidth);
        EXPECT_EQ(image->height, kHeight);
        EXPECT_TRUE(image->isPreTracked());
        EXPECT_FALSE(image->hasBitmap());
        EXPECT_FALSE(image->supportsEpipolarCheck(5.0f));
    }
    EXPECT_TRUE(first->differsFrom(*later));
    // Without an image the shared blank image stands in.
    const cv::Mat &blank = dynamic_cast<tracker::CpuImage &>(*later).getImageMatrix();
    EXPECT_EQ(blank.size(), cv::Size(kWidth, kHeight));
    EXPECT_EQ(cv::countNonZero(blank), 0);
    EXPECT_EQ(later->getBitmap()->getWidth(), kWidth);
    EXPECT_EQ(later->getSharedBitmap(), nullptr);

    // A supplied image is kept, made grey by the base factory.
    const std::unique_ptr<util::Bitmap> grey = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT8);
    grey->getMat().setTo(cv::Scalar(77));
    auto pair = factory->createStereoImages(
        kWidth, kHeight, {record(1, {1, 1}, {2, 2})}, rig[0].camera, rig[1].camera, grey.get(), nullptr, matrices);
    EXPECT_TRUE(pair.first->hasBitmap());
    EXPECT_FALSE(pair.second->hasBitmap());
    EXPECT_EQ(dynamic_cast<tracker::CpuImage &>(*pair.first).getImageMatrix().at<std::uint8_t>(10, 10), 77);
}

TEST_F(PreTrackedImageTest, StereoSecondaryReturnsTheSecondCameraPosition) {
    auto pair = factory->createStereoImages(kWidth, kHeight,
        {record(2, {100, 50}, {80, 50.5f}), record(4, {300, 200}, {290, 201})}, rig[0].camera, rig[1].camera,
        nullptr, nullptr, matrices);
    std::vector<Feature::Point> targets;
    std::vector<int> status;
    // The source image argument is not used.
    pair.second->computeOpticalFlow(*pair.second, {{300, 200}, {100, 50}, {100, 51}}, targets, status, false, -1);
    ASSERT_EQ(status, (std::vector<int>{1, 1, 3}));
    EXPECT_TRUE(samePoint(targets[0], {290, 201}));
    EXPECT_TRUE(samePoint(targets[1], {80, 50.5f}));
    EXPECT_TRUE(samePoint(targets[2], {100, 51}));

    // The secondary keeps the maps alive after its primary is gone.
    pair.first.reset();
    pair.second->computeOpticalFlow(*pair.second, {{100, 50}}, targets, status, false, -1);
    EXPECT_EQ(status, (std::vector<int>{1}));
}

TEST_F(PreTrackedImageTest, DepthSecondaryLiftsWithTheDepthMap) {
    // A wall 2 m ahead, except a hole without depth.
    cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(2000));
    depth(cv::Rect(200, 200, 20, 20)).setTo(cv::Scalar(0));
    auto pair = factory->createDepthImages(kWidth, kHeight, {record(1, {100.4f, 50.7f})}, rig[0].camera, rig[1].camera,
        *bitmapOf(depth), kMetresPerDepthUnit, true, matrices);
    std::vector<Feature::Point> targets;
    std::vector<int> status;
    pair.second->computeOpticalFlow(*pair.first, {{100.4f, 50.7f}, {205, 210}}, targets, status, false, -1);
    ASSERT_EQ(status, (std::vector<int>{1, 3}));
    // Seen from 0.1 m to the right: the disparity is f b / z = 21 px, on
    // the same row.
    EXPECT_NEAR(targets[0].x, 100.4 - 21.0, 1e-3);
    EXPECT_NEAR(targets[0].y, 50.7, 1e-3);
    EXPECT_TRUE(samePoint(targets[1], {205, 210}));
    EXPECT_TRUE(pair.first->hasDepthBitmap());
    EXPECT_DOUBLE_EQ(pair.first->getDepthScale(), kMetresPerDepthUnit);
}

// The depth secondary is what a second camera would see of the point at the
// primary position: its disparity is f b / z whatever part of a pixel the
// position falls on, so a stereo point made from the pair has the map's
// depth (an extra part of a pixel of disparity would bring every point
// nearer, most of all far ones).
TEST_F(PreTrackedImageTest, DepthSecondaryDisparityMatchesTheDepth) {
    for (const double z : {1.0, 3.0, 6.0}) {
        const cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(z / kMetresPerDepthUnit));
        for (const Feature::Point p : {Feature::Point{320, 240}, Feature::Point{100.25f, 50.5f},
                 Feature::Point{400.5f, 300.75f}, Feature::Point{500.9f, 420.1f}, Feature::Point{33.99f, 7.99f}}) {
            SCOPED_TRACE(::testing::Message() << z << " m at (" << p.x << ", " << p.y << ")");
            auto pair = factory->createDepthImages(kWidth, kHeight, {record(1, p)}, rig[0].camera, rig[1].camera,
                *bitmapOf(depth), kMetresPerDepthUnit, true, matrices);
            std::vector<Feature::Point> targets;
            std::vector<int> status;
            pair.second->computeOpticalFlow(*pair.first, {p}, targets, status, false, -1);
            ASSERT_EQ(status, (std::vector<int>{1}));
            EXPECT_NEAR(p.x - targets[0].x, kFocal * kBaseline / z, 1e-3);
            EXPECT_NEAR(targets[0].y, p.y, 1e-3);
        }
    }
}

TEST_F(PreTrackedImageTest, SecondaryDetectionAndVisualizationAbort) {
    auto pair = factory->createStereoImages(
        kWidth, kHeight, {record(1, {1, 1}, {2, 2})}, rig[0].camera, rig[1].camera, nullptr, nullptr, matrices);
    std::vector<Feature::Point> out;
    cv::Mat canvas;
    EXPECT_DEATH(pair.second->detectFeatures({}, 5, out, nullptr), "");
    EXPECT_DEATH(pair.first->renderVisualization(canvas, 0), "");
}

// The optical-flow tracker on pre-tracked input built from the renderer's
// landmarks: ids 1000 + landmark index, every tenth landmark missing from
// one frame set in the middle of the clip.
class PreTrackedTrackingTest : public ::testing::Test {
protected:
    enum class Kind { MONO, STEREO, DEPTH };
    static constexpr int kFrames = 14;
    static constexpr int kGapFrame = 6;

    static bool missingAtGap(int callerId) { return (callerId - 1000) % 10 == 3; }

    void SetUp() override {
        // Room for every visible landmark, so that an id that comes back is
        // taken up again at once.
        parameters.tracker.maxTracks = 600;
        velmora_test::TrajectoryOptions options;
        options.frameCount = kFrames;
        trajectory = velmora_test::makeTrajectory(options);
        // Landmarks from the first camera's view every few frame sets, so
        // that new ones keep coming.
        for (int k = 0; k < kFrames; k += 4) {
            for (int y = 24; y < kHeight; y += 48) {
                for (int x = 24; x < kWidth; x += 48) {
                    Eigen::Vector3d world;
                    const Eigen::Vector2d pixel(x + 0.37 * (y % 7), y + 0.21 * (x % 5));
                    if (renderer.pixelToWorld(rig[0], trajectory[k].imuToWorld, pixel, world)) landmarks.push_back(world);
                }
            }
        }
    }

    // The caller's records of frame set k, and its map from point-0
    // positions to ids.
    std::vector<Feature> records(int k, bool stereo, std::map<std::pair<float, float>, int> &ids) const {
        std::vector<Feature> list;
        ids.clear();
        for (std::size_t i = 0; i < landmarks.size(); ++i) {
            if (k == kGapFrame && missingAtGap(1000 + static_cast<int>(i))) continue;
            Eigen::Vector2d first, second;
            if (!renderer.projectVisible(rig[0], trajectory[k].imuToWorld, landmarks[i], first)) continue;
            if (stereo && !renderer.projectVisible(rig[1], trajectory[k].imuToWorld, landmarks[i], second)) continue;
            const Feature::Point p0{static_cast<float>(first.x()), static_cast<float>(first.y())};
            const Feature::Point p1{static_cast<float>(second.x()), static_cast<float>(second.y())};
            list.push_back(record(1000 + static_cast<int>(i), p0, stereo ? p1 : Feature::Point{-1, -1}));
            ids[{p0.x, p0.y}] = list.back().id;
        }
        return list;
    }

    struct Run {
        std::vector<std::vector<Feature>> outputs;
        // Per frame set: the caller's records by id.
        std::vector<std::map<int, Feature>> caller;
        std::vector<std::map<std::pair<float, float>, int>> idsByPosition;
    };

    Run run(Kind kind) {
        const bool stereo = kind != Kind::MONO;
        const std::vector<velmora_test::RigCamera> cameras(rig.begin(), rig.begin() + (stereo ? 2 : 1));
        velmora_test::RigFrameSets frameSets(cameras, parameters);
        const std::vector<Eigen::Matrix4d> matrices = frameSets.imuToCameras();
        auto factory = Image::PreTrackedFactory::create(parameters);
        auto tracker = tracker::Tracker::create(parameters);
        Run result;
        for (int k = 0; k < kFrames; ++k) {
            result.idsByPosition.emplace_back();
            const std::vector<Feature> list = records(k, stereo, result.idsByPosition.back());
            result.caller.emplace_back();
            for (const Feature &f : list) result.caller.back()[f.id] = f;
            std::vector<std::shared_ptr<Image>> images;
            if (kind == Kind::MONO) {
                images.push_back(factory->createImage(kWidth, kHeight, list, rig[0].camera, matrices));
            } else if (kind == Kind::STEREO) {
                auto pair = factory->createStereoImages(
                    kWidth, kHeight, list, rig[0].camera, rig[1].camera, nullptr, nullptr, matrices);
                images = {std::move(pair.first), std::move(pair.second)};
            } else {
                const cv::Mat depth = renderer.renderDepth(rig[0], trajectory[k].imuToWorld, kMetresPerDepthUnit);
                auto pair = factory->createDepthImages(kWidth, kHeight, list, rig[0].camera, rig[1].camera,
                    *bitmapOf(depth), kMetresPerDepthUnit, true, matrices);
                images = {std::move(pair.first), std::move(pair.second)};
            }
            odometry::TrackerControlOutput output;
            tracker->track(frameSets.input(frameSets.makeFromImages(images, trajectory[k].time, k)), output);
            result.outputs.push_back(output.features);
        }
        return result;
    }

    odometry::Parameters parameters;
    const velmora_test::SceneRenderer renderer;
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    std::vector<velmora_test::TrajectoryPose> trajectory;
    std::vector<Eigen::Vector3d> landmarks;
};

TEST_F(PreTrackedTrackingTest, EachTrackFollowsOneCallerId) {
    for (Kind kind : {Kind::MONO, Kind::STEREO, Kind::DEPTH}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Run r = run(kind);
        std::map<int, int> callerOfTrack;
        std::map<int, int> trackBeforeGap;
        std::size_t reported = 0;
        std::vector<double> depthErrors;
        // Caller ids that were tracked, went missing and were tracked again.
        std::set<int> resumed;
        for (int k = 0; k < kFrames; ++k) {
            for (const Feature &f : r.outputs[k]) {
                ++reported;
                // Every reported position is exactly one of the caller's.
                const auto position = r.idsByPosition[k].find({f.point[0].x, f.point[0].y});
                ASSERT_NE(position, r.idsByPosition[k].end()) << "frame " << k;
                const int callerId = position->second;
                const auto known = callerOfTrack.emplace(f.id, callerId);
                EXPECT_EQ(known.first->second, callerId) << "track " << f.id << " switched ids";
                // The gap ends every track of a missing id.
                EXPECT_FALSE(k == kGapFrame && missingAtGap(callerId));
                if (k == kGapFrame - 1) trackBeforeGap[callerId] = f.id;
                if (k > kGapFrame && trackBeforeGap.count(callerId) && missingAtGap(callerId)) {
                    EXPECT_NE(trackBeforeGap[callerId], f.id);
                    resumed.insert(callerId);
                }
                if (kind == Kind::MONO) {
                    EXPECT_FALSE(f.isStereo());
                    continue;
                }
                if (!f.isStereo()) continue;
                const Feature::Point &truth = r.caller[k].at(callerId).point[1];
                if (kind == Kind::STEREO) {
                    EXPECT_TRUE(samePoint(f.point[1], truth));
                } else {
                    // The depth map is read at the whole pixel the point lies
                    // in: the point on the feature's own ray at the depth of
                    // the scene seen there, in the second camera.
                    const Eigen::Vector2d whole(std::floor(f.point[0].x), std::floor(f.point[0].y));
                    Eigen::Vector3d world;
                    Eigen::Vector2d seen;
                    ASSERT_TRUE(renderer.pixelToWorld(rig[0], trajectory[k].imuToWorld, whole, world));
                    const Eigen::Matrix4d worldToFirst =
                        velmora_test::cameraToWorld(rig[0], trajectory[k].imuToWorld).inverse();
                    const double z = (worldToFirst.topLeftCorner<3, 3>() * world + worldToFirst.block<3, 1>(0, 3)).z();
                    Eigen::Vector3d ray;
                    ASSERT_TRUE(rig[0].camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray));
                    const Eigen::Vector3d inFirst = ray * (z / ray.z());
                    // Not necessarily visible there: the lift does not know
                    // about occlusion.
                    const Eigen::Matrix4d secondFromFirst = rig[1].imuToCamera * rig[0].imuToCamera.inverse();
                    const Eigen::Vector3d inSecond =
                        secondFromFirst.topLeftCorner<3, 3>() * inFirst + secondFromFirst.block<3, 1>(0, 3);
                    ASSERT_TRUE(rig[1].camera->rayToPixel(inSecond, seen));
                    EXPECT_LT(std::hypot(f.point[1].x - seen.x(), f.point[1].y - seen.y()), 0.05);
                    depthErrors.push_back(std::hypot(f.point[1].x - truth.x, f.point[1].y - truth.y));
                }
            }
        }
        EXPECT_GT(reported, 1500u);
        EXPECT_GT(resumed.size(), 5u);
        if (kind == Kind::DEPTH) {
            ASSERT_GT(depthErrors.size(), 1000u);
            std::sort(depthErrors.begin(), depthErrors.end());
            // Against the caller's own second-camera position only the depth
            // read at the whole pixel differs, a fraction of a pixel of depth
            // change (median 0.001 px, at most 0.06 px on this clip; a lift
            // along the whole pixel's ray was off by up to a pixel along each
            // axis, median 0.79 px).
            EXPECT_LT(depthErrors[depthErrors.size() / 2], 0.01);
            EXPECT_LT(depthErrors.back(), 0.1);
        }
    }
}

TEST_F(PreTrackedTrackingTest, DetectionOrderFollowsTheSeed) {
    const auto assignment = [&](const Run &r) {
        std::map<int, int> callerOfTrack;
        for (int k = 0; k < kFrames; ++k) {
            for (const Feature &f : r.outputs[k]) {
                callerOfTrack[f.id] = r.idsByPosition[k].at({f.point[0].x, f.point[0].y});
            }
        }
        return callerOfTrack;
    };
    const auto first = assignment(run(Kind::STEREO));
    EXPECT_EQ(assignment(run(Kind::STEREO)), first);
    parameters.odometry.randomSeed = 12;
    const auto reseeded = assignment(run(Kind::STEREO));
    EXPECT_NE(reseeded, first);
}

} // namespace

} // namespace test_pre_tracked_image
