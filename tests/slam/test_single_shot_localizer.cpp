// Single-shot localisation: a pending key frame re-recognised against the
// whole map takes the verified pose as both its poses and re-places its new
// map points from their depths; committed points stay, with one warning
// each; without a verified match nothing moves.

#include "slam/pipeline/single_shot_localizer.hpp"

#include "slam/map/camera.hpp"
#include "slam/support/loop_scene.hpp"

#include "codegen/parameters.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace test_single_shot_localizer {

namespace {

using velmora_test::LoopScene;

constexpr int kOld = 1000;
constexpr int kNew = 5000;
const std::string kWarning = "Velmora WARN: unexpected existing map point in localization\n";

// A loaded map: one key frame that described 100 wall points. A pending key
// frame whose odometry put it 0.5 m and 10 degrees off sees `matching` of
// them as new points (placed where its wrong pose puts them) and
// `committed` of them directly.
struct Fixture {
    LoopScene scene;
    util::SE3 truePose = LoopScene::poseAt(Eigen::Vector3d(0.3, 0.1, 0.2), 0.1);
    util::SE3 wrongPose = LoopScene::poseAt(Eigen::Vector3d(0.8, 0.1, -0.2), -0.08);
    std::vector<Eigen::Vector3d> wall = scene.wall(100, 4.0, 1.5);

    Fixture(int matching, int committed) {
        const util::SE3 oldPose = LoopScene::poseAt(Eigen::Vector3d::Zero());
        scene.addKeyFrame(1, 0.0, oldPose);
        for (int i = 0; i < 100; ++i) {
            scene.addPoint(kOld + i, wall[i], 1);
            scene.observe(1, kOld + i, oldPose, wall[i]);
        }
        scene.beginKeyFrame(7, 100.0, wrongPose);
        for (int i = 0; i < matching; ++i) {
            const Eigen::Vector3d placed = wrongPose.transformPoint(truePose.inverse().transformPoint(wall[i]));
            scene.addPointLike(kNew + i, placed, kOld + i, 7, true);
            scene.observe(7, kNew + i, truePose, wall[i]);
        }
        for (int i = 0; i < committed; ++i) scene.observe(7, kOld + 99 - i, truePose, wall[99 - i]);
    }

    // Localises the pending key frame, capturing what is written.
    bool localize(std::string *err = nullptr) {
        slam::Map &map = scene.map();
        const std::string written =
            velmora_test::captureOutput([&] { localized = localizer->localize(map, map.getCamera(0), result); }).err;
        if (err) *err = written;
        return localized;
    }

    const odometry::Parameters parameters;
    std::unique_ptr<slam::ReRecognition> reRecognition = slam::ReRecognition::create(parameters, nullptr);
    std::unique_ptr<slam::Localizer> localizer = slam::Localizer::create(reRecognition.get());
    slam::ReRecognition::Result result;
    bool localized = false;
};

TEST(SingleShotLocalizer, MovesThePendingKeyFrameAndItsNewPoints) {
    Fixture f(80, 2);
    slam::Map &map = f.scene.map();
    std::string err;
    ASSERT_TRUE(f.localize(&err));
    const slam::ReRecognition::Result &result = f.result;
    const slam::KeyFrame &keyFrame = *map.getPendingKeyFrame();
    EXPECT_LT((keyFrame.pose.toMatrix() - f.truePose.toMatrix()).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(keyFrame.vioPose.toMatrix(), keyFrame.pose.toMatrix());
    EXPECT_TRUE(keyFrame.hasVioPrior);
    // The 80 new points, and the two committed points it sees, which match
    // themselves.
    EXPECT_EQ(result.matches.size(), 82u);
    for (int i = 0; i < 80; ++i) {
        EXPECT_LT((map.getMapPoint(kNew + i, true).position - f.wall[i]).norm(), 1e-4) << i;
    }
    // Two committed points seen: two warnings, and they stay where they were.
    EXPECT_EQ(err, kWarning + kWarning);
    EXPECT_EQ(map.getMapPoint(kOld + 99, false).position, f.wall[99]);
    // The debug view is the re-recognition's: the same pixels.
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(f.localizer->visualize(image).data, image.data);
}

TEST(SingleShotLocalizer, WithoutVerifiedMatchesNothingMoves) {
    // Ten matching points cannot pass the verification.
    Fixture f(10, 0);
    slam::Map &map = f.scene.map();
    EXPECT_FALSE(f.localize());
    const slam::KeyFrame &keyFrame = *map.getPendingKeyFrame();
    EXPECT_EQ(keyFrame.pose.toMatrix(), f.wrongPose.toMatrix());
    EXPECT_EQ(keyFrame.vioPose.toMatrix(), f.wrongPose.toMatrix());
    const Eigen::Vector3d placed = f.wrongPose.transformPoint(f.truePose.inverse().transformPoint(f.wall[0]));
    EXPECT_EQ(map.getMapPoint(kNew, true).position, placed);
}

} // namespace

} // namespace test_single_shot_localizer
