// Triangulation of SLAM map points: the two-ray midpoint against exact
// geometry and OpenCV's linear triangulation, and the triangulator's stereo,
// depth and two-view paths on rendered images against the surface points the
// renderer reports for the key points' pixels.

#include "slam/features/triangulator.hpp"

#include "slam/features/descriptors.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/depth_frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_triangulator {

namespace {

using slam::MultiLevelKeyPoint;

// --- Two-ray triangulation.

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    // Starting from the identity leaves the bottom row at 0 0 0 1, so only the upper three rows
    // are written and the result is a rigid transform that maps x to R x + t.
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

// The table fixes the calling convention: the first ray is in camera B's coordinates, the second
// in camera A's, and the matrix carries A coordinates into B. An accepted point comes back in B's
// coordinates, which is why results are compared with pointB.
TEST(TriangulateTwoRays, Cases) {
    // Camera B sits 0.1 m to the right of camera A: x_B = x_A - (0.1, 0, 0).
    const Eigen::Matrix4d side = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
    // Both cameras see the point at the same distance, sqrt(0.05² + 0.02² + 2²) = 2.0007 m. The
    // limits 2.5 and 1.9 in the table therefore lie on either side of it, and each of those two
    // rows fails on one limit alone.
    const Eigen::Vector3d pointA(0.05, 0.02, 2.0);
    const Eigen::Vector3d pointB = pointA + Eigen::Vector3d(-0.1, 0, 0);
    struct Case {
        const char *name;
        Eigen::Vector3d f1, f0;
        Eigen::Matrix4d T;
        double minDistance, maxDistance;
        bool found;
    };
    // Equal rays from two separate centres never meet. Their row allows distances up to 1e100, so
    // the refusal has to come from the parallel geometry and not from the range check.
    const Eigen::Vector3d z(0, 0, 1);
    const std::vector<Case> cases = {
        {"parallel rays across a baseline", z, z, transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0)), 0,
            1e100, false},
        {"point 2 m ahead", pointB, pointA, side, 0, 1e6, true},
        {"unnormalised rays", 3.0 * pointB, 0.5 * pointA, side, 0, 1e6, true},
        {"nearer than minDistance 2.5", pointB, pointA, side, 2.5, 1e6, false},
        {"farther than maxDistance 1.9", pointB, pointA, side, 0, 1.9, false},
        {"behind both cameras", -pointB, -pointA, side, 0, 1e6, false},
        {"behind one camera", pointB, -pointA, side, 0, 1e6, false},
        {"no baseline", pointB, pointA, Eigen::Matrix4d::Identity(), 0, 1e100, false},
        {"both rays and the baseline parallel", Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, 0), side, 0, 1e100,
            false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The value 7, 7, 7 marks an untouched output. A refused triangulation must leave it
        // exactly as it was, so a caller never finds a half-computed point there.
        Eigen::Vector3d out(7, 7, 7);
        EXPECT_EQ(slam::triangulateTwoRays(c.f1, c.f0, c.T, out, c.minDistance, c.maxDistance), c.found);
        if (c.found) {
            // The same bound holds for the row whose rays are scaled by 3 and 0.5, so the position
            // must not depend on the length of the rays passed in.
            EXPECT_LT((out - pointB).norm(), 1e-12);
        } else {
            EXPECT_EQ(out, Eigen::Vector3d(7, 7, 7));
        }
    }
}

// Exact rays meet in one point, so the midpoint and the linear solution must agree whatever error
// each method minimises. With noisy rays the two would differ, and this comparison would no longer
// be valid.
TEST(TriangulateTwoRays, EqualsOpenCvLinearTriangulationOnRandomRigs) {
    std::mt19937 random(29);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 100; ++trial) {
        const Eigen::Matrix3d R =
            Eigen::AngleAxisd(0.3 * uniform(random), Eigen::Vector3d(uniform(random), uniform(random), 1).normalized())
                .toRotationMatrix();
        const Eigen::Vector3d t(0.5 * uniform(random), 0.2 * uniform(random), 0.1 * uniform(random));
        // Depths in camera A run from 1 to 5 m, which keeps the divisions by pointA.z() below well
        // away from zero.
        const Eigen::Vector3d pointA(uniform(random), uniform(random), 3.0 + 2.0 * uniform(random));
        const Eigen::Vector3d pointB = R * pointA + t;
        // The rotation and shift may bring a point close to camera B's plane or behind it, where
        // dividing by pointB.z() gives no usable image coordinate. Such trials are dropped, so
        // fewer than 100 may be compared.
        if (pointB.z() < 0.5) continue;
        // OpenCV's DLT on normalized image coordinates: A = [I | 0], B = [R | t].
        cv::Matx34d projectionA = cv::Matx34d::eye(), projectionB;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) projectionB(r, k) = R(r, k);
            projectionB(r, 3) = t(r);
        }
        cv::Mat xA = (cv::Mat_<double>(2, 1) << pointA.x() / pointA.z(), pointA.y() / pointA.z());
        cv::Mat xB = (cv::Mat_<double>(2, 1) << pointB.x() / pointB.z(), pointB.y() / pointB.z());
        cv::Mat homogeneous;
        cv::triangulatePoints(projectionA, projectionB, xA, xB, homogeneous);
        // The solution is homogeneous and has an arbitrary scale, so the first three entries are
        // divided by the fourth. The result is in camera A's coordinates because projectionA is [I
        // | 0]; the check below moves it into B with R and t.
        const Eigen::Vector3d linearA(homogeneous.at<double>(0) / homogeneous.at<double>(3),
            homogeneous.at<double>(1) / homogeneous.at<double>(3), homogeneous.at<double>(2) / homogeneous.at<double>(3));

        Eigen::Vector3d out;
        ASSERT_TRUE(slam::triangulateTwoRays(pointB.normalized(), pointA.normalized(), transform(R, t), out, 0, 1e6));
        // The tolerance grows with the distance of the point: at 4 m it is 4e-8 m.
        EXPECT_LT((out - (R * linearA + t)).norm(), 1e-8 * pointB.norm()) << trial;
    }
}

// --- The triangulator on rendered images.

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// With this focal length and baseline the stereo disparity is 500 · 0.25 / depth, for example 25
// px for a surface 5 m away.
constexpr double kBaseline = 0.25;

// A pinhole stereo rig over the rendered room with its SLAM cameras (models
// over the tracker cameras, model pixels are normalized coordinates), a map
// with one key frame at the rig's pose, and the frame set of the view.
struct RenderedRig {
    // Tests pass this copy on to the frame sets and the triangulator, so the cameras, the images
    // and the code under test all run with one configuration. Settings have to be changed before
    // the rig is constructed, since the constructor already wraps the cameras with them.
    odometry::Parameters parameters;
    velmora_test::SceneRenderer renderer;
    std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
    std::vector<velmora_test::TrajectoryPose> trajectory = velmora_test::makeTrajectory();
    slam::Camera first, second;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    // Triangulators receive a pointer to this counter and advance it, so the rig must outlive
    // them. Starting at 100 keeps map point ids apart from list indices, and a test that mixed the
    // two up would fail.
    unsigned int nextMapPointId = 100;

    explicit RenderedRig(const odometry::Parameters &configuration = odometry::Parameters())
        : parameters(configuration) {
        // The ids 0 and 1 follow the order of the rig and of the frames in a frame set. The tests
        // look for the same numbers in the cameraId of the stored observations.
        first.id = 0;
        first.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[0].camera);
        second.id = 1;
        // The IMU frame is the first camera's, so imuToCamera of the second
        // camera carries key-frame coordinates into it.
        second.keyFrameToCamera = util::SE3::fromMatrix(rig[1].imuToCamera);
        second.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[1].camera);
    }

    // The lookup is checked: an index past the end of the trajectory throws instead of reading a
    // stray pose. The reference points into the rig's own trajectory.
    const Eigen::Matrix4d &pose(std::size_t frame) const { return trajectory.at(frame).imuToWorld; }

    // The id names the key frame in the map, while frame picks the trajectory pose; the two
    // numbers are independent. Images used with this key frame must be rendered at the same
    // trajectory index, or the triangulated points land in the wrong place.
    slam::KeyFrame &addKeyFrame(int id, std::size_t frame) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = util::SE3::fromMatrix(pose(frame));
        return keyFrame;
    }

    std::vector<cv::Mat> images(std::size_t frame) const {
        return {renderer.render(rig[0], pose(frame)), renderer.render(rig[1], pose(frame))};
    }

    // A new detector is made on each call, so no state passes from one image to the next. It is
    // set up for kWidth by kHeight, and images of another size do not belong here.
    std::vector<MultiLevelKeyPoint> detect(const cv::Mat &image) const {
        auto descriptors = slam::Descriptors::create(parameters.slam);
        std::vector<MultiLevelKeyPoint> keyPoints;
        descriptors->createDetector(kWidth, kHeight, parameters.tracker)->detect(image, keyPoints);
        return keyPoints;
    }

    // Distance of a map point from the surface point seen at the key
    // point's pixel of the first camera at `frame`, relative to that point's
    // distance from the camera; negative when the pixel sees nothing.
    double relativeError(const Eigen::Vector3d &position, const Eigen::Vector2f &pixel, std::size_t frame) const {
        // The error is a ratio: a point 2 cm off a surface 4 m away gives 0.005. The camera centre
        // can be read straight from the pose because the IMU frame is the first camera's. Callers
        // drop negative results before taking the median.
        Eigen::Vector3d truth;
        if (!renderer.pixelToWorld(rig[0], pose(frame), pixel.cast<double>(), truth)) return -1;
        const Eigen::Vector3d centre = pose(frame).topRightCorner<3, 1>();
        return (position - truth).norm() / (truth - centre).norm();
    }
};

// The list is taken by value because nth_element reorders it. An empty list yields 1e9, so a test
// that measured nothing fails instead of passing. For an even count the upper middle value is
// used: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 1e9;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Map points lie within 1 % of their distance (median) from the surface
// points the renderer gives; the median is kept with the test's result.
void expectOnTheSurface(const std::vector<double> &relativeErrors) {
    // A median lets a minority of points be far off, such as key points on depth edges, without
    // failing the test, while a general shift of the points still shows.
    const double value = median(relativeErrors);
    ::testing::Test::RecordProperty("medianRelativeError", std::to_string(value));
    EXPECT_LT(value, 0.01);
}

// A depth frame answering one distance everywhere.
class ConstantDepth : public tracker::DepthFrame {
public:
    explicit ConstantDepth(float distance) : distance(distance) {}
    // Both setters ignore their input, so the distance given to the constructor cannot be replaced
    // later.
    void setDepth(int, int, double, bool, std::shared_ptr<const tracker::Camera>, std::shared_ptr<const tracker::Camera>,
        const Eigen::Matrix4d *, const Eigen::Matrix4d *) override {}
    void setDepthBitmap(std::shared_ptr<util::Bitmap>, const tracker::StereoDisparity *) override {}
    // The pixel plays no part. A negative distance can be set as well, and the depth limit test
    // uses -1 as a value that must create no point.
    float getDistanceAt(const Eigen::Vector2f &) const override { return distance; }
    float unprojectAt(const Eigen::Vector2f &, Eigen::Vector3d &) const override { return -1; }
    // A reference has to be returned and there is no cloud to refer to, so a call ends the test
    // run at once. Code tested with this class must get its depth from getDistanceAt.
    util::PointCloud &getPointCloud() override { std::abort(); }
    // The frame claims to have depth although getSharedDepthBitmap returns null; code that went on
    // to read the bitmap itself would find nothing.
    bool hasDepthBitmap() const override { return true; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override { return nullptr; }
    double getDepthScale() const override { return 1; }
    std::shared_ptr<const tracker::Camera> getSecondCamera() const override { return nullptr; }
    float unprojectPixel(int, int, Eigen::Vector3f &) const override { return -1; }
    float getDepthAt(int, int, Eigen::Vector3f &) const override { return -1; }

private:
    float distance;
};

// The stored descriptors of a map point equal the key point's levels.
void expectDescriptorsOf(const slam::Map &map, int mapPointId, const MultiLevelKeyPoint &keyPoint) {
    // Descriptors are expected in the order of the key point's levels. The assertion inside the
    // loop guards the index when the map holds too many, and the count after the loop catches too
    // few. A failed assertion leaves only this helper, and the calling test goes on.
    std::size_t level = 0;
    for (const slam::DescriptorObservation &observation : map.getDescriptors(mapPointId)) {
        ASSERT_LT(level, keyPoint.levels.size());
        EXPECT_TRUE(std::equal(keyPoint.levels[level].descriptor.begin(), keyPoint.levels[level].descriptor.end(),
            observation.data()));
        ++level;
    }
    EXPECT_EQ(level, keyPoint.levels.size());
}

// No depth frame is attached here, so the points have to come from matching the two images. The
// test then checks the bookkeeping of ids, observations and descriptors before it measures the
// positions.
TEST(Triangulator, StereoMapPointsLieOnTheRenderedSurface) {
    RenderedRig r;
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
    slam::KeyFrame &keyFrame = r.addKeyFrame(1, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);

    std::vector<MultiLevelKeyPoint> keyPoints = r.detect(frameSet->frames[0]->bitmap->getMat());
    // The count is saved now because triangulateStereo shrinks keyPoints to those that became map
    // points. Afterwards keyPoints and ids run in parallel: entry i of one belongs to entry i of
    // the other.
    const std::size_t detected = keyPoints.size();
    ASSERT_GT(detected, 300u);
    std::vector<MultiLevelKeyPoint> nonStereo;
    std::vector<int> ids;
    const std::size_t created =
        triangulator->triangulateStereo(*r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame);

    EXPECT_GT(created, detected / 2);
    ASSERT_EQ(keyPoints.size(), created);
    ASSERT_EQ(ids.size(), created);
    EXPECT_TRUE(nonStereo.empty());
    // Ids are used up only by points that were really created. With 400 points the counter would
    // stand at 500 and the ids would run from 100 to 499 without gaps.
    EXPECT_EQ(r.nextMapPointId, 100u + created);
    EXPECT_EQ(r.map->mapPointCount(), created);
    std::vector<double> errors;
    for (std::size_t i = 0; i < created; ++i) {
        EXPECT_EQ(ids[i], static_cast<int>(100 + i));
        const slam::KeyFrameObservation &observation = r.map->getObservation(1, ids[i]);
        EXPECT_TRUE(observation.useDepth);
        ASSERT_EQ(observation.keyPoints.size(), 1u);
        EXPECT_EQ(observation.keyPoints[0].cameraId, 0);
        // The observation's key point is the key point's pixel as a model pixel.
        Eigen::Vector2f imagePixel;
        ASSERT_TRUE(r.first.model->modelToImagePixel(
            Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y), imagePixel));
        EXPECT_LT((imagePixel - keyPoints[i].pt).norm(), 1e-3f);
        const Eigen::Vector3d position = r.map->getMapPoint(ids[i], false).position;
        const Eigen::Vector3d centre = r.pose(0).topRightCorner<3, 1>();
        // The stored depth is the straight-line distance from the camera centre to the point, not
        // its z coordinate; away from the image centre the two differ.
        EXPECT_NEAR(observation.depth, (position - centre).norm(), 1e-4);
        expectDescriptorsOf(*r.map, ids[i], keyPoints[i]);
        const double error = r.relativeError(position, keyPoints[i].pt, 0);
        if (error >= 0) errors.push_back(error);
    }
    expectOnTheSurface(errors);
}

// Index 3 has to be the same for the images, the rendered depth, the key frame pose and the error
// measurement, because all four describe one view.
TEST(Triangulator, DepthMapPointsLieOnTheRenderedSurface) {
    RenderedRig r;
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto images = r.images(3);
    const auto frameSet = frameSets.make(images, 0.0, 0);
    // Millimetre depth of the first camera, registered to its image.
    constexpr double kMetresPerUnit = 0.001;
    const cv::Mat depth = r.renderer.renderDepth(r.rig[0], r.pose(3), kMetresPerUnit);
    // The bitmap has to match the rendered depth in size and type for copyTo to fill its own
    // memory. At one millimetre per unit a surface 5 m away is stored as 5000, and 16 bits reach
    // about 65 m.
    std::shared_ptr<util::Bitmap> depthBitmap = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT16);
    depth.copyTo(depthBitmap->getMat());
    tracker::Frame &frame = *frameSet->frames[0];
    frame.depthFrame = tracker::DepthFrame::create(r.parameters);
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // The same camera is given on both sides with an identity transform between them, so a depth
    // pixel and the image pixel at the same position look along the same ray.
    frame.depthFrame->setDepth(
        kWidth, kHeight, kMetresPerUnit, true, r.rig[0].camera, r.rig[0].camera, &identity, nullptr);
    frame.depthFrame->setDepthBitmap(depthBitmap, nullptr);

    // A pending key frame: its map points are pending too.
    slam::KeyFrame &keyFrame = r.map->beginKeyFrame(1);
    keyFrame.pose = util::SE3::fromMatrix(r.pose(3));
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    std::vector<MultiLevelKeyPoint> keyPoints = r.detect(images[0]);
    std::vector<MultiLevelKeyPoint> nonStereo;
    std::vector<int> ids;
    const std::size_t created =
        triangulator->triangulateStereo(*r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame);
    ASSERT_GT(created, 300u);
    // Points of a pending key frame stay out of the count until the commit at the end of the test.
    // Until then they are reached by passing true to hasMapPoint and getMapPoint.
    EXPECT_EQ(r.map->mapPointCount(), 0u);
    std::vector<double> errors;
    for (std::size_t i = 0; i < created; ++i) {
        ASSERT_TRUE(r.map->hasMapPoint(ids[i], true));
        const slam::KeyFrameObservation &observation = r.map->getObservation(1, ids[i]);
        EXPECT_TRUE(observation.useDepth);
        EXPECT_EQ(observation.keyPoints.size(), 1u);
        const double error = r.relativeError(r.map->getMapPoint(ids[i], true).position, keyPoints[i].pt, 3);
        if (error >= 0) errors.push_back(error);
    }
    expectOnTheSurface(errors);
    r.map->commitPendingKeyFrame();
    EXPECT_EQ(r.map->mapPointCount(), created);
}

TEST(Triangulator, TwoViewMapPointsLieOnTheRenderedSurface) {
    RenderedRig r;
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    auto descriptors = slam::Descriptors::create(r.parameters.slam);
    // 1.25 s apart: two detections place a corner only to about a pixel of
    // its level, so the views need a baseline of some 0.5 m.
    constexpr std::size_t kPrevious = 0, kCurrent = 25;
    const std::vector<MultiLevelKeyPoint> previous = r.detect(r.renderer.render(r.rig[0], r.pose(kPrevious)));
    const std::vector<MultiLevelKeyPoint> current = r.detect(r.renderer.render(r.rig[0], r.pose(kCurrent)));
    std::vector<cv::DMatch> matches;
    descriptors->matchKeyPoints(previous, current, matches);
    // Triangulation rewrites the match list in place, so its original length has to be taken
    // first. The later check that fewer points were accepted shows that some matches were really
    // refused.
    const std::size_t matchCount = matches.size();

    r.addKeyFrame(1, kPrevious);
    const slam::KeyFrame &keyFrame = r.addKeyFrame(2, kCurrent);
    // Previous key-frame coordinates into the new key frame's.
    const util::SE3 relativePose = keyFrame.pose.inverse() * r.map->getKeyFrame(1, false).pose;
    const std::size_t accepted = triangulator->triangulateMatches(
        *r.map, r.first, static_cast<float>(kFocal), matches, previous, current, relativePose, keyFrame);

    ASSERT_GT(accepted, 80u);
    EXPECT_LT(accepted, matchCount);
    EXPECT_EQ(r.map->mapPointCount(), accepted);
    // The reduced list: sorted by error, one match per key point on each side.
    EXPECT_LE(matches.size(), accepted);
    std::vector<int> queries, trains;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(matches[i - 1].distance, matches[i].distance);
        }
        // On return the distance field holds the triangulation error the list is sorted by, no
        // longer the matcher's descriptor distance. The bound 1e-4 is 0.01 squared.
        EXPECT_LE(matches[i].distance, 1e-4f);
        queries.push_back(matches[i].queryIdx);
        trains.push_back(matches[i].trainIdx);
    }
    // Sorting puts equal indices side by side, so adjacent_find reaching the end proves that no
    // key point is used twice.
    std::sort(queries.begin(), queries.end());
    std::sort(trains.begin(), trains.end());
    EXPECT_EQ(std::adjacent_find(queries.begin(), queries.end()), queries.end());
    EXPECT_EQ(std::adjacent_find(trains.begin(), trains.end()), trains.end());

    std::vector<double> errors;
    // The pixel is recovered from each point's observation and not from the matches, because the
    // reduced list may hold fewer entries than there are map points. It belongs to key frame 2, so
    // the error is measured at kCurrent.
    for (const auto &[id, mapPoint] : r.map->mapPoints()) {
        const slam::KeyFrameObservation &observation = r.map->getObservation(2, id);
        EXPECT_FALSE(observation.useDepth);
        ASSERT_EQ(observation.keyPoints.size(), 1u);
        Eigen::Vector2f pixel;
        ASSERT_TRUE(r.first.model->modelToImagePixel(
            Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y), pixel));
        const double error = r.relativeError(mapPoint.position, pixel, kCurrent);
        if (error >= 0) errors.push_back(error);
    }
    expectOnTheSurface(errors);
}

TEST(Triangulator, TwoViewEdgeCases) {
    RenderedRig r;
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    const slam::KeyFrame &keyFrame = r.addKeyFrame(2, 0);
    std::vector<MultiLevelKeyPoint> keyPoints(2);
    for (auto &keyPoint : keyPoints) keyPoint.levels.resize(1);
    const util::SE3 step(Eigen::Vector3d(0.3, 0, 0), Eigen::Quaterniond::Identity());

    std::vector<cv::DMatch> none;
    EXPECT_EQ(triangulator->triangulateMatches(*r.map, r.first, 500.0f, none, keyPoints, keyPoints, step, keyFrame), 0u);
    EXPECT_EQ(r.map->mapPointCount(), 0u);
    // Two key points allow indices 0 and 1, so 2 is the first one past the end. The next list
    // tries -1, which must be refused in the same way and not be turned into a large unsigned
    // index.
    std::vector<cv::DMatch> badTrain = {cv::DMatch(0, 2, 0.0f)};
    EXPECT_THROW(triangulator->triangulateMatches(*r.map, r.first, 500.0f, badTrain, keyPoints, keyPoints, step, keyFrame),
        std::out_of_range);
    std::vector<cv::DMatch> badQuery = {cv::DMatch(-1, 0, 0.0f)};
    EXPECT_THROW(triangulator->triangulateMatches(*r.map, r.first, 500.0f, badQuery, keyPoints, keyPoints, step, keyFrame),
        std::out_of_range);

    // A bad index after good matches: nothing is made and the list stays.
    RenderedRig seen;
    // This reference into key frame 1 is read after key frame 2 has been added, so the map has to
    // keep existing key frames at their addresses when it grows.
    const util::SE3 &previousPose = seen.addKeyFrame(1, 0).pose;
    const slam::KeyFrame &current = seen.addKeyFrame(2, 25);
    const util::SE3 relative = current.pose.inverse() * previousPose;
    std::vector<MultiLevelKeyPoint> previous(1), now(1);
    for (auto *list : {&previous, &now}) (*list)[0].levels.resize(1);
    // One surface point seen in both views.
    Eigen::Vector3d surface;
    ASSERT_TRUE(seen.renderer.pixelToWorld(seen.rig[0], seen.pose(0), Eigen::Vector2d(320, 240), surface));
    for (auto [list, frame] : {std::pair{&previous, std::size_t(0)}, std::pair{&now, std::size_t(25)}}) {
        // The surface point is projected into each view from its true position, so the two key
        // points form an exact match and any refusal below is due to the indices alone. Two steps
        // are needed because pt holds image pixels while projection yields model pixels.
        const Eigen::Vector3d inCamera = util::SE3::fromMatrix(seen.pose(frame)).inverse().transformPoint(surface);
        Eigen::Vector2f modelPixel, pixel;
        ASSERT_TRUE(seen.first.model->projectToPixel(inCamera, modelPixel));
        ASSERT_TRUE(seen.first.model->modelToImagePixel(modelPixel, pixel));
        (*list)[0].pt = pixel;
    }
    std::vector<cv::DMatch> good = {cv::DMatch(0, 0, 3.0f)};
    EXPECT_EQ(triangulator->triangulateMatches(*seen.map, seen.first, 500.0f, good, previous, now, relative, current), 1u);
    EXPECT_EQ(seen.map->mapPointCount(), 1u);
    // The first two matches are usable and the third asks for key point 1 in a list of one. Every
    // index must therefore be checked before the first point is made. The distances 3, 4 and 5 act
    // as markers that show whether the list was reordered or overwritten.
    const std::vector<cv::DMatch> mixed = {cv::DMatch(0, 0, 3.0f), cv::DMatch(0, 0, 4.0f), cv::DMatch(0, 1, 5.0f)};
    std::vector<cv::DMatch> list = mixed;
    EXPECT_THROW(triangulator->triangulateMatches(*seen.map, seen.first, 500.0f, list, previous, now, relative, current),
        std::out_of_range);
    // The one point left is from the successful call above; a second one would mean that the
    // failing call had already begun to build.
    EXPECT_EQ(seen.map->mapPointCount(), 1u);
    ASSERT_EQ(list.size(), mixed.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].distance, mixed[i].distance);
}

TEST(Triangulator, TwoViewPointsNeedTheViewsToMeasureTheirDepth) {
    // One point 8 m ahead, seen from a previous view moved sideways by the
    // baseline; the current key point is off by the given pixels (f = 500).
    // With the default error bound (0.01 in normalized coordinates, 5 px),
    // a point whose rays part by less than that could as well lie at
    // infinity: from 4 cm the rays part by 0.005, and one pixel of error
    // would have put the point 2 to 5 m off along its ray.
    struct Case {
        double baseline;
        double pixelError;
        bool created;
    };
    // The rays part by roughly baseline / 8 m. That is 0.005 for 4 cm and 0.00875 for 7 cm, both
    // under the bound of 0.01, but 0.015 for 12 cm and 0.0625 for half a metre.
    const std::vector<Case> cases = {
        {0.04, 0.0, false},
        {0.04, 1.0, false},
        {0.07, 0.0, false},
        {0.12, 0.0, true},
        {0.50, 1.0, true},
        {0.50, 0.0, true},
    };
    const Eigen::Vector3d point(0.3, -0.2, 8.0);
    for (const Case &c : cases) {
        SCOPED_TRACE("baseline " + std::to_string(c.baseline) + " m, key-point error " + std::to_string(c.pixelError));
        // Each case gets its own rig, so the map starts empty and its point count can be compared
        // directly with the number accepted.
        RenderedRig r;
        velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
        const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
        auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
        // Camera (= key-frame) coordinates of the current view; the previous
        // one sits baseline to the left, turned to face the point too.
        slam::KeyFrame &keyFrame = r.map->addKeyFrame(2);
        const Eigen::Vector3d previousCentre(-c.baseline, 0, 0);
        // The turn brings the point onto the same direction in the previous camera as in the
        // current one, so both exact key points fall on the same pixel. All parallax then sits in
        // the relative rotation, and a test on pixel movement alone would see none.
        const Eigen::Quaterniond turn = Eigen::Quaterniond::FromTwoVectors(point, point - previousCentre);
        const util::SE3 previousToMap(previousCentre, turn);
        // The current key frame keeps the pose it was created with, and its camera coordinates are
        // used as map coordinates throughout. The previous camera's pose in the map is therefore
        // already the relative pose.
        const util::SE3 relativePose = previousToMap;

        std::vector<MultiLevelKeyPoint> previous(1), now(1);
        for (auto *list : {&previous, &now}) (*list)[0].levels.resize(1);
        Eigen::Vector2f modelPixel;
        ASSERT_TRUE(r.first.model->projectToPixel(previousToMap.inverse().transformPoint(point), modelPixel));
        ASSERT_TRUE(r.first.model->modelToImagePixel(modelPixel, previous[0].pt));
        ASSERT_TRUE(r.first.model->projectToPixel(point, modelPixel));
        ASSERT_TRUE(r.first.model->modelToImagePixel(modelPixel, now[0].pt));
        // The error is applied along x, the direction of the baseline, where it changes the angle
        // between the rays and so goes straight into depth.
        now[0].pt.x() += static_cast<float>(c.pixelError);

        std::vector<cv::DMatch> matches = {cv::DMatch(0, 0, 0.0f)};
        const std::size_t accepted = triangulator->triangulateMatches(
            *r.map, r.first, static_cast<float>(kFocal), matches, previous, now, relativePose, keyFrame);
        EXPECT_EQ(accepted, c.created ? 1u : 0u);
        ASSERT_EQ(r.map->mapPointCount(), accepted);
        if (!c.created) continue;
        // Exact rays give the point; a pixel of error at half a metre moves
        // it by about 8² / (500 · 0.5) = 0.26 m, within 5 % of its distance.
        const Eigen::Vector3d &position = r.map->mapPoints().begin()->second.position;
        EXPECT_LT((position - point).norm(), c.pixelError > 0 ? 0.05 * point.norm() : 1e-6);
    }
}

TEST(Triangulator, DepthLimitsAreExclusiveBelowAndInclusiveAbove) {
    struct Case {
        float distance;
        std::size_t created;
    };
    // The lower limit 0.25 is itself refused and 0.2501 passes, while the upper limit 1e6 still
    // passes and 1.0001e6 does not. As floats these neighbours remain distinct. The -1 row stands
    // for a pixel without a measurement.
    const std::vector<Case> cases = {{0.25f, 0}, {0.2501f, 1}, {5.0f, 1}, {1e6f, 1}, {1.0001e6f, 0}, {-1.0f, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.distance);
        RenderedRig r;
        velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
        const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
        frameSet->frames[0]->depthFrame = std::make_shared<ConstantDepth>(c.distance);
        slam::KeyFrame &keyFrame = r.addKeyFrame(1, 0);
        auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
        std::vector<MultiLevelKeyPoint> keyPoints(1);
        keyPoints[0].pt = Eigen::Vector2f(200, 150);
        // Level number 3 sits at index 1, so code that took the index for the level would give the
        // wrong scale. At 5 m the expected values are log(5 / 500) = -4.605 for the first level
        // and log(1.728 · 5 / 500) = -4.058 for the second, as 1.2³ is 1.728.
        keyPoints[0].levels.resize(2);
        keyPoints[0].levels[1].level = 3;
        std::vector<MultiLevelKeyPoint> nonStereo;
        std::vector<int> ids;
        EXPECT_EQ(triangulator->triangulateStereo(
                      *r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame),
            c.created);
        if (c.created == 0) continue;
        // Depth along the key point's ray; one descriptor per level with the
        // level's scale in logDistance.
        const Eigen::Vector3d position = r.map->getMapPoint(ids[0], false).position;
        EXPECT_NEAR((position - r.pose(0).topRightCorner<3, 1>()).norm(), c.distance, 1e-6 * c.distance);
        std::vector<float> logDistances;
        for (const auto &observation : r.map->getDescriptors(ids[0])) {
            logDistances.push_back(observation.logDistance);
            const Eigen::Vector3f direction(
                observation.viewDirection[0], observation.viewDirection[1], observation.viewDirection[2]);
            // The view direction is a unit vector from the camera centre towards the point, in
            // world axes; with the opposite sign it would miss by a length of 2.
            const Eigen::Vector3d expected = (position - r.pose(0).topRightCorner<3, 1>()).normalized();
            EXPECT_LT((direction.cast<double>() - expected).norm(), 1e-6);
        }
        ASSERT_EQ(logDistances.size(), 2u);
        EXPECT_NEAR(logDistances[0], std::log(c.distance / kFocal), 1e-5);
        EXPECT_NEAR(logDistances[1], std::log(std::pow(1.2, 3) * c.distance / kFocal), 1e-5);
    }
}

TEST(Triangulator, SecondCameraKeyPointsReplaceTheDepthConstraint) {
    odometry::Parameters configuration;
    // The flag is set before the rig is built, because the rig copies the configuration and uses
    // that copy for its cameras, frame sets and triangulator.
    configuration.slam.useSecondCamera = true;
    RenderedRig r(configuration);
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
    // Depth is ignored in this mode: the points come from stereo flow.
    frameSet->frames[0]->depthFrame = std::make_shared<ConstantDepth>(100.0f);
    slam::KeyFrame &keyFrame = r.addKeyFrame(1, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    std::vector<MultiLevelKeyPoint> keyPoints = r.detect(frameSet->frames[0]->bitmap->getMat());
    std::vector<MultiLevelKeyPoint> nonStereo;
    std::vector<int> ids;
    const std::size_t created =
        triangulator->triangulateStereo(*r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame);
    ASSERT_GT(created, 100u);
    std::vector<double> errors;
    for (std::size_t i = 0; i < created; ++i) {
        const slam::KeyFrameObservation &observation = r.map->getObservation(1, ids[i]);
        EXPECT_FALSE(observation.useDepth);
        ASSERT_EQ(observation.keyPoints.size(), 2u);
        EXPECT_EQ(observation.keyPoints[1].cameraId, 1);
        // The second key point is where the map point projects in the
        // second camera.
        const Eigen::Vector3d inSecond = r.second.keyFrameToCamera.transformPoint(
            keyFrame.pose.inverse().transformPoint(r.map->getMapPoint(ids[i], false).position));
        Eigen::Vector2f projected;
        ASSERT_TRUE(r.second.model->projectToPixel(inSecond, projected));
        EXPECT_LT((projected - Eigen::Vector2f(observation.keyPoints[1].x, observation.keyPoints[1].y)).norm(),
            0.015f);
        const double error = r.relativeError(r.map->getMapPoint(ids[i], false).position, keyPoints[i].pt, 0);
        if (error >= 0) errors.push_back(error);
    }
    expectOnTheSurface(errors);
}

TEST(Triangulator, KeyPointsOutsideTheOverlapAreSetAside) {
    odometry::Parameters configuration;
    configuration.slam.matchNonStereoKeyPoints = true;
    configuration.slam.stereoFlowPrediction = true;
    // Fixed stereo pairs that share half of the image width.
    configuration.tracker.cameraOverlapMode = tracker::OVERLAP_STEREO_PAIRS;
    configuration.tracker.cameraOverlapRatio = 0.5f;
    RenderedRig r(configuration);
    velmora_test::RigFrameSets frameSets(r.rig, r.parameters);
    const auto frameSet = frameSets.make(r.images(0), 0.0, 0);
    // The overlap pairs refer to frames by their index in this list, so the list has to be filled
    // first and passed on unchanged.
    std::vector<tracker::Frame *> frames;
    frameSet->getCameraFrames(frames);
    std::vector<tracker::FrameOverlap> pairs;
    frameSet->getOverlappingFramePairs(frames, pairs);
    const auto rectangle = std::find_if(
        pairs.begin(), pairs.end(), [](const auto &p) { return p.frameListIndex == 1 && p.otherListIndex == 0; });
    ASSERT_NE(rectangle, pairs.end());
    // The upper edges are exclusive: with an xMax of 320, a key point at 319.9 is inside and one
    // at 320 is outside. The iterator points into pairs, so that vector must not change while the
    // lambda is in use.
    const auto inside = [&](const Eigen::Vector2f &p) {
        return rectangle->xMin <= p.x() && p.x() < rectangle->xMax && rectangle->yMin <= p.y() && p.y() < rectangle->yMax;
    };

    slam::KeyFrame &keyFrame = r.addKeyFrame(1, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    const std::vector<MultiLevelKeyPoint> detected = r.detect(frameSet->frames[0]->bitmap->getMat());
    std::size_t outsideCount = 0;
    for (const auto &keyPoint : detected) outsideCount += inside(keyPoint.pt) ? 0 : 1;
    // Enough key points are needed on both sides for the split to mean anything. This check must
    // come first: it guarantees more than 50 detections, so the unsigned subtraction in the next
    // one cannot wrap around.
    ASSERT_GT(outsideCount, 50u);
    ASSERT_LT(outsideCount, detected.size() - 50);

    std::vector<MultiLevelKeyPoint> keyPoints = detected;
    // The list starts with one leftover entry. The size check after the call would be off by one
    // if triangulateStereo appended to it instead of clearing it.
    std::vector<MultiLevelKeyPoint> nonStereo(1);
    std::vector<int> ids;
    const std::size_t created =
        triangulator->triangulateStereo(*r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame);
    ASSERT_EQ(nonStereo.size(), outsideCount);
    for (const auto &keyPoint : nonStereo) EXPECT_FALSE(inside(keyPoint.pt));
    ASSERT_GT(created, 50u);
    // The kept key points stay in input order, and each map point holds its
    // own key point's descriptors.
    std::size_t next = 0;
    std::vector<double> errors;
    for (std::size_t i = 0; i < created; ++i) {
        EXPECT_TRUE(inside(keyPoints[i].pt));
        while (next < detected.size() && detected[next].pt != keyPoints[i].pt) ++next;
        // The search index only moves forward through the detected points. A kept key point that
        // is out of order would drive it to the end, where this check fails for that point and the
        // ones after it.
        EXPECT_LT(next, detected.size());
        expectDescriptorsOf(*r.map, ids[i], keyPoints[i]);
        const double error = r.relativeError(r.map->getMapPoint(ids[i], false).position, keyPoints[i].pt, 0);
        if (error >= 0) errors.push_back(error);
    }
    // The flow started from the predicted pixels finds the same points.
    expectOnTheSurface(errors);
}

TEST(Triangulator, StereoTrackingNeedsTwoFrames) {
    RenderedRig r;
    // The set holds a single camera's frame, although both SLAM cameras are still passed to the
    // triangulator. Without depth there is no second image to track into.
    velmora_test::RigFrameSets monoFrames({r.rig[0]}, r.parameters);
    const auto frameSet = monoFrames.make({r.renderer.render(r.rig[0], r.pose(0))}, 0.0, 0);
    slam::KeyFrame &keyFrame = r.addKeyFrame(1, 0);
    auto triangulator = slam::Triangulator::create(*frameSet, &r.nextMapPointId, r.parameters);
    std::vector<MultiLevelKeyPoint> keyPoints = r.detect(frameSet->frames[0]->bitmap->getMat());
    std::vector<MultiLevelKeyPoint> nonStereo;
    std::vector<int> ids;
    // The same key point list is used again below, and more than 300 points are expected from it,
    // so the throwing call must not have emptied it.
    EXPECT_THROW(triangulator->triangulateStereo(
                     *r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame),
        std::out_of_range);
    // With depth on the single frame no second image is needed.
    frameSet->frames[0]->depthFrame = std::make_shared<ConstantDepth>(4.0f);
    const std::size_t created =
        triangulator->triangulateStereo(*r.map, *frameSet, r.first, r.second, kFocal, keyPoints, nonStereo, ids, keyFrame);
    EXPECT_EQ(created, ids.size());
    EXPECT_GT(created, 300u);
    const cv::Mat image = frameSet->frames[0]->bitmap->getMat();
    // The largest difference over all pixels has to be zero, so drawing the triangulation here
    // returns the input image unchanged.
    EXPECT_EQ(cv::norm(triangulator->renderTriangulation(image, image), image, cv::NORM_INF), 0.0);
}

} // namespace

} // namespace test_triangulator
